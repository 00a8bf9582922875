/*
 * Checks that TiffBytes lays out classic TIFF and BigTIFF files byte for byte in both byte orders,
 * and that tifffile, an independent reader, parses what it builds. A builder is filled by chained
 * calls: ifd() or subIfd() opens a directory, and entry(), ascii(), field(), dataAt(), next() and
 * entryCount() shape that directory or the entry just added. build() then lays out the bytes, and
 * the tests ask offsetOf() for resolved offsets only after build(). Get reads a single field back
 * from the built bytes, so most tests check chosen fields rather than whole files.
 */
#include "support/tiff_builder.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "support/interop.h"

namespace quarvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads width bytes at offset at as one unsigned number. Big-endian takes the bytes in order;
// little-endian takes them from the last one back, so v always fills from its most significant
// byte. Example: bytes 44 00 00 00 read little-endian give k = 3, 2, 1, 0 and v = 0x44 = 68. A
// width above 8 would shift bytes out of v.
uint64_t Get(const Bytes& f, size_t at, size_t width, ByteOrder order) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        const size_t k = order == kBig ? i : width - 1 - i;
        // at() throws on an offset past the end, so a wrong layout fails the test rather than
        // reading outside the vector.
        v = (v << 8) | f.at(at + k);
    }
    return v;
}

// Classic layout: an 8-byte header, then the IFD at 8, taking 2 + 4 x 12 + 4 = 54 bytes, so
// out-of-line data starts at 62. Values of up to 4 bytes sit in the entry itself: the single
// SHORT, and "ab" with its NUL (count 3, padded with a 0). Three SHORTs (6 bytes) go to 62 and the
// RATIONAL to 62 + 6 = 68. Entries keep the order given, with 305 before 282.
TEST(TiffBuilder, ClassicLittleEndianInlineAndOutOfLineValues) {
    const Bytes f = TiffBytes(kLittle, kClassic)
                        .ifd()
                        .entry(256, kShort, 1, 3)
                        .entry(258, kShort, 3, 8, 8, 8)
                        .ascii(305, "ab")
                        .entry(282, kRational, 1, 72, 1)
                        .build();
    // clang-format off
    const Bytes expected = {
        0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,                          // header, IFD at 8
        0x04, 0x00,                                                              // 4 entries
        0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,  // SHORT 3 inline
        0x02, 0x01, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x3E, 0x00, 0x00, 0x00,  // 3 SHORTs at 62
        0x31, 0x01, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00, 0x00,  // "ab" inline
        0x1A, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00,  // RATIONAL at 68
        0x00, 0x00, 0x00, 0x00,                                                  // no next IFD
        0x08, 0x00, 0x08, 0x00, 0x08, 0x00,                                      // 62: 8, 8, 8
        0x48, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                          // 68: 72/1
    };
    // clang-format on
    EXPECT_EQ(f, expected);
}

// BigTIFF uses a 16-byte header, 20-byte entries with 8-byte count and value fields, and an 8-byte
// entry count and next offset. Three SHORTs now fit inline. The IFD takes 8 + 2 x 20 + 8 = 56
// bytes, so the two LONG8s start at 16 + 56 = 72.
TEST(TiffBuilder, BigTiffBigEndian) {
    const Bytes f = TiffBytes(kBig, kBigTIFF)
                        .ifd()
                        .entry(258, kShort, 3, 8, 8, 8)
                        .entry(273, kLong8, 2, 0x0102030405060708ULL, 9)
                        .build();
    // clang-format off
    const Bytes expected = {
        0x4D, 0x4D, 0x00, 0x2B, 0x00, 0x08, 0x00, 0x00,  // header
        0, 0, 0, 0, 0, 0, 0, 0x10,                       // IFD at 16
        0, 0, 0, 0, 0, 0, 0, 0x02,                       // 2 entries
        0x01, 0x02, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x03,  // 3 SHORTs inline in BigTIFF
        0x00, 0x08, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00,
        0x01, 0x11, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x02,  // 2 LONG8s at 72
        0, 0, 0, 0, 0, 0, 0, 0x48,
        0, 0, 0, 0, 0, 0, 0, 0,                          // no next IFD
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 72
        0, 0, 0, 0, 0, 0, 0, 0x09,
    };
    // clang-format on
    EXPECT_EQ(f, expected);
}

