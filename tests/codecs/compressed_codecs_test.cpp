// Deflate (schemes 8 and 32946), LZMA and ZSTD: round trips through the
// public writers with every predictor checked against the raw libraries,
// streams of the raw libraries, truncated, corrupt and over-long streams, the
// pseudo-tags, and files of the independent implementations both ways.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "codecs/coding_harness.h"
#include "support/interop.h"
#include "support/posix_files.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

// ---- The raw libraries -----------------------------------------------------

enum class Lib { kZlib, kXz, kZstd };

// A test parameter for one compression scheme: its TIFF scheme number, the raw library that makes
// and checks its streams, the module name its decoder's messages carry, and whether a failed strip
// refuses later rows.
struct Codec {
    const char* name;
    uint16_t scheme;
    Lib lib;
    // Compared with the module of the last logged message when a damaged stream fails, and used to
    // build the exact message texts expected from the decoder.
    const char* decode_module;
    // Decides which message the truncation test expects for the row after the failed one.
    bool latches;  // a failed strip refuses further rows
};

// Both Deflate scheme numbers share zlib and the ZIPDecode module, so every zlib-based check runs
// twice; only ZSTD reports a fresh shortage instead of refusing rows after a failure.
constexpr Codec kCodecs[] = {
    {"AdobeDeflate", COMPRESSION_ADOBE_DEFLATE, Lib::kZlib, "ZIPDecode", true},
    {"Deflate", COMPRESSION_DEFLATE, Lib::kZlib, "ZIPDecode", true},
    {"LZMA", COMPRESSION_LZMA, Lib::kXz, "LZMADecode", true},
    {"ZSTD", COMPRESSION_ZSTD, Lib::kZstd, "ZSTDDecode", false},
};

// Gives each instantiation of a codec-parameterised suite the codec's name as its test-name
// suffix; googletest needs identifier characters there, which all four names are.
std::string CodecName(const ::testing::TestParamInfo<Codec>& info) { return info.param.name; }

// Found by googletest through argument-dependent lookup, so failure output shows the codec's name
// instead of the struct's raw bytes.
void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

// One stream or frame of `data`: zlib at `level`, .xz with the delta filter
// (distance `dist`) and LZMA2 at preset `level`, or a zstd frame at `level`.
std::vector<uint8_t> RawCompress(Lib lib, const std::vector<uint8_t>& data, int level,
                                 uint32_t dist = 1) {
    std::vector<uint8_t> out;
    switch (lib) {
        case Lib::kZlib: {
            // compressBound is the worst-case size for this input; the vector is shrunk to the
            // length compress2 reports afterwards.
            uLongf n = compressBound(static_cast<uLong>(data.size()));
            out.resize(n);
            // compress2 writes one complete zlib stream (header, data, Adler-32 trailer), the
            // framing the Deflate writer is compared with byte for byte.
            EXPECT_EQ(
                compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), level),
                Z_OK);
            out.resize(n);
            break;
        }
        case Lib::kXz: {
            // The filter chain matches what the LZMA codec writes: a byte-wise delta filter first,
            // then LZMA2; `dist` is the delta distance in bytes, so 1 differences adjacent bytes.
            lzma_options_delta delta{};
            delta.type = LZMA_DELTA_TYPE_BYTE;
            delta.dist = dist;
            lzma_options_lzma lz{};
            // lzma_lzma_preset returns true on failure, so success is EXPECT_FALSE; it fills the
            // dictionary size and the other LZMA2 options for the preset.
            EXPECT_FALSE(lzma_lzma_preset(&lz, static_cast<uint32_t>(level)));
            lzma_filter filters[] = {
                {LZMA_FILTER_DELTA, &delta}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
            out.resize(lzma_stream_buffer_bound(data.size()));
            size_t pos = 0;
            // No integrity check (LZMA_CHECK_NONE), and a whole .xz stream with its own header and
            // footer in one call; pos ends at the number of bytes written.
            EXPECT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_NONE, nullptr, data.data(),
                                                data.size(), out.data(), &pos, out.size()),
                      LZMA_OK);
            out.resize(pos);
            break;
        }
        case Lib::kZstd: {
            out.resize(ZSTD_compressBound(data.size()));
            // ZSTD_compress writes one frame that records the content size in its header, unlike
            // the streaming frames of RawZstdStream.
            const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
            EXPECT_FALSE(ZSTD_isError(n));
            // A failed compression leaves an empty payload instead of a bound-sized vector of
            // garbage.
            out.resize(ZSTD_isError(n) ? 0 : n);
            break;
        }
    }
    return out;
}

// A zstd frame made through the streaming interface without a pledged size,
// as a writer that sees the data in pieces makes it.
std::vector<uint8_t> RawZstdStream(const std::vector<uint8_t>& data, int level) {
    // With no pledged size the frame header omits the content size, which is what makes these
    // bytes differ from RawCompress's zstd frames.
    ZSTD_CStream* cs = ZSTD_createCStream();
    ZSTD_initCStream(cs, level);
    // Bound plus 64 bytes of slack so the loops below are not short of output space.
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 64);
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer i{data.data(), data.size(), 0};
    while (i.pos < i.size) ZSTD_compressStream(cs, &o, &i);
    // ZSTD_endStream returns how many bytes still wait to be flushed; looping until it returns 0
    // closes the frame completely.
    while (ZSTD_endStream(cs, &o) != 0) {
    }
    ZSTD_freeCStream(cs);
    out.resize(o.pos);
    return out;
}

// The whole content of one stream or frame, at most `limit` bytes; nullopt
// when the library refuses it or it holds more.
std::optional<std::vector<uint8_t>> RawDecompress(Lib lib, const std::vector<uint8_t>& payload,
                                                  size_t limit) {
    // One byte beyond the limit, so content longer than `limit` can produce that extra byte and be
    // caught by the size check at the end instead of looking exactly full. With limit 120, a
    // 121-byte content fits the buffer and is then refused.
    std::vector<uint8_t> out(limit + 1);
    switch (lib) {
        case Lib::kZlib: {
            // uncompress takes the buffer capacity in n and returns the decoded length in it; it
            // fails unless the stream is complete and fits.
            uLongf n = static_cast<uLongf>(out.size());
            if (uncompress(out.data(), &n, payload.data(), static_cast<uLong>(payload.size())) !=
                Z_OK)
                return std::nullopt;
            out.resize(n);
            break;
        }
        case Lib::kXz: {
            // No memory cap here, so the reference decode accepts any dictionary size the stream
            // declares.
            uint64_t memlimit = UINT64_MAX;
            size_t in_pos = 0, out_pos = 0;
            // Flags 0 decode one stream only; the in_pos check refuses bytes left over after it.
            if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, payload.data(), &in_pos,
                                          payload.size(), out.data(), &out_pos,
                                          out.size()) != LZMA_OK ||
                in_pos != payload.size())
                return std::nullopt;
            out.resize(out_pos);
            break;
        }
        case Lib::kZstd: {
            ZSTD_DStream* ds = ZSTD_createDStream();
            ZSTD_initDStream(ds);
            ZSTD_inBuffer i{payload.data(), payload.size(), 0};
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            // Starts nonzero so the loop runs at least once; ZSTD_decompressStream returns 0
            // exactly when a frame is finished and flushed.
            size_t r = 1;
            // Stops at the end of the frame, on an error code, or when all input is consumed.
            while (r != 0 && !ZSTD_isError(r) && i.pos < i.size)
                r = ZSTD_decompressStream(ds, &o, &i);
            ZSTD_freeDStream(ds);
            // An error code is nonzero too, so this refuses errors, frames cut short and bytes
            // after the frame alike.
            if (r != 0 || i.pos != i.size) return std::nullopt;
            out.resize(o.pos);
            break;
        }
    }
    // Catches content longer than the limit that still fitted in the one spare byte.
    if (out.size() > limit) return std::nullopt;
    return out;
}

// ---- Writing and reading images --------------------------------------------

struct Layout {
    const char* name;
    uint32_t width;
    uint32_t height;
    uint16_t bits = 8;
    uint16_t spp = 1;
    uint16_t format = SAMPLEFORMAT_UINT;
    // 2 is the horizontal differencing predictor, 3 the floating-point one; any value other than
    // none is written as the Predictor tag.
    uint16_t predictor = PREDICTOR_NONE;
    // With PLANARCONFIG_SEPARATE and more than one sample, each sample gets its own set of strips
    // or tiles.
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint32_t rps = 0;         // 0: one strip
    uint32_t tile = 0;        // square tiles of this size; 0: strips
    const char* mode = "w";   // "wb": big-endian file
    bool by_rows = false;     // TIFFWriteScanline instead of whole strips
    tmsize buffer = 0;        // output buffer size; 0: the writer's choice
    bool random = false;      // incompressible samples
    bool libdeflate = false;  // Deflate: DeflateCodec 1, at ZipQuality `quality`
    // Only set when libdeflate is true; -1 is also the tag's default value.
    int quality = -1;
};

