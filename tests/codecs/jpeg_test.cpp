// JPEG (scheme 7): files written through the public writers and read back,
// checked against libjpeg decoding the same tables and strip directly; the
// subsampled YCbCr block layout both ways; setup refusals; hostile and
// damaged streams built in the test with libjpeg.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/coding_harness.h"
#include "support/interop.h"
#include "support/memfile.h"
#include "support/posix_files.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

// ---- libjpeg on the test's side ---------------------------------------------

struct RawJpegError {
    // mgr must be first: RawJpegExit casts cinfo->err back to the whole struct to reach back.
    jpeg_error_mgr mgr;
    jmp_buf back;
};

// No message is formatted, so a failure shows up to callers only as an empty result.
[[noreturn]] void RawJpegExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<RawJpegError*>(cinfo->err)->back, 1);
}

// Decodes a complete stream with libjpeg itself (as its djpeg would): the
// samples without colour conversion unless rgb; empty on failure.
std::vector<uint8_t> RawDecode(const std::vector<uint8_t>& stream, bool rgb) {
    jpeg_decompress_struct d{};
    RawJpegError err{};
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = RawJpegExit;
    std::vector<uint8_t> out;
    // A longjmp from RawJpegExit returns here with 1; the object is destroyed and an empty vector
    // is returned, which callers treat as a refusal.
    if (setjmp(err.back)) {
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, stream.data(), static_cast<unsigned long>(stream.size()));
    (void)jpeg_read_header(&d, TRUE);
    // JCS_UNKNOWN on both sides turns off colour conversion, so the components come out exactly as
    // stored (YCbCr stays YCbCr).
    if (!rgb) {
        d.jpeg_color_space = JCS_UNKNOWN;
        d.out_color_space = JCS_UNKNOWN;
    } else {
        // The source space is set explicitly rather than left to what libjpeg infers from a header
        // that carries no JFIF or Adobe marker.
        d.jpeg_color_space = JCS_YCbCr;
        d.out_color_space = JCS_RGB;
    }
    (void)jpeg_start_decompress(&d);
    // Bytes per output row; for example, 16 pixels of 3 components give 48.
    const size_t row = size_t{d.output_width} * static_cast<size_t>(d.output_components);
    out.resize(row * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW p = out.data() + row * d.output_scanline;
        (void)jpeg_read_scanlines(&d, &p, 1);
    }
    (void)jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

struct RawEncodeOptions {
    int components = 1;
    // Only component 0 gets these factors; with components 3 the others keep what
    // jpeg_set_colorspace gave them, so {3, 1, 1} writes 1x1 luma.
    int h = 1, v = 1;  // first component's sampling
    bool progressive_many_scans = false;
    int quality = 90;
};

// A complete 8-bit stream of smooth samples (no colour conversion).
std::vector<uint8_t> RawEncode(uint32_t w, uint32_t h, const RawEncodeOptions& o) {
    // Zeroed so the jpeg_destroy_compress in the longjmp branch finds a defined object.
    jpeg_compress_struct c{};
    RawJpegError err{};
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = RawJpegExit;
    // libjpeg allocates this buffer in jpeg_mem_dest and grows it. Both the success path and the
    // longjmp path free it.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // Declared before setjmp and kept alive past jpeg_start_compress, because c.scan_info points
    // into its storage.
    std::vector<jpeg_scan_info> scans;
    if (setjmp(err.back)) {
        jpeg_destroy_compress(&c);
        std::free(mem);
        return {};
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = o.components;
    // The input space equals the stored space set below, so the samples are compressed without
    // colour conversion.
    c.in_color_space = o.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, o.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr);
    c.comp_info[0].h_samp_factor = o.h;
    c.comp_info[0].v_samp_factor = o.v;
    // No JFIF APP0 marker, matching the strips the library writes.
    c.write_JFIF_header = FALSE;
    jpeg_set_quality(&c, o.quality, TRUE);
    if (o.progressive_many_scans) {
        // Spectral selection one coefficient at a time, each refined once.
        scans.push_back({1, {0}, 0, 0, 0, 1});
        scans.push_back({1, {0}, 0, 0, 1, 0});
        // Adds two scans for each of the 63 AC coefficients. The total is 2 + 126 = 128 scans,
        // past a limit of 100 and under one of 200.
        for (int k = 1; k < 64; ++k) {
            scans.push_back({1, {0}, k, k, 0, 1});
            scans.push_back({1, {0}, k, k, 1, 0});
        }
        c.scan_info = scans.data();
        c.num_scans = static_cast<int>(scans.size());
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t{w} * static_cast<size_t>(o.components));
    while (c.next_scanline < c.image_height) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<uint8_t>((i * 3 + c.next_scanline * 5) & 0xFF);
        JSAMPROW p = row.data();
        (void)jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // Copied out before freeing, because mem comes from libjpeg's malloc.
    std::vector<uint8_t> out(mem, mem + size);
    std::free(mem);
    return out;
}

// Tables-only stream and abbreviated strip joined into one stream.
std::vector<uint8_t> JoinTables(const std::vector<uint8_t>& tables,
                                const std::vector<uint8_t>& strip) {
    // Fewer than 4 bytes cannot hold both SOI and EOI, so the strip is returned as it is. This
    // also covers empty tables.
    if (tables.size() < 4) return strip;
    // For example, a 70-byte tables stream keeps 68 bytes, and a 500-byte strip adds 498, giving
    // one 566-byte stream with a single SOI and EOI.
    std::vector<uint8_t> out(tables.begin(), tables.end() - 2);  // without EOI
    out.insert(out.end(), strip.begin() + 2, strip.end());       // without SOI
    return out;
}

// ---- Files written through the public interface --------------------------

struct JpegImage {
    // The case tables below fill these fields by position, so new fields go at the end and the
    // order must not change.
    const char* name;
    uint32_t width, height;
    uint16_t samples = 1;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t sub_h = 1, sub_v = 1;  // YCbCr only
    uint32_t rows = 0;              // rows per strip; 0: tiles of `tile` square
    uint32_t tile = 0;
    int color_mode = JPEGCOLORMODE_RGB;
    int quality = 75;
    // Both tables go into JPEGTables by default; 0 makes every strip carry its own tables.
    int tables_mode = JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF;
    // 12 switches SmoothSamples and WriteJpeg to rows of packed 12-bit samples.
    uint16_t bits = 8;
};

// Return values are ignored here, so refused values surface only when strips or tiles are written.
// The JPEG pseudo-tags are set after COMPRESSION_JPEG, since they belong to that codec.
void SetTags(TIFF* tif, const JpegImage& im) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, im.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, im.samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, im.planar);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, im.photometric);
    if (im.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, im.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, im.tile);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, im.rows);
    }
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    if (im.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, im.sub_h, im.sub_v);
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, im.color_mode);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, im.quality);
    TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, im.tables_mode);
}

