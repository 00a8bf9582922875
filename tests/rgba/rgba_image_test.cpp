// The RGBA reader over images written in memory: every pixel format against
// pixels worked out here from the sample values, in strips, tiles and
// separate planes; orientation, raster sizes, the strip and tile wrappers,
// the refusals, and hostile layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quarvel.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

// Puts red in the low byte, then green, blue and alpha in the high byte; alpha defaults to opaque.
// For example, Pack(1, 2, 3) gives 0xFF030201, the same layout the reader's TIFFGetA and the byte
// shifts in the JPEG test take apart.
uint32_t Pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) {
    return r | g << 8 | b << 16 | a << 24;
}

// One pixel format to write and check. The photometric value, bits per sample and samples per
// pixel go straight into the tags. big_colormap makes MapEntry spread palette entries over 16 bits
// instead of keeping them at or below 255.
struct Format {
    const char* name;
    uint16_t photometric;
    uint16_t bits;
    uint16_t spp;
    uint16_t extra;  // ExtraSamples value, 0xFFFF for none
    bool big_colormap = false;
};

// Sample s of pixel (x, y), within the depth.
uint32_t Sample(const Format& f, uint32_t x, uint32_t y, uint32_t s) {
    // Mixes position and sample index so that neighbouring pixels and samples differ, and the x*y
    // term keeps rows from being shifted copies of each other. For depths below 16 the value is
    // masked to the depth: a 2-bit sample at x=1, y=0, s=0 is 37 & 3 = 1.
    const uint32_t v = x * 37 + y * 101 + s * 59 + x * y * 3;
    // At 16 bits, v*257 carries the pattern into the high byte, which the grey path keeps, while
    // s*1000 makes the samples of one pixel differ in both bytes.
    if (f.bits == 16) return (v * 257 + s * 1000) & 0xFFFF;
    return v & ((1U << f.bits) - 1);
}

uint16_t MapEntry(const Format& f, uint32_t i, int channel) {
    // An 8-bit pattern per index and channel. A big map stores v*257+3, whose high byte is what
    // Expected takes for the 16-bit case. The small form keeps every entry at or below 255, which
    // is what triggers the reader's 8-bit colormap warning tested near the end.
    const uint32_t v = (i * 53 + static_cast<uint32_t>(channel) * 91) & 0xFF;
    return static_cast<uint16_t>(f.big_colormap ? v * 257 + 3 : v);
}

// The pixel the reader must deliver, from the conversion rules.
uint32_t Expected(const Format& f, uint32_t x, uint32_t y) {
    // Expected pixels are derived from the same Sample and MapEntry values the writer used, so any
    // difference points at the reader's conversion.
    auto s = [&](uint32_t i) { return Sample(f, x, y, i); };
    const uint32_t range = (1U << f.bits) - 1;
    // Rounds a 16-bit value to 8 bits, e.g. 0xFFFF gives (65535+128)/257 = 255 and 257 gives 1.
    auto to8 = [](uint32_t v) { return (v + 128) / 257; };
    switch (f.photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE: {
            // 16-bit grey keeps only the high byte, against a range of 255. Lower depths scale by
            // their own range: a 2-bit value of 1 becomes 1*255/3 = 85. Min-is-white is inverted
            // before scaling.
            uint32_t v = f.bits == 16 ? s(0) >> 8 : s(0);
            const uint32_t r = f.bits == 16 ? 255 : range;
            if (f.photometric == PHOTOMETRIC_MINISWHITE) v = r - v;
            const uint32_t c = v * 255 / r;
            // A second grey sample counts as alpha only when ExtraSamples is present and not 0,
            // the unspecified kind. The alpha is stored as is, with the grey value not
            // premultiplied.
            if (f.spp == 2 && f.extra != 0xFFFF && f.extra != 0) return Pack(c, c, c, s(1));
            return Pack(c, c, c);
        }
        case PHOTOMETRIC_PALETTE: {
            const uint32_t i = s(0);
            auto m = [&](int ch) {
                // A 16-bit map delivers the high byte of each entry, and an 8-bit map delivers the
                // entry itself.
                return f.big_colormap ? MapEntry(f, i, ch) >> 8 : MapEntry(f, i, ch) & 0xFFU;
            };
            return Pack(m(0), m(1), m(2));
        }
        case PHOTOMETRIC_RGB: {
            if (f.bits == 16) {
                // Unassociated alpha is premultiplied into each colour with rounding: colour 200
                // under alpha 128 gives (25600+127)/255 = 100.
                if (f.spp == 4 && f.extra == EXTRASAMPLE_UNASSALPHA) {
                    const uint32_t a = to8(s(3));
                    return Pack((to8(s(0)) * a + 127) / 255, (to8(s(1)) * a + 127) / 255,
                                (to8(s(2)) * a + 127) / 255, a);
                }
                // A fourth sample with associated alpha, or with no ExtraSamples tag at all, is
                // delivered unchanged as alpha, and the colours are not scaled.
                if (f.spp == 4) return Pack(to8(s(0)), to8(s(1)), to8(s(2)), to8(s(3)));
                return Pack(to8(s(0)), to8(s(1)), to8(s(2)));
            }
            if (f.spp == 4 && f.extra == EXTRASAMPLE_UNASSALPHA) {
                const uint32_t a = s(3);
                return Pack((s(0) * a + 127) / 255, (s(1) * a + 127) / 255, (s(2) * a + 127) / 255,
                            a);
            }
            if (f.spp == 4) return Pack(s(0), s(1), s(2), s(3));
            return Pack(s(0), s(1), s(2));
        }
        case PHOTOMETRIC_SEPARATED: {
            // k is the inverse of black, and each colour is k times the inverse of its ink over
            // 255. With no ink and no black, every channel comes out as 255.
            const uint32_t k = 255 - s(3);
            return Pack(k * (255 - s(0)) / 255, k * (255 - s(1)) / 255, k * (255 - s(2)) / 255);
        }
        default:
            // Only reached for photometrics that no table here passes in.
            return 0;
    }
}

// Where the samples go in the file. rows_per_strip picks strips, while 0 selects square tiles with
// an edge of tile. With separate planes, each sample gets its own run of strips or tiles.
struct Layout {
    const char* name;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint32_t rows_per_strip = 0;  // 0: tiled
    uint32_t tile = 0;
    uint16_t compression = COMPRESSION_NONE;
};

