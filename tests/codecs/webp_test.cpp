// WebP (scheme 50001): files the library writes, checked strip by strip and
// tile by tile against libwebp's own decoding of the extracted streams;
// streams made by libwebp directly, read by the library; damaged streams and
// unsupported layouts with their messages; the pseudo-tags.
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/coding_harness.h"
#include "support/interop.h"
#include "support/posix_files.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

// ---- Images and files ------------------------------------------------------

struct Layout {
    uint32_t width, height;
    // Only 3 (RGB) or 4 (RGBA) samples are used, which are the band counts the WebP codec accepts.
    uint16_t samples;
    uint32_t tile = 0;  // square tiles of this size, 0: strips
    uint32_t rows = 0;  // rows per strip
};

// Gradients with a little noise, and an alpha band with every level.
std::vector<uint8_t> Pixels(uint32_t width, uint32_t height, uint16_t samples, uint32_t seed = 1) {
    // Starting from random bytes leaves 0 to 3 of noise in each colour's low two bits on top of
    // the gradients set below.
    std::vector<uint8_t> v = RandomBytes(size_t{width} * height * samples, seed);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = v.data() + (size_t{y} * width + x) * samples;
            p[0] = static_cast<uint8_t>(x * 5 + (p[0] & 3));
            p[1] = static_cast<uint8_t>(y * 7 + (p[1] & 3));
            p[2] = static_cast<uint8_t>((x + y) * 3 + (p[2] & 3));
            if (samples == 4) p[3] = static_cast<uint8_t>(x * 9 + y);
        }
    return v;
}

// Writes `px` as one image through the public writers: tiles, whole strips,
// or scanlines.  `tags` sets the pseudo-tags.
template <typename Tags>
bool WriteImage(MemFile* f, const Layout& l, const std::vector<uint8_t>& px, Tags tags,
                bool scanlines = false, tmsize buffer = 0) {
    TIFF* tif = f->Open("w");
    if (!tif) return false;
    // The chained && stops at the first tag that fails to set.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_WEBP);
    // A fourth sample is declared as unassociated alpha.
    if (ok && l.samples == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (ok && l.tile)
        ok = TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile) &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
    else if (ok)
        ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rows);
    // tags runs after the layout tags and before any pixel data, so the pseudo-tags are in place
    // when the first strip or tile is encoded.
    if (ok) tags(tif);
    // A nonzero buffer sets the library's output buffer size before writing starts.
    if (ok && buffer) ok = TIFFWriteBufferSetup(tif, nullptr, buffer);
    const size_t px_bytes = l.samples, row = size_t{l.width} * px_bytes;
    if (ok && l.tile) {
        // The tile buffer's size comes from the library, so it matches the size TIFFWriteTile
        // expects.
        std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
        for (uint32_t y = 0; ok && y < l.height; y += l.tile)
            for (uint32_t x = 0; ok && x < l.width; x += l.tile) {
                // Each tile is cleared first, so the parts of edge tiles past the image hold zeros
                // and not pixels from the previous tile.
                std::fill(tile.begin(), tile.end(), 0);
                for (uint32_t ty = 0; ty < l.tile && y + ty < l.height; ++ty)
                    std::memcpy(tile.data() + ty * l.tile * px_bytes,
                                px.data() + (y + ty) * row + x * px_bytes,
                                std::min<size_t>(l.tile, l.width - x) * px_bytes);
                ok = TIFFWriteTile(tif, tile.data(), x, y, 0, 0) > 0;
            }
    } else if (ok && scanlines) {
        std::vector<uint8_t> line(row);
        for (uint32_t y = 0; ok && y < l.height; ++y) {
            std::memcpy(line.data(), px.data() + y * row, row);
            ok = TIFFWriteScanline(tif, line.data(), y, 0) == 1;
        }
    } else if (ok) {
        // The last strip holds whatever rows remain. For 30 rows at 8 per strip, strips 0 to 2
        // hold 8 rows each and strip 3 holds rows 24 to 29.
        for (uint32_t y = 0, n = 0; ok && y < l.height; y += l.rows, ++n) {
            std::vector<uint8_t> strip(px.data() + y * row,
                                       px.data() + std::min(y + l.rows, l.height) * row);
            // A strip counts as written only if its full size is reported back.
            ok = TIFFWriteEncodedStrip(tif, n, strip.data(), static_cast<tmsize>(strip.size())) ==
                 static_cast<tmsize>(strip.size());
        }
    }
    // The directory is written only if every step succeeded, but the file is closed either way.
    if (ok) ok = TIFFWriteDirectory(tif) != 0;
    TIFFClose(tif);
    return ok;
}

