// The code tables of the bilevel fax schemes, computed at compile time from
// the code word lists of the T.4 recommendation (written out below as bit
// strings, first bit first).
//
// Decoding: three lookup tables indexed by the next 7, 12 or 13 unread bits
// with the first bit of the stream as bit 0.  Every index is covered by
// exactly one code word (or one of the invalid prefixes); the build fails
// when a list has a gap or two codes overlap, which catches a mistyped code.
// Encoding: per colour the 109 codes by index (terminating 0-63, make-up
// 64-1728 at 63 + run / 64, the common make-up codes 1792-2560 at 91-103,
// EOL at 104, the invalid prefixes at 105-108).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarvel::fax {

// What a decoding table entry stands for.
enum FaxState : uint8_t {
    kInvalid = 0,
    kPass = 1,
    kHorizontal = 2,
    kVertical0 = 3,
    kVerticalRight = 4,
    kVerticalLeft = 5,
    kExtension = 6,
    kWhiteTerm = 7,
    kBlackTerm = 8,
    kWhiteMakeUp = 9,
    kBlackMakeUp = 10,
    kMakeUp = 11,
    kEol = 12,
};

struct FaxEntry {
    uint8_t state;
    uint8_t width;  // bits of the code word
    uint32_t param;
};

struct FaxCodeText {
    uint32_t run;
    const char* bits;
};

// ---- The code word lists -------------------------------------------------------

inline constexpr FaxCodeText kWhiteTerminating[] = {
    {0, "00110101"},  {1, "000111"},    {2, "0111"},      {3, "1000"},      {4, "1011"},
    {5, "1100"},      {6, "1110"},      {7, "1111"},      {8, "10011"},     {9, "10100"},
    {10, "00111"},    {11, "01000"},    {12, "001000"},   {13, "000011"},   {14, "110100"},
    {15, "110101"},   {16, "101010"},   {17, "101011"},   {18, "0100111"},  {19, "0001100"},
    {20, "0001000"},  {21, "0010111"},  {22, "0000011"},  {23, "0000100"},  {24, "0101000"},
    {25, "0101011"},  {26, "0010011"},  {27, "0100100"},  {28, "0011000"},  {29, "00000010"},
    {30, "00000011"}, {31, "00011010"}, {32, "00011011"}, {33, "00010010"}, {34, "00010011"},
    {35, "00010100"}, {36, "00010101"}, {37, "00010110"}, {38, "00010111"}, {39, "00101000"},
    {40, "00101001"}, {41, "00101010"}, {42, "00101011"}, {43, "00101100"}, {44, "00101101"},
    {45, "00000100"}, {46, "00000101"}, {47, "00001010"}, {48, "00001011"}, {49, "01010010"},
    {50, "01010011"}, {51, "01010100"}, {52, "01010101"}, {53, "00100100"}, {54, "00100101"},
    {55, "01011000"}, {56, "01011001"}, {57, "01011010"}, {58, "01011011"}, {59, "01001010"},
    {60, "01001011"}, {61, "00110010"}, {62, "00110011"}, {63, "00110100"},
};