// Smooth samples in the interop layout (pixels with their samples together;
// 12-bit samples packed two in three bytes).
std::vector<uint8_t> SmoothSamples(const JpegImage& im) {
    // One entry per sample, kept as 16-bit until the final layout is chosen.
    const size_t n = size_t{im.width} * im.height * im.samples;
    std::vector<uint16_t> v(n);
    for (uint32_t y = 0; y < im.height; ++y)
        for (uint32_t x = 0; x < im.width; ++x)
            for (uint16_t s = 0; s < im.samples; ++s) {
                // A triangle wave: smooth everywhere, as photographs mostly are.
                const uint32_t t = (x * 3 + y * 2 + s * 40) % 256;
                // This always lies in 60..187: t 3 gives 63, and t 200 gives 55 + 60 = 115. The
                // 12-bit form adds fine detail, e.g. 63*16 + 1 = 1009, at most 3007.
                const uint32_t level = (t < 128 ? t : 255 - t) + 60;
                v[(size_t{y} * im.width + x) * im.samples + s] =
                    static_cast<uint16_t>(im.bits == 12 ? level * 16 + (x % 16) : level);
            }
    // At 8 bits every level fits a byte, so the range constructor narrows without loss.
    if (im.bits == 8) return {v.begin(), v.end()};
    std::vector<uint8_t> out;
    const size_t per_row = size_t{im.width} * im.samples;
    for (uint32_t y = 0; y < im.height; ++y)
        for (size_t i = 0; i < per_row; i += 2) {
            const uint16_t a = v[y * per_row + i];
            const uint16_t b = i + 1 < per_row ? v[y * per_row + i + 1] : 0;
            out.push_back(static_cast<uint8_t>(a >> 4));
            out.push_back(static_cast<uint8_t>((a & 0xF) << 4 | (i + 1 < per_row ? b >> 8 : 0)));
            if (i + 1 < per_row) out.push_back(static_cast<uint8_t>(b & 0xFF));
        }
    return out;
}

// One sample of the interop layout.
int SampleAt(const std::vector<uint8_t>& data, uint16_t bits, size_t i) {
    if (bits == 8) return data[i];
    // The pair's first byte. For example, i = 3 is the second half of the pair starting at byte 3,
    // read as (data[4] & 0xF) << 8 | data[5].
    const size_t byte = i / 2 * 3;
    return i % 2 == 0 ? data[byte] << 4 | data[byte + 1] >> 4
                      : (data[byte + 1] & 0xF) << 8 | data[byte + 2];
}

// samples counts samples, not bytes, so at 12 bits it is about two thirds of the vector's size.
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint16_t bits,
                  size_t samples) {
    int worst = 0;
    for (size_t i = 0; i < samples; ++i)
        worst = std::max(worst, std::abs(SampleAt(a, bits, i) - SampleAt(b, bits, i)));
    return worst;
}

// Writes the interop-layout samples by whole strips or tiles (12-bit images
// in strips only); the file, empty on failure.
std::vector<uint8_t> WriteJpeg(const JpegImage& im, const std::vector<uint8_t>& samples,
                               MessageLog* log) {
    MemFile f;
    TIFF* tif = f.Open("w", log->Options());
    if (!tif) return {};
    SetTags(tif, im);
    bool ok = true;
    // Packed bytes per image row; for example, 64 grey 12-bit samples take 96 bytes.
    const size_t row = (size_t{im.width} * im.samples * im.bits + 7) / 8;
    if (im.tile) {
        // Tiles use one byte per sample, so this path expects 8-bit images.
        const size_t px = im.samples;
        std::vector<uint8_t> tile(size_t{im.tile} * im.tile * px);
        for (uint32_t ty = 0; ok && ty < im.height; ty += im.tile)
            for (uint32_t tx = 0; ok && tx < im.width; tx += im.tile) {
                // Cleared before each tile, so the parts of edge tiles beyond the image are zero.
                // A 70 x 50 image in 32-pixel tiles gives 3 x 2 tiles, the right column 6 pixels
                // wide.
                std::fill(tile.begin(), tile.end(), uint8_t{0});
                for (uint32_t y = ty; y < std::min(im.height, ty + im.tile); ++y)
                    for (uint32_t x = tx; x < std::min(im.width, tx + im.tile); ++x)
                        std::memcpy(&tile[(size_t{y - ty} * im.tile + (x - tx)) * px],
                                    &samples[size_t{y} * row + x * px], px);
                ok = TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) > 0;
            }
    } else if (im.planar == PLANARCONFIG_SEPARATE) {
        // Strip count per plane, rounded up; for example, height 20 with 8 rows gives 3 strips of
        // 8, 8 and 4 rows.
        const uint32_t strips = (im.height + im.rows - 1) / im.rows;
        std::vector<uint8_t> plane(size_t{im.width} * im.rows);
        for (uint16_t s = 0; ok && s < im.samples; ++s)
            for (uint32_t st = 0; ok && st < strips; ++st) {
                const uint32_t n = std::min(im.rows, im.height - st * im.rows);
                for (size_t i = 0; i < size_t{n} * im.width; ++i)
                    plane[i] = samples[(size_t{st} * im.rows * im.width + i) * im.samples + s];
                // Separate planes number their strips plane by plane, so plane s starts at strip s
                // * strips.
                ok = TIFFWriteEncodedStrip(tif, s * strips + st, plane.data(),
                                           static_cast<tmsize>(size_t{n} * im.width)) > 0;
            }
    } else {
        for (uint32_t st = 0; ok && st * im.rows < im.height; ++st) {
            const uint32_t n = std::min(im.rows, im.height - st * im.rows);
            // Contiguous strips are slices of the input buffer; the last one covers only its n
            // remaining rows.
            ok = TIFFWriteEncodedStrip(tif, st,
                                       const_cast<uint8_t*>(samples.data()) + st * im.rows * row,
                                       static_cast<tmsize>(n * row)) > 0;
        }
    }
    // The directory is written only when every strip or tile was accepted.
    ok = ok && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return ok ? f.data : std::vector<uint8_t>{};
}