// Bytes of one pixel row, rounding partial bytes up: 75 one-bit pixels take (75 + 7) / 8 = 10
// bytes; 67 RGB 8-bit pixels take 201.
uint64_t RowBytes(const Layout& l) { return (uint64_t{l.width} * l.spp * l.bits + 7) / 8; }

// The same layout and seed always give the same bytes, so a failure reproduces.
std::vector<uint8_t> Samples(const Layout& l, uint32_t seed) {
    const size_t n = RowBytes(l) * l.height;
    return l.random ? RandomBytes(n, seed) : PhotoLikeBytes(n, seed);
}

// The strips or tiles of an image in the interop raw layout (rows of
// pixels, samples together, host order), as the writers take them.
std::vector<std::vector<uint8_t>> CutStriles(const Layout& l, const std::vector<uint8_t>& raw) {
    // Planes are cut apart only for separate planar configuration with more than one sample;
    // otherwise all samples stay together.
    const bool planar = l.planar == PLANARCONFIG_SEPARATE && l.spp > 1;
    const uint64_t sbytes = l.bits / 8, row = RowBytes(l);
    const uint64_t bw = l.tile ? l.tile : l.width;
    // A strip is RowsPerStrip rows, capped at the height; 0 means a single strip of the whole
    // image.
    const uint64_t bh = l.tile ? l.tile : (l.rps ? std::min(l.rps, l.height) : l.height);
    // px is the bytes one pixel takes inside a strile: all its samples when contiguous, one sample
    // when cut into planes.
    const uint64_t planes = planar ? l.spp : 1, px = planar ? sbytes : l.spp * sbytes;
    // Counts round up so partial tiles and the short last strip are included: 40 wide with
    // 16-pixel tiles gives 3 across.
    const uint64_t across = (l.width + bw - 1) / bw, down = (l.height + bh - 1) / bh;
    std::vector<std::vector<uint8_t>> out;
    // Planes outermost, then rows of striles, then columns: the numbering order of strips and
    // tiles for separate planes.
    for (uint64_t p = 0; p < planes; ++p)
        for (uint64_t by = 0; by < down; ++by)
            for (uint64_t bx = 0; bx < across; ++bx) {
                // The last strip holds only the rows left (67x23 RGB at 5 rows per strip: the
                // fifth has 23 - 20 = 3 rows, 603 bytes), while tiles always have the full tile
                // height.
                const uint64_t rows = l.tile ? bh : std::min(bh, l.height - by * bh);
                // Zero-filled so tile area beyond the image's right or bottom edge stays zero.
                std::vector<uint8_t> s(bw * px * rows, 0);
                // The row limit skips tile rows below the image; the column limit skips pixels
                // beyond the width.
                for (uint64_t y = 0; y < rows && by * bh + y < l.height; ++y)
                    for (uint64_t x = bx * bw; x < std::min<uint64_t>(l.width, (bx + 1) * bw);
                         ++x) {
                        // Contiguous: pixel x starts at x*px within its row; in a plane, sample p
                        // of pixel x lies at (x*spp + p)*sbytes.
                        const uint8_t* src = raw.data() + (by * bh + y) * row +
                                             (planar ? (x * l.spp + p) * sbytes : x * px);
                        // The destination column is x relative to the strile's left edge.
                        std::memcpy(s.data() + (y * bw + x - bx * bw) * px, src, px);
                    }
                out.push_back(std::move(s));
            }
    return out;
}

// Writes one image; the codec's level tag is set when level is not null.
// Messages other than those expected fail the test through the caller's log.
bool WriteImage(MemFile* f, uint16_t scheme, const Layout& l, const std::vector<uint8_t>& raw,
                std::optional<std::pair<uint32_t, int>> level = std::nullopt) {
    // The layout's mode "wb" makes a big-endian file.
    TIFF* tif = f->Open(l.mode);
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.spp);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, l.format);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
    // Three or more samples are written as RGB, fewer as grey.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    // Two and four samples carry one extra sample, declared as unassociated alpha.
    if (l.spp == 2 || l.spp == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (l.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
    } else {
        // 0 in the layout means one strip of the whole height.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rps ? l.rps : l.height);
    }
    // Compression is set after BitsPerSample and the other layout tags: the LZMA codec takes its
    // delta distance from BitsPerSample as set before the codec is installed (see
    // DeltaDistanceFollowsTheSampleWidth).
    bool ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, scheme) == 1;
    if (l.predictor != PREDICTOR_NONE)
        ok = ok && TIFFSetField(tif, TIFFTAG_PREDICTOR, l.predictor) == 1;
    // level holds a tag number and its value, such as TIFFTAG_ZSTD_LEVEL and 5.
    if (level) ok = ok && TIFFSetField(tif, level->first, level->second) == 1;
    // Refused in builds without libdeflate, which makes the write fail; the libdeflate layouts are
    // used only when HaveLibdeflate is true.
    if (l.libdeflate)
        ok = ok && TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_LIBDEFLATE) == 1 &&
             TIFFSetField(tif, TIFFTAG_ZIPQUALITY, l.quality) == 1;
    // A buffer smaller than a strip's compressed size makes the codec flush several times inside
    // one strip.
    if (l.buffer) ok = ok && TIFFWriteBufferSetup(tif, nullptr, l.buffer) == 1;
    // The same cutting the checks use after reading, so written and expected striles match by
    // index.
    const auto striles = CutStriles(l, raw);
    for (uint32_t i = 0; ok && i < striles.size(); ++i) {
        // Each strile is written from a copy, so striles keeps the caller's bytes whatever happens
        // to the buffer passed in.
        auto s = striles[i];
        if (l.tile) {
            // These return the bytes written or -1, so > 0 is success.
            ok = TIFFWriteEncodedTile(tif, i, s.data(), static_cast<tmsize>(s.size())) > 0;
        } else if (!l.by_rows) {
            ok = TIFFWriteEncodedStrip(tif, i, s.data(), static_cast<tmsize>(s.size())) > 0;
        } else {
            // Strips per plane; with separate planes strip i is strip i % per_plane of plane i /
            // per_plane.
            const uint32_t per_plane = static_cast<uint32_t>(striles.size()) /
                                       (l.planar == PLANARCONFIG_SEPARATE ? l.spp : 1);
            const uint32_t rps = l.rps ? l.rps : l.height;
            // Bytes per row in this strip: its size over its row count, which is smaller for the
            // last strip. 17x7 16-bit, two planes, 3 rows per strip: 6 strips, 3 per plane; strip
            // 5 is plane 1's last, one row of 34 bytes.
            const uint64_t line = s.size() / std::min(rps, l.height - (i % per_plane) * rps);
            // Each row goes to its image row (the strip's first row plus y), with the plane as the
            // sample number.
            for (uint32_t y = 0; ok && y * line < s.size(); ++y)
                ok = TIFFWriteScanline(tif, s.data() + y * line, (i % per_plane) * rps + y,
                                       static_cast<uint16_t>(i / per_plane)) == 1;
        }
    }
    // The directory is written only after every strile succeeded; TIFFClose runs either way so the
    // handle is never left open.
    ok = ok && TIFFWriteDirectory(tif) == 1;
    TIFFClose(tif);
    return ok;
}

// The raw bytes of every strip or tile of the first directory.
std::vector<std::vector<uint8_t>> RawStriles(TIFF* tif) {
    std::vector<std::vector<uint8_t>> out;
    const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t i = 0; i < n; ++i) {
        // The buffer is sized from the byte count in the directory, so the raw read below must
        // fill it exactly.
        std::vector<uint8_t> b(TIFFGetStrileByteCount(tif, i));
        const tmsize got = TIFFIsTiled(tif)
                               ? TIFFReadRawTile(tif, i, b.data(), static_cast<tmsize>(b.size()))
                               : TIFFReadRawStrip(tif, i, b.data(), static_cast<tmsize>(b.size()));
        // A short read means the directory's byte count and the data disagree.
        EXPECT_EQ(got, static_cast<tmsize>(b.size()));
        out.push_back(std::move(b));
    }
    return out;
}