// Packs rows [y0, y0 + rows) of columns [x0, x0 + cols), samples [s0, s1),
// MSB first, each row padded to a byte; cols_stored columns are stored a row.
std::vector<uint8_t> PackRows(const Format& f, uint32_t x0, uint32_t cols, uint32_t cols_stored,
                              uint32_t y0, uint32_t rows, uint32_t s0, uint32_t s1, uint32_t width,
                              uint32_t height) {
    // cols_stored sets the row stride in bytes, and cols sets how many pixels are filled. Each row
    // is rounded up to whole bytes: 37 one-bit pixels take (37+7)/8 = 5 bytes.
    const uint32_t per_pixel = s1 - s0;
    const size_t row_bytes = (static_cast<size_t>(cols_stored) * per_pixel * f.bits + 7) / 8;
    std::vector<uint8_t> out(row_bytes * rows, 0);
    for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* row = out.data() + r * row_bytes;
        size_t bit = 0;
        for (uint32_t c = 0; c < cols; ++c) {
            for (uint32_t s = s0; s < s1; ++s, bit += f.bits) {
                const uint32_t x = x0 + c, y = y0 + r;
                // Positions beyond the image, such as the right and bottom padding of edge tiles,
                // are written as 0.
                const uint32_t v = x < width && y < height ? Sample(f, x, y, s) : 0;
                if (f.bits == 16) {
                    const auto w16 = static_cast<uint16_t>(v);
                    // 16-bit samples always start on a 16-bit boundary, so bit/8 is a byte offset,
                    // and the value is copied in the machine's own byte order.
                    std::memcpy(row + bit / 8, &w16, 2);
                } else {
                    for (uint32_t b = 0; b < f.bits; ++b) {
                        // Smaller depths are laid out most significant bit first, one bit at a
                        // time, OR-ed into the zeroed row.
                        if (v >> (f.bits - 1 - b) & 1)
                            row[(bit + b) / 8] |= static_cast<uint8_t>(0x80 >> ((bit + b) % 8));
                    }
                }
            }
        }
    }
    return out;
}

// Sets the tags every written image shares. The ExtraSamples tag is written only when the format
// names one, always as a single value, so 0xFFFF leaves the tag out entirely.
void SetCommon(TIFF* tif, const Format& f, const Layout& l, uint32_t width, uint32_t height) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    if (f.extra != 0xFFFF) {
        uint16_t extra = f.extra;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (f.photometric == PHOTOMETRIC_PALETTE) {
        // The colormap needs 2^bits entries per channel, e.g. 16 entries for a 4-bit palette, each
        // filled from MapEntry.
        const uint32_t n = 1U << f.bits;
        std::vector<uint16_t> r(n), g(n), b(n);
        for (uint32_t i = 0; i < n; ++i) {
            r[i] = MapEntry(f, i, 0);
            g[i] = MapEntry(f, i, 1);
            b[i] = MapEntry(f, i, 2);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
}

// Writes the image of f in layout l; returns the file bytes.
std::vector<uint8_t> Write(const Format& f, const Layout& l, uint32_t width, uint32_t height,
                           uint16_t orientation = 1) {
    // Returns the bytes of the finished file, or an empty vector when opening or any strip or tile
    // write fails, which the callers check before reading.
    MemFile mf;
    TIFF* tif = mf.Open("w");
    if (!tif) return {};
    SetCommon(tif, f, l, width, height);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    const bool separate = l.planar == PLANARCONFIG_SEPARATE;
    // With separate planes, each pass of the outer loop writes one sample. The running strip or
    // tile number carries on across planes, so plane 1 follows all of plane 0.
    const uint32_t planes = separate ? f.spp : 1;
    if (l.rows_per_strip) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
        uint32_t strip = 0;
        for (uint32_t p = 0; p < planes; ++p) {
            for (uint32_t y = 0; y < height; y += l.rows_per_strip) {
                // The last strip only holds the rows that are left: 21 rows in strips of 4 end
                // with a strip of 1 row.
                const uint32_t rows = std::min(l.rows_per_strip, height - y);
                auto data = PackRows(f, 0, width, width, y, rows, separate ? p : 0,
                                     separate ? p + 1 : f.spp, width, height);
                if (TIFFWriteEncodedStrip(tif, strip++, data.data(),
                                          static_cast<tmsize>(data.size())) < 0)
                    return {};
            }
        }
    } else {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
        uint32_t tile = 0;
        for (uint32_t p = 0; p < planes; ++p) {
            for (uint32_t y = 0; y < height; y += l.tile) {
                for (uint32_t x = 0; x < width; x += l.tile) {
                    // Every tile is written as a full tile by tile square, with PackRows
                    // zero-filling the part past the right or bottom edge of the image.
                    auto data = PackRows(f, x, l.tile, l.tile, y, l.tile, separate ? p : 0,
                                         separate ? p + 1 : f.spp, width, height);
                    if (TIFFWriteEncodedTile(tif, tile++, data.data(),
                                             static_cast<tmsize>(data.size())) < 0)
                        return {};
                }
            }
        }
    }
    TIFFClose(tif);
    return mf.data;
}

// Covers each photometric the reader converts, at the depths where its packing and scaling differ.
// That includes sub-byte packing, 16-bit rounding, both colormap sizes, and the alpha cases with
// and without ExtraSamples.
const Format kFormats[] = {
    {"bilevel_min_is_white", PHOTOMETRIC_MINISWHITE, 1, 1, 0xFFFF},
    {"grey1", PHOTOMETRIC_MINISBLACK, 1, 1, 0xFFFF},
    {"grey2", PHOTOMETRIC_MINISBLACK, 2, 1, 0xFFFF},
    {"grey4_min_is_white", PHOTOMETRIC_MINISWHITE, 4, 1, 0xFFFF},
    {"grey8", PHOTOMETRIC_MINISBLACK, 8, 1, 0xFFFF},
    {"grey16", PHOTOMETRIC_MINISBLACK, 16, 1, 0xFFFF},
    {"grey8_alpha", PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_ASSOCALPHA},
    {"grey8_unspecified_extra", PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_UNSPECIFIED},
    {"palette1", PHOTOMETRIC_PALETTE, 1, 1, 0xFFFF},
    {"palette2", PHOTOMETRIC_PALETTE, 2, 1, 0xFFFF},
    {"palette4", PHOTOMETRIC_PALETTE, 4, 1, 0xFFFF},
    {"palette4_16bit_map", PHOTOMETRIC_PALETTE, 4, 1, 0xFFFF, true},
    {"palette8_16bit_map", PHOTOMETRIC_PALETTE, 8, 1, 0xFFFF, true},
    {"rgb8", PHOTOMETRIC_RGB, 8, 3, 0xFFFF},
    {"rgba8_no_extrasamples", PHOTOMETRIC_RGB, 8, 4, 0xFFFF},
    {"rgba8_associated", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_ASSOCALPHA},
    {"rgba8_unassociated", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA},
    {"rgb16", PHOTOMETRIC_RGB, 16, 3, 0xFFFF},
    {"rgba16_associated", PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_ASSOCALPHA},
    {"rgba16_unassociated", PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_UNASSALPHA},
    {"cmyk8", PHOTOMETRIC_SEPARATED, 8, 4, 0xFFFF},
};

// Strips of 3 rows, a single strip larger than the image, 16-pixel tiles raw and
// Deflate-compressed, and both kinds of separate planes.
const Layout kLayouts[] = {
    {"strips", PLANARCONFIG_CONTIG, 3, 0},
    {"one_strip", PLANARCONFIG_CONTIG, 1000, 0},
    {"tiles", PLANARCONFIG_CONTIG, 0, 16},
    {"deflate_tiles", PLANARCONFIG_CONTIG, 0, 16, COMPRESSION_ADOBE_DEFLATE},
    {"separate_strips", PLANARCONFIG_SEPARATE, 4, 0},
    {"separate_tiles", PLANARCONFIG_SEPARATE, 0, 16},
};

// Separate planes only go through the grey/RGB/CMYK routines of 8 and 16 bits.
bool Supported(const Format& f, const Layout& l) {
    // A single sample per pixel is the same data whether the planes are separate or not, so every
    // such format passes.
    if (l.planar != PLANARCONFIG_SEPARATE || f.spp == 1) return true;
    if (f.photometric == PHOTOMETRIC_PALETTE) return false;
    return f.bits >= 8;
}

TEST(ReadRGBAImage, EveryFormatInEveryLayout) {
    // 37 is neither a multiple of 8 nor of 16, so rows end partway through a byte and the
    // right-hand tiles are partial.
    constexpr uint32_t kWidth = 37, kHeight = 21;  // partial strips, tiles and packed bytes
    for (const Layout& l : kLayouts) {
        for (const Format& f : kFormats) {
            if (!Supported(f, l)) continue;
            SCOPED_TRACE(std::string(f.name) + " in " + l.name);
            MessageLog log;
            MemFile mf(Write(f, l, kWidth, kHeight));
            ASSERT_FALSE(mf.data.empty());
            TIFF* tif = mf.Open("r");
            ASSERT_NE(tif, nullptr);
            // Filled with a marker value, so any pixel the reader leaves unwritten shows up as a
            // mismatch.
            std::vector<uint32_t> raster(kWidth * kHeight, 0xDEADBEEF);
            ASSERT_EQ(TIFFReadRGBAImageOriented(tif, kWidth, kHeight, raster.data(),
                                                ORIENTATION_TOPLEFT, 1),
                      1)
                << (log.errors().empty() ? "" : log.errors().front());
            // Reports at most three bad pixels per format and layout to keep a broken conversion
            // from flooding the log.
            int bad = 0;
            for (uint32_t y = 0; y < kHeight && bad < 3; ++y) {
                for (uint32_t x = 0; x < kWidth && bad < 3; ++x) {
                    Format want = f;
                    // A separate grey image is not inverted on the RGB path.
                    if (l.planar == PLANARCONFIG_SEPARATE && f.spp > 1 &&
                        f.photometric == PHOTOMETRIC_MINISWHITE)
                        want.photometric = PHOTOMETRIC_MINISBLACK;
                    const uint32_t e = Expected(want, x, y);
                    if (raster[y * kWidth + x] != e) {
                        ++bad;
                        ADD_FAILURE() << "pixel " << x << "," << y << ": got " << std::hex
                                      << raster[y * kWidth + x] << " want " << e;
                    }
                }
            }
            TIFFClose(tif);
        }
    }
}

// Reads the whole image of f (strips of 3 rows) with a wanted orientation.
std::vector<uint32_t> ReadOriented(const std::vector<uint8_t>& file, uint32_t w, uint32_t h,
                                   int orientation, uint32_t fill = 0xDEADBEEF) {
    // An empty result means the file would not open or the read returned failure, so callers
    // compare the size before looking at pixels.
    MemFile mf(file);
    TIFF* tif = mf.Open("r");
    if (!tif) return {};
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h, fill);
    const int ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), orientation, 1);
    TIFFClose(tif);
    if (!ok) return {};
    return raster;
}