// Reads the first strip or tile's stream (JPEGTables joined in front).
std::vector<uint8_t> FirstStream(TIFF* tif) {
    // The buffer is sized from the byte count of strip or tile 0.
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFGetStrileByteCount(tif, 0)));
    const tmsize n_read =
        TIFFIsTiled(tif)
            ? TIFFReadRawTile(tif, 0, strip.data(), static_cast<tmsize>(strip.size()))
            : TIFFReadRawStrip(tif, 0, strip.data(), static_cast<tmsize>(strip.size()));
    // A negative count is a read failure and gives an empty stream.
    if (n_read < 0) return {};
    uint32_t n = 0;
    const uint8_t* tables = nullptr;
    std::vector<uint8_t> t;
    // t stays empty without the tag, and JoinTables then returns the strip alone.
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &n, &tables)) t.assign(tables, tables + n);
    return JoinTables(t, strip);
}

bool HasMarker(const std::vector<uint8_t>& s, uint8_t code) {
    // Scans raw bytes for FF followed by the code, without parsing segments.
    for (size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == 0xFF && s[i + 1] == code) return true;
    return false;
}

// ---- Round trips ---------------------------------------------------------

// The samples libjpeg-turbo's djpeg program decodes from a stream (PGM or PPM
// with 8-bit samples), or empty when it refuses it.
std::vector<uint8_t> Djpeg(const TempDir& tmp, const std::vector<uint8_t>& stream) {
#ifdef QUARVEL_DJPEG
    const std::string in = tmp.Write("strip8.jpg", stream);
    const std::string out = tmp.Path("strip8.pnm");
    // Asks djpeg for PNM output, which holds binary 8-bit samples after a text header.
    const ProcessResult r = RunProcess({QUARVEL_DJPEG, "-pnm", "-outfile", out, in});
    if (!r.ok()) return {};
    const std::vector<uint8_t> pnm = ReadFileBytes(out);
    // Header: magic, width, height, maxval, each followed by one blank.
    size_t pos = 0;
    // pos ends just past the fourth blank, where the samples start. For example, "P5\n100
    // 16\n255\n" has its fourth blank right after 255.
    for (int fields = 0; fields < 4 && pos < pnm.size(); ++pos)
        if (pnm[pos] == '\n' || pnm[pos] == ' ') ++fields;
    return {pnm.begin() + static_cast<std::ptrdiff_t>(pos), pnm.end()};
#else
    (void)tmp;
    (void)stream;
    // A missing djpeg fails the test instead of skipping it.
    ADD_FAILURE() << "djpeg was not found when the tests were configured (make deps installs it)";
    return {};
#endif
}

struct RoundTrip {
    JpegImage image;
    int tolerance;  // the largest sample error accepted against what was written
};

// Fields by position: name, width, height, samples, photometric, planar, sub_h, sub_v, rows, tile,
// color_mode, quality, tables_mode. Subsampled YCbCr gets the widest tolerance, because chroma is
// averaged over 2 x 2 pixels.
const RoundTrip kRoundTrips[] = {
    {{"grey_strips", 100, 40, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 16}, 8},
    {{"grey_tiles", 70, 50, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 0, 32, 0, 95}, 4},
    {{"rgb_photometric_rgb", 40, 24, 3, PHOTOMETRIC_RGB, 1, 1, 1, 8}, 10},
    {{"ycbcr_420_as_rgb", 64, 48, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, 16}, 24},
    {{"ycbcr_420_tiles_q95", 80, 40, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, 0, 32, 1, 95}, 16},
    {{"ycbcr_21_odd_size", 37, 21, 3, PHOTOMETRIC_YCBCR, 1, 2, 1, 8}, 24},
    {{"rgb_separate_planes", 30, 20, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, 1, 1, 8}, 10},
    {{"grey_tables_in_strips", 50, 30, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 8, 0, 1, 50, 0}, 16},
    {{"grey_quant_tables_only", 50, 30, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 8, 0, 1, 75,
      JPEGTABLESMODE_QUANT},
     8},
};

class JpegRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(JpegRoundTrip, DecodesAsLibjpegDoesAndNearTheSamples) {
    const JpegImage& im = GetParam().image;
    const std::vector<uint8_t> samples = SmoothSamples(im);
    MessageLog log;
    const std::vector<uint8_t> file = WriteJpeg(im, samples, &log);
    ASSERT_FALSE(file.empty()) << Messages(log);
    // Writing must produce no messages at all, not even warnings.
    EXPECT_TRUE(log.messages().empty()) << Messages(log);