TEST(TiffBuilder, ChainsLoopsAndSubIfds) {
    TiffBytes loop(kLittle, kClassic);
    // Consecutive ifd() calls chain: the first IFD (at 8, 18 bytes long) gets next = 26, where the
    // second begins. next(IfdOffset(0)) then points the second IFD back at the first by index,
    // making a loop of two.
    loop.ifd().entry(256, kShort, 1, 1);
    loop.ifd().entry(256, kShort, 1, 2).next(IfdOffset(0));
    // clang-format off
    const Bytes expected = {
        0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
    };
    // clang-format on
    EXPECT_EQ(loop.build(), expected);
    EXPECT_EQ(loop.offsetOf(IfdOffset(1)), 26u);

    // Loop of length 1 and a next offset past the end.
    const Bytes self =
        TiffBytes(kBig, kClassic).ifd().entry(256, kShort, 1, 1).next(IfdOffset(0)).build();
    EXPECT_EQ(Get(self, 22, 4, kBig), 8u);
    const Bytes past =
        TiffBytes(kLittle, kBigTIFF).ifd().entry(256, kShort, 1, 1).next(kPastEof + 4).build();
    EXPECT_EQ(past.size(), 16u + 36u);
    // kPastEof counts from the end of the built file. The file is 16 + 36 = 52 bytes, so kPastEof
    // + 4 writes 56 into the next field at 16 + 8 + 20 = 44.
    EXPECT_EQ(Get(past, 16 + 28, 8, kLittle), past.size() + 4);

    // An IFD at an odd, explicit offset; the file grows to hold it.
    const Bytes odd = TiffBytes(kLittle, kClassic).ifd(11).entry(256, kShort, 1, 1).build();
    EXPECT_EQ(Get(odd, 4, 4, kLittle), 11u);
    EXPECT_EQ(odd.size(), 11u + 18u);
    EXPECT_EQ(Get(odd, 11, 2, kLittle), 1u);

    // Main chain 0 -> 3; IFD 0 names the sub-IFDs 1 and 2, which form a chain.
    TiffBytes b(kLittle, kClassic);
    // Directory indices count every ifd() and subIfd() call in order: 0 here, 1 and 2 for the
    // sub-IFDs, and 3 for the last ifd(). Entry 330 names 1 and 2 by index, and build() resolves
    // them.
    b.ifd().entry(256, kShort, 1, 1).entry(330, kIfd, 2, IfdOffset(1), IfdOffset(2));
    // IFD 1 reaches IFD 2 through this next(); IFD 2, given no next(), ends with 0.
    b.subIfd().entry(256, kShort, 1, 2).next(IfdOffset(2));
    b.subIfd().entry(256, kShort, 1, 3);
    // This ifd() becomes IFD 0's next, passing over the sub-IFDs opened in between.
    b.ifd().entry(256, kShort, 1, 4);
    const Bytes f = b.build();
    const uint64_t d0 = b.offsetOf(IfdOffset(0)), d1 = b.offsetOf(IfdOffset(1));
    const uint64_t d2 = b.offsetOf(IfdOffset(2)), d3 = b.offsetOf(IfdOffset(3));
    EXPECT_EQ(Get(f, 4, 4, kLittle), d0);
    // Two 4-byte offsets do not fit a 4-byte value field, so the second entry's value field holds
    // the place where they were put.
    const uint64_t subifds = Get(f, d0 + 2 + 12 + 8, 4, kLittle);  // 2 IFDs: out of line
    EXPECT_EQ(Get(f, subifds, 4, kLittle), d1);
    EXPECT_EQ(Get(f, subifds + 4, 4, kLittle), d2);
    EXPECT_EQ(Get(f, d0 + 2 + 24, 4, kLittle), d3);
    EXPECT_EQ(Get(f, d1 + 2 + 12, 4, kLittle), d2);
    EXPECT_EQ(Get(f, d2 + 2 + 12, 4, kLittle), 0u);
    EXPECT_EQ(Get(f, d3 + 2 + 12, 4, kLittle), 0u);
    EXPECT_EQ(Get(f, d3 + 2 + 8, 2, kLittle), 4u);
}