// libwebp's own decoding of one stream, `samples` bytes per pixel.
std::vector<uint8_t> LibwebpDecode(const std::vector<uint8_t>& stream, uint16_t samples) {
    int w = 0, h = 0;
    // Four samples decode as RGBA and three as RGB. A null result means libwebp refused the
    // stream, which gives an empty vector.
    uint8_t* p = samples == 4 ? WebPDecodeRGBA(stream.data(), stream.size(), &w, &h)
                              : WebPDecodeRGB(stream.data(), stream.size(), &w, &h);
    if (!p) return {};
    // The pixels are copied out before libwebp's own buffer is freed.
    std::vector<uint8_t> out(
        p, p + size_t{static_cast<uint32_t>(w)} * static_cast<uint32_t>(h) * samples);
    WebPFree(p);
    return out;
}

// Lossy encodes use quality 80. A failed encode returns 0 bytes, so the vector comes back empty.
std::vector<uint8_t> LibwebpEncode(const std::vector<uint8_t>& px, int w, int h, uint16_t samples,
                                   bool lossless) {
    uint8_t* out = nullptr;
    const int stride = w * samples;
    size_t n;
    if (samples == 4)
        n = lossless ? WebPEncodeLosslessRGBA(px.data(), w, h, stride, &out)
                     : WebPEncodeRGBA(px.data(), w, h, stride, 80, &out);
    else
        n = lossless ? WebPEncodeLosslessRGB(px.data(), w, h, stride, &out)
                     : WebPEncodeRGB(px.data(), w, h, stride, 80, &out);
    std::vector<uint8_t> v(out, out + n);
    WebPFree(out);
    return v;
}

// Every strip or tile of the open file: its decoding by the library equals
// libwebp's decoding of its raw stream.
void ExpectStrilesDecodeAsLibwebp(TIFF* tif, uint16_t samples) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE("strip or tile " + std::to_string(i));
        // The raw buffer is sized from the strile's byte count, so the raw read must fill it
        // exactly.
        std::vector<uint8_t> raw(static_cast<size_t>(TIFFGetStrileByteCount(tif, i)));
        const tmsize got_raw =
            tiled ? TIFFReadRawTile(tif, i, raw.data(), static_cast<tmsize>(raw.size()))
                  : TIFFReadRawStrip(tif, i, raw.data(), static_cast<tmsize>(raw.size()));
        ASSERT_EQ(got_raw, static_cast<tmsize>(raw.size()));
        const std::vector<uint8_t> expected = LibwebpDecode(raw, samples);
        ASSERT_FALSE(expected.empty());
        // The buffer has 16 bytes of spare room, and the read must still report exactly libwebp's
        // decoded size.
        std::vector<uint8_t> ours(expected.size() + 16, 0xA5);
        const tmsize got =
            tiled ? TIFFReadEncodedTile(tif, i, ours.data(), static_cast<tmsize>(ours.size()))
                  : TIFFReadEncodedStrip(tif, i, ours.data(), static_cast<tmsize>(ours.size()));
        ASSERT_EQ(got, static_cast<tmsize>(expected.size()));
        ours.resize(expected.size());
        EXPECT_TRUE(ours == expected);
    }
}

// Returns the mean absolute difference per byte, and 0 for empty input. It reads b at a's indexes,
// so b must be at least as long as a.
double MeanError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
    return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// ---- Round trips -----------------------------------------------------------

