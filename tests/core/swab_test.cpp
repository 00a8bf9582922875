// Byte swapping, bit reversal, the version banner and the data type widths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "support/c_callers.h"

namespace quarvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The value goes in and out through memcpy, so the result is the swapped byte sequence with no
// alignment or aliasing concern and no dependence on host byte order.
template <typename T>
Bytes Swapped(Bytes in, void (*swap)(T*)) {
    T v;
    std::memcpy(&v, in.data(), sizeof v);
    swap(&v);
    std::memcpy(in.data(), &v, sizeof v);
    return in;
}

TEST(Swab, SingleValuesReverseTheirBytes) {
    EXPECT_EQ(Swapped<uint16_t>({0x12, 0x34}, TIFFSwabShort), (Bytes{0x34, 0x12}));
    EXPECT_EQ(Swapped<uint32_t>({1, 2, 3, 4}, TIFFSwabLong), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(Swapped<uint64_t>({1, 2, 3, 4, 5, 6, 7, 8}, TIFFSwabLong8),
              (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Swapped<float>({1, 2, 3, 4}, TIFFSwabFloat), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(Swapped<double>({1, 2, 3, 4, 5, 6, 7, 8}, TIFFSwabDouble),
              (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

// Each array operation as a byte-level call: buffer, element count.
struct ArrayOp {
    const char* name;
    size_t width;
    void (*apply)(uint8_t*, tmsize);
};

// Works on a 64-byte copy aligned to 8, so the cast to T* is aligned for every element type. All
// 64 bytes are copied back, so bytes past the count can be checked unchanged. The caller must pass
// at least 64 bytes.
template <typename T, void (*Fn)(T*, tmsize)>
void Apply(uint8_t* p, tmsize n) {
    alignas(8) uint8_t buf[64];
    std::memcpy(buf, p, sizeof buf);
    Fn(reinterpret_cast<T*>(buf), n);
    std::memcpy(p, buf, sizeof buf);
}

// width is the element size in bytes; width 1 marks the bit-reversal entry.
constexpr ArrayOp kArrayOps[] = {
    {"Short", 2, Apply<uint16_t, TIFFSwabArrayOfShort>},
    {"Triples", 3, Apply<uint8_t, TIFFSwabArrayOfTriples>},
    {"Long", 4, Apply<uint32_t, TIFFSwabArrayOfLong>},
    {"Long8", 8, Apply<uint64_t, TIFFSwabArrayOfLong8>},
    {"Float", 4, Apply<float, TIFFSwabArrayOfFloat>},
    {"Double", 8, Apply<double, TIFFSwabArrayOfDouble>},
    {"ReverseBits", 1, Apply<uint8_t, TIFFReverseBits>},
};

class ArraySwab : public ::testing::TestWithParam<ArrayOp> {};

// Negative and zero counts must leave all 64 bytes alone. For n > 0 exactly n * width bytes
// change, and a second call must restore the original.
TEST_P(ArraySwab, TouchesExactlyCountElementsAndUndoesItself) {
    const ArrayOp& op = GetParam();
    uint8_t original[64];
    // Since 7 is odd, i * 7 + 1 gives 64 distinct bytes, so a byte moved to the wrong place cannot
    // match by chance.
    for (int i = 0; i < 64; ++i) original[i] = static_cast<uint8_t>(i * 7 + 1);
    const bool bits = op.width == 1;
    for (const tmsize n : {tmsize{-5}, tmsize{-1}, tmsize{0}, tmsize{1}, tmsize{3}, tmsize{7}}) {
        SCOPED_TRACE("count " + std::to_string(n));
        uint8_t buf[64];
        std::memcpy(buf, original, sizeof buf);
        op.apply(buf, n);
        const size_t touched = n > 0 ? static_cast<size_t>(n) * op.width : 0;
        for (size_t i = 0; i < sizeof buf; ++i) {
            uint8_t want = original[i];
            if (i < touched) {
                // Byte k of an element takes the element's mirrored byte. For width 4, byte 5 is
                // element 1 at k = 1, so it wants original[1 * 4 + 3 - 1] = original[6].
                const size_t elem = i / op.width, k = i % op.width;
                want = bits ? TIFFGetBitRevTable(1)[original[i]]
                            : original[elem * op.width + op.width - 1 - k];
            }
            ASSERT_EQ(buf[i], want) << "byte " << i;
        }
        op.apply(buf, n);
        EXPECT_EQ(std::memcmp(buf, original, sizeof buf), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, ArraySwab, ::testing::ValuesIn(kArrayOps),
                         [](const ::testing::TestParamInfo<ArrayOp>& c) {
                             return std::string(c.param.name);
                         });

TEST(Swab, TriplesKeepTheMiddleByte) {
    uint8_t t[] = {1, 2, 3, 4, 5, 6};
    // Only the outer bytes of each triple trade places.
    TIFFSwabArrayOfTriples(t, 2);
    EXPECT_EQ(Bytes(t, t + 6), (Bytes{3, 2, 1, 6, 5, 4}));
}

TEST(ReverseBits, KnownValuesAndLongRuns) {
    uint8_t three[] = {0x01, 0x80, 0x0F};
    TIFFReverseBits(three, 3);
    EXPECT_EQ(Bytes(three, three + 3), (Bytes{0x80, 0x01, 0xF0}));
    // Runs of 8, 9, 16 and 17 bytes of 0x01 must each come out as all 0x80.
    for (const size_t n : {size_t{8}, size_t{9}, size_t{16}, size_t{17}}) {
        Bytes b(n, 0x01);
        TIFFReverseBits(b.data(), static_cast<tmsize>(n));
        EXPECT_EQ(b, Bytes(n, 0x80)) << n << " bytes";
    }
}

TEST(ReverseBits, Tables) {
    const unsigned char* rev = TIFFGetBitRevTable(1);
    const unsigned char* id = TIFFGetBitRevTable(0);
    EXPECT_EQ(rev[1], 128);
    EXPECT_EQ(rev[2], 64);
    EXPECT_EQ(rev[3], 192);
    EXPECT_EQ(rev[255], 255);
    EXPECT_EQ(id[1], 1);
    // Any nonzero argument returns the same reversing table; 0 returns the identity table.
    EXPECT_EQ(TIFFGetBitRevTable(7), rev);
    for (unsigned i = 0; i < 256; ++i) {
        // Reference reversal: bit b moves to bit 7 - b, so 3 (bits 0 and 1) becomes 0x80 | 0x40 =
        // 192.
        unsigned want = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (i & (1u << bit)) want |= 0x80u >> bit;
        EXPECT_EQ(rev[i], want) << i;
        EXPECT_EQ(id[i], i) << i;
    }
}

TEST(Version, StableBannerWithVersionLine) {
    const char* v = TIFFGetVersion();
    // Each call returns the same pointer, and only the text before the first newline is checked.
    EXPECT_EQ(v, TIFFGetVersion());
    const std::string text(v);
    EXPECT_EQ(text.substr(0, text.find('\n')), "QUARVEL, Version 4.7.1");
}

TEST(DataWidth, EveryTypeNumber) {
    // Types 14 and 15 are unassigned; 16 to 18 are the BigTIFF types.
    constexpr int kWidths[] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8, 0, 0};
    // The table is indexed by type number. 19 and 20, past the table's known types, must give 0.
    for (int t = 0; t <= 20; ++t)
        EXPECT_EQ(TIFFDataWidth(static_cast<TIFFDataType>(t)), kWidths[t]) << "type " << t;
}

TEST(DataWidth, AnySixteenBitNumberFromAFile) {
    // The values pass through a C caller as unsigned. 256 + 3 would become 3, whose width is 2, if
    // cut to a byte, so a 0 here shows the full value is used.
    for (const unsigned t : {19u, 31u, 32u, 255u, 256u + 3, 1000u, 65535u}) {
        EXPECT_EQ(quarvel_test_data_width_from_c(t), 0) << "type " << t;
    }
    EXPECT_EQ(quarvel_test_data_width_from_c(16), 8);
}

}  // namespace
}  // namespace quarvel::test