// A classic little-endian file with one 8-bit grey strip holding `payload`.
std::vector<uint8_t> OneStripFile(uint16_t scheme, uint32_t width, uint32_t height,
                                  const std::vector<uint8_t>& payload) {
    // A classic little-endian file built byte by byte, so a payload is placed without any writer
    // touching it.
    TiffBytes b(kLittle, kClassic);
    const Ref strip = b.blob(payload);
    // Standard TIFF tag numbers: width, length, BitsPerSample 8, the scheme, photometric 1
    // (min-is-black), the strip offset, one sample, one strip of all rows, and the payload's
    // length as its byte count.
    b.ifd()
        .entry(256, kLong, 1, width)
        .entry(257, kLong, 1, height)
        .entry(258, kShort, 1, 8)
        .entry(259, kShort, 1, scheme)
        .entry(262, kShort, 1, 1)
        .entry(273, kLong, 1, strip)
        .entry(277, kShort, 1, 1)
        .entry(278, kLong, 1, height)
        .entry(279, kLong, 1, payload.size());
    return b.build();
}

// ---- Round trips -----------------------------------------------------------

constexpr const char* kLegacyDeflateWarning =
    "W TIFFWriteDirectorySec: Creating TIFF with legacy Deflate codec identifier, "
    "COMPRESSION_ADOBE_DEFLATE is "
    "more widely supported\n";

// The layouts cover strips, tiles, separate planes, big-endian files, 8- to 64-bit integers, 16-
// to 64-bit floats with predictor 3, scanline writing and small output buffers. The small-buffer
// layouts use random samples so a strip compresses to far more than the buffer: 300x200 RGB is
// 180000 bytes against 1024.
const Layout kLayouts[] = {
    {.name = "u8_rgb_strips_pred2", .width = 67, .height = 23, .spp = 3, .predictor = 2, .rps = 5},
    {.name = "u8_grey_tiles_pred2", .width = 40, .height = 37, .predictor = 2, .tile = 16},
    {.name = "u16_rgb_planar_be_pred2",
     .width = 30,
     .height = 9,
     .bits = 16,
     .spp = 3,
     .predictor = 2,
     .planar = PLANARCONFIG_SEPARATE,
     .rps = 4,
     .mode = "wb"},
    {.name = "i32_tiles_pred2",
     .width = 33,
     .height = 20,
     .bits = 32,
     .format = SAMPLEFORMAT_INT,
     .predictor = 2,
     .tile = 16},
    {.name = "u64_ga_pred2", .width = 9, .height = 5, .bits = 64, .spp = 2, .predictor = 2},
    {.name = "f16_pred3",
     .width = 19,
     .height = 6,
     .bits = 16,
     .format = SAMPLEFORMAT_IEEEFP,
     .predictor = 3},
    {.name = "f32_rgb_pred3",
     .width = 21,
     .height = 15,
     .bits = 32,
     .spp = 3,
     .format = SAMPLEFORMAT_IEEEFP,
     .predictor = 3,
     .rps = 7},
    {.name = "f64_tiles_be_pred3",
     .width = 20,
     .height = 18,
     .bits = 64,
     .format = SAMPLEFORMAT_IEEEFP,
     .predictor = 3,
     .tile = 16,
     .mode = "wb"},
    {.name = "u8_rows_pred1", .width = 50, .height = 12, .rps = 5, .by_rows = true},
    {.name = "u8_rgb_rows_pred2",
     .width = 31,
     .height = 9,
     .spp = 3,
     .predictor = 2,
     .rps = 4,
     .by_rows = true},
    {.name = "u16_rows_planar_pred2",
     .width = 17,
     .height = 7,
     .bits = 16,
     .spp = 2,
     .predictor = 2,
     .planar = PLANARCONFIG_SEPARATE,
     .rps = 3,
     .by_rows = true},
    {.name = "u8_rgb_small_buffer",
     .width = 300,
     .height = 200,
     .spp = 3,
     .buffer = 1024,
     .random = true},
    {.name = "u8_tiles_small_buffer_pred2",
     .width = 128,
     .height = 64,
     .spp = 4,
     .predictor = 2,
     .tile = 64,
     .buffer = 512,
     .random = true},
};

// Written by libdeflate (builds with it only): every level kind, tiles,
// planes, the floating-point predictor, an output buffer smaller than the
// stream and scanline writing, which stays with zlib.
const Layout kLibdeflateLayouts[] = {
    {.name = "u8_rgb_strips_pred2_ld",
     .width = 67,
     .height = 23,
     .spp = 3,
     .predictor = 2,
     .rps = 5,
     .libdeflate = true},
    {.name = "u8_grey_tiles_pred2_ld12",
     .width = 40,
     .height = 37,
     .predictor = 2,
     .tile = 16,
     .libdeflate = true,
     .quality = 12},
    {.name = "u16_rgb_planar_be_pred2_ld1",
     .width = 30,
     .height = 9,
     .bits = 16,
     .spp = 3,
     .predictor = 2,
     .planar = PLANARCONFIG_SEPARATE,
     .rps = 4,
     .mode = "wb",
     .libdeflate = true,
     .quality = 1},
    {.name = "f32_rgb_pred3_ld9",
     .width = 21,
     .height = 15,
     .bits = 32,
     .spp = 3,
     .format = SAMPLEFORMAT_IEEEFP,
     .predictor = 3,
     .rps = 7,
     .libdeflate = true,
     .quality = 9},
    {.name = "u8_rgb_rows_pred2_ld",
     .width = 31,
     .height = 9,
     .spp = 3,
     .predictor = 2,
     .rps = 4,
     .by_rows = true,
     .libdeflate = true},
    {.name = "u8_rgb_small_buffer_ld",
     .width = 300,
     .height = 200,
     .spp = 3,
     .buffer = 1024,
     .random = true,
     .libdeflate = true},
    {.name = "u8_tiles_small_buffer_pred2_ld0",
     .width = 128,
     .height = 64,
     .spp = 4,
     .predictor = 2,
     .tile = 64,
     .buffer = 512,
     .libdeflate = true,
     .quality = 0},
};

// Whether this build offers the libdeflate back end (QUARVEL_LIBDEFLATE).
bool HaveLibdeflate() {
    // Computed once and kept for every later call, including the one made while the round-trip
    // cases are built.
    static const bool have = [] {
        // Takes the error a refused DeflateCodec produces, so the probe leaves no message in any
        // test's log.
        MessageLog log;
        CodingHandle h(COMPRESSION_DEFLATE, ImageShape{});
        // Accepted only where the build has the libdeflate back end; the tag table expects
        // "unsupported in this build" otherwise.
        return TIFFSetField(h.tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_LIBDEFLATE) == 1;
    }();
    return have;
}

// The libdeflate layouts are searched first; no name appears in both arrays, so the order does not
// change the result.
const Layout& LayoutNamed(std::string_view name) {
    for (const Layout& l : kLibdeflateLayouts)
        if (name == l.name) return l;
    for (const Layout& l : kLayouts)
        if (name == l.name) return l;
    // An unknown name records a failure and falls back to the first layout so the caller can carry
    // on.
    ADD_FAILURE() << name;
    return kLayouts[0];
}

struct RoundTripCase {
    Codec codec;
    Layout layout;
};

// Every codec gets all 13 layouts; the two zlib-based codecs also get the 7 libdeflate layouts
// where available: 52 cases, or 66 with libdeflate.
std::vector<RoundTripCase> RoundTripCases() {
    std::vector<RoundTripCase> v;
    for (const Codec& c : kCodecs) {
        for (const Layout& l : kLayouts) v.push_back({c, l});
        if (c.lib == Lib::kZlib && HaveLibdeflate())
            for (const Layout& l : kLibdeflateLayouts) v.push_back({c, l});
    }
    return v;
}

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.codec.name << " " << c.layout.name;
}

class CompressedRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Every strip or tile is one complete stream of the raw library, decoding to
// the strip or tile (the caller's bytes when nothing filters them), and the
// image reads back by strips or tiles and by scanlines.
TEST_P(CompressedRoundTrip, ReadsBackAndEachStrileIsOneLibraryStream) {
    // codec and l are the parameter's two members, bound by reference.
    const auto& [codec, l] = GetParam();
    MessageLog log;
    // Seed 17 for every case; the layout alone makes the samples differ.
    const auto raw = Samples(l, 17);
    MemFile f;
    ASSERT_TRUE(WriteImage(&f, codec.scheme, l, raw)) << Messages(log);

    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    // Expected striles, cut from the same raw samples the writer got.
    const auto striles = CutStriles(l, raw);
    const auto payloads = RawStriles(tif);
    ASSERT_EQ(payloads.size(), striles.size());
    // Only with no predictor and a little-endian file do a strile's decoded bytes equal the
    // caller's; predictors difference the samples and big-endian files store multi-byte samples
    // swapped, so other cases compare the length only.
    const bool plain = l.predictor == PREDICTOR_NONE && std::string(l.mode) == "w";
    for (size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE("strile " + std::to_string(i));
        // The strile's size is the limit, so a stream holding more content than the strile fails
        // here as well.
        const auto decoded = RawDecompress(codec.lib, payloads[i], striles[i].size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), striles[i].size());
        if (plain) {
            EXPECT_TRUE(*decoded == striles[i]);
        }
    }
    // The whole image is read twice, by striles and by scanlines.
    for (const bool scanlines : {false, true}) {
        // Tiled images are read by tiles only.
        if (scanlines && l.tile) continue;
        std::vector<uint8_t> got;
        std::string err;
        // ReadImage gives back rows in the same raw layout Samples made.
        EXPECT_TRUE(ReadImage(tif, &got, scanlines, &err)) << err;
        EXPECT_TRUE(got == raw) << "scanlines " << scanlines;
    }
    TIFFClose(tif);
    // Only the writer's note about the scheme number is expected.
    const std::string expected = codec.scheme == COMPRESSION_DEFLATE ? kLegacyDeflateWarning : "";
    // COMPRESSION_DEFLATE gets the writer's warning about the scheme number; the other three
    // schemes write silently.
    EXPECT_EQ(Messages(log), expected);
}

std::string RoundTripName(const ::testing::TestParamInfo<RoundTripCase>& info) {
    return std::string(info.param.codec.name) + "_" + info.param.layout.name;
}

// The case list is built once when the tests are registered, so the libdeflate probe runs before
// any test body.
INSTANTIATE_TEST_SUITE_P(Images, CompressedRoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         RoundTripName);

// ---- Decoding streams of the raw libraries ---------------------------------

class CompressedDecode : public ::testing::TestWithParam<Codec> {};

// Streams made by the raw library at other levels (and zstd frames carrying
// their content size) decode through the strip, tile and row slots.
TEST_P(CompressedDecode, LibraryStreamsDecodeThroughEverySlot) {
    const Codec& codec = GetParam();
    // 64x6 8-bit grey: 384 bytes per strip.
    const ImageShape image{.width = 64, .height = 6};
    const auto data = PhotoLikeBytes(64 * 6, 3);
    // Levels 1 and 6 produce different streams that the decoder must take alike.
    for (const int level : {1, 6}) {
        SCOPED_TRACE(level);
        const auto payload = RawCompress(codec.lib, data, level);
        // Whole-strip decoding and row-by-row decoding take different paths through the decoder.
        for (const bool by_rows : {false, true}) {
            MessageLog log;
            // A fresh handle for each pass, so no stream state from the previous one carries over.
            CodingHandle h(codec.scheme, image);
            ASSERT_TRUE(h.installed);
            ASSERT_TRUE(h.StartDecode(payload));
            std::vector<uint8_t> out;
            EXPECT_TRUE(h.Decode(&out, static_cast<tmsize>(data.size()), by_rows)) << Messages(log);
            EXPECT_TRUE(out == data);
            EXPECT_TRUE(h.guard_ok);
        }
    }
}

// A few bytes that expand far beyond the strip are cut at the strip size:
// the caller's buffer is filled and nothing after it is touched.
TEST_P(CompressedDecode, StreamLongerThanTheStripStopsAtTheStripSize) {
    const Codec& codec = GetParam();
    // 1 MiB of zeros.
    const std::vector<uint8_t> zeros(1 << 20, 0);
    const auto payload = RawCompress(codec.lib, zeros, 6);
    // The payload must stay small, so the test is about expansion: a few hundred bytes that decode
    // to far more than 256.
    ASSERT_LT(payload.size(), 1200u);
    for (const bool by_rows : {false, true}) {
        MessageLog log;
        CodingHandle h(codec.scheme, ImageShape{.width = 64, .height = 4});
        ASSERT_TRUE(h.StartDecode(payload));
        std::vector<uint8_t> out;
        // 256 = 64x4, the strip's size, against the stream's 1048576 bytes of content.
        EXPECT_TRUE(h.Decode(&out, 256, by_rows)) << Messages(log);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(h.guard_ok);
    }
}

// Damaged streams never write past the caller's buffer; a failure is
// reported by the codec's decoder and leaves the missing bytes zero.
TEST_P(CompressedDecode, DamagedStreamsFailInsideTheBuffer) {
    const Codec& codec = GetParam();
    // 64x16 = 1024 bytes.
    const auto data = PhotoLikeBytes(64 * 16, 5);
    const auto good = RawCompress(codec.lib, data, 6);
    // Fixed seed: the same 60 damaged payloads on every run.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 60; ++trial) {
        auto bad = good;
        // One to three bit flips, cycling with the trial number.
        const int flips = 1 + trial % 3;
        for (int k = 0; k < flips; ++k)
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        // Trials 4, 9, 14 and so on also cut the payload to a random shorter length, possibly
        // empty.
        if (trial % 5 == 4) bad.resize(rng() % bad.size());
        MessageLog log;
        CodingHandle h(codec.scheme, ImageShape{.width = 64, .height = 16});
        // A payload the handle refuses to start on is skipped; only started decodes are checked.
        if (!h.StartDecode(bad)) continue;
        std::vector<uint8_t> out;
        // Odd trials decode row by row, even trials the whole strip.
        const bool ok = h.Decode(&out, static_cast<tmsize>(data.size()), trial % 2 == 1);
        EXPECT_TRUE(h.guard_ok) << "trial " << trial;
        // Success is allowed, as a flip may not change what the library reports; a failure must
        // have logged an error, with the codec's decoder as the last message's module.
        if (!ok) {
            ASSERT_FALSE(log.errors().empty()) << "trial " << trial;
            EXPECT_EQ(log.messages().back().module, codec.decode_module) << Messages(log);
        }
    }
}

// Garbage in place of a stream is refused at the first row with the codec's
// message about the stream's format.
TEST_P(CompressedDecode, ForeignBytesAreRefusedWithTheLibraryMessage) {
    const Codec& codec = GetParam();
    // 40 bytes of 0x55 instead of a stream.
    const std::vector<uint8_t> garbage(40, 0x55);
    MessageLog log;
    CodingHandle h(codec.scheme, ImageShape{.width = 64, .height = 2});
    ASSERT_TRUE(h.StartDecode(garbage));
    std::vector<uint8_t> out;
    // 128 = 64x2, the strip's size.
    EXPECT_FALSE(h.Decode(&out, 128));
    // What the decoder could not produce comes back zero.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
    const char* expected = "";
    switch (codec.lib) {
        case Lib::kZlib:
            expected = "E ZIPDecode: Decoding error at scanline 0, incorrect header check\n";
            break;
        case Lib::kXz:
            // LZMA alone follows its library error with the shortage of the whole 128 bytes.
            expected =
                "E LZMADecode: Decoding error at scanline 0, file format not recognized\n"
                "E LZMADecode: Not enough data at scanline 0 (short 128 bytes)\n";
            break;
        case Lib::kZstd:
            expected = "E ZSTDDecode: Error in ZSTD_decompressStream(): Unknown frame descriptor\n";
            break;
    }
    EXPECT_EQ(Messages(log), expected);
}