struct RoundTrip {
    const char* name;
    Layout layout;
    bool lossless;
    bool scanlines;  // written scanline by scanline
};

// RgbStripsLossy has 30 rows at 8 per strip, making four strips with a 6-row last strip.
// RgbTilesLossyEdges places a 50x20 image on 32x32 tiles, so both tiles are padded. Each layout is
// written with the writer given by scanlines.
constexpr RoundTrip kRoundTrips[] = {
    {"RgbStripsLossy", {40, 30, 3, 0, 8}, false, false},
    {"RgbaStripsLossy", {40, 30, 4, 0, 30}, false, false},
    {"RgbStripsLossless", {33, 21, 3, 0, 5}, true, false},
    {"RgbaScanlinesLossless", {17, 9, 4, 0, 4}, true, true},
    {"RgbScanlinesLossy", {17, 9, 3, 0, 9}, false, true},
    {"RgbTilesLossyEdges", {50, 20, 3, 32, 0}, false, false},
    {"RgbaTilesLossless", {40, 40, 4, 16, 0}, true, false},
    {"OnePixel", {1, 1, 3, 0, 1}, true, false},
};

class WebPRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WebPRoundTrip, StreamsAreLibwebpsAndReadBack) {
    const RoundTrip& c = GetParam();
    const Layout& l = c.layout;
    const std::vector<uint8_t> px = Pixels(l.width, l.height, l.samples);
    MessageLog log;
    MemFile f;
    ASSERT_TRUE(WriteImage(
        &f, l, px, [&](TIFF* tif) { TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, c.lossless ? 1 : 0); },
        c.scanlines))
        << Messages(log);
    // "rm" opens the file read-only with libtiff's memory mapping turned off, so both read paths
    // are checked.
    for (const char* mode : {"r", "rm"}) {
        SCOPED_TRACE(mode);
        TIFF* tif = f.Open(mode);
        ASSERT_NE(tif, nullptr);
        ExpectStrilesDecodeAsLibwebp(tif, l.samples);
        for (const bool scanlines : {false, true}) {
            std::vector<uint8_t> back;
            std::string err;
            ASSERT_TRUE(ReadImage(tif, &back, scanlines, &err)) << err;
            // Lossless data must come back byte for byte. Lossy data only has to stay within a
            // mean error of 6 per byte.
            if (c.lossless)
                EXPECT_TRUE(back == px) << "scanlines " << scanlines;
            else
                EXPECT_LT(MeanError(back, px), 6.0) << "scanlines " << scanlines;
        }
        TIFFClose(tif);
    }
    // No warnings or errors may be logged for the whole write and read.
    EXPECT_TRUE(log.messages().empty()) << Messages(log);
}

std::string RoundTripName(const ::testing::TestParamInfo<RoundTrip>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, WebPRoundTrip, ::testing::ValuesIn(kRoundTrips), RoundTripName);

// A strip whose stream outgrows the output buffer is written in pieces.
TEST(WebP, StreamLargerThanTheOutputBufferIsWrittenWhole) {
    // One 64x64 RGB strip of noise, written lossless through a 512-byte output buffer.
    const Layout l{64, 64, 3, 0, 64};
    const std::vector<uint8_t> noise = RandomBytes(64 * 64 * 3, 7);
    MessageLog log;
    MemFile f;
    ASSERT_TRUE(WriteImage(
        &f, l, noise, [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1); }, false, 512))
        << Messages(log);
    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    // A strip larger than 512 bytes shows the stream really did outgrow the buffer, and the exact
    // read-back shows it was written whole.
    EXPECT_GT(TIFFGetStrileByteCount(tif, 0), 512u);
    std::vector<uint8_t> back;
    std::string err;
    ASSERT_TRUE(ReadImage(tif, &back, false, &err)) << err;
    EXPECT_TRUE(back == noise);
    TIFFClose(tif);
}