// 8-bit RGB without alpha, used where only the position of a pixel matters.
const Format kRgb8 = {"rgb8", PHOTOMETRIC_RGB, 8, 3, 0xFFFF};

TEST(ReadRGBAImage, FlipsBetweenStoredAndWantedOrientation) {
    constexpr uint32_t W = 9, H = 7;
    // (stored, wanted, flip vertically, flip horizontally) relative to the
    // top-left pixels; 5 to 8 count as 1 to 4, nothing is transposed.
    struct Case {
        uint16_t stored;
        int wanted;
        bool vertical, horizontal;
    } const cases[] = {
        {1, 1, false, false}, {1, 4, true, false},  {1, 2, false, true},  {1, 3, true, true},
        {3, 1, true, true},   {4, 1, true, false},  {2, 4, true, true},   {5, 1, false, false},
        {7, 1, true, true},   {8, 8, false, false}, {1, 9, false, false},
    };
    // Strips, contiguous tiles and separate strips, so that each of the three ways of reading
    // applies the flips.
    for (const Layout& l : {kLayouts[0], kLayouts[2], kLayouts[4]}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(l.name) + " stored " + std::to_string(c.stored) + " wanted " +
                         std::to_string(c.wanted));
            // Each file stores the same top-left pixels and only its Orientation tag differs. The
            // flip therefore depends only on the stored and wanted values: wanted 9 expects the
            // pixels as stored.
            const auto raster = ReadOriented(Write(kRgb8, l, W, H, c.stored), W, H, c.wanted);
            ASSERT_EQ(raster.size(), W * H);
            for (uint32_t y = 0; y < H; ++y) {
                for (uint32_t x = 0; x < W; ++x) {
                    const uint32_t sx = c.horizontal ? W - 1 - x : x;
                    const uint32_t sy = c.vertical ? H - 1 - y : y;
                    ASSERT_EQ(raster[y * W + x], Expected(kRgb8, sx, sy)) << x << "," << y;
                }
            }
        }
    }
}