// A stream cut short gives the shortage of the first row; the next row of
// the strip then fails at once (Deflate, LZMA) or finds no more data (ZSTD),
// and reading the first row again starts the strip again.
TEST_P(CompressedDecode, TruncatedStreamReportsTheShortageAndLatches) {
    const Codec& codec = GetParam();
    constexpr uint32_t kWidth = 64, kHeight = 8;
    // 64x8 = 512 bytes.
    const auto data = PhotoLikeBytes(kWidth * kHeight, 9);
    auto payload = RawCompress(codec.lib, data, 6);
    // A third of the stream remains, so decoding stops partway through the content.
    payload.resize(payload.size() / 3);
    MemFile f(OneStripFile(codec.scheme, kWidth, kHeight, payload));
    MessageLog log;
    TIFF* tif = f.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    const std::string module = codec.decode_module;

    // The whole strip: the decoded prefix is kept, the rest zeroed.
    std::vector<uint8_t> strip(kWidth * kHeight, 0xEE);
    // A failed strip read returns -1 but still leaves the buffer as checked below.
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), -1);
    // Exactly one error for the whole strip.
    ASSERT_EQ(log.errors().size(), 1u) << Messages(log);
    const Message& m = log.messages().back();
    EXPECT_EQ(m.module, module);
    // The shortage is parsed from the message, since where the cut falls in the content depends on
    // the library.
    unsigned long short_by = 0;
    ASSERT_EQ(
        std::sscanf(m.text.c_str(), "Not enough data at scanline 0 (short %lu bytes)", &short_by),
        1)
        << m.text;
    ASSERT_GT(short_by, 0u);
    ASSERT_LE(short_by, strip.size());
    // Bytes decoded before the cut: a shortage of 300 leaves 212 good bytes, which must equal the
    // data's first 212.
    const size_t good = strip.size() - short_by;
    EXPECT_TRUE(
        std::equal(strip.begin(), strip.begin() + static_cast<ptrdiff_t>(good), data.begin()));
    // The rest must be zero, not the 0xEE fill, so the decoder cleared it.
    EXPECT_TRUE(std::all_of(strip.begin() + static_cast<ptrdiff_t>(good), strip.end(),
                            [](uint8_t b) { return b == 0; }));

    TIFFClose(tif);

    // Scanlines, on a fresh handle: the rows before the cut, the first row
    // beyond it, the next row, then the strip again from its first row.
    tif = f.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    // The first row the cut reaches: 212 good bytes give row 3, since rows 0 to 2 take 192.
    const uint32_t bad_row = static_cast<uint32_t>(good / kWidth);
    // A row after the bad one must exist to check what the codec does next.
    ASSERT_LT(bad_row + 1, kHeight);
    std::vector<uint8_t> line(kWidth, 0xEE);
    std::string first;
    // The second pass asks for row 0 again, which starts the strip again; it must meet the cut at
    // the same row with the same message.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        for (uint32_t row = 0; row < bad_row; ++row)
            ASSERT_EQ(TIFFReadScanline(tif, line.data(), row, 0), 1);
        // Cleared so only the bad row's messages are compared.
        log.Clear();
        EXPECT_EQ(TIFFReadScanline(tif, line.data(), bad_row, 0), -1);
        if (pass == 0) {
            first = Messages(log);
            EXPECT_EQ(first.rfind("E " + module + ": Not enough data at scanline " +
                                      std::to_string(bad_row) + " (short ",
                                  0),
                      0u)
                << first;
        } else {
            EXPECT_EQ(Messages(log), first);
        }
        log.Clear();
        line.assign(kWidth, 0xEE);
        EXPECT_EQ(TIFFReadScanline(tif, line.data(), bad_row + 1, 0), -1);
        const std::string next = std::to_string(bad_row + 1);
        // Latching codecs refuse the next row outright; ZSTD tries it and finds nothing left,
        // short by a whole 64-byte row.
        if (codec.latches)
            EXPECT_EQ(Messages(log), "E " + module + ": " + module + ": Scanline " + next +
                                         " cannot be read due to previous error\n");
        else
            EXPECT_EQ(Messages(log), "E " + module + ": Not enough data at scanline " + next +
                                         " (short 64 bytes)\n");
        // Either way the failed row comes back zeroed over the 0xEE fill.
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](uint8_t b) { return b == 0; }));
    }
    TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CompressedDecode, ::testing::ValuesIn(kCodecs), CodecName);

// Two files that differ only in the Deflate scheme number decode alike.
TEST(Deflate, BothSchemeNumbersDecodeTheSameBytes) {
    // 32x4 = 128 bytes.
    const auto data = PhotoLikeBytes(32 * 4, 2);
    const auto payload = RawCompress(Lib::kZlib, data, 6);
    // The same payload under each scheme number.
    for (const uint16_t scheme :
         std::initializer_list<uint16_t>{COMPRESSION_ADOBE_DEFLATE, COMPRESSION_DEFLATE}) {
        MemFile f(OneStripFile(scheme, 32, 4, payload));
        TIFF* tif = f.Open("r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> out(data.size());
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), -1), static_cast<tmsize>(data.size()));
        EXPECT_TRUE(out == data);
        TIFFClose(tif);
    }
}

// A whole strip goes to libdeflate where the build has it; whatever it
// does not finish cleanly must still get zlib's verdict and bytes.
TEST(Deflate, WholeStripsKeepZlibsVerdict) {
    constexpr uint32_t kWidth = 64, kHeight = 8;
    const auto data = PhotoLikeBytes(kWidth * kHeight, 21);
    const auto good = RawCompress(Lib::kZlib, data, 6);
    auto bad_check = good;
    // Flips the lowest bit of the last byte, which lies in zlib's Adler-32 trailer, so the data
    // decode but the check fails.
    bad_check.back() ^= 1;
    // Drops the 4-byte trailer; every data byte is still present.
    const std::vector<uint8_t> no_check(good.begin(), good.end() - 4);
    auto trailing = good;
    // 16 bytes of 0xA5 after the end of the stream.
    trailing.insert(trailing.end(), 16, 0xA5);
    auto dictionary = good;
    // The preset-dictionary flag, with the header check made right again.
    dictionary[1] = static_cast<uint8_t>((dictionary[1] & 0xC0) | 0x20);
    // Adds what makes the two header bytes, read as one big-endian 16-bit number, a multiple of
    // 31. For zlib's usual 0x78 0x9C: 0x9C becomes 0xA0, 0x78A0 = 30880 leaves 4, so 27 is added
    // and the byte becomes 0xBB (30907 = 31 x 997).
    dictionary[1] = static_cast<uint8_t>(dictionary[1] +
                                         (31 - (dictionary[0] * 256 + dictionary[1]) % 31) % 31);
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        tmsize size;  // bytes asked for; -1: the strip
        // The return value expected from TIFFReadEncodedStrip.
        tmsize result;
        const char* messages;
    } kCases[] = {
        {"intact", good, -1, kWidth * kHeight, ""},
        {"part of the strip", good, 100, 100, ""},
        {"bytes after the stream", trailing, -1, kWidth * kHeight, ""},
        {"checksum missing, data complete", no_check, -1, kWidth * kHeight, ""},
        {"checksum wrong", bad_check, -1, -1,
         "E ZIPDecode: Decoding error at scanline 0, incorrect data check\n"},
        {"preset dictionary", dictionary, -1, -1, "E ZIPDecode: ZLib error: \n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MemFile f(OneStripFile(COMPRESSION_ADOBE_DEFLATE, kWidth, kHeight, c.payload));
        MessageLog log;
        TIFF* tif = f.Open("r", log.Options());
        ASSERT_NE(tif, nullptr);
        // Prefilled with 0xEE so the comparison shows what the reader wrote.
        std::vector<uint8_t> out(kWidth * kHeight, 0xEE);
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), c.size), c.result);
        EXPECT_EQ(Messages(log), c.messages);
        // Only successful reads compare data, over the bytes returned.
        if (c.result > 0) {
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.result, data.begin()));
        }
        TIFFClose(tif);
    }
}

// ---- Pseudo-tags -----------------------------------------------------------

struct TagCase {
    uint16_t scheme;
    uint32_t tag;
    // Passed to TIFFSetField and expected back from TIFFGetField.
    int value;
    // TIFFSetField's expected return value.
    int result;
    const char* messages;
};

// ZipQuality takes -1 to 12; ZSTD levels outside 1 to 22 only warn and still return 1; any LZMA
// preset row here is accepted.
const TagCase kTagCases[] = {
    {COMPRESSION_DEFLATE, TIFFTAG_ZIPQUALITY, 12, 1, ""},
    {COMPRESSION_DEFLATE, TIFFTAG_ZIPQUALITY, -1, 1, ""},
    {COMPRESSION_ADOBE_DEFLATE, TIFFTAG_ZIPQUALITY, 0, 1, ""},
    {COMPRESSION_DEFLATE, TIFFTAG_ZIPQUALITY, 13, 0,
     "E ZIPVSetField: Invalid ZipQuality value. Should be in [-1,12] range\n"},
    {COMPRESSION_ADOBE_DEFLATE, TIFFTAG_ZIPQUALITY, -2, 0,
     "E ZIPVSetField: Invalid ZipQuality value. Should be in [-1,12] range\n"},
    {COMPRESSION_DEFLATE, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB, 1, ""},
    // Accepted in builds with libdeflate (see SetAndGet).
    {COMPRESSION_DEFLATE, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_LIBDEFLATE, 0,
     "E ZIPVSetField: DeflateCodec = DEFLATE_SUBCODEC_LIBDEFLATE unsupported in this build\n"},
    {COMPRESSION_DEFLATE, TIFFTAG_DEFLATE_SUBCODEC, 5, 0,
     "E ZIPVSetField: Invalid DeflateCodec value.\n"},
    {COMPRESSION_LZMA, TIFFTAG_LZMAPRESET, 1, 1, ""},
    {COMPRESSION_LZMA, TIFFTAG_LZMAPRESET, 9, 1, ""},
    {COMPRESSION_ZSTD, TIFFTAG_ZSTD_LEVEL, 1, 1, ""},
    {COMPRESSION_ZSTD, TIFFTAG_ZSTD_LEVEL, 22, 1, ""},
    {COMPRESSION_ZSTD, TIFFTAG_ZSTD_LEVEL, 0, 1,
     "W ZSTDVSetField: ZSTD_LEVEL should be between 1 and 22\n"},
    {COMPRESSION_ZSTD, TIFFTAG_ZSTD_LEVEL, 23, 1,
     "W ZSTDVSetField: ZSTD_LEVEL should be between 1 and 22\n"},
};

