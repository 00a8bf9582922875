// PackBits: known streams both ways, clipping of runs that overrun the
// buffer or the data, round trips, and files of an independent writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/coding_harness.h"

namespace quarvel::test {
namespace {

// Sets only width and height, so bits, samples, tiling and the rest keep ImageShape's defaults.
// With the default height of 1, a decode case's single scanline is exactly as long as its expected
// bytes.
ImageShape Rows(uint32_t width, uint32_t height = 1) {
    ImageShape s;
    s.width = width;
    s.height = height;
    return s;
}

// stream is the encoded input and decoded is the whole output buffer, whose size also sets the
// image width. messages is the exact log text; an "E " line in it means Decode is expected to
// return false.
struct DecodeCase {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> decoded;
    const char* messages;
};

// Headers are signed bytes. For RunNoOpLiteral, 0xFE is -2, a run of 1-(-2)=3 bytes of 0xAA; 0x02
// is a literal of 2+1=3 bytes, 80 00 2A. In LongestRun, 0x81 (-127) gives 128 bytes. In
// RunPastTheBuffer, 0xFD asks for 4 bytes where only 2 fit, so 2 are discarded. Where the data
// stops early, the expected tail is zeros.
const DecodeCase kDecode[] = {
    {"RunNoOpLiteral",
     {0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A},
     {0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A},
     ""},
    {"NoOpHeaderSkipped", {0x80, 0x01, 0x05, 0x06}, {0x05, 0x06}, ""},
    {"LongestRun", {0x81, 0x11}, std::vector<uint8_t>(128, 0x11), ""},
    {"RunPastTheBuffer",
     {0xFD, 0x07},
     {0x07, 0x07},
     "W PackBitsDecode: Discarding 2 bytes to avoid buffer overrun\n"},
    {"LiteralPastTheBuffer",
     {0x03, 0x01, 0x02, 0x03, 0x04},
     {0x01, 0x02},
     "W PackBitsDecode: Discarding 2 bytes to avoid buffer overrun\n"},
    {"RunWithoutItsByte",
     {0x01, 0x05, 0x06, 0xFE},
     {0x05, 0x06, 0x00, 0x00, 0x00},
     "W PackBitsDecode: Terminating PackBitsDecode due to lack of data.\n"
     "E PackBitsDecode: Not enough data for scanline 0\n"},
    {"LiteralCutShort",
     {0x03, 0x01, 0x02},
     {0x00, 0x00, 0x00, 0x00},
     "W PackBitsDecode: Terminating PackBitsDecode due to lack of data.\n"
     "E PackBitsDecode: Not enough data for scanline 0\n"},
    {"NoData", {}, {0x00, 0x00}, "E PackBitsDecode: Not enough data for scanline 0\n"},
};

class PackBitsDecodeKnown : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PackBitsDecodeKnown, GivesTheBytes) {
    const DecodeCase& c = GetParam();
    // The image is one row as wide as the expected output, so the requested size is exactly one
    // scanline.
    CodingHandle h(COMPRESSION_PACKBITS, Rows(static_cast<uint32_t>(c.decoded.size())));
    MessageLog log;
    std::vector<uint8_t> out;
    ASSERT_TRUE(h.StartDecode(c.stream));
    // Failure is read from the expected log rather than stored separately, so a case and its
    // messages cannot disagree.
    const bool failed = std::string(c.messages).find("E ") != std::string::npos;
    EXPECT_EQ(h.Decode(&out, static_cast<tmsize>(c.decoded.size())), !failed);
    EXPECT_EQ(out, c.decoded);
    // guard_ok must stay true even in the cases that discard bytes or stop early.
    EXPECT_TRUE(h.guard_ok);
    EXPECT_EQ(Messages(log), c.messages);
}

INSTANTIATE_TEST_SUITE_P(Streams, PackBitsDecodeKnown, ::testing::ValuesIn(kDecode),
                         [](const auto& c) { return std::string(c.param.name); });

// Bytes 0, 1, 2, ... wrap past 255, so no two neighbours are equal and the encoder can form no
// runs, only literals.
std::vector<uint8_t> Distinct(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The data's size divided by width gives the height, so data must hold whole rows.
struct EncodeCase {
    const char* name;
    uint32_t width;
    std::vector<uint8_t> data;
    std::vector<uint8_t> stream;
};

// In RunSplitAt128, 200 equal bytes become 0x81 (128 copies) then 0xB9 (-71, 72 copies):
// 128+72=200. A pair of equal bytes stays inside the literal (0x03 = 4 bytes), while three equal
// bytes become their own run (0xFE = 3 copies). A literal holds at most 128 bytes, so byte 128
// starts a new one, 0x01 = 2 bytes.
const EncodeCase kEncode[] = {
    {"OneByte", 1, {5}, {0x00, 0x05}},
    {"RunSplitAt128", 200, std::vector<uint8_t>(200, 0x33), {0x81, 0x33, 0xB9, 0x33}},
    {"TwoByteRunMergedIntoTheLiteral", 4, {1, 2, 2, 3}, {0x03, 1, 2, 2, 3}},
    {"LongerRunKept", 5, {1, 2, 2, 2, 3}, {0x00, 1, 0xFE, 2, 0x00, 3}},
    {"LiteralOf128ThenANewOne", 130, Distinct(130),
     Concat({{0x7F}, Distinct(128), {0x01, 128, 129}})},
    // Rows are units of their own: a run does not cross the row end.
    {"RowsEncodedSeparately", 4, std::vector<uint8_t>(8, 9), {0xFD, 9, 0xFD, 9}},
};

class PackBitsEncodeKnown : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PackBitsEncodeKnown, GivesTheStream) {
    const EncodeCase& c = GetParam();
    // All tables here use whole rows, so the division has no remainder.
    const auto height = static_cast<uint32_t>(c.data.size() / c.width);
    // Whole-strip and row-by-row encoding must give the same stream, because rows are encoded as
    // separate units either way.
    for (const bool by_rows : {false, true}) {
        CodingHandle h(COMPRESSION_PACKBITS, Rows(c.width, height));
        bool ok = false;
        EXPECT_EQ(h.Encode(c.data, &ok, by_rows), c.stream);
        EXPECT_TRUE(ok);
        // PackBits is expected to leave no codec state on the handle after encoding.
        EXPECT_EQ(h.tif->tif_codecstate, nullptr);
        std::vector<uint8_t> out;
        // The known stream is also decoded back, which ties the encoder's table to the decoder.
        ASSERT_TRUE(h.StartDecode(c.stream));
        ASSERT_TRUE(h.Decode(&out, static_cast<tmsize>(c.data.size())));
        EXPECT_EQ(out, c.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PackBitsEncodeKnown, ::testing::ValuesIn(kEncode),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(PackBits, RoundTrips) {
    struct Case {
        uint32_t width, height;
        bool tiled;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> mixed = PhotoLikeBytes(5000, 8);
    // Writes a 40-byte run of 0xEE every 97 bytes, so runs and literals alternate over 250-byte
    // rows.
    for (size_t i = 0; i < mixed.size(); i += 97) std::fill_n(mixed.begin() + i, 40, 0xEE);
    const Case cases[] = {
        {1000, 5, false, RandomBytes(5000, 9)},
        {1000, 5, false, std::vector<uint8_t>(5000, 0)},
        {250, 20, false, mixed},
        {64, 64, true, RandomBytes(64 * 64, 10)},
    };
    for (const Case& c : cases) {
        ImageShape shape = Rows(c.width, c.height);
        // The tiled case is a single 64x64 tile covering the whole image.
        if (c.tiled) shape.tile_width = shape.tile_length = 64;
        for (const bool rows : {false, true}) {
            // Row-by-row coding applies to strips only, so it is skipped for the tiled case.
            if (c.tiled && rows) continue;
            CodingHandle h(COMPRESSION_PACKBITS, shape);
            bool ok = false;
            const auto enc = h.Encode(c.data, &ok, rows);
            ASSERT_TRUE(ok);
            // The bound allows one header byte per 128 literal bytes plus one byte of slack per
            // row. For 5000 random bytes in 5 rows it is 5000+39+5 = 5044.
            EXPECT_LE(enc.size(), c.data.size() + c.data.size() / 128 + c.height);
            std::vector<uint8_t> out;
            ASSERT_TRUE(h.StartDecode(enc));
            ASSERT_TRUE(h.Decode(&out, static_cast<tmsize>(c.data.size()), rows));
            EXPECT_TRUE(out == c.data);
        }
    }
}

TEST(PackBitsInterop, JavaFilesDecodeToTheirSamples) {
    ExpectJavaFilesDecode({
        "pb_u8:bits=8,rps=3,comp=packbits,pages=2",
        "pb_u8_rgb_large:bits=8,spp=3,w=300,h=40,comp=packbits",
        "pb_u16:bits=16,comp=packbits",
        "pb_s32_rgba_tiles:bits=32,fmt=int,spp=4,tile=16x16,comp=packbits",
        "pb_bit1:bits=1,w=45,comp=packbits",
    });
}

// tile 0 leaves the image in strips; any other value gives square tiles of that size.
ImageShape Image(uint32_t w, uint32_t h, uint16_t bits, uint16_t spp, uint32_t tile = 0) {
    ImageShape s;
    s.width = w;
    s.height = h;
    s.bits = bits;
    s.samples = spp;
    s.tile_width = s.tile_length = tile;
    return s;
}

// The second field is the open mode; "wb" writes a big-endian file, as in the predictor tests.
TEST(PackBitsInterop, IndependentReadersReadLibraryFiles) {
    ExpectIndependentReadersRead({
        {"u8_grey_lines", "w", COMPRESSION_PACKBITS, Image(300, 20, 8, 1), 5, true, 0, true, true},
        {"u8_rgb_small_buffer", "w", COMPRESSION_PACKBITS, Image(200, 30, 8, 3), 30, false, 256,
         true, true},
        {"u16_rgb_be_tiles", "wb", COMPRESSION_PACKBITS, Image(40, 20, 16, 3, 16), 0, false, 0,
         true, true},
        {"u16_grey_be", "wb", COMPRESSION_PACKBITS, Image(17, 9, 16, 1), 4, false, 0, true, true},
        {"bilevel", "w", COMPRESSION_PACKBITS, Image(45, 12, 1, 1), 6, false, 0, true, true},
    });
}

}  // namespace
}  // namespace quarvel::test
