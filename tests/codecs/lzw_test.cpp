// LZW: the code stream against a plain reference coder, strings cut by the
// caller's buffer, old-style streams, corrupt streams, and files of the
// independent writers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codecs/coding_harness.h"

namespace quarvel::test {
namespace {

// Packs codes as a stream: most significant bit first (standard) or least
// significant bit first (old-style); the last byte is padded with zeros.
std::vector<uint8_t> PackCodes(const std::vector<std::pair<unsigned, int>>& codes, bool lsb) {
    // PackCodes keeps a bit buffer in buf with count valid bits, emits whole bytes as soon as
    // eight or more are held, and pads only the final partial byte. For example, Codes9({256, 7,
    // 258, 7, 257}) packed MSB-first begins 0x80, 0x01, 0xE0, because 256 is 1 followed by eight
    // zeros and 7 fills the next nine bits.
    std::vector<uint8_t> out;
    uint64_t buf = 0;
    int count = 0;
    for (const auto& [code, bits] : codes) {
        if (lsb) {
            // LSB-first: each new code sits above the bits already waiting, so earlier codes leave
            // first from the low end of buf.
            buf |= uint64_t{code} << count;
            count += bits;
            // The low byte goes out and buf shifts down, so the next byte is again the low eight
            // bits.
            for (; count >= 8; count -= 8, buf >>= 8) out.push_back(static_cast<uint8_t>(buf));
        } else {
            // MSB-first: buf shifts left to make room and the code fills the low bits. Only the
            // low count bits are meaningful, so bits shifted out of the 64-bit buffer do no harm.
            buf = (buf << bits) | code;
            count += bits;
            // The oldest eight bits sit just below count. The cast drops everything above them,
            // and bytes already sent are never cleared from buf.
            for (; count >= 8; count -= 8) out.push_back(static_cast<uint8_t>(buf >> (count - 8)));
        }
    }
    // The leftover bits are the low bits for LSB order. For MSB order they are shifted up to the
    // top of the byte, so the zero padding falls in the low bits.
    if (count > 0) out.push_back(static_cast<uint8_t>(lsb ? buf : buf << (8 - count)));
    return out;
}

std::vector<uint8_t> Codes9(std::initializer_list<unsigned> codes) {
    std::vector<std::pair<unsigned, int>> c;
    for (unsigned v : codes) c.emplace_back(v, 9);
    return PackCodes(c, false);
}

// A plain greedy LZW coder: Clear first, a new code per miss, the width
// grows after code 511 (standard) or 512 (old-style) is assigned, Clear when
// the table is full, EOI last.  It never resets on a falling ratio.
std::vector<uint8_t> ReferenceLZW(const std::vector<uint8_t>& data, bool old_style) {
    // The reference coder keeps codes as (value, width) pairs and packs them only at the end, so
    // the two bit orders share one encoder loop.
    std::vector<std::pair<unsigned, int>> codes;
    // The dictionary maps (prefix code, next byte) to the code assigned for that string. Single
    // bytes are their own codes and never appear as keys.
    std::map<std::pair<unsigned, unsigned>, unsigned> dict;
    int bits = 9;
    unsigned next = 258;
    // late delays each widening by one code in old-style streams. At 9 bits, standard streams
    // widen when next passes 511, and old-style streams when it passes 512.
    const unsigned late = old_style ? 1 : 0;
    // Every stream starts with Clear at 9 bits, even an empty input.
    codes.emplace_back(256, bits);
    if (!data.empty()) {
        // w is the code of the longest match so far. A one-byte input skips the loop and yields
        // Clear, that byte, EOI.
        unsigned w = data[0];
        for (size_t i = 1; i < data.size(); ++i) {
            const auto it = dict.find({w, data[i]});
            if (it != dict.end()) {
                w = it->second;
                continue;
            }
            // On a miss, the matched prefix is written at the current width before the new entry
            // is added.
            codes.emplace_back(w, bits);
            dict[{w, data[i]}] = next++;
            w = data[i];
            // With 4094 as the limit, code 4093 is the last one assigned. Clear is written at the
            // current 12-bit width, and the dictionary, next code and width all restart.
            if (next == 4094) {
                codes.emplace_back(256, bits);
                dict.clear();
                next = 258;
                bits = 9;
            } else if (next > (1u << bits) - 1 + late) {
                ++bits;
            }
        }
        // The final match is always written, since the loop only writes on a miss.
        codes.emplace_back(w, bits);
        // The check uses next + 1, as if one more entry followed the last code. EOI can therefore
        // be written one bit wider than the final code.
        if (next + 1 > (1u << bits) - 1 + late) ++bits;
    }
    // EOI is written even for empty input, so an empty input gives just Clear and EOI.
    codes.emplace_back(257, bits);
    return PackCodes(codes, old_style);
}

// Gives a shape of height rows of width bytes. Only these two fields are set, and height defaults
// to one row.
ImageShape Bytes(uint32_t width, uint32_t height = 1) {
    ImageShape s;
    s.width = width;
    s.height = height;
    return s;
}

TEST(LZW, FourEqualBytesGiveTheKnownStream) {
    CodingHandle h(COMPRESSION_LZW, Bytes(4));
    bool ok = false;
    // Encode reports success through ok as well as returning the compressed bytes.
    const auto enc = h.Encode({7, 7, 7, 7}, &ok);
    ASSERT_TRUE(ok);
    // Clear, 7, 258 ("7 7", defined by the code itself), 7, EOI; 9 bits each.
    EXPECT_EQ(enc, (std::vector<uint8_t>{0x80, 0x01, 0xE0, 0x40, 0x78, 0x08}));
    EXPECT_EQ(enc, Codes9({256, 7, 258, 7, 257}));
    std::vector<uint8_t> out;
    // Decoding requests exactly the four original bytes.
    ASSERT_TRUE(h.StartDecode(enc));
    ASSERT_TRUE(h.Decode(&out, 4));
    EXPECT_EQ(out, (std::vector<uint8_t>{7, 7, 7, 7}));
}

// Below the first ratio check and the table limit, the encoder's hash
// table must find exactly the greedy matches.
TEST(LZW, EncoderMatchesTheReferenceCoder) {
    // Sizes 1 to 3 exercise the single-byte and loop-edge paths. 700 random bytes and 9000
    // photo-like bytes stay below the table limit.
    for (size_t n : {1, 2, 3, 700, 9000}) {
        SCOPED_TRACE(n);
        const auto data = n < 1000 ? RandomBytes(n, 3) : PhotoLikeBytes(n, 4);
        CodingHandle h(COMPRESSION_LZW, Bytes(static_cast<uint32_t>(n)));
        bool ok = false;
        // The comparison is byte for byte, so code order, widening points and final width must all
        // agree with the reference coder.
        EXPECT_EQ(h.Encode(data, &ok), ReferenceLZW(data, false));
        EXPECT_TRUE(ok);
    }
}

// Each case is a shape, a data kind, and whether Encode and Decode get true as their third
// argument.
struct RoundTrip {
    const char* name;
    size_t width, height;
    int kind;  // 0 random, 1 constant, 2 photo-like, 3 two alternating runs
    bool encode_rows, decode_rows;
};

constexpr RoundTrip kRoundTrips[] = {
    {"OneByte", 1, 1, 0, false, false},
    {"RandomWidensAndResets", 1000, 100, 0, false, false},
    {"ConstantFillsTheTable", 4000, 100, 1, false, false},
    {"PhotoLike", 3000, 60, 2, false, true},
    {"LongStringsAcrossRows", 7, 3000, 3, false, true},
    {"RowsEncodedOneByOne", 333, 40, 2, true, true},
    {"RandomRows", 97, 50, 0, true, false},
};

class LZWRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(LZWRoundTrip, DecodesToTheInput) {
    const RoundTrip& c = GetParam();
    // The shape comes from Bytes, so the data is one byte per pixel.
    const size_t n = c.width * c.height;
    std::vector<uint8_t> data;
    switch (c.kind) {
        case 0:
            data = RandomBytes(n, 11);
            break;
        case 1:
            data.assign(n, 0x42);
            break;
        case 2:
            data = PhotoLikeBytes(n, 12);
            break;
        default:
            // Kind 3 alternates runs of 5000 bytes: i / 5000 even gives 200, odd gives 9.
            for (size_t i = 0; i < n; ++i) data.push_back((i / 5000) % 2 ? 9 : 200);
            break;
    }
    CodingHandle h(COMPRESSION_LZW,
                   Bytes(static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height)));
    bool ok = false;
    const auto enc = h.Encode(data, &ok, c.encode_rows);
    ASSERT_TRUE(ok);
    // Runs shrink; nothing grows by more than the 12-bit worst case.
    EXPECT_LE(enc.size(), c.kind == 1 || c.kind == 3 ? n / 10 + 16 : n * 3 / 2 + 16);
    MessageLog log;
    std::vector<uint8_t> out;
    ASSERT_TRUE(h.StartDecode(enc));
    // Decode must produce exactly n bytes. Any logged messages are printed on failure.
    ASSERT_TRUE(h.Decode(&out, static_cast<tmsize>(n), c.decode_rows)) << Messages(log);
    EXPECT_TRUE(out == data);
    EXPECT_TRUE(h.guard_ok);
    // Even a successful decode must not log a warning.
    EXPECT_TRUE(log.messages().empty()) << Messages(log);
}

// Each instance is named after its name field.
INSTANTIATE_TEST_SUITE_P(Streams, LZWRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& c) { return std::string(c.param.name); });

