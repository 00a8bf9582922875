// ThunderScan and NeXT: streams built from their code tables, decoded to
// known rows; rows that end early or overrun; the encoders stay missing.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "codecs/coding_harness.h"

namespace quarvel::test {
namespace {

// The stream is decoded into decoded.size() bytes over width x height pixels. An "E " line in
// messages marks a failing decode, as in the PackBits cases.
struct RowCase {
    const char* name;
    uint32_t width, height;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> decoded;
    const char* messages;
};

ImageShape Grey(uint32_t width, uint32_t height, uint16_t bits) {
    ImageShape s;
    s.width = width;
    s.height = height;
    s.bits = bits;
    return s;
}

// Each case runs twice, once as a whole strip and once row by row. Both runs must give the same
// bytes, the same messages and an intact guard.
void ExpectRows(uint16_t compression, uint16_t bits, const RowCase& c) {
    for (const bool by_rows : {false, true}) {
        SCOPED_TRACE(by_rows ? "rows" : "strip");
        CodingHandle h(compression, Grey(c.width, c.height, bits));
        MessageLog log;
        std::vector<uint8_t> out;
        ASSERT_TRUE(h.StartDecode(c.stream));
        const bool failed = std::string(c.messages).find("E ") != std::string::npos;
        EXPECT_EQ(h.Decode(&out, static_cast<tmsize>(c.decoded.size()), by_rows), !failed);
        EXPECT_EQ(out, c.decoded);
        EXPECT_TRUE(h.guard_ok);
        EXPECT_EQ(Messages(log), c.messages);
    }
}

// Code bytes: 00nnnnnn run, 01aabbcc 2-bit deltas (0, +1, skip, -1),
// 10aaabbb 3-bit deltas (0, +1, +2, +3, skip, -3, -2, -1), 11..vvvv raw.
const RowCase kThunder[] = {
    {"RawThenRun", 4, 1, {0xC5, 0x03}, {0x55, 0x55}, ""},
    {"TwoBitDeltas", 3, 1, {0xC7, 0x5E}, {0x78, 0x70}, ""},
    {"ThreeBitDeltas", 3, 1, {0xC2, 0x9D}, {0x25, 0x20}, ""},
    {"DeltasWrapModulo16", 2, 1, {0xCF, 0x5A}, {0xF0}, ""},
    {"RunCompletesTheByteAndEndsOdd", 5, 1, {0xC9, 0x04}, {0x99, 0x99, 0x90}, ""},
    {"EmptyRunDoesNothing", 2, 1, {0xC1, 0x00, 0xC2}, {0x12}, ""},
    {"RowsRestartFromZero", 2, 2, {0xC1, 0x50, 0x58}, {0x12, 0x11}, ""},
    {"RowEndsEarly",
     4,
     1,
     {0xC5},
     {0x00, 0x00},
     "E ThunderDecode: Not enough data at scanline 0 (1 != 4)\n"},
    {"RunPastTheRow",
     2,
     1,
     {0xC1, 0x05},
     {0x11},
     "E ThunderDecode: Too much data at scanline 0 (6 != 2)\n"},
};

class ThunderRows : public ::testing::TestWithParam<RowCase> {};
// The stream tables are decoded as 4-bit greyscale.
TEST_P(ThunderRows, Decode) { ExpectRows(COMPRESSION_THUNDERSCAN, 4, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Streams, ThunderRows, ::testing::ValuesIn(kThunder),
                         [](const auto& c) { return std::string(c.param.name); });

// First byte of a row: 0x00 literal row, 0x40 literal span (offset, length,
// bytes), anything else starts runs of grey (top 2 bits) x count (low 6).
const RowCase kNeXT[] = {
    {"LiteralRow", 8, 1, {0x00, 0xAB, 0xCD}, {0xAB, 0xCD}, ""},
    {"LiteralSpanOnWhite",
     16,
     1,
     {0x40, 0x00, 0x01, 0x00, 0x02, 0x12, 0x34},
     {0xFF, 0x12, 0x34, 0xFF},
     ""},
    {"Runs", 8, 1, {0x03, 0x85}, {0x02, 0xAA}, ""},
    {"RunsStopAtTheRowEnd", 6, 2, {0xC1, 0x3F, 0x00, 0x5A, 0x5B}, {0xC0, 0x00, 0x5A, 0x5B}, ""},
    {"NoDataLeavesWhite", 8, 2, {}, {0xFF, 0xFF, 0xFF, 0xFF}, ""},
    {"SpanPastTheScanline",
     8,
     1,
     {0x40, 0x00, 0x01, 0x00, 0x02, 0x12, 0x34},
     {0xFF, 0xFF},
     "E NeXTDecode: Not enough data for scanline 0\n"},
    {"LiteralRowCutShort",
     8,
     1,
     {0x00, 0xAB},
     {0xFF, 0xFF},
     "E NeXTDecode: Not enough data for scanline 0\n"},
    {"RunsCutShort", 8, 1, {0x03}, {0x00, 0xFF}, "E NeXTDecode: Not enough data for scanline 0\n"},
};

class NeXTRows : public ::testing::TestWithParam<RowCase> {};
// The stream tables are decoded as 2-bit greyscale.
TEST_P(NeXTRows, Decode) { ExpectRows(COMPRESSION_NEXT, 2, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Streams, NeXTRows, ::testing::ValuesIn(kNeXT),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(NeXT, RunsLongerThanTheScanlineOfATileAreRefused) {
    // Tile rows are 16 pixels, but rows are sized by the 4-pixel scanline.
    ImageShape shape = Grey(4, 4, 2);
    shape.tile_width = shape.tile_length = 16;
    CodingHandle h(COMPRESSION_NEXT, shape);
    MessageLog log;
    std::vector<uint8_t> out;
    // Byte 0x10 asks for a run of 16 grey-0 pixels, while the 4-pixel scanline holds only 4 pixels
    // in its 1 byte.
    ASSERT_TRUE(h.StartDecode({0x10}));
    ASSERT_EQ(h.tif->tif_scanlinesize, 1);
    // Asking for zero bytes decodes nothing and succeeds.
    EXPECT_EQ(h.tif->tif_decodetile(h.tif, out.data(), 0, 0), 1);
    // One byte of output is followed by the harness's guard bytes. The refused run must not reach
    // them.
    out.assign(1 + CodingHandle::kGuard, CodingHandle::kGuardByte);
    EXPECT_EQ(h.tif->tif_decodetile(h.tif, out.data(), 1, 0), 0);
    EXPECT_EQ(out[1], CodingHandle::kGuardByte);
    EXPECT_EQ(Messages(log), "E NeXTDecode: Invalid data for scanline 0\n");
}

TEST(ThunderNeXT, SetupChecksAndFractionalRows) {
    MessageLog log;
    {
        CodingHandle h(COMPRESSION_THUNDERSCAN, Grey(4, 2, 8));
        // 8-bit samples are refused: ThunderScan refuses them at setup and NeXT at pre-decode, as
        // the messages below show.
        EXPECT_FALSE(h.StartDecode({0xC1}));
    }
    {
        CodingHandle h(COMPRESSION_NEXT, Grey(4, 2, 8));
        EXPECT_FALSE(h.StartDecode({0x00}));
    }
    for (const uint16_t scheme :
         std::initializer_list<uint16_t>{COMPRESSION_THUNDERSCAN, COMPRESSION_NEXT}) {
        // An 8-pixel row is 4 bytes at 4 bits and 2 bytes at 2 bits. Asking for 3 bytes is a
        // fraction of a row for both schemes.
        CodingHandle h(scheme, Grey(8, 2, scheme == COMPRESSION_NEXT ? 2 : 4));
        std::vector<uint8_t> out;
        ASSERT_TRUE(h.StartDecode({0xC1, 0xC1, 0xC1}));
        EXPECT_FALSE(h.Decode(&out, 3));
    }
    EXPECT_EQ(Messages(log),
              "E ThunderSetupDecode: Wrong bitspersample value (8), Thunder decoder only supports "
              "4bits per "
              "sample.\n"
              "E NeXTPreDecode: Unsupported BitsPerSample = 8\n"
              "E ThunderDecodeRow: Fractional scanlines cannot be read\n"
              "E NeXTDecode: Fractional scanlines cannot be read\n");
}

TEST(ThunderNeXT, OnlyDecodingIsImplemented) {
    struct Case {
        uint16_t scheme;
        const char* name;
    };
    for (const Case& c :
         {Case{COMPRESSION_THUNDERSCAN, "ThunderScan"}, Case{COMPRESSION_NEXT, "NeXT"}}) {
        // The bit depth is chosen for each scheme so that setup passes and only the missing
        // encoders fail.
        CodingHandle h(c.scheme, Grey(4, 1, c.scheme == COMPRESSION_NEXT ? 2 : 4));
        MessageLog log;
        uint8_t buf[4] = {};
        EXPECT_EQ(h.tif->tif_encoderow(h.tif, buf, 2, 0), -1);
        EXPECT_EQ(h.tif->tif_encodestrip(h.tif, buf, 2, 0), -1);
        EXPECT_EQ(h.tif->tif_encodetile(h.tif, buf, 2, 0), -1);
        const std::string n = c.name;
        EXPECT_EQ(Messages(log), "E mem.tif: " + n +
                                     " scanline encoding is not implemented\nE mem.tif: " + n +
                                     " strip encoding is not implemented\nE mem.tif: " + n +
                                     " tile encoding is not implemented\n");
    }
    CodingHandle h(COMPRESSION_THUNDERSCAN, Grey(4, 1, 4));
    MessageLog log;
    uint8_t buf[2] = {};
    // ThunderScan also has no tile decoder, which reports 0 rather than -1.
    EXPECT_EQ(h.tif->tif_decodetile(h.tif, buf, 2, 0), 0);
    EXPECT_EQ(Messages(log), "E mem.tif: ThunderScan tile decoding is not implemented\n");
}

TEST(ThunderNeXT, WritingFails) {
    struct Case {
        uint16_t scheme;
        uint16_t bits;
        const char* text;
    };
    for (const Case& c :
         {Case{COMPRESSION_THUNDERSCAN, 4, "ThunderScan strip encoding is not implemented"},
          Case{COMPRESSION_NEXT, 2, "NeXT strip encoding is not implemented"}}) {
        MemFile f;
        MessageLog log;
        TIFF* tif = f.Open("w", log.Options());
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8u);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, c.scheme), 1);
        uint8_t strip[8] = {};
        // The size c.bits is one row in both cases: 8 pixels x 4 bits = 4 bytes, and 8 x 2 bits =
        // 2 bytes.
        EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, strip, c.bits), -1);
        EXPECT_TRUE(log.HasError(c.text)) << Messages(log);
        TIFFClose(tif);
    }
}

}  // namespace
}  // namespace quarvel::test