TEST(ReadRGBAImage, RasterSmallerOrLargerThanTheImage) {
    constexpr uint32_t W = 20, H = 10;
    struct Case {
        uint32_t w, h;
        int orientation;
    } const cases[] = {{7, 4, 1}, {7, 4, 4}, {26, 13, 1}, {26, 13, 4}, {20, 3, 1}, {3, 10, 2}};
    for (const Layout& l : {kLayouts[0], kLayouts[2], kLayouts[4], kLayouts[5]}) {
        // rgb8, 1-bit grey and 8-bit grey with alpha. 1-bit grey has one sample, so Supported
        // keeps it even in the separate layouts.
        for (const Format& f : {kRgb8, kFormats[1] /*grey1*/, kFormats[6] /*grey+alpha*/}) {
            if (!Supported(f, l)) continue;
            const auto file = Write(f, l, W, H);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(l.name) + " " + f.name + " raster " + std::to_string(c.w) +
                             "x" + std::to_string(c.h) + " orientation " +
                             std::to_string(c.orientation));
                // The fill 0x11111111 marks the pixels the reader must leave alone when the raster
                // is larger than the image.
                const auto raster = ReadOriented(file, c.w, c.h, c.orientation, 0x11111111);
                ASSERT_EQ(raster.size(), c.w * c.h);
                // Only the overlap of raster and image is read: a 7x4 raster takes the top-left
                // 7x4 of the 20x10 image.
                const uint32_t wmin = std::min(c.w, W), hmin = std::min(c.h, H);
                // A taller raster holds the image in its last rows.
                const uint32_t top = c.h - hmin;
                for (uint32_t y = 0; y < c.h; ++y) {
                    for (uint32_t x = 0; x < c.w; ++x) {
                        uint32_t want = 0x11111111;
                        if (x < wmin && y >= top) {
                            const uint32_t row = y - top;  // image row counted from the read's top
                            // The flips work within the part that was read, not the whole image.
                            // With a 7x4 raster and orientation 4, raster row 0 shows image row 3,
                            // and with a 3x10 raster and orientation 2, column 0 shows image
                            // column 2.
                            const uint32_t iy = c.orientation == 4 ? hmin - 1 - row : row;
                            const uint32_t ix = c.orientation == 2 ? wmin - 1 - x : x;
                            want = Expected(f, ix, iy);
                        }
                        ASSERT_EQ(raster[y * c.w + x], want) << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(ReadRGBAStripAndTile, DeliverOneStripOrTile) {
    constexpr uint32_t W = 37, H = 21;
    MessageLog log;
    {
        MemFile mf(Write(kRgb8, kLayouts[0], W, H));  // strips of 3 rows
        TIFF* tif = mf.Open("r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint32_t> raster(W * 3, 0);
        // Row 18 starts the last 3-row strip (rows 18 to 20). The wrapper delivers it bottom-up,
        // so raster row 0 holds image row 20.
        ASSERT_EQ(TIFFReadRGBAStrip(tif, 18, raster.data()), 1);
        for (uint32_t y = 0; y < 3; ++y)  // bottom row first
            for (uint32_t x = 0; x < W; ++x)
                ASSERT_EQ(raster[y * W + x], Expected(kRgb8, x, 20 - y)) << x << "," << y;
        // The row must start a strip (4 is not a multiple of 3) and lie inside the image (21
        // equals the height). The strip call is also refused on a tiled file, and the tile call on
        // a striped one, each with its own message.
        EXPECT_EQ(TIFFReadRGBAStrip(tif, 4, raster.data()), 0);
        EXPECT_TRUE(log.HasError("Row passed to TIFFReadRGBAStrip() must be first in a strip."));
        EXPECT_EQ(TIFFReadRGBAStrip(tif, 21, raster.data()), 0);
        EXPECT_TRUE(log.HasError("Invalid row passed to TIFFReadRGBAStrip()."));
        EXPECT_EQ(TIFFReadRGBATile(tif, 0, 0, raster.data()), 0);
        EXPECT_TRUE(log.HasError("Can't use TIFFReadRGBATile() with striped file."));
        TIFFClose(tif);
    }
    MemFile mf(Write(kRgb8, kLayouts[2], W, H));  // 16 x 16 tiles
    TIFF* tif = mf.Open("r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint32_t> raster(16 * 16, 0xDEADBEEF);
    // The last tile of the second tile row: 5 x 5 pixels at the bottom left.
    ASSERT_EQ(TIFFReadRGBATile(tif, 32, 16, raster.data()), 1);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            // Everything outside the 5 x 5 corner must be 0, although the buffer started as
            // 0xDEADBEEF, so the wrapper has to clear the rest of the tile.
            const uint32_t want = y >= 11 && x < 5 ? Expected(kRgb8, 32 + x, 16 + (15 - y)) : 0;
            ASSERT_EQ(raster[y * 16 + x], want) << x << "," << y;
        }
    }
    ASSERT_EQ(TIFFReadRGBATile(tif, 16, 0, raster.data()), 1);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(raster[y * 16 + x], Expected(kRgb8, 16 + x, 15 - y));
    // 8 is not a tile corner, and 48 lies past the width of 37, so both calls fail with their own
    // messages.
    EXPECT_EQ(TIFFReadRGBATile(tif, 8, 0, raster.data()), 0);
    EXPECT_TRUE(
        log.HasError("Row/col passed to TIFFReadRGBATile() must be topleft corner of a tile."));
    EXPECT_EQ(TIFFReadRGBATile(tif, 48, 0, raster.data()), 0);
    EXPECT_TRUE(log.HasError("Invalid row/col passed to TIFFReadRGBATile()."));
    EXPECT_EQ(TIFFReadRGBAStrip(tif, 0, raster.data()), 0);
    EXPECT_TRUE(log.HasError("Can't use TIFFReadRGBAStrip() with tiled file."));
    TIFFClose(tif);
}

TEST(RGBAImageOK, RefusalsSayWhy) {
    struct Case {
        // Each case describes only the tags of a file the reader must refuse. The inkset is
        // written only for separated images, and the expected text is the whole message.
        Format f;
        uint16_t sampleformat = SAMPLEFORMAT_UINT;
        uint16_t inkset = INKSET_CMYK;
        uint16_t planar = PLANARCONFIG_CONTIG;
        const char* message;
    } const cases[] = {
        {{"f", PHOTOMETRIC_RGB, 32, 3, 0xFFFF},
         SAMPLEFORMAT_IEEEFP,
         INKSET_CMYK,
         PLANARCONFIG_CONTIG,
         "Sorry, can not handle images with 32-bit samples"},
        {{"f", PHOTOMETRIC_RGB, 16, 3, 0xFFFF},
         SAMPLEFORMAT_IEEEFP,
         INKSET_CMYK,
         PLANARCONFIG_CONTIG,
         "Sorry, can not handle images with IEEE floating-point samples"},
        {{"f", PHOTOMETRIC_MINISBLACK, 4, 2, 0},
         SAMPLEFORMAT_UINT,
         INKSET_CMYK,
         PLANARCONFIG_CONTIG,
         "Sorry, can not handle contiguous data with PhotometricInterpretation=1, and "
         "Samples/pixel=2 and "
         "Bits/Sample=4"},
        {{"f", PHOTOMETRIC_RGB, 8, 3, 0},
         SAMPLEFORMAT_UINT,
         INKSET_CMYK,
         PLANARCONFIG_CONTIG,
         "Sorry, can not handle RGB image with Color channels=2"},
        {{"f", PHOTOMETRIC_SEPARATED, 8, 4, 0xFFFF},
         SAMPLEFORMAT_UINT,
         2,
         PLANARCONFIG_CONTIG,
         "Sorry, can not handle separated image with InkSet=2"},
        {{"f", PHOTOMETRIC_SEPARATED, 8, 3, 0xFFFF},
         SAMPLEFORMAT_UINT,
         INKSET_CMYK,
         PLANARCONFIG_CONTIG,
         "Sorry, can not handle separated image with Samples/pixel=3"},
        {{"f", PHOTOMETRIC_LOGL, 8, 1, 0xFFFF},
         SAMPLEFORMAT_UINT,
         INKSET_CMYK,
         PLANARCONFIG_CONTIG,
         "Sorry, LogL data must have Compression=34676"},
        {{"f", PHOTOMETRIC_LOGLUV, 8, 3, 0xFFFF},
         SAMPLEFORMAT_UINT,
         INKSET_CMYK,
         PLANARCONFIG_CONTIG,
         "Sorry, LogLuv data must have Compression=34676 or 34677"},
        {{"f", PHOTOMETRIC_CIELAB, 8, 4, 0xFFFF},
         SAMPLEFORMAT_UINT,
         INKSET_CMYK,
         PLANARCONFIG_CONTIG,
         "Sorry, can not handle image with Samples/pixel=4, colorchannels=4 and Bits/sample=8"},
        {{"f", PHOTOMETRIC_MASK, 1, 1, 0xFFFF},
         SAMPLEFORMAT_UINT,
         INKSET_CMYK,
         PLANARCONFIG_CONTIG,
         "Sorry, can not handle image with PhotometricInterpretation=4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MemFile mf;
        TIFF* tif = mf.Open("w");
        ASSERT_NE(tif, nullptr);
        // Writes a 4x4 header only, with no pixel data, because the refusal comes from the tags
        // alone. Both TIFFRGBAImageOK and TIFFRGBAImageBegin must give the same reason.
        SetCommon(tif, c.f, Layout{"strips", c.planar, 1, 0}, 4, 4);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.sampleformat);
        if (c.f.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, c.inkset);
        // Starts as "unchanged", so a call that fails without writing a reason still fails the
        // string compare.
        char emsg[1024] = "unchanged";
        EXPECT_EQ(TIFFRGBAImageOK(tif, emsg), 0);
        EXPECT_STREQ(emsg, c.message);
        TIFFRGBAImage img{};
        EXPECT_EQ(TIFFRGBAImageBegin(&img, tif, 0, emsg), 0);
        EXPECT_STREQ(emsg, c.message);
        TIFFClose(tif);
    }
}

// A YCbCr image stored as blocks of H x V luma, Cb, Cr; strips of rps rows.
struct YCbCrImage {
    // h and v are the horizontal and vertical subsampling, so one block covers h x v pixels and
    // carries one Cb and one Cr.
    uint32_t width, height, h, v, rps;
};

// Both patterns wrap to a byte through the cast, so the expected pixels can be recomputed from
// coordinates alone: Luma from the pixel, Chroma from the block column bx and block row by.
uint8_t Luma(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 23 + y * 41 + 7); }
uint8_t Chroma(uint32_t bx, uint32_t by, int which) {
    return static_cast<uint8_t>(bx * 31 + by * 17 + static_cast<uint32_t>(which) * 90 + 40);
}

// cut bytes are dropped from the end of every strip to produce strips shorter than their rows
// need.
std::vector<uint8_t> WriteYCbCr(const YCbCrImage& im, size_t cut = 0) {
    MemFile mf;
    TIFF* tif = mf.Open("w");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, im.h, im.v);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, im.rps);
    // Blocks across, rounded up: a width of 10 with h = 4 takes 3 blocks, the last one partly past
    // the image and still written whole.
    const uint32_t across = (im.width + im.h - 1) / im.h;
    uint32_t strip = 0;
    for (uint32_t y0 = 0; y0 < im.height; y0 += im.rps) {
        std::vector<uint8_t> data;
        // Covers the block rows that start inside this strip and the image. For the 10x12 image
        // with 4x4 blocks and 4-row strips, each strip holds one block row of 3 blocks of 18
        // bytes, 54 bytes in all, which a cut of 20 leaves at 34.
        for (uint32_t by = y0 / im.v; by * im.v < std::min(y0 + im.rps, im.height); ++by) {
            for (uint32_t bx = 0; bx < across; ++bx) {
                for (uint32_t j = 0; j < im.v; ++j)
                    for (uint32_t i = 0; i < im.h; ++i)
                        data.push_back(Luma(bx * im.h + i, by * im.v + j));
                data.push_back(Chroma(bx, by, 0));
                data.push_back(Chroma(bx, by, 1));
            }
        }
        if (TIFFWriteEncodedStrip(tif, strip++, data.data(),
                                  static_cast<tmsize>(data.size() - cut)) < 0)
            return {};
    }
    TIFFClose(tif);
    return mf.data;
}

TEST(ReadRGBAImage, SubsampledYCbCrInWholeBlocks) {
    // Default coefficients and ReferenceBlackWhite.
    std::vector<uint64_t> block(6192 / 8 + 1);
    // The uint64_t storage keeps the converter object suitably aligned for the cast. A return of 0
    // from the init call counts as success here.
    auto* ycc = reinterpret_cast<TIFFYCbCrToRGB*>(block.data());
    float luma[3] = {0.299F, 0.587F, 0.114F};
    // ReferenceBlackWhite with no headroom and chroma centred on 128.
    float rbw[6] = {0, 255, 128, 255, 128, 255};
    ASSERT_EQ(TIFFYCbCrToRGBInit(ycc, luma, rbw), 0);
    const YCbCrImage images[] = {
        // An odd number of 4x4 blocks across: the last block of each row is read whole.
        {10, 12, 4, 4, 4}, {10, 8, 4, 4, 8}, {9, 7, 2, 2, 2}, {11, 5, 4, 2, 2},
        {7, 3, 4, 1, 3},   {5, 4, 2, 1, 2},  {3, 6, 1, 2, 2}, {6, 6, 1, 1, 4},
    };
    for (const YCbCrImage& im : images) {
        const auto file = WriteYCbCr(im);
        ASSERT_FALSE(file.empty());
        // The full image, then a raster narrower than the image.
        for (uint32_t w : {im.width, im.width - 1}) {
            SCOPED_TRACE(std::to_string(im.width) + "x" + std::to_string(im.height) + " sub " +
                         std::to_string(im.h) + "x" + std::to_string(im.v) + " raster width " +
                         std::to_string(w));
            MessageLog log;
            const auto raster = ReadOriented(file, w, im.height, ORIENTATION_TOPLEFT);
            ASSERT_EQ(raster.size(), static_cast<size_t>(w) * im.height)
                << (log.errors().empty() ? "" : log.errors().front());
            for (uint32_t y = 0; y < im.height; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t r = 0, g = 0, b = 0;
                    // The expected pixel comes from the same converter, fed the luma of the pixel
                    // and the chroma of its block, x / h and y / v.
                    TIFFYCbCrtoRGB(ycc, Luma(x, y), Chroma(x / im.h, y / im.v, 0),
                                   Chroma(x / im.h, y / im.v, 1), &r, &g, &b);
                    ASSERT_EQ(raster[y * w + x], Pack(r, g, b)) << x << "," << y;
                }
            }
        }
    }
}