inline constexpr FaxCodeText kWhiteMakeUpCodes[] = {
    {64, "11011"},       {128, "10010"},      {192, "010111"},     {256, "0110111"},
    {320, "00110110"},   {384, "00110111"},   {448, "01100100"},   {512, "01100101"},
    {576, "01101000"},   {640, "01100111"},   {704, "011001100"},  {768, "011001101"},
    {832, "011010010"},  {896, "011010011"},  {960, "011010100"},  {1024, "011010101"},
    {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"},
    {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"},
    {1600, "010011010"}, {1664, "011000"},    {1728, "010011011"},
};

inline constexpr FaxCodeText kBlackTerminating[] = {
    {0, "0000110111"},
    {1, "010"},
    {2, "11"},
    {3, "10"},
    {4, "011"},
    {5, "0011"},
    {6, "0010"},
    {7, "00011"},
    {8, "000101"},
    {9, "000100"},
    {10, "0000100"},
    {11, "0000101"},
    {12, "0000111"},
    {13, "00000100"},
    {14, "00000111"},
    {15, "000011000"},
    {16, "0000010111"},
    {17, "0000011000"},
    {18, "0000001000"},
    {19, "00001100111"},
    {20, "00001101000"},
    {21, "00001101100"},
    {22, "00000110111"},
    {23, "00000101000"},
    {24, "00000010111"},
    {25, "00000011000"},
    {26, "000011001010"},
    {27, "000011001011"},
    {28, "000011001100"},
    {29, "000011001101"},
    {30, "000001101000"},
    {31, "000001101001"},
    {32, "000001101010"},
    {33, "000001101011"},
    {34, "000011010010"},
    {35, "000011010011"},
    {36, "000011010100"},
    {37, "000011010101"},
    {38, "000011010110"},
    {39, "000011010111"},
    {40, "000001101100"},
    {41, "000001101101"},
    {42, "000011011010"},
    {43, "000011011011"},
    {44, "000001010100"},
    {45, "000001010101"},
    {46, "000001010110"},
    {47, "000001010111"},
    {48, "000001100100"},
    {49, "000001100101"},
    {50, "000001010010"},
    {51, "000001010011"},
    {52, "000000100100"},
    {53, "000000110111"},
    {54, "000000111000"},
    {55, "000000100111"},
    {56, "000000101000"},
    {57, "000001011000"},
    {58, "000001011001"},
    {59, "000000101011"},
    {60, "000000101100"},
    {61, "000001011010"},
    {62, "000001100110"},
    {63, "000001100111"},
};

inline constexpr FaxCodeText kBlackMakeUpCodes[] = {
    {64, "0000001111"},      {128, "000011001000"},   {192, "000011001001"},
    {256, "000001011011"},   {320, "000000110011"},   {384, "000000110100"},
    {448, "000000110101"},   {512, "0000001101100"},  {576, "0000001101101"},
    {640, "0000001001010"},  {704, "0000001001011"},  {768, "0000001001100"},
    {832, "0000001001101"},  {896, "0000001110010"},  {960, "0000001110011"},
    {1024, "0000001110100"}, {1088, "0000001110101"}, {1152, "0000001110110"},
    {1216, "0000001110111"}, {1280, "0000001010010"}, {1344, "0000001010011"},
    {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};

// Make-up codes shared by both colours.
inline constexpr FaxCodeText kCommonMakeUpCodes[] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

inline constexpr const char* kEolBits = "000000000001";

// Prefixes that no code word starts with; a decoder meeting one has lost
// its place.
inline constexpr const char* kInvalidPrefixes[] = {"000000001", "0000000001", "00000000001"};

// The two-dimensional mode codes: state, parameter, bits.
struct FaxModeText {
    FaxState state;
    uint32_t param;
    const char* bits;
};
inline constexpr FaxModeText kModeCodes[] = {
    {kPass, 0, "0001"},         {kHorizontal, 0, "001"},       {kVertical0, 0, "1"},
    {kVerticalRight, 1, "011"}, {kVerticalRight, 2, "000011"}, {kVerticalRight, 3, "0000011"},
    {kVerticalLeft, 1, "010"},  {kVerticalLeft, 2, "000010"},  {kVerticalLeft, 3, "0000010"},
    {kExtension, 0, "0000001"},
};

// ---- Building the tables --------------------------------------------------------

constexpr uint32_t BitLength(const char* bits) {
    uint32_t n = 0;
    while (bits[n]) ++n;
    return n;
}

// The code word as a number, first bit most significant (for writing).
constexpr uint32_t BitValue(const char* bits) {
    uint32_t v = 0;
    for (uint32_t i = 0; bits[i]; ++i) v = v << 1 | static_cast<uint32_t>(bits[i] == '1');
    return v;
}

// The code word with its first bit in bit 0 (for table lookup).
constexpr uint32_t BitIndex(const char* bits) {
    uint32_t v = 0;
    for (uint32_t i = 0; bits[i]; ++i) v |= static_cast<uint32_t>(bits[i] == '1') << i;
    return v;
}

template <size_t N>
struct FaxDecodeTable {
    std::array<FaxEntry, N> entries{};
    std::array<uint8_t, N> covered{};  // code words covering each index
    bool ok = true;

    constexpr void Add(FaxState state, uint32_t width, uint32_t param, const char* bits) {
        const uint32_t length = BitLength(bits);
        const uint32_t low = BitIndex(bits);
        if (length > 13 || (size_t{1} << length) > N) {
            ok = false;
            return;
        }
        for (size_t high = 0; high < (N >> length); ++high) {
            const size_t index = high << length | low;
            entries[index] = {state, static_cast<uint8_t>(width), param};
            ++covered[index];
        }
    }
    constexpr bool Complete() const {
        if (!ok) return false;
        for (const uint8_t c : covered)
            if (c != 1) return false;
        return true;
    }
};

constexpr FaxDecodeTable<128> BuildModeTable() {
    FaxDecodeTable<128> t;
    for (const FaxModeText& m : kModeCodes) t.Add(m.state, BitLength(m.bits), m.param, m.bits);
    t.Add(kEol, 7, 0, "0000000");
    return t;
}

// White (12 bits) or black (13 bits) runs.  An EOL is recognised by eleven
// zeros, leaving its closing 1 unread.
template <size_t N>
constexpr FaxDecodeTable<N> BuildRunTable(bool white) {
    FaxDecodeTable<N> t;
    const FaxState term = white ? kWhiteTerm : kBlackTerm;
    const FaxState makeup = white ? kWhiteMakeUp : kBlackMakeUp;
    for (const FaxCodeText& c : white ? std::span<const FaxCodeText>(kWhiteTerminating)
                                      : std::span<const FaxCodeText>(kBlackTerminating))
        t.Add(term, BitLength(c.bits), c.run, c.bits);
    for (const FaxCodeText& c : white ? std::span<const FaxCodeText>(kWhiteMakeUpCodes)
                                      : std::span<const FaxCodeText>(kBlackMakeUpCodes))
        t.Add(makeup, BitLength(c.bits), c.run, c.bits);
    for (const FaxCodeText& c : kCommonMakeUpCodes)
        t.Add(kMakeUp, BitLength(c.bits), c.run, c.bits);
    for (const char* p : kInvalidPrefixes) t.Add(kInvalid, 0, 0, p);
    t.Add(kEol, 11, 0, "00000000000");
    return t;
}

inline constexpr FaxDecodeTable<128> kModeBuild = BuildModeTable();
inline constexpr FaxDecodeTable<4096> kWhiteBuild = BuildRunTable<4096>(true);
inline constexpr FaxDecodeTable<8192> kBlackBuild = BuildRunTable<8192>(false);
static_assert(kModeBuild.Complete(), "the mode codes leave a gap or overlap");
static_assert(kWhiteBuild.Complete(), "the white codes leave a gap or overlap");
static_assert(kBlackBuild.Complete(), "the black codes leave a gap or overlap");

inline constexpr const std::array<FaxEntry, 128>& kModeTable = kModeBuild.entries;
inline constexpr const std::array<FaxEntry, 4096>& kWhiteTable = kWhiteBuild.entries;
inline constexpr const std::array<FaxEntry, 8192>& kBlackTable = kBlackBuild.entries;

// One code for writing: its length, its value (first bit most significant)
// and the run it stands for (-1 EOL, -2 never written).
struct FaxCode {
    uint16_t length;
    uint16_t code;
    int16_t run;
};

constexpr std::array<FaxCode, 109> BuildCodes(bool white) {
    std::array<FaxCode, 109> t{};
    auto set = [&t](size_t i, const char* bits, int run) {
        t[i] = {static_cast<uint16_t>(BitLength(bits)), static_cast<uint16_t>(BitValue(bits)),
                static_cast<int16_t>(run)};
    };
    size_t i = 0;
    for (const FaxCodeText& c : white ? std::span<const FaxCodeText>(kWhiteTerminating)
                                      : std::span<const FaxCodeText>(kBlackTerminating))
        set(i++, c.bits, static_cast<int>(c.run));
    for (const FaxCodeText& c : white ? std::span<const FaxCodeText>(kWhiteMakeUpCodes)
                                      : std::span<const FaxCodeText>(kBlackMakeUpCodes))
        set(i++, c.bits, static_cast<int>(c.run));
    for (const FaxCodeText& c : kCommonMakeUpCodes) set(i++, c.bits, static_cast<int>(c.run));
    set(i++, kEolBits, -1);
    for (const char* p : kInvalidPrefixes) set(i++, p, -2);
    set(i++, "000000000000", -2);
    return t;
}

inline constexpr std::array<FaxCode, 109> kWhiteCodes = BuildCodes(true);
inline constexpr std::array<FaxCode, 109> kBlackCodes = BuildCodes(false);

// The writing index of every run matches the list positions.
constexpr bool CodesIndexed(const std::array<FaxCode, 109>& t) {
    for (int i = 0; i < 64; ++i)
        if (t[static_cast<size_t>(i)].run != i) return false;
    for (int i = 64; i <= 103; ++i)
        if (t[static_cast<size_t>(i)].run != (i - 63) * 64) return false;
    return t[104].run == -1;
}
static_assert(CodesIndexed(kWhiteCodes) && CodesIndexed(kBlackCodes));

// Vertical mode codes by b1 - a1 + 3, and the pass and horizontal codes.
struct FaxModeCode {
    uint32_t length;
    uint32_t code;
};
inline constexpr FaxModeCode kVerticalCodes[7] = {
    {7, 0x03}, {6, 0x03}, {3, 0x03}, {1, 0x1}, {3, 0x2}, {6, 0x02}, {7, 0x02},
};
inline constexpr FaxModeCode kPassCode = {4, 0x1};
inline constexpr FaxModeCode kHorizontalCode = {3, 0x1};

// The writing codes read back through the decoding table as the same mode.
constexpr bool ModeCodesAgree() {
    for (int d = -3; d <= 3; ++d) {
        const FaxModeCode c = kVerticalCodes[d + 3];
        uint32_t index = 0;
        for (uint32_t i = 0; i < c.length; ++i) index |= ((c.code >> (c.length - 1 - i)) & 1u) << i;
        const FaxEntry& e = kModeTable[index];
        const FaxState want = d == 0 ? kVertical0 : d < 0 ? kVerticalRight : kVerticalLeft;
        if (e.state != want || e.width != c.length ||
            e.param != static_cast<uint32_t>(d < 0 ? -d : d))
            return false;
    }
    return kModeTable[0x8].state == kPass && kModeTable[0x4].state == kHorizontal;
}
static_assert(ModeCodesAgree());

}  // namespace quarvel::fax