// Set results and messages; the value stays stored and is read back even
// when it was refused.
TEST(CompressedTags, SetAndGet) {
    // The table's bounds and messages assume zstd's highest level is 22.
    ASSERT_EQ(ZSTD_maxCLevel(), 22);
    for (const TagCase& c : kTagCases) {
        SCOPED_TRACE(std::to_string(c.tag) + " = " + std::to_string(c.value));
        MessageLog log;
        CodingHandle h(c.scheme, ImageShape{});
        ASSERT_TRUE(h.installed);
        // In a libdeflate build the libdeflate subcodec is accepted silently, overriding the
        // table's refusal.
        const bool offered = c.tag == TIFFTAG_DEFLATE_SUBCODEC &&
                             c.value == DEFLATE_SUBCODEC_LIBDEFLATE && HaveLibdeflate();
        EXPECT_EQ(TIFFSetField(h.tif, c.tag, c.value), offered ? 1 : c.result);
        EXPECT_EQ(Messages(log), offered ? "" : c.messages);
        // -100 lies outside every tested value, so it shows whether TIFFGetField wrote at all.
        int got = -100;
        EXPECT_EQ(TIFFGetField(h.tif, c.tag, &got), 1);
        EXPECT_EQ(got, c.value);
    }
}

// Defaults are ZipQuality -1, the zlib subcodec, LZMA preset 6 and ZSTD level 9; the two Deflate
// pseudo-tags have empty names.
TEST(CompressedTags, DefaultsAndNames) {
    const struct {
        uint16_t scheme;
        uint32_t tag;
        int value;
        const char* name;
    } kDefaults[] = {
        {COMPRESSION_DEFLATE, TIFFTAG_ZIPQUALITY, -1, ""},
        {COMPRESSION_ADOBE_DEFLATE, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB, ""},
        {COMPRESSION_LZMA, TIFFTAG_LZMAPRESET, 6, "LZMA2 Compression Preset"},
        {COMPRESSION_ZSTD, TIFFTAG_ZSTD_LEVEL, 9, "ZSTD compression_level"},
    };
    for (const auto& d : kDefaults) {
        // A fresh handle per scheme, so each default is read before anything is set.
        CodingHandle h(d.scheme, ImageShape{});
        int got = -100;
        EXPECT_EQ(TIFFGetField(h.tif, d.tag, &got), 1);
        EXPECT_EQ(got, d.value);
        const TIFFField* fip = TIFFFieldWithTag(h.tif, d.tag);
        ASSERT_NE(fip, nullptr);
        EXPECT_STREQ(TIFFFieldName(fip), d.name);
        // The pseudo-tag leaves with its codec.
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
        // A log in scope takes the message the refused set below produces.
        MessageLog log;
        EXPECT_EQ(TIFFSetField(h.tif, d.tag, d.value), 0);
    }
}

// Writes two strips, the level tag set to `first` before the first and to
// `second` between them; the strips' payloads.
std::vector<std::vector<uint8_t>> TwoStripsAtLevels(uint16_t scheme, uint32_t tag, int first,
                                                    int second, const std::vector<uint8_t>& data,
                                                    uint16_t bits = 8) {
    MemFile f;
    TIFF* tif = f.Open("w");
    // Two rows, one strip each: 40000 bytes of 8-bit samples give width 20000; 16-bit samples
    // halve it.
    const uint32_t width = static_cast<uint32_t>(data.size() / 2 / (bits / 8));
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    // Each row is its own strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, scheme), 1);
    // `first` applies from strip 0.
    EXPECT_EQ(TIFFSetField(tif, tag, first), 1);
    auto half = static_cast<tmsize>(data.size() / 2);
    std::vector<uint8_t> a(data.begin(), data.begin() + half), b(data.begin() + half, data.end());
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, a.data(), half), half);
    // Set between the strips, so strip 1 shows whether the change applies from the next strip.
    EXPECT_EQ(TIFFSetField(tif, tag, second), 1);
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 1, b.data(), half), half);
    EXPECT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFClose(tif);
    tif = f.Open("r");
    // The payloads come back in strip order.
    auto payloads = RawStriles(tif);
    TIFFClose(tif);
    return payloads;
}

// Level 12 compresses as zlib's 9; a level set between two strips applies
// to the second.  The strips are exactly zlib's streams at those levels.
TEST(Deflate, QualityAppliesFromTheNextStrip) {
    // 40000 bytes, 20000 per strip.
    const auto data = PhotoLikeBytes(2 * 20000, 4);
    const std::vector<uint8_t> a(data.begin(), data.begin() + 20000),
        b(data.begin() + 20000, data.end());
    MessageLog log;
    // Levels 1 and 12 on the Adobe Deflate scheme.
    const auto p = TwoStripsAtLevels(COMPRESSION_ADOBE_DEFLATE, TIFFTAG_ZIPQUALITY, 1, 12, data);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_TRUE(p[0] == RawCompress(Lib::kZlib, a, 1));
    // Level 12 matches zlib's level 9 exactly.
    EXPECT_TRUE(p[1] == RawCompress(Lib::kZlib, b, 9));
    // Confirms levels 1 and 9 give different bytes for this half, or the comparisons above could
    // not tell the levels apart.
    EXPECT_NE(RawCompress(Lib::kZlib, b, 1), RawCompress(Lib::kZlib, b, 9));
    // Setting levels between strips logs nothing.
    EXPECT_TRUE(log.messages().empty()) << Messages(log);
}