TEST(ReadRGBAImage, HostileLayoutsStayInsideTheRaster) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        uint32_t w, h;
        // The expected return of TIFFReadRGBAImage with stop-on-error set and unset. A 0 means the
        // read must give up.
        int with_stop, without_stop;  // results with and without stop-on-error
    };
    const std::vector<uint8_t> rgb12 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Case cases[] = {
        // A width near 2^32 against a small raster.
        {"huge width", TiffBytes(kLittle, kClassic).image(0xFFFFFFF0U, 1, rgb12, 3).build(), 4, 1,
         0, 0},
        {"huge width, raster as wide",
         TiffBytes(kLittle, kClassic).image(0xFFFFFFF0U, 1, rgb12, 3).build(), 1, 1, 0, 0},
        // An uncompressed strip holding fewer bytes than its rows (the rest
        // of the file stands in for it).
        {"short strip", TiffBytes(kLittle, kClassic).image(8, 4, rgb12, 3).build(), 8, 4, 1, 1},
        {"short 4x4 YCbCr strips", WriteYCbCr({10, 12, 4, 4, 4}, 20), 10, 12, 0, 1},
    };
    for (const Case& c : cases) {
        for (int stop : {1, 0}) {
            SCOPED_TRACE(std::string(c.name) + (stop ? " stopping" : " going on"));
            MessageLog log;
            MemFile mf(c.file);
            TIFF* tif = mf.Open("r");
            ASSERT_NE(tif, nullptr);
            // Guard pixels around the raster show any write outside it.
            std::vector<uint32_t> raster(static_cast<size_t>(c.w) * c.h + 2, 0xA5A5A5A5);
            EXPECT_EQ(TIFFReadRGBAImage(tif, c.w, c.h, raster.data() + 1, stop),
                      stop ? c.with_stop : c.without_stop);
            EXPECT_EQ(raster.front(), 0xA5A5A5A5);
            EXPECT_EQ(raster.back(), 0xA5A5A5A5);
            // When a read with stop-on-error set is expected to fail, it must also leave an error
            // in the log.
            if (stop && !c.with_stop) {
                EXPECT_FALSE(log.errors().empty());
            }
            TIFFClose(tif);
        }
    }
}

