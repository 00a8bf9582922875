// The predictor, carried by the LZW codec: the filtered bytes it produces
// (seen by decoding the LZW stream with the filter off), round trips over
// every sample width and layout, its checks and messages, and its tag.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codecs/coding_harness.h"

namespace quarvel::test {
namespace {

// Copies the values' bytes in host order, with sizeof(T) bytes per value.
template <typename T>
std::vector<uint8_t> HostBytes(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

// Reverses each whole unit of bytes in place, turning host-order samples into the other byte
// order. A trailing partial unit is left alone. For example, FF FF 03 00 with unit 2 becomes FF FF
// 00 03.
std::vector<uint8_t> SwapEach(std::vector<uint8_t> v, size_t unit) {
    for (size_t i = 0; i + unit <= v.size(); i += unit)
        std::reverse(v.begin() + i, v.begin() + i + unit);
    return v;
}

// The filtered bytes are what the predictor is expected to hand to LZW. For big-endian files, the
// horizontal cases are derived from them with SwapEach.
struct Known {
    const char* name;
    ImageShape shape;
    std::vector<uint8_t> decoded;   // host order
    std::vector<uint8_t> filtered;  // as stored in a little-endian file
};

ImageShape Shape(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                 uint16_t predictor, uint16_t format = SAMPLEFORMAT_UINT,
                 uint16_t planar = PLANARCONFIG_CONTIG) {
    ImageShape s;
    s.width = width;
    s.height = height;
    s.bits = bits;
    s.samples = samples;
    s.predictor = predictor;
    s.format = format;
    s.planar = planar;
    return s;
}

// Horizontal differencing subtracts the sample one pixel back, wraps modulo the sample width, and
// restarts on each row. In Grey16Wraps, 2-65535 wraps to 3. In Pairs32, row two starts again from
// 7,7 and gives 8-7=1 and 9-7=2. In Float16Pairs, the byte planes 3C 40 3C 40 | 00 00 01 02,
// differenced at stride 2, give 3C 40 00 00 C4 C0 01 02.
const Known kKnown[] = {
    {"Rgb8", Shape(2, 1, 8, 3, 2), {10, 20, 30, 21, 42, 63}, {10, 20, 30, 11, 22, 33}},
    {"Grey16Wraps", Shape(2, 1, 16, 1, 2), HostBytes<uint16_t>({65535, 2}),
     HostBytes<uint16_t>({65535, 3})},
    {"Pairs32", Shape(2, 2, 32, 2, 2), HostBytes<uint32_t>({1, 9, 0, 4, 7, 7, 8, 9}),
     HostBytes<uint32_t>({1, 9, 0xFFFFFFFF, 0xFFFFFFFB, 7, 7, 1, 2})},
    {"Pairs64", Shape(2, 1, 64, 2, 2), HostBytes<uint64_t>({1, 2, ~uint64_t{0}, 5}),
     HostBytes<uint64_t>({1, 2, ~uint64_t{0} - 1, 3})},
    {"Planes8",
     Shape(3, 1, 8, 3, 2, SAMPLEFORMAT_UINT, PLANARCONFIG_SEPARATE),
     {5, 6, 8},
     {5, 1, 2}},
    // Byte planes, most significant first (3F 40 | 80 00 | 00 00 | 00 00),
    // then differenced byte by byte across the row.
    {"Float32",
     Shape(2, 1, 32, 1, 3, SAMPLEFORMAT_IEEEFP),
     HostBytes<float>({1.0f, 2.0f}),
     {0x3F, 0x01, 0x40, 0x80, 0x00, 0x00, 0x00, 0x00}},
    // Stride 2: bytes are differenced with the byte two places before.
    {"Float16Pairs",
     Shape(2, 1, 16, 2, 3, SAMPLEFORMAT_IEEEFP),
     HostBytes<uint16_t>({0x3C00, 0x4000, 0x3C01, 0x4002}),
     {0x3C, 0x40, 0x00, 0x00, 0xC4, 0xC0, 0x01, 0x02}},
};

class PredictorKnown : public ::testing::TestWithParam<Known> {};

// Encoding filters to the known bytes and decoding restores the samples, in
// both file byte orders: horizontal differences are stored in the file's
// order, floating-point byte planes do not depend on it.
TEST_P(PredictorKnown, FiltersToTheKnownBytes) {
    const Known& c = GetParam();
    for (const char* mode : {"w", "wb"}) {
        SCOPED_TRACE(mode);
        // Only horizontal differences follow the file's byte order. For "wb", the 16-bit stored
        // pair 65535, 3 is expected as FF FF 00 03.
        const bool swapped = mode[1] == 'b' && c.shape.predictor == 2;
        const auto filtered = swapped ? SwapEach(c.filtered, c.shape.bits / 8) : c.filtered;
        // Turning the predictor off makes the raw handle's LZW decode return the filtered bytes
        // unchanged, so they can be compared directly.
        ImageShape plain = c.shape;
        plain.predictor = 0;
        const tmsize size = static_cast<tmsize>(c.decoded.size());

        CodingHandle h(COMPRESSION_LZW, c.shape, mode);
        CodingHandle raw(COMPRESSION_LZW, plain, "w");
        bool ok = false;
        // The filtering direction: h filters and compresses, then raw only decompresses.
        const auto enc = h.Encode(c.decoded, &ok);
        ASSERT_TRUE(ok);
        std::vector<uint8_t> out;
        ASSERT_TRUE(raw.StartDecode(enc));
        ASSERT_TRUE(raw.Decode(&out, size));
        EXPECT_EQ(out, filtered);

        // The undo direction: raw compresses the known filtered bytes, and h must rebuild the
        // host-order samples from them.
        const auto enc_filtered = raw.Encode(filtered, &ok);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(h.StartDecode(enc_filtered));
        ASSERT_TRUE(h.Decode(&out, size));
        EXPECT_EQ(out, c.decoded);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PredictorKnown, ::testing::ValuesIn(kKnown),
                         [](const auto& c) { return std::string(c.param.name); });

// format uses the TIFF values 1 (unsigned) and 3 (IEEE float). predictor uses 2 (horizontal) and 3
// (floating point). planar uses 1 (contiguous) and 2 (separate).
struct Layout {
    const char* name;
    uint16_t bits, format, predictor, samples, planar;
    bool tiled, big_endian, by_rows;
};

constexpr Layout kLayouts[] = {
    {"U8Rgb", 8, 1, 2, 3, 1, false, false, false},
    {"U8RgbaRows", 8, 1, 2, 4, 1, false, false, true},
    {"U8FiveSamples", 8, 1, 2, 5, 1, false, true, false},
    {"U16RgbBigEndian", 16, 1, 2, 3, 1, false, true, false},
    {"U16PlanesTiled", 16, 1, 2, 3, 2, true, false, false},
    {"U32GreyBigEndianRows", 32, 1, 2, 1, 1, false, true, true},
    {"U64PairsBigEndianTiled", 64, 1, 2, 2, 1, true, true, false},
    {"F16", 16, 3, 3, 1, 1, false, false, false},
    {"F24BigEndian", 24, 3, 3, 3, 1, false, true, false},
    {"F32RgbBigEndianRows", 32, 3, 3, 3, 1, false, true, true},
    {"F32PlanesTiled", 32, 3, 3, 2, 2, true, false, false},
    {"F64BigEndianTiled", 64, 3, 3, 1, 1, true, true, false},
};

class PredictorRoundTrip : public ::testing::TestWithParam<Layout> {};

TEST_P(PredictorRoundTrip, RestoresTheSamples) {
    const Layout& c = GetParam();
    // The width of 19 is odd, and with tiles the 19x6 image covers only part of its 16x16 tiles,
    // so padded rows are filtered too.
    ImageShape shape = Shape(19, 6, c.bits, c.samples, c.predictor, c.format, c.planar);
    if (c.tiled) {
        shape.tile_width = 16;
        shape.tile_length = 16;
    }
    CodingHandle h(COMPRESSION_LZW, shape, c.big_endian ? "wb" : "w");
    ASSERT_TRUE(h.installed);
    // One strip of all rows, or one tile; of one plane when planar.
    const tmsize size = c.tiled ? TIFFTileSize(h.tif) : TIFFStripSize(h.tif);
    ASSERT_GT(size, 0);
    // Random samples make the differences wrap often, in both directions.
    const auto data = RandomBytes(static_cast<size_t>(size), 7);
    MessageLog log;
    bool ok = false;
    const auto enc = h.Encode(data, &ok, c.by_rows);
    ASSERT_TRUE(ok) << Messages(log);
    std::vector<uint8_t> out;
    ASSERT_TRUE(h.StartDecode(enc));
    ASSERT_TRUE(h.Decode(&out, size, c.by_rows)) << Messages(log);
    EXPECT_TRUE(out == data);
    EXPECT_TRUE(h.guard_ok);
    // A clean round trip must also log nothing.
    EXPECT_TRUE(log.messages().empty()) << Messages(log);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PredictorRoundTrip, ::testing::ValuesIn(kLayouts),
                         [](const auto& c) { return std::string(c.param.name); });

// Drives the codec's slots directly, writing into a 4096-byte local output buffer instead of a
// file. For horizontal 16-bit and float 32-bit, in both byte orders, the caller's buffer must be
// unchanged after encoding.
TEST(Predictor, EncodingLeavesTheCallersDataAlone) {
    const ImageShape shapes[] = {Shape(8, 2, 16, 1, 2), Shape(8, 2, 32, 1, 3, SAMPLEFORMAT_IEEEFP)};
    for (const ImageShape& shape : shapes) {
        for (const char* mode : {"w", "wb"}) {
            CodingHandle h(COMPRESSION_LZW, shape, mode);
            std::vector<uint8_t> out(4096);
            // The raw output buffer points at out and starts empty.
            h.tif->tif_rawdata = h.tif->tif_rawpos = out.data();
            h.tif->tif_rawdatasize = static_cast<tmsize>(out.size());
            h.tif->tif_rawleft = 0;
            // The scanline size is set by hand before the slots run, since they read it.
            h.tif->tif_scanlinesize = TIFFScanlineSize(h.tif);
            const auto data = RandomBytes(static_cast<size_t>(TIFFStripSize(h.tif)), 5);
            auto caller = data;
            // Setup must come before pre-encode, and both before any encode slot.
            ASSERT_TRUE(h.tif->tif_setupencode(h.tif));
            ASSERT_TRUE(h.tif->tif_preencode(h.tif, 0));
            // A row and then the whole strip are encoded from the same buffer. If row encoding
            // filtered in place, the strip encode would see altered input and the final comparison
            // would fail.
            EXPECT_EQ(h.tif->tif_encoderow(h.tif, caller.data(), TIFFScanlineSize(h.tif), 0), 1);
            EXPECT_EQ(
                h.tif->tif_encodestrip(h.tif, caller.data(), static_cast<tmsize>(caller.size()), 0),
                1);
            EXPECT_TRUE(caller == data) << mode;
            // out is destroyed at the end of this iteration, so the handle must not keep pointers
            // into it.
            h.tif->tif_rawdata = h.tif->tif_rawpos = nullptr;
        }
    }
}

struct SetupFault {
    uint16_t bits, format, predictor;
    const char* text;
};

TEST(Predictor, UnsupportedCombinationsFailBothSetups) {
    const SetupFault kFaults[] = {
        {12, SAMPLEFORMAT_UINT, 2,
         "Horizontal differencing \"Predictor\" not supported with 12-bit samples"},
        {8, SAMPLEFORMAT_IEEEFP, 3,
         "Floating point \"Predictor\" not supported with 8-bit samples"},
        {32, SAMPLEFORMAT_UINT, 3, "Floating point \"Predictor\" not supported with 1 data format"},
        {8, SAMPLEFORMAT_UINT, 4, "\"Predictor\" value 4 not supported"},
    };
    for (const SetupFault& f : kFaults) {
        SCOPED_TRACE(f.text);
        // The predictor is 0 when the handle is built, so only the value set below reaches setup.
        CodingHandle h(COMPRESSION_LZW, Shape(4, 1, f.bits, 1, 0, f.format));
        // Any value is stored; it is judged at setup.
        EXPECT_EQ(TIFFSetField(h.tif, TIFFTAG_PREDICTOR, f.predictor), 1);
        MessageLog log;
        EXPECT_EQ(h.tif->tif_setupdecode(h.tif), 0);
        EXPECT_EQ(h.tif->tif_setupencode(h.tif), 0);
        // Each failing setup logs the message once, so it appears twice.
        EXPECT_EQ(Messages(log), "E PredictorSetup: " + std::string(f.text) +
                                     "\nE PredictorSetup: " + f.text + "\n");
    }
}

TEST(Predictor, PartialRowsAreRefused) {
    // 3 x 16-bit RGB: rows of 18 bytes, pixels of 6.
    CodingHandle h(COMPRESSION_LZW, Shape(3, 2, 16, 3, 2));
    bool ok = false;
    // Encodes 36 bytes, two whole rows, with no predictor, so the stream itself is valid.
    CodingHandle plain(COMPRESSION_LZW, Shape(3, 2, 16, 3, 0));
    const auto enc = plain.Encode(RandomBytes(36, 1), &ok);
    ASSERT_TRUE(ok);
    MessageLog log;
    std::vector<uint8_t> out;
    ASSERT_TRUE(h.StartDecode(enc));
    // 20 bytes is not a multiple of the 18-byte row, so the predictor refuses the decode.
    EXPECT_FALSE(h.Decode(&out, 20));
    ASSERT_TRUE(h.StartDecode(enc));
    // At row level the check is on sample pairs: 10 % (2*3 samples) = 4, not 0.
    EXPECT_EQ(h.tif->tif_decoderow(h.tif, out.data(), 10, 0), 0);
    EXPECT_EQ(Messages(log),
              "E PredictorDecodeTile: occ0%rowsize != 0\n"
              "E horAcc16: cc%(2*stride))!=0\n");
    log.Clear();
    // Encoding 20 bytes fails too, since 20 % 18 = 2.
    h.Encode(RandomBytes(20, 2), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Messages(log), "E PredictorEncodeTile: (cc0%rowsize)!=0\n");
}

TEST(Predictor, TagProcedures) {
    // The predictor is not set when the handle is built, so TIFFGetField finds no value while the
    // defaulted getter reports 1.
    CodingHandle h(COMPRESSION_LZW, Shape(4, 1, 8, 1, 0));
    uint16_t v = 0;
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_PREDICTOR, &v), 0);
    EXPECT_EQ(TIFFGetFieldDefaulted(h.tif, TIFFTAG_PREDICTOR, &v), 1);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_PREDICTOR, 2), 1);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_PREDICTOR, &v), 1);
    EXPECT_EQ(v, 2);
    // Setting the tag marks the directory as needing to be rewritten.
    EXPECT_TRUE(h.tif->tif_flags & TIFF_DIRTYDIR);

    char* text = nullptr;
    size_t length = 0;
    // open_memstream gathers printdir's output into a growing buffer. The stream must be closed
    // before text is read, and the buffer is freed with free.
    FILE* fd = open_memstream(&text, &length);
    ASSERT_NE(fd, nullptr);
    // 1, 2 and 3 are printed with names; 7 gets only its number in decimal and hex.
    for (int p : {1, 2, 3, 7}) {
        ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_PREDICTOR, p), 1);
        h.tif->tif_tagmethods.printdir(h.tif, fd, 0);
    }
    std::fclose(fd);
    EXPECT_STREQ(text,
                 "  Predictor: none 1 (0x1)\n"
                 "  Predictor: horizontal differencing 2 (0x2)\n"
                 "  Predictor: floating point predictor 3 (0x3)\n"
                 "  Predictor: 7 (0x7)\n");
    std::free(text);

    // Replacing the codec hands the tag procedures back.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    EXPECT_EQ(h.tif->tif_tagmethods.vsetfield, _TIFFVSetField);
    EXPECT_EQ(h.tif->tif_tagmethods.vgetfield, _TIFFVGetField);
    EXPECT_EQ(h.tif->tif_tagmethods.printdir, nullptr);
    EXPECT_EQ(TIFFGetField(h.tif, TIFFTAG_PREDICTOR, &v), 0);
}

}  // namespace
}  // namespace quarvel::test