// A level set in the middle of a strip changes zlib's parameters at once;
// the strip stays one valid stream.
TEST(Deflate, QualitySetInsideAStripKeepsTheStripWhole) {
    MessageLog log;
    MemFile f;
    TIFF* tif = f.Open("w");
    // One strip of 8 rows of 3000 bytes.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 3000u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8u);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // Starts at level 9.
    TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9);
    const auto data = PhotoLikeBytes(24000, 13);
    auto rows = data;
    for (uint32_t y = 0; y < 8; ++y) {
        // The level changes after four rows have gone into the strip.
        if (y == 4) {
            EXPECT_EQ(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1), 1);
        }
        ASSERT_EQ(TIFFWriteScanline(tif, rows.data() + y * 3000, y, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFClose(tif);
    tif = f.Open("r");
    const auto p = RawStriles(tif);
    ASSERT_EQ(p.size(), 1u);
    const auto decoded = RawDecompress(Lib::kZlib, p[0], data.size());
    ASSERT_TRUE(decoded);
    // The strip still decodes as one stream to all 24000 bytes.
    EXPECT_TRUE(*decoded == data);
    // It differs from a one-shot level-9 stream, so the change took effect inside the strip.
    EXPECT_NE(p[0], RawCompress(Lib::kZlib, data, 9));
    TIFFClose(tif);
    EXPECT_TRUE(log.messages().empty()) << Messages(log);
}

// A frame per strip at the level set before it, as libzstd's streaming
// interface makes it.
TEST(ZSTD, LevelAppliesFromTheNextStrip) {
    // 60000 bytes, 30000 per strip.
    const auto data = PhotoLikeBytes(2 * 30000, 6);
    const std::vector<uint8_t> a(data.begin(), data.begin() + 30000),
        b(data.begin() + 30000, data.end());
    const auto p = TwoStripsAtLevels(COMPRESSION_ZSTD, TIFFTAG_ZSTD_LEVEL, 1, 5, data);
    ASSERT_EQ(p.size(), 2u);
    // Byte for byte the streaming frames without a pledged size at each level.
    EXPECT_TRUE(p[0] == RawZstdStream(a, 1));
    EXPECT_TRUE(p[1] == RawZstdStream(b, 5));
    // As for Deflate, levels 1 and 5 must differ for the comparisons to mean anything.
    EXPECT_NE(RawZstdStream(b, 1), RawZstdStream(b, 5));
}

// The .xz block header of a strip: the delta filter's distance and the
// LZMA2 dictionary size chosen by the preset.  The stream encoder writes no
// sizes, so the filter flags follow the header's flags byte directly.
struct XzBlockFilters {
    // -1 means the bytes did not match the header layout ParseXzBlock expects.
    int delta_distance = -1;
    // The LZMA2 dictionary-size byte.
    int dict_props = -1;
};

// Reads fixed offsets in the block header, which starts at byte 12 after the stream header; each
// filter's identifying bytes are checked before its property byte is taken.
XzBlockFilters ParseXzBlock(const std::vector<uint8_t>& p) {
    XzBlockFilters r;
    if (p.size() < 20 || p[13] != 0x01 || p[14] != 0x03 || p[15] != 0x01 || p[17] != 0x21 ||
        p[18] != 0x01)
        return r;
    // The distance is stored less one: a stored 1 means distance 2.
    r.delta_distance = p[16] + 1;
    r.dict_props = p[19];
    return r;
}

// The delta distance is one sample of BitsPerSample as set before the
// codec was installed (1 for widths that are not whole bytes).
TEST(LZMA, DeltaDistanceFollowsTheSampleWidth) {
    // 12-bit samples are not whole bytes and fall back to 1; the others give bits / 8.
    for (const auto& [bits, dist] : {std::pair{8, 1}, {12, 1}, {16, 2}, {32, 4}, {64, 8}}) {
        SCOPED_TRACE(bits);
        MemFile f;
        TIFF* tif = f.Open("w");
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16u);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZMA);
        // TIFFStripSize sizes the data as the handle packs it: 16 pixels of 12 bits take 24 bytes
        // per row.
        auto data = PhotoLikeBytes(static_cast<size_t>(TIFFStripSize(tif)), 1);
        ASSERT_GT(TIFFWriteEncodedStrip(tif, 0, data.data(), static_cast<tmsize>(data.size())), 0);
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        TIFFClose(tif);
        tif = f.Open("r");
        const auto p = RawStriles(tif);
        ASSERT_EQ(p.size(), 1u);
        // The distance is read from the written strip itself.
        EXPECT_EQ(ParseXzBlock(p[0]).delta_distance, dist);
        std::vector<uint8_t> out(data.size());
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), -1), static_cast<tmsize>(data.size()));
        // Every width also round trips through the codec's own reader.
        EXPECT_TRUE(out == data);
        TIFFClose(tif);
    }
}

// Dictionary sizes: preset 1 is 1 MiB (props 16), 6 is 8 MiB (22).
TEST(LZMA, PresetAppliesFromTheNextStrip) {
    // 10000 bytes, 5000 per strip.
    const auto data = PhotoLikeBytes(2 * 5000, 8);
    const auto p = TwoStripsAtLevels(COMPRESSION_LZMA, TIFFTAG_LZMAPRESET, 1, 6, data);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(ParseXzBlock(p[0]).dict_props, 16);
    EXPECT_EQ(ParseXzBlock(p[1]).dict_props, 22);
}

// A preset set while a strip is being written cannot restart the stream
// without cutting the strip: the strip stays whole and the next one uses the
// new preset.
TEST(LZMA, PresetSetInsideAStripKeepsTheStripWhole) {
    MessageLog log;
    MemFile f;
    TIFF* tif = f.Open("w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 100u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    // Two strips of 4 rows.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4u);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZMA);
    const auto data = PhotoLikeBytes(800, 12);
    auto rows = data;
    for (uint32_t y = 0; y < 8; ++y) {
        // Row 2 is inside the first strip, so the new preset has to wait for the second.
        if (y == 2) {
            EXPECT_EQ(TIFFSetField(tif, TIFFTAG_LZMAPRESET, 1), 1);
        }
        ASSERT_EQ(TIFFWriteScanline(tif, rows.data() + y * 100, y, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFClose(tif);
    tif = f.Open("r");
    const auto p = RawStriles(tif);
    ASSERT_EQ(p.size(), 2u);
    // The first strip keeps the default preset 6 (22), the second has preset 1 (16), unlike
    // Deflate, where the level changes at once.
    EXPECT_EQ(ParseXzBlock(p[0]).dict_props, 22);
    EXPECT_EQ(ParseXzBlock(p[1]).dict_props, 16);
    std::vector<uint8_t> got;
    std::string err;
    // Both strips decode to the original rows.
    EXPECT_TRUE(ReadImage(tif, &got, false, &err)) << err;
    EXPECT_TRUE(got == data);
    TIFFClose(tif);
    EXPECT_TRUE(log.messages().empty()) << Messages(log);
}

// A stream asking for a 4 GiB dictionary gets liblzma's memory through the
// handle's allocator, so the open options' limit refuses it.
TEST(LZMA, DictionaryBeyondTheMemoryLimitIsRefused) {
    const auto data = PhotoLikeBytes(256, 1);
    lzma_options_lzma lz{};
    // Preset 0, then the smallest dictionary, 4 KiB, whose size byte is 0.
    lzma_lzma_preset(&lz, 0);
    lz.dict_size = 4096;
    lzma_options_delta delta{};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = 1;
    lzma_filter filters[] = {
        {LZMA_FILTER_DELTA, &delta}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The stream encoder is used directly so the delta filter and dictionary size are set exactly.
    lzma_stream s = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_stream_encoder(&s, filters, LZMA_CHECK_NONE), LZMA_OK);
    std::vector<uint8_t> payload(1024);
    s.next_in = data.data();
    s.avail_in = data.size();
    s.next_out = payload.data();
    s.avail_out = payload.size();
    // A 256-byte input finishes in one call within 1024 bytes of output.
    ASSERT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    payload.resize(s.total_out);
    lzma_end(&s);
    // Confirms the header layout ParseXzBlock expects before the byte is patched.
    ASSERT_EQ(ParseXzBlock(payload).dict_props, 0);
    payload[19] = 40;  // 4 GiB - 1
    // The block header follows the 12-byte stream header; its first byte is its size in 4-byte
    // units less one, and its last four bytes are a CRC32 of everything before them.
    const size_t header = (size_t{payload[12]} + 1) * 4;
    // zlib's crc32 computes the same CRC32, stored little-endian below, so the edited header still
    // passes its check and the decoder gets as far as allocating.
    const uLong crc = crc32(0, payload.data() + 12, static_cast<uInt>(header - 4));
    for (int k = 0; k < 4; ++k) payload[12 + header - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));

    MemFile f(OneStripFile(COMPRESSION_LZMA, 64, 4, payload));
    MessageLog log;
    // A 64 MiB cap on cumulative allocations for this handle, far below the dictionary the stream
    // now asks for.
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), tmsize{64} << 20);
    TIFF* tif = f.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> out(256);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), -1), -1);
    // The allocation failure is reported, followed by the shortage of all 256 bytes.
    EXPECT_TRUE(log.HasError("Decoding error at scanline 0, cannot allocate memory"))
        << Messages(log);
    EXPECT_TRUE(log.HasError("Not enough data at scanline 0 (short 256 bytes)")) << Messages(log);
    TIFFClose(tif);
}

// ---- Changing direction on one handle --------------------------------------

class CompressedUpdate : public ::testing::TestWithParam<Codec> {};

// Reading, then rewriting a strip, then reading again on one handle: each
// direction ends the other's stream.
TEST_P(CompressedUpdate, ReadWriteReadOnOneHandle) {
    const Codec& codec = GetParam();
    // 40 wide at 3 rows per strip: two strips of 120 bytes, predictor 2.
    const Layout l{.name = "u8", .width = 40, .height = 6, .predictor = 2, .rps = 3};
    const auto raw = Samples(l, 21);
    MemFile f;
    MessageLog log;
    ASSERT_TRUE(WriteImage(&f, codec.scheme, l, raw));
    // "r+" opens the file for reading and rewriting.
    TIFF* tif = f.Open("r+");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> strip(120);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 120);
    EXPECT_TRUE(std::equal(strip.begin(), strip.end(), raw.begin()));
    auto replacement = PhotoLikeBytes(120, 99);
    auto copy = replacement;
    // Strip 1 is replaced with new samples after strip 0 was read.
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 1, copy.data(), 120), 120);
    // The caller's buffer must come back unchanged even though the predictor is applied when
    // encoding.
    EXPECT_TRUE(copy == replacement);
    // Reading strip 0 again after the write gives the original bytes.
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 120);
    EXPECT_TRUE(std::equal(strip.begin(), strip.end(), raw.begin()));
    // The rewritten strip reads back as the replacement.
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 1, strip.data(), -1), 120);
    EXPECT_TRUE(strip == replacement);
    TIFFClose(tif);
    // Only errors are checked, so the legacy Deflate warning is allowed.
    EXPECT_TRUE(log.errors().empty()) << Messages(log);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CompressedUpdate, ::testing::ValuesIn(kCodecs), CodecName);