TEST(ReadRGBAImage, JpegYCbCrThroughTheCodecsRgbConversion) {
    constexpr uint32_t W = 40, H = 24;
    auto level = [](uint32_t x, uint32_t y, uint32_t s) {
        // The folded value stays between 60 and 187 and changes by at most a few levels per pixel,
        // so lossy coding stays close to the input.
        const uint32_t t = (x * 3 + y * 2 + s * 40) % 256;  // smooth, as JPEG likes
        return (t < 128 ? t : 255 - t) + 60;
    };
    MemFile mf;
    TIFF* tif = mf.Open("w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, W);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, H);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // 24 rows in strips of 16 leave a second strip of 8 rows.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    // The codec is asked to take RGB in and give RGB out, so the scanlines written and the raster
    // read back are both RGB.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    std::vector<uint8_t> rgb(W * H * 3);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            for (uint32_t s = 0; s < 3; ++s)
                rgb[(y * W + x) * 3 + s] = static_cast<uint8_t>(level(x, y, s));
    for (uint32_t y = 0; y < H; ++y)
        ASSERT_EQ(TIFFWriteScanline(tif, rgb.data() + y * W * 3, y, 0), 1);
    TIFFClose(tif);

    MessageLog log;
    MemFile in(mf.data);
    tif = in.Open("r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint32_t> raster(W * H);
    ASSERT_EQ(TIFFReadRGBAImageOriented(tif, W, H, raster.data(), ORIENTATION_TOPLEFT, 1), 1)
        << (log.errors().empty() ? "" : log.errors().front());
    int mode = -1;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_JPEGCOLORMODE, &mode));
    // Reading the image must leave the colour mode as it was set on opening.
    EXPECT_EQ(mode, JPEGCOLORMODE_RGB);
    int worst = 0;
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            const uint32_t px = raster[y * W + x];
            EXPECT_EQ(TIFFGetA(px), 255U);
            for (uint32_t s = 0; s < 3; ++s) {
                const int got = static_cast<int>((px >> (8 * s)) & 0xFF);
                worst = std::max(worst, std::abs(got - static_cast<int>(level(x, y, s))));
            }
        }
    }
    // A bound on the largest difference in any channel of any pixel, measured against the values
    // written.
    EXPECT_LE(worst, 12);  // lossy, subsampled chroma
    TIFFClose(tif);
}