    MemFile f = MemFile::View(file);
    TIFF* tif = f.Open("r", log.Options());
    ASSERT_NE(tif, nullptr) << Messages(log);
    const bool ycbcr = im.photometric == PHOTOMETRIC_YCBCR;
    // The colour mode is set again on the reader, so YCbCr is upsampled and converted back to RGB
    // samples comparable with those written.
    if (ycbcr) {
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB));
    }
    std::vector<uint8_t> back;
    std::string err;
    ASSERT_TRUE(ReadImage(tif, &back, false, &err)) << err << Messages(log);
    ASSERT_EQ(back.size(), samples.size());
    // All round-trip images are 8-bit, so bits 8 compares byte for byte.
    EXPECT_LE(MaxDifference(back, samples, 8, samples.size()), GetParam().tolerance);

    // The first strip or tile is the stream libjpeg itself decodes to the
    // same samples; strips carry no JFIF or Adobe marker.
    const std::vector<uint8_t> stream = FirstStream(tif);
    uint32_t tables_length = 0;
    const uint8_t* tables = nullptr;
    // Tables count as present only when the tag reads back and the codec field bit is also set.
    const bool has_tables = TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tables_length, &tables) &&
                            TIFFFieldSet(tif, FIELD_CODEC);
    EXPECT_EQ(has_tables, im.tables_mode != 0);
    if (has_tables) {
        const std::vector<uint8_t> t(tables, tables + tables_length);
        // 0xDB is DQT (quantisation tables) and 0xC4 is DHT (Huffman tables); each must appear
        // exactly when its bit is in tables_mode.
        EXPECT_EQ(HasMarker(t, 0xDB), (im.tables_mode & JPEGTABLESMODE_QUANT) != 0);
        EXPECT_EQ(HasMarker(t, 0xC4), (im.tables_mode & JPEGTABLESMODE_HUFF) != 0);
    }
    // 0xE0 is APP0 (JFIF) and 0xEE is APP14 (Adobe).
    EXPECT_FALSE(HasMarker(stream, 0xE0) || HasMarker(stream, 0xEE));
    // Decoded to RGB for YCbCr images, so direct has the same layout as back.
    const std::vector<uint8_t> direct = RawDecode(stream, ycbcr);
    ASSERT_FALSE(direct.empty());
    // The stand-alone decoder program reads the same stream to the same samples.
    TempDir tmp;
    EXPECT_EQ(Djpeg(tmp, stream), direct);
    std::vector<uint8_t> first(direct.size());
    // The first block is a full tile, or the first strip across the whole width. With separate
    // planes it is plane 0, one sample per pixel.
    const uint32_t bw = im.tile ? im.tile : im.width;
    const uint32_t bh = im.tile ? im.tile : std::min(im.rows, im.height);
    const uint32_t px = im.planar == PLANARCONFIG_SEPARATE ? 1 : im.samples;
    // A tile decodes at full size even past the image edge; for example, grey_tiles gives 32*32 =
    // 1024 bytes for a 70 x 50 image.
    ASSERT_EQ(direct.size(), size_t{bw} * bh * px);
    // Compare where the first block lies inside the image.
    for (uint32_t y = 0; y < std::min(bh, im.height); ++y)
        for (uint32_t x = 0; x < std::min(bw, im.width); ++x)
            for (uint32_t s = 0; s < px; ++s)
                ASSERT_EQ(direct[(size_t{y} * bw + x) * px + s],
                          back[(size_t{y} * im.width + x) * im.samples + s])
                    << "x " << x << " y " << y;
    TIFFClose(tif);
    EXPECT_TRUE(log.errors().empty()) << Messages(log);
}

INSTANTIATE_TEST_SUITE_P(Images, JpegRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& p) { return std::string(p.param.image.name); });

// ---- Subsampled YCbCr as stored ------------------------------------------

TEST(JpegYCbCr, BlockLayoutBothWaysAndScanlinesRefused) {
    // 16 x 16 pixels, 4:2:0: 8 block rows of 8 blocks of (4 Y, Cb, Cr).
    const JpegImage im{"raw420", 16, 32, 3, PHOTOMETRIC_YCBCR, 1,
                       2,        2,  16, 0, JPEGCOLORMODE_RAW, 90};
    // Two strips of 384 bytes each. 4:2:0 over 16 x 16 pixels makes 8 x 8 units of 2 x 2 pixels,
    // and 64 units * 6 bytes = 384.
    std::vector<uint8_t> blocks(2 * 384);
    for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i] = static_cast<uint8_t>(i % 6 < 4 ? 60 + (i / 6) % 8 * 10 : 100 + (i % 6) * 20);
    MessageLog log;
    MemFile f;
    TIFF* tif = f.Open("w", log.Options());
    ASSERT_NE(tif, nullptr);
    SetTags(tif, im);
    // In raw mode the strip holds packed units: 384 bytes rather than 16*16*3 = 768.
    EXPECT_EQ(TIFFStripSize(tif), 384);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, blocks.data(), 384), 384) << Messages(log);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 1, blocks.data() + 384, 384), 384) << Messages(log);
    float* ref = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_REFERENCEBLACKWHITE, &ref));
    // Written with the usual YCbCr reference range; the check expects 0, 255 for luma and 128, 255
    // for each chroma channel.
    EXPECT_EQ(std::vector<float>(ref, ref + 6), (std::vector<float>{0, 255, 128, 255, 128, 255}));
    ASSERT_TRUE(TIFFWriteDirectory(tif));
    TIFFClose(tif);

    MemFile in = MemFile::View(f.data);
    tif = in.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    // A reopened file starts in raw colour mode, so no upsampling takes place.
    EXPECT_EQ(TIFFIsUpSampled(tif), 0);
    std::vector<uint8_t> back(384);
    // Only strip 1 is read back; its bytes are compared with the second half of blocks.
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 1, back.data(), 384), 384) << Messages(log);
    int worst = 0;
    for (size_t i = 0; i < back.size(); ++i)
        worst = std::max(worst, std::abs(back[i] - blocks[384 + i]));
    EXPECT_LE(worst, 6);
    std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(tif)));
    // One raw scanline cannot hold whole subsampled units, so row access is refused with -1.
    EXPECT_EQ(TIFFReadScanline(tif, line.data(), 0, 0), -1);
    EXPECT_TRUE(log.HasError(
        "scanline oriented access is not supported for downsampled JPEG compressed images, "
        "consider enabling TIFFTAG_JPEGCOLORMODE as JPEGCOLORMODE_RGB."))
        << Messages(log);

    // As RGB: upsampled, three samples per pixel, rows readable one by one.
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB));
    EXPECT_EQ(TIFFIsUpSampled(tif), 1);
    // In RGB mode each row is upsampled: 16 pixels * 3 samples = 48 bytes.
    EXPECT_EQ(TIFFScanlineSize(tif), 48);
    line.assign(48, 0);
    EXPECT_EQ(TIFFReadScanline(tif, line.data(), 0, 0), 1) << Messages(log);
    TIFFClose(tif);
}

// ---- Refused set-ups -------------------------------------------------------

struct Refusal {
    const char* name;
    JpegImage image;
    const char* module;
    const char* message;
};

// Each case breaks a single rule. Rows 10 with 2x2 sampling need multiples of 8*2 = 16. A 16-wide
// tile with 4x1 sampling needs multiples of 8*4 = 32. Bits 16 and palette photometric are refused
// outright. Width 70000 passes setup but exceeds 65500 when encoding starts.
const Refusal kRefusals[] = {
    {"rows_not_multiple_of_block",
     {"", 20, 100, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, 10},
     "JPEGSetupEncode",
     "RowsPerStrip must be multiple of 16 for JPEG"},
    {"tile_width",
     {"", 64, 64, 3, PHOTOMETRIC_YCBCR, 1, 4, 1, 0, 16},
     "JPEGSetupEncode",
     "JPEG tile width must be multiple of 32"},
    {"sixteen_bits",
     {"", 8, 8, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 8, 0, 1, 75, 3, 16},
     "JPEGSetupEncode",
     "BitsPerSample 16 not allowed for JPEG"},
    {"palette",
     {"", 8, 8, 1, PHOTOMETRIC_PALETTE, 1, 1, 1, 8},
     "JPEGSetupEncode",
     "PhotometricInterpretation 3 not allowed for JPEG"},
    {"too_wide",
     {"", 70000, 1, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 1},
     "JPEGPreEncode",
     "Strip/tile too large for JPEG. Maximum dimension is 65500"},
};

class JpegRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(JpegRefusal, WriteFailsWithMessage) {
    const Refusal& r = GetParam();
    MessageLog log;
    MemFile f;
    TIFF* tif = f.Open("w", log.Options());
    ASSERT_NE(tif, nullptr);
    SetTags(tif, r.image);
    // Gives the palette image a colormap, so the expected refusal is the JPEG setup's.
    if (r.image.photometric == PHOTOMETRIC_PALETTE) {
        std::vector<uint16_t> map(256, 0);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    const tmsize size = r.image.tile ? TIFFTileSize(tif) : TIFFStripSize(tif);
    // At least one byte, so data() points at storage even when the computed size is not positive.
    std::vector<uint8_t> data(static_cast<size_t>(std::max<tmsize>(size, 1)));
    EXPECT_EQ(r.image.tile ? TIFFWriteEncodedTile(tif, 0, data.data(), size)
                           : TIFFWriteEncodedStrip(tif, 0, data.data(), size),
              -1);
    bool found = false;
    for (const Message& m : log.messages())
        found = found || (m.error && m.module == r.module && m.text == r.message);
    EXPECT_TRUE(found) << Messages(log);
    TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Setups, JpegRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Streams from outside ----------------------------------------------------

struct StreamImage {
    uint32_t width = 32, height = 16, rows = 16;
    uint16_t samples = 1, bits = 8, photometric = PHOTOMETRIC_MINISBLACK;
    std::vector<uint8_t> tables = {};  // JPEGTables, when not empty
    bool subsampling_tag = true;
    uint16_t sub_h = 2, sub_v = 2;
};

// A one-strip (or several-strip, every strip the same stream) JPEG file.
std::vector<uint8_t> StreamFile(const StreamImage& s, const std::vector<uint8_t>& stream) {
    // A classic little-endian file built byte by byte, so the stream can be anything, even bytes
    // libjpeg would never write.
    TiffBytes b(kLittle, kClassic);
    const Ref data = b.blob(stream);
    // For example, height 20 with 16 rows per strip gives 2 strips.
    const uint32_t strips = (s.height + s.rows - 1) / s.rows;
    // Standard TIFF tags: 256 width, 257 length, 258 bits, 259 compression (7 is JPEG), 262
    // photometric, 273 strip offsets, 277 samples, 278 rows per strip, 279 strip byte counts.
    b.ifd()
        .entry(256, kLong, 1, s.width)
        .entry(257, kLong, 1, s.height)
        .entry(258, kShort, s.samples, std::vector<Val>(s.samples, Val(s.bits)))
        .entry(259, kShort, 1, 7)
        .entry(262, kShort, 1, s.photometric)
        .entry(273, kLong, strips, std::vector<Val>(strips, Val(data)))
        .entry(277, kShort, 1, s.samples)
        .entry(278, kLong, 1, s.rows)
        .entry(279, kLong, strips, std::vector<Val>(strips, Val(stream.size())));
    // 347 is JPEGTables and 530 is YCbCrSubsampling. Leaving out 530 lets the default subsampling
    // stand.
    if (!s.tables.empty()) b.entryBytes(347, kUndefined, s.tables.size(), s.tables);
    if (s.photometric == PHOTOMETRIC_YCBCR && s.subsampling_tag)
        b.entry(530, kShort, 2, s.sub_h, s.sub_v);
    return b.build();
}

struct Hostile {
    const char* name;
    StreamImage image;
    std::vector<uint8_t> stream;
    const char* module;  // of the message expected
    const char* message;
    bool error;       // the message is an error and the read fails
    int read_result;  // of TIFFReadEncodedStrip for strip 0 when it succeeds
};

std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
    // Never grows the vector; an n past its end keeps it whole.
    v.resize(std::min(n, v.size()));
    return v;
}

// Offset of the first SOS marker.
size_t ScanMarker(const std::vector<uint8_t>& s) {
    // Requires two more bytes after the marker. Without an SOS the whole length is returned, so
    // Cut keeps everything.
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0xFF && s[i + 1] == 0xDA) return i;
    return s.size();
}

std::vector<Hostile> HostileCases() {
    // A 32 x 16 grey baseline stream at quality 90, used as the source of most cases.
    const std::vector<uint8_t> grey = RawEncode(32, 16, {});
    std::vector<uint8_t> huge = grey;    // SOF claims 30000 x 30000
    std::vector<uint8_t> twelve = grey;  // SOF claims 12-bit samples
    // In an SOF0 segment, FF C0 is followed by a 2-byte length, the precision byte (i+4), then
    // height (i+5, i+6) and width (i+7, i+8), big-endian.
    for (size_t i = 0; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 0x75, huge[i + 6] = 0x30, huge[i + 7] = 0x75, huge[i + 8] = 0x30;
            twelve[i + 4] = 12;
            break;
        }
    // Expects 3 components sampled 2x2, so a grey stream or a 1x1 one contradicts the directory.
    StreamImage ycbcr{32, 16, 16, 3, 8, PHOTOMETRIC_YCBCR};
    StreamImage bad_tables;
    bad_tables.tables = grey;  // an image where tables belong
    // Height 20 with 16 rows gives 2 strips. The last covers 4 rows but holds a 16-row stream, so
    // the read gives 32*4 = 128 bytes with a warning.
    StreamImage short_strips{32, 20, 16};
    return {
        {"garbage",
         {},
         std::vector<uint8_t>(64, 0x5A),
         "JPEGLib",
         "Not a JPEG file: starts with 0x5a 0x5a",
         true,
         0},
        {"lossless_frame",
         {},
         {0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x0B},
         "JPEGLib",
         "Unsupported JPEG process: SOF type 0xc3",
         true,
         0},
        {"dimensions_beyond_directory",
         {},
         huge,
         "JPEGPreDecode",
         "JPEG strip/tile size exceeds expected dimensions, expected 32x16, got 30000x30000",
         true,
         0},
        {"many_progressive_scans",
         {},
         RawEncode(32, 16, {1, 1, 1, true}),
         "TIFFjpeg_progress_monitor",
         "Scan number 100 exceeds maximum scans (100). This limit can be raised through the "
         "QUARVEL_JPEG_MAX_ALLOWED_SCAN_NUMBER environment variable.",
         true,
         0},
        {"component_count", ycbcr, grey, "JPEGPreDecode", "Improper JPEG component count", true, 0},
        {"precision", {}, twelve, "JPEGLib", "Unsupported JPEG data precision 12", true, 0},
        {"sampling_disagrees", ycbcr, RawEncode(32, 16, {3, 1, 1}), "JPEGPreDecode",
         "Improper JPEG sampling factors 1,1\nApparently should be 2,2.", true, 0},
        {"bogus_tables", bad_tables, grey, "JPEGSetupDecode", "Bogus JPEGTables field", true, 0},
        {"cut_before_scan",
         {},
         Cut(grey, ScanMarker(grey)),
         "JPEGLib",
         "Invalid JPEG file structure: missing SOS marker",
         true,
         0},
        {"cut_inside_scan",
         {},
         Cut(grey, ScanMarker(grey) + 60),
         "JPEGLib",
         "Premature end of JPEG file",
         false,
         512},
        {"last_strip_taller", short_strips, grey, "JPEGPreDecode",
         "JPEG strip size exceeds expected dimensions, expected 32x4, got 32x16", false, 128},
    };
}