// tifffile, which cannot decode WebP here, finds the file's pages and
// segments on its own: the segments it points at are WebP streams that
// libwebp decodes to what the library delivers.
TEST(WebP, TifffileFindsTheStreamsTheLibraryDecodes) {
    // Skips the test with the reason given when tifffile cannot be run.
    if (std::string why = TifffileUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // The script prints the compression, width, length, samples per pixel and tile width on one
    // line. It then prints one offset and byte-count pair per segment.
    static const char kScript[] =
        "import sys, tifffile\n"
        "with tifffile.TiffFile(sys.argv[1]) as t:\n"
        "    p = t.pages[0]\n"
        "    print(int(p.compression), p.imagewidth, p.imagelength, p.samplesperpixel,"
        " p.tilewidth)\n"
        "    for o, n in zip(p.dataoffsets, p.databytecounts): print(o, n)\n";
    // Strips are written lossy and tiles lossless, so both kinds of stream are checked.
    const Layout layouts[] = {{40, 30, 3, 0, 8}, {40, 40, 4, 16, 0}};
    TempDir tmp;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.tile ? "tiles" : "strips");
        MemFile f;
        ASSERT_TRUE(WriteImage(&f, l, Pixels(l.width, l.height, l.samples), [&](TIFF* tif) {
            TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, l.tile ? 1 : 0);
        }));
        const std::string path = tmp.Write("webp.tif", f.data);
        // python3 runs in isolated mode, so no user environment or site packages change what the
        // script sees.
        const ProcessResult r = RunProcess({"/usr/bin/python3", "-I", "-c", kScript, path});
        ASSERT_TRUE(r.ok()) << r.output;
        std::istringstream in(r.output);
        uint32_t scheme = 0, width = 0, height = 0, samples = 0, tile = 0;
        in >> scheme >> width >> height >> samples >> tile;
        EXPECT_EQ(scheme, COMPRESSION_WEBP);
        EXPECT_EQ(width, l.width);
        EXPECT_EQ(height, l.height);
        EXPECT_EQ(samples, l.samples);
        // For strips, l.tile is 0, so tifffile must also report a tile width of 0.
        EXPECT_EQ(tile, l.tile);
        TIFF* tif = f.Open("r");
        ASSERT_NE(tif, nullptr);
        const uint32_t n = l.tile ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        uint32_t i = 0;
        // Each segment tifffile reports must lie inside the file, decode with libwebp, and match
        // the library's decode of the strip or tile with the same index.
        for (uint64_t off, count; in >> off >> count; ++i) {
            ASSERT_LT(i, n);
            ASSERT_LE(off + count, f.data.size());
            const std::vector<uint8_t> stream(f.data.begin() + static_cast<ptrdiff_t>(off),
                                              f.data.begin() + static_cast<ptrdiff_t>(off + count));
            const std::vector<uint8_t> expected = LibwebpDecode(stream, l.samples);
            ASSERT_FALSE(expected.empty()) << "segment " << i;
            std::vector<uint8_t> ours(expected.size());
            const tmsize size = static_cast<tmsize>(ours.size());
            ASSERT_EQ(l.tile ? TIFFReadEncodedTile(tif, i, ours.data(), size)
                             : TIFFReadEncodedStrip(tif, i, ours.data(), size),
                      size);
            EXPECT_TRUE(ours == expected) << "segment " << i;
        }
        // tifffile must report exactly as many segments as the file has strips or tiles.
        EXPECT_EQ(i, n);
        TIFFClose(tif);
    }
}

// ---- Streams of libwebp ----------------------------------------------------