// ---- Independent implementations -------------------------------------------

TEST(CompressedInterop, JavaDeflateFilesDecode) {
    // Skipped, with the reason, when the Java side cannot run.
    if (std::string why = JavaUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // Each entry gives a file name and, after the colon, its generation options: bit depth,
    // samples, compression, predictor, tiling, sizes and pages.
    ExpectGeneratedFilesDecode(
        Generator::kJava, 5560,
        {
            "jz_u8_rgb_pred:bits=8,spp=3,comp=deflate,pred=2,rps=5,w=67,h=23,pages=2",
            "jz_u8_rgba_tiles:bits=8,spp=4,tile=16x16,comp=zlib,w=40,h=37",
            "jz_u8_large:bits=8,spp=3,comp=deflate,w=300,h=200",
            "jz_u16_rgb_tiles:bits=16,spp=3,tile=32x16,comp=deflate",
            "jz_s32:bits=32,fmt=int,comp=zlib,rps=4",
            "jz_f64:bits=64,fmt=float,comp=deflate",
            "jz_bit1:bits=1,w=75,comp=deflate,rps=8",
        });
}

TEST(CompressedInterop, TifffileZlibAndLzmaFilesDecode) {
    // As above for tifffile: the tz_ files use zlib or deflate, the tx_ files LZMA.
    if (std::string why = TifffileUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ExpectGeneratedFilesDecode(
        Generator::kTifffile, 5560,
        {
            "tz_u8_rgb_pred:bits=8,spp=3,comp=zlib,pred=2,pages=2",
            "tz_u8_tiles:bits=8,w=40,h=35,tile=16x16,comp=deflate",
            "tz_u32_be_pred:bits=32,rps=5,comp=deflate,pred=2,order=be",
            "tz_f32_rgb:bits=32,fmt=float,spp=3,comp=zlib,big=1",
            "tx_i16_pred:bits=16,fmt=int,comp=lzma,pred=2",
            "tx_u8_rgb_planar_tiles:bits=8,spp=3,w=33,h=20,tile=32x16,planar=2,comp=lzma",
            "tx_u64_be_big:bits=64,comp=lzma,order=be,big=1,rps=6",
            "tx_f64:bits=64,fmt=float,comp=lzma,pred=1",
        });
}

// Files written here are read by the independent readers: tifffile reads
// zlib and LZMA streams with predictors 1 and 2, Java's plugin Deflate
// streams with no predictor and the 8-bit horizontal one.  Neither decodes
// the floating-point predictor or ZSTD; those are checked above against the
// raw libraries.
TEST(CompressedInterop, IndependentReadersReadOurFiles) {
    struct OutCase {
        Generator reader;
        uint16_t scheme;
        Layout layout;
    };
    // Layouts are limited to what each reader decodes; the last two give Java a 16-bit and a
    // floating-point file with no predictor.
    std::vector<OutCase> cases = {
        {Generator::kTifffile, COMPRESSION_ADOBE_DEFLATE, LayoutNamed("u8_rgb_strips_pred2")},
        {Generator::kTifffile, COMPRESSION_DEFLATE, LayoutNamed("u16_rgb_planar_be_pred2")},
        {Generator::kTifffile, COMPRESSION_DEFLATE, LayoutNamed("i32_tiles_pred2")},
        {Generator::kTifffile, COMPRESSION_ADOBE_DEFLATE, LayoutNamed("u8_rgb_small_buffer")},
        {Generator::kTifffile, COMPRESSION_LZMA, LayoutNamed("u8_grey_tiles_pred2")},
        {Generator::kTifffile, COMPRESSION_LZMA, LayoutNamed("u64_ga_pred2")},
        {Generator::kTifffile, COMPRESSION_LZMA, LayoutNamed("u16_rows_planar_pred2")},
        {Generator::kTifffile, COMPRESSION_LZMA, LayoutNamed("u8_rows_pred1")},
        {Generator::kJava, COMPRESSION_ADOBE_DEFLATE, LayoutNamed("u8_rgb_strips_pred2")},
        {Generator::kJava, COMPRESSION_DEFLATE, LayoutNamed("u8_grey_tiles_pred2")},
        {Generator::kJava, COMPRESSION_DEFLATE, LayoutNamed("u8_rows_pred1")},
        {Generator::kJava, COMPRESSION_ADOBE_DEFLATE, LayoutNamed("u8_rgb_small_buffer")},
        {Generator::kJava,
         COMPRESSION_DEFLATE,
         {.name = "u16_rgb", .width = 23, .height = 11, .bits = 16, .spp = 3, .rps = 4}},
        {Generator::kJava,
         COMPRESSION_ADOBE_DEFLATE,
         {.name = "f32_tiles",
          .width = 40,
          .height = 20,
          .bits = 32,
          .format = SAMPLEFORMAT_IEEEFP,
          .tile = 16}},
    };
    // Streams of the libdeflate back end, in builds that have it.
    if (HaveLibdeflate()) {
        // Adds tifffile and Java reads of streams written by the libdeflate back end.
        cases.push_back(
            {Generator::kTifffile, COMPRESSION_DEFLATE, LayoutNamed("u8_grey_tiles_pred2_ld12")});
        cases.push_back(
            {Generator::kJava, COMPRESSION_ADOBE_DEFLATE, LayoutNamed("u8_rgb_strips_pred2_ld")});
        cases.push_back(
            {Generator::kJava, COMPRESSION_ADOBE_DEFLATE, LayoutNamed("u8_rgb_small_buffer_ld")});
    }
    MessageLog log;
    TempDir tmp;
    // Jobs per reader, indexed by comparing the reader with kJava: 0 for tifffile, 1 for Java.
    std::vector<ReadJob> jobs[2];
    std::vector<std::vector<uint8_t>> raws;
    for (size_t i = 0; i < cases.size(); ++i) {
        const OutCase& c = cases[i];
        // Seeds 40, 41 and so on give each case its own samples.
        raws.push_back(Samples(c.layout, 40 + static_cast<uint32_t>(i)));
        MemFile f;
        // Files are written for every case before availability is checked, so write failures show
        // even with no reader installed.
        ASSERT_TRUE(WriteImage(&f, c.scheme, c.layout, raws.back())) << c.layout.name;
        const std::string name = "out" + std::to_string(i);
        // Each job pairs the written file with the prefix under which the reader's output appears.
        jobs[c.reader == Generator::kJava].push_back(
            {tmp.Write(name + ".tif", f.data), DirOf(tmp) / name});
    }
    const bool have[2] = {TifffileUnavailable().empty(), JavaUnavailable().empty()};
    if (!have[0] && !have[1]) GTEST_SKIP() << "no independent reader";
    for (int r = 0; r < 2; ++r) {
        if (!have[r]) continue;
        // One reader run per reader, over all of its jobs at once.
        ProcessResult pr = ReadWith(r ? Generator::kJava : Generator::kTifffile, jobs[r]);
        EXPECT_TRUE(pr.ok()) << pr.output;
    }
    // Cases are walked in the order the jobs were pushed, so next[r] finds each case's job; it
    // advances even for an absent reader to stay aligned.
    size_t next[2] = {0, 0};
    for (size_t i = 0; i < cases.size(); ++i) {
        const int r = cases[i].reader == Generator::kJava;
        const ReadJob& job = jobs[r][next[r]++];
        if (!have[r]) continue;
        SCOPED_TRACE(job.tif.string() + " " + cases[i].layout.name);
        Fixture fx;
        std::string err;
        // The reader's result for this file lies in the prefix plus ".txt".
        ASSERT_TRUE(LoadFixture(job.out_prefix.string() + ".txt", &fx, &err)) << err;
        EXPECT_EQ(fx.error, "");
        ASSERT_EQ(fx.pages.size(), 1u);
        EXPECT_EQ(fx.pages[0].error, "");
        // The reader's decoded samples must equal the samples written.
        EXPECT_TRUE(fx.pages[0].raw == raws[i]);
    }
}

}  // namespace
}  // namespace quarvel::test