TEST(JpegHostile, FailsOrWarnsWithMessage) {
    for (const Hostile& h : HostileCases()) {
        SCOPED_TRACE(h.name);
        ASSERT_FALSE(h.stream.empty());
        const std::vector<uint8_t> file = StreamFile(h.image, h.stream);
        MessageLog log;
        MemFile f = MemFile::View(file);
        TIFF* tif = f.Open("r", log.Options());
        ASSERT_NE(tif, nullptr) << Messages(log);
        // 64 spare bytes beyond the strip size, since several cases decode more than the directory
        // allows.
        std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(tif)) + 64);
        // Reads the last strip; only short_strips has more than one, and there the last is the
        // short one.
        const uint32_t strip = TIFFNumberOfStrips(tif) - 1;
        // Size -1 reads the whole strip.
        const tmsize r = TIFFReadEncodedStrip(tif, strip, buf.data(), -1);
        EXPECT_EQ(r, h.error ? -1 : h.read_result);
        bool found = false;
        for (const Message& m : log.messages())
            found = found || (m.error == h.error && m.module == h.module && m.text == h.message);
        EXPECT_TRUE(found) << Messages(log);
        TIFFClose(tif);
    }
}

// Multi-scan streams hold every coefficient: the scan count and the memory
// estimate have limits, raised through the environment.
TEST(JpegHostile, MultiScanLimitsAndTheirOverrides) {
    // One 32 x 16 strip of the 128-scan progressive stream.
    const std::vector<uint8_t> file = StreamFile({}, RawEncode(32, 16, {1, 1, 1, true}));
    struct Env {
        const char* scans;
        const char* jpegmem;
        const char* allow_large;
        bool limit_options;
        const char* error;  // null: decodes
    };
    const char* memory_error =
        "Reading this image would require libjpeg to allocate at least 1049600 bytes. This is "
        "disabled since above the 1000000 threshold. You may override this restriction by "
        "defining the QUARVEL_ALLOW_LARGE_LIBJPEG_MEM_ALLOC environment variable, or setting the "
        "JPEGMEM environment variable to a value greater or equal to '2M'";
    // Scan limit 200 lets all 128 scans through. The memory estimate then decides: no JPEGMEM
    // decodes, JPEGMEM 1M refuses, the allow variable overrides that refusal, and a 1000000-byte
    // open-options limit refuses on its own.
    const Env cases[] = {
        {"200", nullptr, nullptr, false, nullptr},
        {"200", "1M", nullptr, false, memory_error},
        {"200", "1M", "1", false, nullptr},
        {"200", nullptr, nullptr, true,
         "Reading this image would require libjpeg to allocate at least 1049600 bytes, above the "
         "1000000 bytes the open options allow"},
    };
    for (const Env& e : cases) {
        SCOPED_TRACE(std::string(e.jpegmem ? e.jpegmem : "-") +
                     (e.limit_options ? " limited" : ""));
        // A null value unsets the variable, so nothing carries from one case into the next.
        const auto put = [](const char* name, const char* value) {
            if (value)
                ASSERT_EQ(setenv(name, value, 1), 0);
            else
                ASSERT_EQ(unsetenv(name), 0);
        };
        put("QUARVEL_JPEG_MAX_ALLOWED_SCAN_NUMBER", e.scans);
        put("JPEGMEM", e.jpegmem);
        put("QUARVEL_ALLOW_LARGE_LIBJPEG_MEM_ALLOC", e.allow_large);
        MessageLog log;
        if (e.limit_options) TIFFOpenOptionsSetMaxSingleMemAlloc(log.Options(), 1000000);
        MemFile f = MemFile::View(file);
        TIFF* tif = f.Open("r", log.Options());
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buf.data(), -1), e.error ? -1 : 512)
            << Messages(log);
        if (e.error) {
            EXPECT_TRUE(log.HasError(e.error)) << Messages(log);
        }
        // The progressive warning comes once per codec state.
        EXPECT_EQ(log.warnings().size(), 1u) << Messages(log);
        TIFFClose(tif);
        // Cleared after each case, so later tests run without overrides.
        put("QUARVEL_JPEG_MAX_ALLOWED_SCAN_NUMBER", nullptr);
        put("JPEGMEM", nullptr);
        put("QUARVEL_ALLOW_LARGE_LIBJPEG_MEM_ALLOC", nullptr);
    }
}

TEST(JpegFixup, SubsamplingTakenFromTheFirstStrip) {
    StreamImage s{32, 16, 16, 3, 8, PHOTOMETRIC_YCBCR};
    // Without the tag the file claims the default 2,2 while the stream is sampled 2x1.
    s.subsampling_tag = false;
    // Component 0 sampled 2 across and 1 down.
    const std::vector<uint8_t> file = StreamFile(s, RawEncode(32, 16, {3, 2, 1}));
    MessageLog log;
    MemFile f = MemFile::View(file);
    TIFF* tif = f.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    uint16_t h = 0, v = 0;
    ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v));
    EXPECT_EQ(h, 2);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(log.HasWarning(
        "Auto-corrected former TIFF subsampling values [2,2] to match subsampling values inside "
        "JPEG compressed data [2,1]"))
        << Messages(log);
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(tif)));
    // After the correction the strip size follows 2x1, and the whole strip decodes.
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buf.data(), -1), TIFFStripSize(tif)) << Messages(log);
    TIFFClose(tif);
}