// An image whose strips hold the given streams.
std::vector<uint8_t> FileOf(uint32_t width, uint32_t height, uint16_t samples, uint32_t rows,
                            const std::vector<std::vector<uint8_t>>& strips, uint16_t bits = 8,
                            uint16_t planar = PLANARCONFIG_CONTIG) {
    // Builds a little-endian classic TIFF by hand, so the strips hold exactly the given streams.
    TiffBytes b(kLittle, kClassic);
    std::vector<Val> offsets, counts;
    for (const auto& s : strips) {
        offsets.emplace_back(b.blob(s));
        counts.emplace_back(s.size());
    }
    const auto n = static_cast<uint32_t>(strips.size());
    // These are the standard TIFF tags in ascending order: width 256, length 257, bits 258,
    // compression 259, photometric 262 (2 RGB, 1 min-is-black), strip offsets 273, samples 277,
    // rows per strip 278, byte counts 279, planar 284.
    b.ifd()
        .entry(256, kLong, 1, width)
        .entry(257, kLong, 1, height)
        .entry(258, kShort, samples, std::vector<Val>(samples, Val(bits)))
        .entry(259, kShort, 1, COMPRESSION_WEBP)
        .entry(262, kShort, 1, samples >= 3 ? 2 : 1)
        .entry(273, kLong, n, offsets)
        .entry(277, kShort, 1, samples)
        .entry(278, kLong, 1, rows)
        .entry(279, kLong, n, counts)
        .entry(284, kShort, 1, planar);
    // ExtraSamples (338) is 2, unassociated alpha. It comes after 284, so the tags stay in
    // ascending order.
    if (samples == 4) b.entry(338, kShort, 1, 2);
    return b.build();
}

TEST(WebP, LibwebpStreamsDecodeRowByRowFromOneDecoding) {
    struct Case {
        const char* name;
        uint16_t blob_samples, dir_samples;
        bool lossless;
    };
    const Case cases[] = {
        {"lossy rgb", 3, 3, false},
        {"lossless rgba", 4, 4, true},
        {"lossy rgba", 4, 4, false},
        {"rgb blob in an rgba image", 3, 4, false},
    };
    // Two strips of 5 rows each, every strip a separate libwebp stream.
    const uint32_t w = 24, h = 10, rows = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> px = Pixels(w, h, c.blob_samples, 3);
        std::vector<std::vector<uint8_t>> streams;
        std::vector<uint8_t> expected;
        for (uint32_t y = 0; y < h; y += rows) {
            const size_t row = size_t{w} * c.blob_samples;
            // Takes rows y to y+rows of the blob-sample pixels. Since 10 is a multiple of 5, no
            // part runs past the image.
            const std::vector<uint8_t> part(px.begin() + static_cast<ptrdiff_t>(y * row),
                                            px.begin() + static_cast<ptrdiff_t>((y + rows) * row));
            streams.push_back(LibwebpEncode(part, w, rows, c.blob_samples, c.lossless));
            // An image without alpha gets opaque alpha.
            const std::vector<uint8_t> dec = LibwebpDecode(streams.back(), c.dir_samples);
            expected.insert(expected.end(), dec.begin(), dec.end());
        }
        const std::vector<uint8_t> file = FileOf(w, h, c.dir_samples, rows, streams);
        MessageLog log;
        MemFile f = MemFile::View(file);
        TIFF* tif = f.Open("r");
        ASSERT_NE(tif, nullptr);
        for (const bool scanlines : {false, true}) {
            std::vector<uint8_t> back;
            std::string err;
            ASSERT_TRUE(ReadImage(tif, &back, scanlines, &err)) << err;
            EXPECT_TRUE(back == expected) << "scanlines " << scanlines;
        }
        // Checks the expectation itself: an RGB stream decoded to RGBA must show alpha 255
        // throughout.
        if (c.dir_samples == 4 && c.blob_samples == 3) {
            for (size_t i = 3; i < expected.size(); i += 4) ASSERT_EQ(expected[i], 255);
        }
        // The first row takes the whole stream in.
        std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(tif)));
        ASSERT_EQ(TIFFReadScanline(tif, line.data(), 0, 0), 1);
        // After row 0, no raw bytes remain, so the whole stream was consumed by one decoding.
        EXPECT_EQ(tif->tif_rawleft, 0);
        // Row 1 is still delivered from that decoding.
        ASSERT_EQ(TIFFReadScanline(tif, line.data(), 1, 0), 1);
        TIFFClose(tif);
        EXPECT_TRUE(log.messages().empty()) << Messages(log);
    }
}

// ---- Damaged streams and layouts the codec refuses --------------------------