// With ten entries the IFD at 8 takes 2 + 10 x 12 + 4 = 126 bytes, so data begins at 134. The
// builder writes entries exactly as given: duplicate and unsorted tags, type 255, counts that
// promise values never written, and offsets placed by hand.
TEST(TiffBuilder, EntriesAsGiven) {
    // Out-of-line values start at even offsets: a 5-byte string at 62 is
    // followed by the next value at 68, the byte at 67 left 0.
    TiffBytes b(kLittle, kClassic);
    b.ifd()
        .ascii(306, "abcd")
        .ascii(305, "xyzzy")
        .entry(306, kByte, 1, 7)         // duplicate, out of order
        .entry(999, 255, 3, 1, 2, 3)     // invalid type, inline bytes
        .entry(273, kLong, 0xFFFFFFFFu)  // huge count, no values: empty run
        .entry(282, kSRational, 1, -1, 3)
        .entry(339, kFloat, 1, 1.5)
        .entry(340, kDouble, 1, -2)
        .entry(341, kLong, 2, 5, 6)
        .dataAt(1001)
        .entry(279, kLong, 1)
        .field(kPastEof + 10);
    const Bytes f = b.build();
    const size_t e = 10;  // first entry
    EXPECT_EQ(Get(f, 8, 2, kLittle), 10u);
    // "abcd" with its NUL is 5 bytes, too long to sit inline, so it lands at 134. The 6-byte
    // "xyzzy" follows at 134 + 5, rounded up to 140.
    EXPECT_EQ(Get(f, e + 8, 4, kLittle), 8u + 126u);
    EXPECT_EQ(Get(f, e + 12 + 8, 4, kLittle), 8u + 126u + 6u);
    EXPECT_EQ(f[8 + 126 + 5], 0);
    EXPECT_EQ(std::string(f.begin() + 140, f.begin() + 146), std::string("xyzzy\0", 6));
    EXPECT_EQ(Get(f, e + 24, 2, kLittle), 306u);
    EXPECT_EQ(Get(f, e + 36 + 2, 2, kLittle), 255u);
    EXPECT_EQ(Get(f, e + 36 + 8, 4, kBig), 0x01020300u);
    // A count with no values is stored as given and takes no data. Its value field therefore holds
    // 146, the next free offset, which the SRATIONAL then also gets.
    EXPECT_EQ(Get(f, e + 48 + 4, 4, kLittle), 0xFFFFFFFFu);
    EXPECT_EQ(Get(f, e + 48 + 8, 4, kLittle), 146u);
    const uint64_t srational = Get(f, e + 60 + 8, 4, kLittle);
    EXPECT_EQ(srational, 146u);
    // -1 and 3 are written as two little-endian 32-bit words. Read as one 64-bit little-endian
    // number, 3 becomes the high word and 0xFFFFFFFF the low word.
    EXPECT_EQ(Get(f, srational, 8, kLittle), 0x00000003FFFFFFFFull);
    EXPECT_EQ(Get(f, e + 72 + 8, 4, kLittle), std::bit_cast<uint32_t>(1.5f));
    EXPECT_EQ(Get(f, Get(f, e + 84 + 8, 4, kLittle), 8, kLittle), std::bit_cast<uint64_t>(-2.0));
    // dataAt(1001) applies to the entry just before it, 341, and places its two LONGs at an odd
    // offset without rounding. The file ends right after them, at 1009.
    EXPECT_EQ(Get(f, e + 96 + 8, 4, kLittle), 1001u);
    EXPECT_EQ(Get(f, 1001, 4, kLittle), 5u);
    EXPECT_EQ(Get(f, 1005, 4, kLittle), 6u);
    EXPECT_EQ(f.size(), 1009u);
    // field(kPastEof + 10) sets the last entry's value field to the file size plus 10: 1009 + 10.
    EXPECT_EQ(Get(f, e + 108 + 8, 4, kLittle), 1019u);

    b.sortEntries();
    const Bytes sorted = b.build();
    std::vector<uint64_t> tags;
    for (size_t k = 0; k < 10; ++k) tags.push_back(Get(sorted, e + 12 * k, 2, kLittle));
    EXPECT_EQ(tags, (std::vector<uint64_t>{273, 279, 282, 305, 306, 306, 339, 340, 341, 999}));
    // Entry 4 is the first of the two 306 entries. Its type field shows that the ASCII entry kept
    // its place ahead of the BYTE entry.
    EXPECT_EQ(Get(sorted, e + 4 * 12 + 2, 2, kLittle), kAscii);  // stable: the string stays first
}