// A string longer than the buffer continues in the next call, in pieces of
// any size.
TEST(LZW, StringCutByTheBufferContinues) {
    std::vector<uint8_t> data;
    // Bytes 0 to 2999 cycle 0 to 9. The last 3000 are all 5, which builds strings far longer than
    // one call's buffer.
    for (int i = 0; i < 6000; ++i) data.push_back(static_cast<uint8_t>(i < 3000 ? i % 10 : 5));
    CodingHandle h(COMPRESSION_LZW, Bytes(1, 6000));
    bool ok = false;
    const auto enc = h.Encode(data, &ok);
    ASSERT_TRUE(ok);
    std::vector<uint8_t> got;
    ASSERT_TRUE(h.StartDecode(enc));
    std::vector<uint8_t> piece;
    // step runs 1, 2, ..., 13, then back to 1. The loop ends once every byte has been read.
    for (tmsize step = 1; got.size() < data.size(); step = step % 13 + 1) {
        // The last request is clipped to the bytes still missing, so the total never asks past the
        // strip.
        const tmsize n = std::min<tmsize>(step, static_cast<tmsize>(data.size() - got.size()));
        ASSERT_TRUE(h.Decode(&piece, n));
        // Each call's output in piece is appended to what was gathered before.
        got.insert(got.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(got == data);
}

// A corrupt case gives the stream, the byte count requested from Decode, how many leading bytes
// are valid, and the one message expected.
struct Corrupt {
    const char* name;
    std::vector<uint8_t> stream;
    tmsize size;
    size_t good;  // bytes decoded before the fault
    const char* module;
    const char* text;
};

class LZWCorrupt : public ::testing::TestWithParam<Corrupt> {};

TEST_P(LZWCorrupt, FailsWithoutWritingPastTheBuffer) {
    const Corrupt& c = GetParam();
    CodingHandle h(COMPRESSION_LZW, Bytes(static_cast<uint32_t>(c.size)));
    MessageLog log;
    std::vector<uint8_t> out;
    ASSERT_TRUE(h.StartDecode(c.stream));
    // Decode must fail and must log exactly one message, checked below by module and text.
    EXPECT_FALSE(h.Decode(&out, c.size));
    EXPECT_TRUE(h.guard_ok);
    ASSERT_EQ(log.messages().size(), 1u) << Messages(log);
    EXPECT_EQ(log.messages()[0].module, c.module);
    EXPECT_EQ(log.messages()[0].text, c.text);
    // What could not be decoded is zero.
    for (size_t i = c.good; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
    // The strip refuses further reads.
    log.Clear();
    // A later one-byte read of the same strip fails at once, and that error is logged in place of
    // the fault.
    EXPECT_FALSE(h.Decode(&out, 1));
    EXPECT_EQ(Messages(log),
              "E LZWDecode: LZWDecode: Scanline 0 cannot be read due to previous error\n");
}

// After Clear and 7, no entry up to 300 exists yet. Code 258 right after Clear is equally
// undefined. Without EOI, the two literals 7 and 8 are kept of ten bytes. EOI after one byte
// leaves four of five missing.
const Corrupt kCorrupt[] = {
    {"FirstCodeNotClear", Codes9({7, 257}), 4, 0, "mem.tif", "Using code not yet in table"},
    {"CodeBeyondTheTable", Codes9({256, 7, 300, 257}), 4, 1, "mem.tif",
     "Using code not yet in table"},
    {"TableCodeRightAfterClear", Codes9({256, 258, 257}), 4, 0, "mem.tif",
     "Using code not yet in table"},
    {"NoEndOfInformation", Codes9({256, 7, 8}), 10, 2, "LZWDecode",
     "LZWDecode: Strip 0 not terminated with EOI code"},
    {"EmptyStrip", {}, 3, 0, "LZWDecode", "LZWDecode: Strip 0 not terminated with EOI code"},
    {"EarlyEndOfInformation", Codes9({256, 7, 257}), 5, 1, "LZWDecode",
     "Not enough data at scanline 0 (short 4 bytes)"},
};

INSTANTIATE_TEST_SUITE_P(Streams, LZWCorrupt, ::testing::ValuesIn(kCorrupt),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(LZW, RepeatedClearAndLateClearAreAccepted) {
    // Clear Clear 1 2 Clear 3 EOI, then a stream that fills all 4095 codes
    // plus slack before its Clear (the decoder widens to 12 bits and stays).
    CodingHandle h(COMPRESSION_LZW, Bytes(3));
    std::vector<uint8_t> out;
    ASSERT_TRUE(h.StartDecode(Codes9({256, 256, 1, 2, 256, 3, 257})));
    ASSERT_TRUE(h.Decode(&out, 3));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));

    std::vector<std::pair<unsigned, int>> codes{{256, 9}};
    std::vector<uint8_t> expect;
    int bits = 9;
    unsigned free = 257;  // the decoder defines an entry per code after the first
    for (unsigned i = 0; i < 4500; ++i) {
        // Only literal codes below 251 are written, so every code is valid without a dictionary
        // lookup.
        const unsigned b = i % 251;
        codes.emplace_back(b, bits);
        expect.push_back(static_cast<uint8_t>(b));
        // The writer widens one code earlier than ReferenceLZW, because the decoder adds an entry
        // per code. Free starts at 257, reaches 511 after 254 codes, and the width becomes 10. The
        // width stops growing at 12 although free passes 4095.
        if (++free >= (1u << bits) - 1 && bits < 12) ++bits;
    }
    // Clear goes out at 12 bits. The byte 9 and EOI that follow are back at 9 bits.
    codes.emplace_back(256, bits);
    codes.emplace_back(9, 9);
    codes.emplace_back(257, 9);
    expect.push_back(9);
    CodingHandle big(COMPRESSION_LZW, Bytes(static_cast<uint32_t>(expect.size())));
    MessageLog log;
    ASSERT_TRUE(big.StartDecode(PackCodes(codes, false)));
    ASSERT_TRUE(big.Decode(&out, static_cast<tmsize>(expect.size()))) << Messages(log);
    EXPECT_TRUE(out == expect);
}

TEST(LZW, TableRunFullWithoutClearRefusesTheNextCode) {
    // 5119 entries exist; once all are defined only Clear or EOI may follow.
    std::vector<std::pair<unsigned, int>> codes{{256, 9}};
    int bits = 9;
    unsigned free = 257;
    // n is 4862 literal codes. Counting from free = 257, they define entries up to 5119.
    const unsigned n = 5119 - 258 + 1;
    for (unsigned i = 0; i < n; ++i) {
        codes.emplace_back(i % 256, bits);
        if (++free >= (1u << bits) - 1 && bits < 12) ++bits;
    }
    // Code 1 comes after the table is full, where only Clear or EOI is accepted.
    codes.emplace_back(1, bits);
    CodingHandle h(COMPRESSION_LZW, Bytes(n + 1));
    MessageLog log;
    std::vector<uint8_t> out;
    ASSERT_TRUE(h.StartDecode(PackCodes(codes, false)));
    EXPECT_FALSE(h.Decode(&out, n + 1));
    EXPECT_EQ(Messages(log), "E mem.tif: Using code not yet in table\n");
    // Bytes decoded before the fault are kept: out[4861] is 4861 % 256 = 253.
    EXPECT_EQ(out[n - 1], (n - 1) % 256);
}

// ---- Old-style streams -------------------------------------------------------

TEST(LZWOldStyle, DecodedPerStripWithOneWarning) {
    // 3000 random bytes push the width up to 12 bits.
    const auto data = RandomBytes(3000, 21);  // grows to 12 bits
    const auto stream = ReferenceLZW(data, true);
    // Old-style Clear packed LSB-first: the low eight bits of 256 are zero, and bit 8 lands in bit
    // 0 of the second byte.
    ASSERT_EQ(stream[0], 0);
    ASSERT_EQ(stream[1] & 1, 1);
    CodingHandle h(COMPRESSION_LZW, Bytes(3000));
    MessageLog log;
    std::vector<uint8_t> out;
    // The same stream is decoded twice, as strip 0 and as strip 1, with the row flag only on the
    // second pass.
    for (uint32_t strip = 0; strip < 2; ++strip) {
        ASSERT_TRUE(h.StartDecode(stream, strip));
        ASSERT_TRUE(h.Decode(&out, 3000, strip == 1)) << Messages(log);
        EXPECT_TRUE(out == data);
    }
    // The old-style warning appears once in total over both decodes.
    EXPECT_EQ(Messages(log), "W LZWPreDecode: Old-style LZW codes, convert file\n");
}

TEST(LZWOldStyle, PredictorWrapsTheOldStyleDecoder) {
    ImageShape shape = Bytes(4, 2);
    shape.predictor = PREDICTOR_HORIZONTAL;
    CodingHandle h(COMPRESSION_LZW, shape);
    // Differences 10 +1 +1 +1 per row.
    const auto stream = ReferenceLZW({10, 1, 1, 1, 10, 1, 1, 1}, true);
    MessageLog log;
    std::vector<uint8_t> out;
    ASSERT_TRUE(h.StartDecode(stream));
    ASSERT_TRUE(h.Decode(&out, 8));
    EXPECT_EQ(out, (std::vector<uint8_t>{10, 11, 12, 13, 10, 11, 12, 13}));
}

TEST(LZWOldStyle, Faults) {
    struct Case {
        std::vector<unsigned> codes;
        tmsize size;
        const char* messages;
    };
    // Code 300 lies beyond the table. 1 and 2 without EOI leave two of four bytes missing. Code
    // 400 gives a string of the wrong length.
    const Case cases[] = {
        {{256, 300}, 4, "E mem.tif: LZWDecode: Corrupted LZW table at scanline 0\n"},
        {{256, 1, 2},
         4,
         "W LZWDecodeCompat: LZWDecode: Strip 0 not terminated with EOI code\n"
         "E LZWDecodeCompat: Not enough data at scanline 0 (short 2 bytes)\n"},
        {{256, 1, 400, 257},
         4,
         "E LZWDecodeCompat: Wrong length of decoded string: data probably corrupted at scanline "
         "0\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<unsigned, int>> codes;
        for (unsigned v : c.codes) codes.emplace_back(v, 9);
        CodingHandle h(COMPRESSION_LZW, Bytes(4));
        MessageLog log;
        std::vector<uint8_t> out;
        // Packing LSB-first makes the stream old-style, so each case's messages follow the
        // old-style warning.
        ASSERT_TRUE(h.StartDecode(PackCodes(codes, true)));
        EXPECT_FALSE(h.Decode(&out, c.size));
        EXPECT_TRUE(h.guard_ok);
        EXPECT_EQ(Messages(log),
                  std::string("W LZWPreDecode: Old-style LZW codes, convert file\n") + c.messages);
    }
}

// ---- Files of an independent writer ----------------------------------------

TEST(LZWInterop, JavaFilesDecodeToTheirSamples) {
    // Each entry names a file and lists its expected tags as key=value pairs after the colon.
    ExpectJavaFilesDecode({
        "lzw_u8_rgb_pred:bits=8,spp=3,comp=lzw,pred=2,rps=5,w=67,h=23,pages=2",
        "lzw_u8_grey_pred_tiles:bits=8,comp=lzw,pred=2,tile=16x16,w=40,h=37",
        "lzw_u8_rgb_large:bits=8,spp=3,comp=lzw,pred=2,w=300,h=200",
        "lzw_u16_rgb_tiles:bits=16,spp=3,tile=32x16,comp=lzw",
        "lzw_s16:bits=16,fmt=int,comp=lzw,rps=7",
        "lzw_f32_rgb:bits=32,fmt=float,spp=3,comp=lzw",
        "lzw_f64:bits=64,fmt=float,comp=lzw,rps=4",
        "lzw_bit4:bits=4,w=41,comp=lzw",
        "lzw_bit1:bits=1,w=75,comp=lzw,rps=8",
    });
}

// A tile of 0 sets both tile sizes to 0.
ImageShape Image(uint32_t w, uint32_t h, uint16_t bits, uint16_t spp, uint16_t predictor,
                 uint16_t format = SAMPLEFORMAT_UINT, uint32_t tile = 0) {
    ImageShape s;
    s.width = w;
    s.height = h;
    s.bits = bits;
    s.samples = spp;
    s.predictor = predictor;
    s.format = format;
    s.tile_width = s.tile_length = tile;
    return s;
}

// tifffile cannot decode LZW without imagecodecs, and javax.imageio takes
// the horizontal predictor with 8-bit samples only and no floating-point
// predictor: those files are read back by the library alone.
TEST(LZWInterop, IndependentReaderReadsLibraryFiles) {
    ExpectIndependentReadersRead({
        {"u8_rgb_pred", "w", COMPRESSION_LZW, Image(67, 40, 8, 3, 2), 7},
        {"u8_grey_be_lines", "wb", COMPRESSION_LZW, Image(300, 50, 8, 1, 0), 16, true},
        {"u8_rgb_pred_small_buffer", "w", COMPRESSION_LZW, Image(200, 60, 8, 3, 2), 60, false,
         1024},
        {"u8_rgba_pred_tiles", "wb", COMPRESSION_LZW,
         Image(50, 40, 8, 4, 2, SAMPLEFORMAT_UINT, 32)},
        {"u16_rgb_be_tiles", "wb", COMPRESSION_LZW, Image(50, 40, 16, 3, 0, SAMPLEFORMAT_UINT, 32)},
        {"f32_be", "wb", COMPRESSION_LZW, Image(33, 20, 32, 1, 0, SAMPLEFORMAT_IEEEFP), 5},
        {"u16_grey_pred", "w", COMPRESSION_LZW, Image(45, 30, 16, 1, 2), 8, false, 0, false},
        {"u16_rgb_pred_be_tiles", "wb", COMPRESSION_LZW,
         Image(50, 40, 16, 3, 2, SAMPLEFORMAT_UINT, 32), 0, false, 0, false},
        {"f32_pred3_be", "wb", COMPRESSION_LZW, Image(33, 20, 32, 1, 3, SAMPLEFORMAT_IEEEFP), 5,
         false, 0, false},
        {"f64_rgb_pred3", "w", COMPRESSION_LZW, Image(21, 9, 64, 3, 3, SAMPLEFORMAT_IEEEFP), 4,
         false, 0, false},
    });
}

TEST(LZWWriting, RowsOfAStripOutOfOrderAreRefused) {
    MemFile f;
    MessageLog log;
    TIFF* tif = f.Open("w", log.Options());
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    // Four rows per strip put all four rows in one strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4u);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    uint8_t row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Row 0 is written normally.
    EXPECT_EQ(TIFFWriteScanline(tif, row, 0, 0), 1);
    // Row 2 skips row 1 of the same strip, so the write returns -1 and logs the random-access
    // error.
    EXPECT_EQ(TIFFWriteScanline(tif, row, 2, 0), -1);
    EXPECT_TRUE(log.HasError("Compression algorithm does not support random access"))
        << Messages(log);
    TIFFClose(tif);
}

}  // namespace
}  // namespace quarvel::test