struct Refused {
    const char* name;
    uint32_t width, height;
    uint16_t samples, bits, planar;
    std::vector<uint8_t> stream;
    bool zeroed;  // the decoder ran: the caller's buffer is zeroed
    const char* module;
    const char* message;
};

TEST(WebP, RefusedStreamsAndLayoutsReportAndFail) {
    const std::vector<uint8_t> rgba84 = LibwebpEncode(Pixels(8, 4, 4), 8, 4, 4, true);
    const std::vector<uint8_t> rgb83 = LibwebpEncode(Pixels(8, 3, 3), 8, 3, 3, true);
    // Half of a valid lossless stream.
    const std::vector<uint8_t> truncated(rgb83.begin(), rgb83.begin() + rgb83.size() / 2);
    // Layout refusals happen in setup or pre-decode, before the decoder runs, so the buffer keeps
    // its 0xA5 fill. Stream refusals happen inside the decoder, which zeroes the buffer first.
    // Width 20000 exceeds the 16383 limit.
    const Refused cases[] = {
        {"alpha blob in rgb", 8, 4, 3, 8, 1, rgba84, true, "WebPDecode",
         "WebP blob band count is 4. Expected 3"},
        {"blob of other size", 8, 3, 4, 8, 1, rgba84, true, "WebPDecode",
         "WebP blob dimension is 8x4. Expected 8x3"},
        {"not webp", 8, 3, 3, 8, 1, std::vector<uint8_t>(64, 0x52), true, "WebPDecode",
         "WebPGetInfo() failed"},
        {"truncated", 8, 3, 3, 8, 1, truncated, true, "WebPDecode", "Unable to decode WebP data."},
        {"16 bit", 8, 3, 3, 16, 1, rgb83, false, "WebPSetupDecode",
         "WEBP driver requires 8 bit unsigned data"},
        {"2 bands", 8, 3, 2, 8, 1, rgb83, false, "WebPSetupDecode",
         "WEBP driver doesn't support 2 bands. Must be 3 (RGB) or 4 (RGBA) bands."},
        {"separate planes", 8, 3, 3, 8, 2, rgb83, false, "WebPSetupDecode",
         "TIFF WEBP requires data to be stored contiguously in RGB e.g. RGBRGBRGB or "
         "RGBARGBARGBA"},
        {"too wide", 20000, 1, 3, 8, 1, rgb83, false, "TWebPPreDecode",
         "WEBP maximum image dimensions are 16383 x 16383."},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file =
            FileOf(c.width, c.height, c.samples, c.height, {c.stream}, c.bits, c.planar);
        MessageLog log;
        MemFile f = MemFile::View(file);
        TIFF* tif = f.Open("r", log.Options());
        ASSERT_NE(tif, nullptr);
        // Messages from opening the file are dropped, so only the read's messages are checked.
        log.Clear();
        std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(tif)), 0xA5);
        // A size of -1 asks libtiff to read the whole strip.
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buf.data(), -1), -1);
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages().front().module, c.module);
        EXPECT_EQ(log.messages().front().text, c.message);
        if (c.zeroed) {
            EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
        }
        TIFFClose(tif);
    }
}

TEST(WebP, FailedStripRefusesItsOtherRowsUntilTheNextStrip) {
    const std::vector<uint8_t> good = LibwebpEncode(Pixels(8, 2, 3), 8, 2, 3, true);
    // Strip 0 is 0x11 filler the same length as a valid stream, and strip 1 is valid, each of 2
    // rows.
    const std::vector<uint8_t> file =
        FileOf(8, 4, 3, 2, {std::vector<uint8_t>(good.size(), 0x11), good});
    MessageLog log;
    MemFile f = MemFile::View(file);
    TIFF* tif = f.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> line(24, 0xA5);
    EXPECT_EQ(TIFFReadScanline(tif, line.data(), 0, 0), -1);
    // Row 1 lies in the same failed strip and is refused with its own message, without a second
    // attempt to decode.
    EXPECT_EQ(TIFFReadScanline(tif, line.data(), 1, 0), -1);
    // The failed reads leave the caller's row zeroed.
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(Messages(log),
              "E WebPDecode: WebPGetInfo() failed\n"
              "E WebPDecode: ZIPDecode: Scanline 1 cannot be read due to previous error\n");
    // Row 2 starts strip 1, so reading recovers there.
    EXPECT_EQ(TIFFReadScanline(tif, line.data(), 2, 0), 1);
    TIFFClose(tif);
}