// Blobs are laid out before the IFD: the 3-byte blob right after the 16-byte header, the other at
// offset 100 as given. The header setters write their raw values even when these contradict the
// BigTIFF form, and the layout still uses 8-byte offsets.
TEST(TiffBuilder, HeaderCountsBlobsAndTruncation) {
    TiffBytes b(kBig, kBigTIFF);
    const Ref strip = b.blob({1, 2, 3});
    const Ref fixed = b.blob({9, 9}, 100);
    b.magic(0x4949).version(44).offsetSize(16).reserved(1);
    b.ifd()
        .entry(273, kLong8, 2, strip, fixed)
        .entry(279, kLong8, UINT64_MAX)
        .field(0)
        .entryCount(5000);
    const Bytes f = b.build();
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), (Bytes{0x49, 0x49, 0, 44, 0, 16, 0, 1}));
    EXPECT_EQ(b.offsetOf(strip), 16u);
    EXPECT_EQ(Bytes(f.begin() + 16, f.begin() + 19), (Bytes{1, 2, 3}));
    EXPECT_EQ(Get(f, 8, 8, kBig), 20u);  // after the blob, rounded up to even
    EXPECT_EQ(Get(f, 20, 8, kBig), 5000u);
    // The IFD takes 8 + 2 x 20 + 8 = 56 bytes, so the two LONG8s go to 20 + 56 = 76. Offsets 76
    // and 84 then hold the blobs' resolved offsets, 16 and 100.
    EXPECT_EQ(Get(f, 28 + 12, 8, kBig), 20u + 56u);
    EXPECT_EQ(Get(f, 76, 8, kBig), 16u);
    EXPECT_EQ(Get(f, 84, 8, kBig), 100u);
    EXPECT_EQ(Get(f, 48 + 4, 8, kBig), UINT64_MAX);
    EXPECT_EQ(f.size(), 102u);
    EXPECT_EQ(f[100], 9);

    const Bytes header_only = TiffBytes(kLittle, kClassic).firstIfd(kPastEof).build();
    EXPECT_EQ(header_only, (Bytes{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0}));
    TiffBytes cut(kLittle, kClassic);
    // truncate(24) cuts the built file to 24 bytes. What remains is the header, the entry count,
    // entry 256 (bytes 10 to 21) and only the tag of entry 273.
    cut.ifd().entry(256, kShort, 1, 1).entry(273, kLong, 1, kPastEof).truncate(24);
    const Bytes c = cut.build();
    ASSERT_EQ(c.size(), 24u);
    EXPECT_EQ(Get(c, 10 + 12, 2, kLittle), 273u);  // the entry survives, its value does not
}