TEST(ReadRGBAImage, CIELabPixelsThroughTheDisplayConversion) {
    // 8-bit (signed a*, b*) and 16-bit forms of the same colours.
    struct Lab {
        uint8_t l;
        int8_t a, b;
    } const colours[] = {{255, 0, 0}, {128, 0, 0}, {50, 20, -30}, {200, -60, 80}, {0, 0, 0}};
    constexpr uint32_t W = 5;
    for (int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        MemFile mf;
        TIFF* tif = mf.Open("w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, W);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CIELAB);
        float white[2] = {0.3127F, 0.329F};
        TIFFSetField(tif, TIFFTAG_WHITEPOINT, white);
        std::vector<uint8_t> row;
        for (const Lab& c : colours) {
            if (bits == 8) {
                // 8-bit a* and b* are signed bytes, stored as their two's-complement bit patterns.
                row.insert(row.end(), {c.l, static_cast<uint8_t>(c.a), static_cast<uint8_t>(c.b)});
            } else {
                // 16-bit L* is scaled by 257, so 255 becomes 65535. a* and b* are scaled by 256
                // and wrap when cast, so -30 becomes 57856. The bytes go in the machine's own
                // order.
                const uint16_t v[3] = {static_cast<uint16_t>(c.l * 257),
                                       static_cast<uint16_t>(c.a * 256),
                                       static_cast<uint16_t>(c.b * 256)};
                const auto* p = reinterpret_cast<const uint8_t*>(v);
                row.insert(row.end(), p, p + 6);
            }
        }
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), 1);
        TIFFClose(tif);
        MemFile in(mf.data);
        tif = in.Open("r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint32_t> raster(W);
        ASSERT_EQ(TIFFReadRGBAImage(tif, W, 1, raster.data(), 1), 1);
        TIFFClose(tif);
        // The values of the conversion table test (white point D65).
        const uint32_t want[W] = {Pack(255, 255, 255), Pack(124, 124, 124), Pack(52, 37, 96),
                                  Pack(117, 220, 0), Pack(0, 0, 0)};
        for (uint32_t x = 0; x < W; ++x) EXPECT_EQ(raster[x], want[x]) << x;
    }
}

TEST(RGBAImageGet, RowAndColumnOffsetsPickTheRectangle) {
    constexpr uint32_t W = 37, H = 21;
    struct Case {
        int row, col;
        uint32_t w, h;
    } const cases[] = {{5, 5, 10, 4}, {0, 16, 21, 21}, {18, 30, 7, 3}, {3, 17, 40, 2}};
    for (const Layout& l : {kLayouts[0], kLayouts[2], kLayouts[4], kLayouts[5]}) {
        MessageLog log;
        MemFile mf(Write(kRgb8, l, W, H));
        TIFF* tif = mf.Open("r");
        ASSERT_NE(tif, nullptr);
        char emsg[1024] = "";
        TIFFRGBAImage img{};
        // Begin takes stop-on-error as 1. The wanted orientation is set on the record afterwards,
        // so every Get below delivers rows top-down.
        ASSERT_EQ(TIFFRGBAImageBegin(&img, tif, 1, emsg), 1) << emsg;
        img.wanted_orientation = ORIENTATION_TOPLEFT;
        // One record, read again and again with other offsets.
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(l.name) + " row " + std::to_string(c.row) + " col " +
                         std::to_string(c.col));
            // The offsets choose the top-left pixel of the rectangle that Get reads, and the
            // record keeps them until they are changed.
            img.row_offset = c.row;
            img.col_offset = c.col;
            std::vector<uint32_t> raster(static_cast<size_t>(c.w) * c.h, 0x22222222);
            ASSERT_EQ(TIFFRGBAImageGet(&img, raster.data(), c.w, c.h), 1)
                << (log.errors().empty() ? "" : log.errors().front());
            // Only columns up to the right edge of the image receive pixels. At column 17 with a
            // width of 40, columns 20 to 39 keep the 0x22222222 fill.
            const uint32_t wmin = std::min(c.w, W - static_cast<uint32_t>(c.col));
            for (uint32_t y = 0; y < c.h; ++y)
                for (uint32_t x = 0; x < c.w; ++x)
                    ASSERT_EQ(raster[y * c.w + x],
                              x < wmin ? Expected(kRgb8, static_cast<uint32_t>(c.col) + x,
                                                  static_cast<uint32_t>(c.row) + y)
                                       : 0x22222222U)
                        << x << "," << y;
        }
        std::vector<uint32_t> raster(W * H);
        img.row_offset = static_cast<int>(H);
        img.col_offset = 0;
        // A row offset equal to the height is refused by Get itself, before any walker runs.
        EXPECT_EQ(TIFFRGBAImageGet(&img, raster.data(), W, H), 0);
        EXPECT_TRUE(
            log.HasError("Error in TIFFRGBAImageGet: row offset 21 exceeds image height 21"));
        img.row_offset = 0;
        img.col_offset = -1;
        EXPECT_EQ(TIFFRGBAImageGet(&img, raster.data(), W, H), 0);
        // A negative column offset is refused by the walker that fits the layout, and the message
        // names that walker.
        const char* walker =
            l.tile ? (l.planar == PLANARCONFIG_SEPARATE ? "gtTileSeparate" : "gtTileContig")
                   : (l.planar == PLANARCONFIG_SEPARATE ? "gtStripSeparate" : "gtStripContig");
        EXPECT_TRUE(log.HasError(std::string("Error in ") + walker +
                                 ": column offset -1 exceeds image width 37"));
        TIFFRGBAImageEnd(&img);
        TIFFRGBAImageEnd(&img);  // harmless twice
        // After End the grey map is null, which is also why a second End finds nothing to release.
        EXPECT_EQ(img.greymap, nullptr);
        TIFFClose(tif);
    }
}

TEST(RGBAImageGet, StopOnErrorDecidesAfterABrokenTile) {
    constexpr uint32_t W = 37, H = 21;
    auto file = Write(kRgb8, kLayouts[3], W, H);  // Deflate tiles
    uint64_t* offsets = nullptr;
    {
        MemFile mf(file);
        TIFF* tif = mf.Open("r");
        ASSERT_NE(tif, nullptr);
        // The offsets array belongs to the open handle, so the second tile's offset is copied out
        // before TIFFClose.
        ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &offsets));
        const uint64_t second = offsets[1];
        TIFFClose(tif);
        // The first 8 bytes of the second tile, at columns 16 to 31 of the first tile row, are
        // overwritten so that tile fails to decode.
        for (uint64_t i = second; i < second + 8; ++i) file[i] = 0xFF;  // not a Deflate stream
    }
    for (int stop : {1, 0}) {
        SCOPED_TRACE(stop);
        MessageLog log;
        MemFile mf(file);
        TIFF* tif = mf.Open("r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint32_t> raster(W * H, 0);
        EXPECT_EQ(TIFFReadRGBAImageOriented(tif, W, H, raster.data(), ORIENTATION_TOPLEFT, stop),
                  stop ? 0 : 1);
        EXPECT_FALSE(log.errors().empty());
        if (!stop) {
            // The tiles after the broken one are there.
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 32; x < W; ++x)
                    ASSERT_EQ(raster[y * W + x], Expected(kRgb8, x, y)) << x << "," << y;
        }
        TIFFClose(tif);
    }
}