TEST(WebP, FractionalScanlinesAndOverlongStripsFailInTheSlots) {
    const ImageShape shape{.width = 8, .height = 2, .samples = 3};
    CodingHandle h(COMPRESSION_WEBP, shape);
    ASSERT_TRUE(h.installed);
    MessageLog log;
    h.tif->tif_row = 0;  // as the writers set it for the first strip
    // A lossless 8x2 RGB stream decodes to 48 bytes, 24 per row.
    ASSERT_TRUE(h.StartDecode(LibwebpEncode(Pixels(8, 2, 3), 8, 2, 3, true)));
    std::vector<uint8_t> out;
    // 25 bytes is not a whole number of 24-byte rows.
    EXPECT_FALSE(h.Decode(&out, 25));
    EXPECT_TRUE(h.guard_ok);
    EXPECT_TRUE(log.HasError("Fractional scanlines cannot be read"));

    log.Clear();
    bool ok = true;
    (void)h.Encode(std::vector<uint8_t>(8 * 2 * 3 + 1, 9), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Messages(log), "E TWebPEncode: Too many bytes to be written\n");
}

TEST(WebP, WritersRefuseLayoutsWebPCannotHold) {
    struct Case {
        uint32_t width;
        uint16_t samples, bits;
        const char* module;
        const char* message;
    };
    // Bit depth and band count are refused at encode setup, and the 16383 limit at pre-encode.
    const Case cases[] = {
        {8, 3, 16, "WebPSetupEncode", "WEBP driver requires 8 bit unsigned data"},
        {8, 1, 8, "WebPSetupEncode",
         "WEBP driver doesn't support 1 bands. Must be 3 (RGB) or 4 (RGBA) bands."},
        {20000, 3, 8, "TWebPPreEncode", "WEBP maximum image dimensions are 16383 x 16383."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ImageShape shape{.width = c.width, .height = 1, .bits = c.bits, .samples = c.samples};
        CodingHandle h(COMPRESSION_WEBP, shape);
        ASSERT_TRUE(h.installed);
        MessageLog log;
        // Row bytes are width x samples x bits / 8; the 16-bit case is 8 x 3 x 16 / 8 = 48.
        std::vector<uint8_t> row(size_t{c.width} * c.samples * c.bits / 8);
        EXPECT_EQ(TIFFWriteEncodedStrip(h.tif, 0, row.data(), static_cast<tmsize>(row.size())), -1);
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages().front().module, c.module);
        EXPECT_EQ(log.messages().front().text, c.message);
    }
}

// ---- Pseudo-tags -----------------------------------------------------------