TEST(JpegTags, PseudoTagsAndTables) {
    MessageLog log;
    MemFile f;
    TIFF* tif = f.Open("w", log.Options());
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG));
    int v = -1;
    // Pseudo-tag defaults once JPEG compression is set: quality 75, raw colour mode, and tables
    // mode 3, both tables.
    for (const auto& [tag, dflt] : {std::pair{TIFFTAG_JPEGQUALITY, 75},
                                    {TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RAW},
                                    {TIFFTAG_JPEGTABLESMODE, 3}}) {
        ASSERT_TRUE(TIFFGetField(tif, tag, &v));
        EXPECT_EQ(v, dflt);
    }
    // Default strip and tile sizes come in whole 8 x subsampling blocks.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1000u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1000u);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 4, 2);
    // Rounded to whole block rows: 4:2 subsampling makes blocks 8*2 = 16 rows tall, so a request
    // for 5 gives 16.
    EXPECT_EQ(TIFFDefaultStripSize(tif, 5), 16u);
    uint32_t tw = 5, tl = 5;
    TIFFDefaultTileSize(tif, &tw, &tl);
    // Tiles come in whole 8*4 = 32 by 8*2 = 16 pixel blocks.
    EXPECT_EQ(tw % 32, 0u);
    EXPECT_EQ(tl % 16, 0u);
    const uint8_t tables[] = {0xFF, 0xD8, 0xFF, 0xD9};
    // A zero-length JPEGTables is refused with 0, while the 4-byte SOI + EOI stream is accepted
    // and read back unchanged.
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_JPEGTABLES, 0u, tables), 0);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_JPEGTABLES, 4u, tables), 1);
    uint32_t n = 0;
    const uint8_t* p = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &n, &p));
    EXPECT_EQ(std::vector<uint8_t>(p, p + n), std::vector<uint8_t>(tables, tables + 4));
    TIFFClose(tif);
}

// ---- Java's TIFF plugin -------------------------------------------------------