TEST(ReadRGBAImage, SubsampledYCbCrInTiles) {
    std::vector<uint64_t> block(6192 / 8 + 1);
    auto* ycc = reinterpret_cast<TIFFYCbCrToRGB*>(block.data());
    float luma[3] = {0.299F, 0.587F, 0.114F};
    float rbw[6] = {0, 255, 128, 255, 128, 255};
    ASSERT_EQ(TIFFYCbCrToRGBInit(ycc, luma, rbw), 0);
    constexpr uint32_t W = 37, H = 21, T = 16;
    for (const auto& [sh, sv] : {std::pair<uint32_t, uint32_t>{2, 2}, {4, 4}, {4, 1}, {1, 2}}) {
        SCOPED_TRACE(std::to_string(sh) + "x" + std::to_string(sv));
        MemFile mf;
        TIFF* tif = mf.Open("w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, W);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, H);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, sh, sv);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, T);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, T);
        uint32_t n = 0;
        for (uint32_t ty = 0; ty < H; ty += T) {
            for (uint32_t tx = 0; tx < W; tx += T) {
                std::vector<uint8_t> data;
                // Each 16x16 tile holds whole blocks, T/sv rows of T/sh. Chroma takes the block's
                // place in the whole image, tile origin divided by the subsampling plus the block
                // index, so the expected value can use x / sh and y / sv.
                for (uint32_t by = 0; by < T / sv; ++by) {
                    for (uint32_t bx = 0; bx < T / sh; ++bx) {
                        for (uint32_t j = 0; j < sv; ++j)
                            for (uint32_t i = 0; i < sh; ++i)
                                data.push_back(Luma(tx + bx * sh + i, ty + by * sv + j));
                        data.push_back(Chroma((tx / sh) + bx, (ty / sv) + by, 0));
                        data.push_back(Chroma((tx / sh) + bx, (ty / sv) + by, 1));
                    }
                }
                ASSERT_GE(
                    TIFFWriteEncodedTile(tif, n++, data.data(), static_cast<tmsize>(data.size())),
                    0);
            }
        }
        TIFFClose(tif);
        // The full width, then 20 columns, which ends the raster inside the second tile column.
        for (uint32_t w : {W, 20U}) {
            SCOPED_TRACE(w);
            MessageLog log;
            const auto raster = ReadOriented(mf.data, w, H, ORIENTATION_TOPLEFT);
            ASSERT_EQ(raster.size(), static_cast<size_t>(w) * H)
                << (log.errors().empty() ? "" : log.errors().front());
            for (uint32_t y = 0; y < H; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t r = 0;
                    uint32_t g = 0;
                    uint32_t b = 0;
                    TIFFYCbCrtoRGB(ycc, Luma(x, y), Chroma(x / sh, y / sv, 0),
                                   Chroma(x / sh, y / sv, 1), &r, &g, &b);
                    ASSERT_EQ(raster[y * w + x], Pack(r, g, b)) << x << "," << y;
                }
            }
        }
    }
}

TEST(RGBAImageBegin, TablesUnderTheMemoryLimitAndTheColormapGuess) {
    constexpr uint32_t W = 8, H = 4;
    {
        // The 64 KiB alpha table does not fit: the pixels come out opaque,
        // after a report, rather than not at all.
        const Format f = {"rgba8_unassociated", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA};
        const auto file = Write(f, kLayouts[0], W, H);
        MessageLog log;
        // A 60000-byte cap on memory for this handle, below the 64 KiB alpha table the
        // unassociated-alpha path would build.
        TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), 60000);
        MemFile mf(file);
        TIFF* tif = mf.Open("r", log.Options());
        ASSERT_NE(tif, nullptr);
        std::vector<uint32_t> raster(W * H);
        // The read still succeeds. The error in the log comes from the table that could not be
        // allocated.
        ASSERT_EQ(TIFFReadRGBAImageOriented(tif, W, H, raster.data(), ORIENTATION_TOPLEFT, 1), 1);
        EXPECT_TRUE(log.HasError("Out of memory"));
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                ASSERT_EQ(raster[y * W + x],
                          Pack(Sample(f, x, y, 0), Sample(f, x, y, 1), Sample(f, x, y, 2)));
        TIFFClose(tif);
    }
    for (const bool big : {false, true}) {
        const Format f = {"palette4", PHOTOMETRIC_PALETTE, 4, 1, 0xFFFF, big};
        MessageLog log;
        MemFile mf(Write(f, kLayouts[0], W, H));
        TIFF* tif = mf.Open("r", log.Options());
        ASSERT_NE(tif, nullptr);
        std::vector<uint32_t> raster(W * H);
        ASSERT_EQ(TIFFReadRGBAImage(tif, W, H, raster.data(), 1), 1);
        // The warning is expected only for the small map, whose entries all fit in 8 bits.
        EXPECT_EQ(log.HasWarning("Assuming 8-bit colormap"), !big);
        TIFFClose(tif);
    }
}

TEST(RGBAImageBegin, MissingPhotometricFollowsTheCompression) {
    // One sample without PhotometricInterpretation: min-is-white under the
    // fax schemes, min-is-black otherwise.
    constexpr uint32_t W = 16, H = 2;
    for (const int compression : {COMPRESSION_CCITTFAX4, COMPRESSION_NONE}) {
        SCOPED_TRACE(compression);
        MemFile mf;
        TIFF* tif = mf.Open("w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, W);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, H);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
        // Two rows of 16 one-bit pixels, two bytes per row, all in one strip.
        const uint8_t rows[4] = {0xF0, 0x0F, 0x00, 0xFF};
        ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t*>(rows), 4), 0);
        TIFFClose(tif);
        MessageLog log;
        MemFile in(mf.data);
        tif = in.Open("r");
        ASSERT_NE(tif, nullptr);
        uint16_t photometric = 0;
        // No Photometric tag was written, so the reader must choose the interpretation itself.
        ASSERT_FALSE(TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric));
        std::vector<uint32_t> raster(W * H);
        ASSERT_EQ(TIFFReadRGBAImageOriented(tif, W, H, raster.data(), ORIENTATION_TOPLEFT, 1), 1)
            << (log.errors().empty() ? "" : log.errors().front());
        const bool white_is_zero = compression != COMPRESSION_NONE;
        for (uint32_t y = 0; y < H; ++y) {
            for (uint32_t x = 0; x < W; ++x) {
                const bool bit = (rows[y * 2 + x / 8] >> (7 - x % 8)) & 1;
                // A set bit is white (255) for min-is-black and black (0) under fax compression.
                // At x = 0, y = 0 the byte 0xF0 has a set bit, giving 255 uncompressed and 0 with
                // Group 4.
                const uint32_t c = bit != white_is_zero ? 255 : 0;
                ASSERT_EQ(raster[y * W + x], Pack(c, c, c)) << x << "," << y;
            }
        }
        TIFFClose(tif);
    }
}

}  // namespace
}  // namespace quarvel::test