TEST(WebP, PseudoTagsDefaultsAndRules) {
    CodingHandle h(COMPRESSION_WEBP, ImageShape{.samples = 3});
    ASSERT_TRUE(h.installed);
    MessageLog log;
    // The defaults are quality 75, lossy, and the exact flag on.
    int quality = 0, lossless = -1, exact = -1;
    ASSERT_TRUE(TIFFGetField(h.tif, TIFFTAG_WEBP_LEVEL, &quality));
    ASSERT_TRUE(TIFFGetField(h.tif, TIFFTAG_WEBP_LOSSLESS, &lossless));
    ASSERT_TRUE(TIFFGetField(h.tif, TIFFTAG_WEBP_LOSSLESS_EXACT, &exact));
    EXPECT_EQ(quality, 75);
    EXPECT_EQ(lossless, 0);
    EXPECT_EQ(exact, 1);

    // With lossless set, the level is reported as 100, and no warning is logged.
    ASSERT_TRUE(TIFFSetField(h.tif, TIFFTAG_WEBP_LOSSLESS, 1));
    ASSERT_TRUE(TIFFGetField(h.tif, TIFFTAG_WEBP_LEVEL, &quality));
    EXPECT_EQ(quality, 100);
    EXPECT_TRUE(log.messages().empty());

    // Level 0 is out of range but is still stored, with only a warning.
    ASSERT_TRUE(TIFFSetField(h.tif, TIFFTAG_WEBP_LEVEL, 0));
    ASSERT_TRUE(TIFFGetField(h.tif, TIFFTAG_WEBP_LEVEL, &quality));
    EXPECT_EQ(quality, 0);
    EXPECT_EQ(Messages(log), "W WebPVSetField: WEBP_LEVEL should be between 1 and 100\n");
    // The name in the registry.
    const TIFFField* fld = TIFFFieldWithTag(h.tif, TIFFTAG_WEBP_LOSSLESS);
    ASSERT_NE(fld, nullptr);
    EXPECT_STREQ(TIFFFieldName(fld), "WEBP lossless/lossy");
}

TEST(WebP, QualityReachesTheEncoder) {
    const Layout l{48, 48, 3, 0, 48};
    const std::vector<uint8_t> px = Pixels(48, 48, 3);
    uint64_t sizes[2] = {};
    // The low-quality strip must come out smaller than the high-quality one.
    const int qualities[2] = {5, 95};
    for (int i = 0; i < 2; ++i) {
        MemFile f;
        ASSERT_TRUE(WriteImage(
            &f, l, px, [&](TIFF* tif) { TIFFSetField(tif, TIFFTAG_WEBP_LEVEL, qualities[i]); }));
        TIFF* tif = f.Open("r");
        ASSERT_NE(tif, nullptr);
        sizes[i] = TIFFGetStrileByteCount(tif, 0);
        TIFFClose(tif);
    }
    EXPECT_LT(sizes[0], sizes[1]);

    MessageLog log;
    MemFile f;
    // A level above 100 is stored, and the write then fails in libwebp's configuration.
    EXPECT_FALSE(
        WriteImage(&f, l, px, [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_WEBP_LEVEL, 101); }));
    // libwebp refuses the quality when the configuration is made.
    EXPECT_TRUE(log.HasError("Error creating WebP encoder configuration.")) << Messages(log);
}

// Without the exact flag, libwebp may change the colour under fully
// transparent alpha; with it (the default) lossless keeps every byte.
TEST(WebP, ExactLosslessKeepsColourUnderTransparency) {
    // One 32x8 RGBA strip.
    const Layout l{32, 8, 4, 0, 8};
    std::vector<uint8_t> px = RandomBytes(32 * 8 * 4, 11);
    // Steps of 8 bytes zero the alpha of every second pixel.
    for (size_t i = 3; i < px.size(); i += 8) px[i] = 0;
    for (const int exact : {1, 0}) {
        SCOPED_TRACE(exact);
        MemFile f;
        ASSERT_TRUE(WriteImage(&f, l, px, [&](TIFF* tif) {
            TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1);
            TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS_EXACT, exact);
        }));
        TIFF* tif = f.Open("r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> back;
        std::string err;
        ASSERT_TRUE(ReadImage(tif, &back, false, &err)) << err;
        TIFFClose(tif);
        bool visible_same = true;
        // Only pixels with nonzero alpha in either image are compared, so colour changes under
        // full transparency do not count here.
        for (size_t i = 0; i < px.size(); i += 4)
            if (px[i + 3] != 0 || back[i + 3] != 0)
                visible_same =
                    visible_same && std::equal(px.begin() + static_cast<ptrdiff_t>(i),
                                               px.begin() + static_cast<ptrdiff_t>(i + 4),
                                               back.begin() + static_cast<ptrdiff_t>(i));
        EXPECT_TRUE(visible_same);
        // The whole buffer may match only with the exact flag on, and must not match with it off.
        EXPECT_EQ(back == px, exact == 1);
    }
}

}  // namespace
}  // namespace quarvel::test
