// Byte swapping, bit reversal, the post-decode swaps and the version banner.
#include <array>
#include <cstdint>
#include <cstring>

#include "core/handle.h"

namespace {

// Built at compile time: bit b of i moves to bit 7 - b of the result, so 1 becomes 128, 2 becomes
// 64 and 3 becomes 192.
constexpr std::array<uint8_t, 256> MakeBitRevTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (i & (1u << bit)) r |= 0x80u >> bit;
        table[i] = static_cast<uint8_t>(r);
    }
    return table;
}

// Handed out by TIFFGetBitRevTable when no reversal is asked for, so callers can look up every
// byte the same way.
constexpr std::array<uint8_t, 256> MakeIdentityTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
    return table;
}

constexpr std::array<uint8_t, 256> kBitRevTable = MakeBitRevTable();
constexpr std::array<uint8_t, 256> kIdentityTable = MakeIdentityTable();
// Checks the constexpr construction against a few values traced by hand.
static_assert(kBitRevTable[1] == 128 && kBitRevTable[2] == 64 && kBitRevTable[3] == 192 &&
              kBitRevTable[255] == 255);

constexpr char kVersion[] =
    "QUARVEL, Version " QUARVEL_VERSION_STRING
    "\n"
    "A TIFF and BigTIFF reading and writing library.\n"
    "Reports go through the application's handlers; nothing is printed unless asked.";

// Swaps each element of a buffer that may not be aligned for T.
template <typename T, typename Swap>
void SwabArray(void* data, tmsize n, Swap swap) {
    // Each element is copied out with memcpy, swapped, and copied back, so the buffer needs no
    // alignment for T and no aliasing rule is broken.
    auto* p = static_cast<uint8_t*>(data);
    for (tmsize i = 0; i < n; ++i, p += sizeof(T)) {
        T v;
        std::memcpy(&v, p, sizeof v);
        v = swap(v);
        std::memcpy(p, &v, sizeof v);
    }
}

}  // namespace

extern "C" {

// These use the GCC and Clang byte-swap builtins on values the caller holds aligned.
void TIFFSwabShort(uint16_t* wp) { *wp = __builtin_bswap16(*wp); }
void TIFFSwabLong(uint32_t* lp) { *lp = __builtin_bswap32(*lp); }
void TIFFSwabLong8(uint64_t* lp) { *lp = __builtin_bswap64(*lp); }

// The float's bits are moved to an integer with memcpy so the swap acts on its bytes, never on its
// numeric value.
void TIFFSwabFloat(float* fp) {
    uint32_t v;
    std::memcpy(&v, fp, sizeof v);
    v = __builtin_bswap32(v);
    std::memcpy(fp, &v, sizeof v);
}

void TIFFSwabDouble(double* dp) {
    uint64_t v;
    std::memcpy(&v, dp, sizeof v);
    v = __builtin_bswap64(v);
    std::memcpy(dp, &v, sizeof v);
}

void TIFFSwabArrayOfShort(uint16_t* wp, tmsize n) {
    SwabArray<uint16_t>(wp, n, [](uint16_t v) { return __builtin_bswap16(v); });
}

// For 24-bit values the first and third bytes trade places and the middle byte stays; n counts
// triples, not bytes.
void TIFFSwabArrayOfTriples(uint8_t* tp, tmsize n) {
    for (tmsize i = 0; i < n; ++i, tp += 3) {
        const uint8_t t = tp[2];
        tp[2] = tp[0];
        tp[0] = t;
    }
}

void TIFFSwabArrayOfLong(uint32_t* lp, tmsize n) {
    SwabArray<uint32_t>(lp, n, [](uint32_t v) { return __builtin_bswap32(v); });
}

void TIFFSwabArrayOfLong8(uint64_t* lp, tmsize n) {
    SwabArray<uint64_t>(lp, n, [](uint64_t v) { return __builtin_bswap64(v); });
}

void TIFFSwabArrayOfFloat(float* fp, tmsize n) {
    // Floats are swapped as 32-bit words: the swap acts on the bytes only, so the float type is
    // not needed.
    SwabArray<uint32_t>(fp, n, [](uint32_t v) { return __builtin_bswap32(v); });
}

void TIFFSwabArrayOfDouble(double* dp, tmsize n) {
    SwabArray<uint64_t>(dp, n, [](uint64_t v) { return __builtin_bswap64(v); });
}

// Unrolled eight bytes at a time while more than eight remain; the tail loop then handles the last
// one to eight bytes. For n = 20, two blocks of eight run, then four single bytes, and n = 0 does
// nothing.
void TIFFReverseBits(uint8_t* cp, tmsize n) {
    for (; n > 8; n -= 8, cp += 8) {
        cp[0] = kBitRevTable[cp[0]];
        cp[1] = kBitRevTable[cp[1]];
        cp[2] = kBitRevTable[cp[2]];
        cp[3] = kBitRevTable[cp[3]];
        cp[4] = kBitRevTable[cp[4]];
        cp[5] = kBitRevTable[cp[5]];
        cp[6] = kBitRevTable[cp[6]];
        cp[7] = kBitRevTable[cp[7]];
    }
    for (; n > 0; --n, ++cp) *cp = kBitRevTable[*cp];
}

// Any nonzero argument selects the reversal table; zero selects the identity table.
const unsigned char* TIFFGetBitRevTable(int reversed) {
    return reversed ? kBitRevTable.data() : kIdentityTable.data();
}

const char* TIFFGetVersion(void) { return kVersion; }

}  // extern "C"

// Post-decode hooks: the directory model installs one when the file's byte
// order differs from the host's (BitsPerSample, SampleFormat).  A trailing
// partial value is left as it is.
void _TIFFPostDecodeNone(TIFF*, uint8_t*, tmsize) {}

// size / 2 counts whole 16-bit values: a 7-byte buffer gets three swaps and its last byte stays
// unchanged.
void _TIFFPostDecodeSwab16(TIFF*, uint8_t* buf, tmsize size) {
    TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(buf), size / 2);
}

// size / 3 whole triples are swapped; one or two trailing bytes are left as they are.
void _TIFFPostDecodeSwab24(TIFF*, uint8_t* buf, tmsize size) {
    TIFFSwabArrayOfTriples(buf, size / 3);
}

void _TIFFPostDecodeSwab32(TIFF*, uint8_t* buf, tmsize size) {
    TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(buf), size / 4);
}

void _TIFFPostDecodeSwab64(TIFF*, uint8_t* buf, tmsize size) {
    // 64-bit samples are swapped through the double routine, which moves only bytes, so integer
    // samples come out the same.
    TIFFSwabArrayOfDouble(reinterpret_cast<double*>(buf), size / 8);
}