// Our decoding of a file, RGB for YCbCr, in the interop layout.
std::vector<uint8_t> DecodeFile(const std::string& path, std::string* err) {
    MessageLog log;
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", log.Options());
    if (!tif) {
        *err = "cannot open " + path + "\n" + Messages(log);
        return {};
    }
    uint16_t photometric = 0;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // YCbCr files are read as RGB, to compare with the RGB samples the other decoder reports.
    if (photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    std::vector<uint8_t> out;
    // A failed read returns an empty vector, with the reason left in err.
    if (!ReadImage(tif, &out, false, err)) out.clear();
    if (!log.errors().empty()) *err += Messages(log);
    TIFFClose(tif);
    return out;
}

TEST(JpegJava, JavaFilesDecodeAsJavaDecodesThem) {
    // Skipped, not failed, when Java cannot run; the reason is reported.
    if (std::string why = JavaUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::vector<std::string> cases = {
        "jpeg_grey_strips:w=45,h=30,comp=jpeg,rps=8",
        "jpeg_rgb_strips:w=45,h=30,spp=3,comp=jpeg,rps=16",
        "jpeg_rgb_tiles:w=45,h=30,spp=3,comp=jpeg,tile=16x16",
        "jpeg_grey_tiles:w=40,h=33,comp=jpeg,tile=32x16",
    };
    std::string err;
    const auto dir = GenerateCached(Generator::kJava, 31, cases, &err);
    ASSERT_TRUE(dir) << err;
    TempDir tmp;
    std::vector<ReadJob> jobs;
    // Each generated .txt fixture sits beside its .tif. Java's own reading goes to a same-named
    // prefix in tmp.
    for (const auto& txt : ListFixtures(*dir))
        jobs.push_back(
            {txt.parent_path() / (txt.stem().string() + ".tif"), DirOf(tmp) / txt.stem()});
    ASSERT_EQ(jobs.size(), cases.size());
    const ProcessResult r = ReadWith(Generator::kJava, jobs);
    ASSERT_TRUE(r.ok()) << r.output;
    for (const ReadJob& job : jobs) {
        SCOPED_TRACE(job.tif.filename().string());
        Fixture theirs;
        ASSERT_TRUE(LoadFixture(job.out_prefix.string() + ".txt", &theirs, &err)) << err;
        ASSERT_EQ(theirs.pages.size(), 1u);
        const std::vector<uint8_t> ours = DecodeFile(job.tif.string(), &err);
        ASSERT_EQ(ours.size(), theirs.pages[0].raw.size()) << err;
        // Two independent decoders may round IDCT and upsampling differently, so up to 2 per
        // sample is accepted.
        EXPECT_LE(MaxDifference(ours, theirs.pages[0].raw, 8, ours.size()), 2);
    }
}

TEST(JpegJava, OurFilesDecodeInJavaAsInOurs) {
    if (std::string why = JavaUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const JpegImage images[] = {
        {"ycbcr_420_q50", 72, 40, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, 16, 0, 1, 50},
        {"ycbcr_420_q95", 72, 40, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, 16, 0, 1, 95},
        {"grey_q50", 50, 30, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 8, 0, 1, 50},
        {"grey_tiles_q95", 50, 30, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 0, 16, 1, 95},
        {"ycbcr_tiles_no_tables", 50, 30, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, 0, 16, 1, 75, 0},
    };
    TempDir tmp;
    std::vector<ReadJob> jobs;
    for (const JpegImage& im : images) {
        MessageLog log;
        const std::vector<uint8_t> file = WriteJpeg(im, SmoothSamples(im), &log);
        ASSERT_FALSE(file.empty()) << Messages(log);
        // Each of our files is written to tmp for Java to read; its output prefix is named after
        // the image.
        jobs.push_back({tmp.Write(std::string(im.name) + ".tif", file), DirOf(tmp) / im.name});
    }
    const ProcessResult r = ReadWith(Generator::kJava, jobs);
    ASSERT_TRUE(r.ok()) << r.output;
    std::string err;
    for (const ReadJob& job : jobs) {
        SCOPED_TRACE(job.tif.filename().string());
        Fixture theirs;
        ASSERT_TRUE(LoadFixture(job.out_prefix.string() + ".txt", &theirs, &err)) << err;
        ASSERT_EQ(theirs.pages.size(), 1u);
        const std::vector<uint8_t> ours = DecodeFile(job.tif.string(), &err);
        ASSERT_EQ(ours.size(), theirs.pages[0].raw.size()) << err;
        EXPECT_LE(MaxDifference(ours, theirs.pages[0].raw, 8, ours.size()), 2);
    }
}

// ---- 12-bit samples ---------------------------------------------------------

// Noise over the whole 12-bit range: large coefficients everywhere.
std::vector<uint8_t> Noise12(const JpegImage& im, uint32_t seed) {
    // SmoothSamples only supplies a buffer of the right packed size. Every byte is then replaced,
    // so any 12-bit value can occur.
    std::vector<uint8_t> v = SmoothSamples(im);
    // A fixed seed gives the same samples on every run.
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

#ifdef QUARVEL_HAVE_JPEG12

// The samples djpeg of the 12-bit build decodes from a stream (its PNM
// output holds 16-bit big-endian samples), packed as 12-bit TIFF rows.
std::vector<uint8_t> Djpeg12(const TempDir& tmp, const std::vector<uint8_t>& stream) {
    const std::string in = tmp.Write("strip.jpg", stream);
    const std::string out = tmp.Path("strip.pnm");
    const ProcessResult r = RunProcess({QUARVEL_DJPEG12, "-pnm", "-outfile", out, in});
    if (!r.ok()) return {};
    const std::vector<uint8_t> pnm = ReadFileBytes(out);
    // Header: magic, width, height, maxval, each followed by one blank.
    size_t pos = 0;
    // Skips the same four-field PNM header as Djpeg.
    for (int fields = 0; fields < 4 && pos < pnm.size(); ++pos)
        if (pnm[pos] == '\n' || pnm[pos] == ' ') ++fields;
    std::vector<uint8_t> packed;
    // Takes two 16-bit big-endian samples at a time and packs them as in SmoothSamples; for
    // example, 03 F1 02 A5 becomes 3F 12 A5.
    for (size_t i = pos; i + 3 < pnm.size(); i += 4) {
        const int a = pnm[i] << 8 | pnm[i + 1], b = pnm[i + 2] << 8 | pnm[i + 3];
        packed.push_back(static_cast<uint8_t>(a >> 4));
        packed.push_back(static_cast<uint8_t>((a & 0xF) << 4 | b >> 8));
        packed.push_back(static_cast<uint8_t>(b & 0xFF));
    }
    return packed;
}

struct Twelve {
    JpegImage image;
    bool noise;
    int tolerance;  // against what was written
};

// Fields follow JpegImage's order through tables_mode 3 and bits 12. Though both tables are asked
// for, the test expects only quantisation tables in JPEGTables.
const Twelve kTwelve[] = {
    {{"grey", 64, 32, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 16, 0, 1, 90, 3, 12}, false, 48},
    {{"ycbcr_420_as_rgb", 64, 32, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, 16, 0, 1, 90, 3, 12}, false, 160},
    // Without each strip's own Huffman tables this decodes to garbage.
    {{"grey_noise_q100", 32, 16, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 16, 0, 1, 100, 3, 12},
     true,
     8},
};

class Jpeg12 : public ::testing::TestWithParam<Twelve> {};

TEST_P(Jpeg12, WithinQuantisationErrorAndAsItsOwnDecoderReadsIt) {
    const JpegImage& im = GetParam().image;
    const std::vector<uint8_t> samples = GetParam().noise ? Noise12(im, 7) : SmoothSamples(im);
    MessageLog log;
    const std::vector<uint8_t> file = WriteJpeg(im, samples, &log);
    ASSERT_FALSE(file.empty()) << Messages(log);
    EXPECT_TRUE(log.messages().empty()) << Messages(log);
    MemFile f = MemFile::View(file);
    TIFF* tif = f.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    if (im.photometric == PHOTOMETRIC_YCBCR) {
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB));
    }
    std::vector<uint8_t> back;
    std::string err;
    ASSERT_TRUE(ReadImage(tif, &back, false, &err)) << err << Messages(log);
    ASSERT_EQ(back.size(), samples.size());
    const size_t count = size_t{im.width} * im.height * im.samples;
    // The noise case compares count samples, not bytes of the packed vector.
    EXPECT_LE(MaxDifference(back, samples, 12, count), GetParam().tolerance);

    // Quantisation tables only in JPEGTables: each strip has its own
    // Huffman tables.
    uint32_t n = 0;
    const uint8_t* tables = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &n, &tables));
    const std::vector<uint8_t> t(tables, tables + n);
    EXPECT_TRUE(HasMarker(t, 0xDB));
    EXPECT_FALSE(HasMarker(t, 0xC4));
    const std::vector<uint8_t> stream = FirstStream(tif);
    EXPECT_TRUE(HasMarker(stream, 0xC4));
    TempDir tmp;
    const std::vector<uint8_t> theirs = Djpeg12(tmp, stream);
    // Samples in the first strip; for grey that is 64*16 = 1024, packed into 1536 bytes by djpeg's
    // output.
    const size_t first = size_t{im.width} * std::min(im.rows, im.height) * im.samples;
    ASSERT_EQ(theirs.size(), first * 3 / 2);
    // Our decoding of the first strip must equal the 12-bit djpeg's exactly.
    EXPECT_EQ(MaxDifference(theirs, back, 12, first), 0);
    TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Images, Jpeg12, ::testing::ValuesIn(kTwelve),
                         [](const auto& p) { return std::string(p.param.image.name); });

#else

TEST(Jpeg12, RefusedAtSetupWithoutTheTwelveBitBuild) {
    const JpegImage im{"grey", 16, 16, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, 16, 0, 1, 90, 3, 12};
    MessageLog log;
    // Without the 12-bit libjpeg, writing fails at setup and no file comes back.
    EXPECT_TRUE(WriteJpeg(im, Noise12(im, 1), &log).empty());
    EXPECT_TRUE(
        log.HasError("JPEG images with 12-bit samples are not supported by this build "
                     "(its 12-bit libjpeg is missing)"))
        << Messages(log);
}

#endif

}  // namespace
}  // namespace quarvel::test