// image() writes the pixels first, at 8, so the 24 bytes end at 31. The IFD follows at 32 with 11
// entries in tag order.
TEST(TiffBuilder, ImageHelperLayout) {
    TiffBytes b(kLittle, kClassic);
    b.image(3, 2,
            {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
            4, 8);
    const Bytes f = b.build();
    EXPECT_EQ(f[8], 1);
    EXPECT_EQ(f[8 + 23], 24);
    const uint64_t d = Get(f, 4, 4, kLittle);
    EXPECT_EQ(d, 32u);
    ASSERT_EQ(Get(f, d, 2, kLittle), 11u);
    std::vector<uint64_t> tags;
    for (size_t k = 0; k < 11; ++k) tags.push_back(Get(f, d + 2 + 12 * k, 2, kLittle));
    EXPECT_EQ(tags, (std::vector<uint64_t>{256, 257, 258, 259, 262, 273, 277, 278, 279, 284, 338}));
    EXPECT_EQ(Get(f, d + 2 + 12 * 4 + 8, 2, kLittle), 2u);   // RGB
    EXPECT_EQ(Get(f, d + 2 + 12 * 5 + 8, 4, kLittle), 8u);   // strip
    EXPECT_EQ(Get(f, d + 2 + 12 * 8 + 8, 4, kLittle), 24u);  // byte count
}

// tifffile, an independent reader, sees the same image in every order and form.
struct FormCase {
    ByteOrder order;
    TiffForm form;
    const char* name;
};
constexpr FormCase kForms[] = {
    {kLittle, kClassic, "LittleClassic"},
    {kBig, kClassic, "BigClassic"},
    {kLittle, kBigTIFF, "LittleBigTIFF"},
    {kBig, kBigTIFF, "BigBigTIFF"},
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class TiffBuilderTifffile : public ::testing::TestWithParam<FormCase> {};

// Builds a two-page file for each byte order and form and has tifffile dump it to dump.txt. The
// dump's header keys, page geometry, tags and raw pixels are then compared.
TEST_P(TiffBuilderTifffile, ReadsTagsAndPixels) {
    if (const std::string why = TifffileUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const FormCase c = GetParam();
    const Bytes pixels = {0, 1, 2, 3, 4, 250, 251, 252, 253, 254, 7, 77, 177, 255, 128};
    TiffBytes b(c.order, c.form);
    b.image(5, 3, pixels);
    b.image(2, 1, {42, 43}).ascii(305, "quarvel test").sortEntries();
    TempDir tmp;
    const std::filesystem::path dir = DirOf(tmp);
    tmp.Write("b.tif", b.build());
    const ProcessResult r = ReadWithTifffile(dir / "b.tif", dir / "dump");
    ASSERT_TRUE(r.ok()) << r.output;
    Fixture fx;
    std::string err;
    ASSERT_TRUE(LoadFixture(dir / "dump.txt", &fx, &err)) << err;
    EXPECT_EQ(fx.keys["byte_order"], c.order == kBig ? "be" : "le");
    EXPECT_EQ(fx.keys["bigtiff"], c.form == kBigTIFF ? "1" : "0");
    ASSERT_EQ(fx.pages.size(), 2u);
    const FixturePage& p = fx.pages[0];
    EXPECT_EQ(p.width, 5u);
    EXPECT_EQ(p.height, 3u);
    EXPECT_EQ(p.bits, 8u);
    EXPECT_EQ(p.samples, 1u);
    // Tag values read as type:count:value, where type 4 is LONG, 3 is SHORT and 2 is ASCII.
    EXPECT_EQ(p.keys.at("tag.256"), "4:1:5");
    EXPECT_EQ(p.keys.at("tag.257"), "4:1:3");
    EXPECT_EQ(p.keys.at("tag.258"), "3:1:8");
    // The strip sits right after the header: at 8 in classic files and at 16 in BigTIFF.
    EXPECT_EQ(p.keys.at("tag.273"), "4:1:" + std::to_string(c.form == kBigTIFF ? 16 : 8));
    EXPECT_EQ(p.raw, pixels);
    EXPECT_EQ(fx.pages[1].raw, (Bytes{42, 43}));
    EXPECT_EQ(fx.pages[1].keys.at("tag.305"), "2:13:quarvel test");
}

INSTANTIATE_TEST_SUITE_P(Forms, TiffBuilderTifffile, ::testing::ValuesIn(kForms),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace quarvel::test
