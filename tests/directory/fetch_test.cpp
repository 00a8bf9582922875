// IFD fetch and entry decoding: the raw directory load, the typed entry
// readers, their fixed messages, storing entries by tag definition, strip
// arrays and directory-space accounting.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "directory/dir_read.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

// Returns true when at least one logged message matches the error flag, the module and the text
// exactly; message order and any other messages are ignored, so the message count is checked
// separately.
bool HasMessage(const MessageLog& log, bool error, const std::string& module,
                const std::string& text) {
    for (const Message& m : log.messages())
        if (m.error == error && m.module == module && m.text == text) return true;
    return false;
}

// Formats every logged message on its own line, prefixed with E for errors or W for warnings, so
// that a failed assertion prints the whole log.
std::string Dump(const MessageLog& log) {
    std::string s;
    for (const Message& m : log.messages())
        s += (m.error ? "E " : "W ") + m.module + ": " + m.text + "\n";
    return s;
}

// A header-only handle over built bytes, mapped ("rh") or not ("rhm"), with
// the fetched first directory.
class Opened {
  public:
    // The members are constructed in declaration order, so log exists before the handle is opened
    // and records the opening messages. A zero mem_limit leaves the cumulative allocation limit
    // unset; an explicit mode overrides the mapped choice.
    Opened(std::vector<uint8_t> bytes, bool mapped, tmsize mem_limit = 0,
           const char* mode = nullptr)
        : file_(std::move(bytes)) {
        // The limit goes into the options before TIFF opening, because the handle takes its
        // settings from those options when it is created.
        if (mem_limit) TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), mem_limit);
        tif = file_.Open(mode ? mode : (mapped ? "rh" : "rhm"), log.Options());
    }
    // The fetched entry array is freed through the handle's allocator while the handle is still
    // open, so it must happen before TIFFClose.
    ~Opened() {
        if (tif) {
            _TIFFfreeExt(tif, dir);
            TIFFClose(tif);
        }
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    // The first directory offset lives in a different header layout for BigTIFF and for classic
    // files, chosen by the TIFF_BIGTIFF flag that opening sets.
    uint64_t FirstIfd() const {
        return (tif->tif_flags & TIFF_BIGTIFF) ? tif->tif_header.big.tiff_diroff
                                               : tif->tif_header.classic.tiff_diroff;
    }
    uint16_t Fetch() { return Fetch(FirstIfd()); }
    // Frees the previous entry array first so that fetching several directories in a row does not
    // leak. It then stores the returned entry count and the next directory offset in n and next.
    uint16_t Fetch(uint64_t off) {
        _TIFFfreeExt(tif, dir);
        dir = nullptr;
        n = TIFFFetchDirectory(tif, off, &dir, &next);
        return n;
    }

    MessageLog log;  // first: records the messages of opening too
    TIFF* tif = nullptr;
    DirEntry* dir = nullptr;
    uint16_t n = 0;
    uint64_t next = 0;

  private:
    // Holds the built bytes that the handle reads from or maps.
    MemFile file_;
};

// One combination of byte order, classic or BigTIFF layout, and mapped or unmapped reading.
struct Form {
    ByteOrder order;
    TiffForm form;
    bool mapped;
};
// All eight combinations of the three choices, so every fetch path and every byte-swapping path is
// exercised.
constexpr Form kForms[] = {
    {kLittle, kClassic, true}, {kLittle, kClassic, false}, {kBig, kClassic, true},
    {kBig, kClassic, false},   {kLittle, kBigTIFF, true},  {kLittle, kBigTIFF, false},
    {kBig, kBigTIFF, true},    {kBig, kBigTIFF, false},
};

// ---- TIFFFetchDirectory ----

class FetchForms : public ::testing::TestWithParam<Form> {};

// Builds two directories: the first with three entries (a SHORT, an ASCII and a RATIONAL) and the
// second with one entry. The test checks the raw entry fields, the value decoding and the chaining
// to the next directory.
TEST_P(FetchForms, EntriesNextOffsetAndValuesAreTheSameInEveryForm) {
    const Form f = GetParam();
    TiffBytes b(f.order, f.form);
    b.ifd().entry(256, kShort, 1, 7).ascii(270, "hello world").entry(282, kRational, 1, 3, 4);
    b.ifd().entry(256, kShort, 1, 9);
    const std::vector<uint8_t> bytes = b.build();
    Opened o(bytes, f.mapped);
    ASSERT_NE(o.tif, nullptr) << Dump(o.log);
    EXPECT_EQ(isMapped(o.tif), f.mapped);

    // The fetch records the requested offset in tif_diroff and returns the next directory's offset
    // through next.
    ASSERT_EQ(o.Fetch(), 3) << Dump(o.log);
    EXPECT_EQ(o.tif->tif_diroff, b.offsetOf(IfdOffset(0)));
    EXPECT_EQ(o.next, b.offsetOf(IfdOffset(1)));
    EXPECT_EQ(o.dir[0].de_tag, 256);
    EXPECT_EQ(o.dir[0].de_type, kShort);
    EXPECT_EQ(o.dir[0].de_count, 1u);
    EXPECT_FALSE(o.dir[0].de_ignore);
    // The value field stays in file order; a classic field is padded with 0.
    const uint8_t seven[2] = {uint8_t(f.order == kLittle ? 7 : 0),
                              uint8_t(f.order == kLittle ? 0 : 7)};
    // SHORT 7 stays unswapped in the raw field, as bytes 07 00 in a little-endian file and 00 07
    // in a big-endian one.
    EXPECT_EQ(std::memcmp(o.dir[0].de_value.raw, seven, 2), 0);
    // A classic value field is only 4 bytes wide, so bytes 4 through 7 of the 8-byte raw union
    // must be zero.
    if (f.form == kClassic) {
        EXPECT_EQ(o.dir[0].de_value.raw[4] | o.dir[0].de_value.raw[7], 0);
    }

    uint32_t width = 0;
    // The LONG reader widens a SHORT entry, so width becomes 7 without any type error.
    EXPECT_EQ(TIFFReadDirEntryLong(o.tif, &o.dir[0], &width), DIRENTRY_OK);
    EXPECT_EQ(width, 7u);
    uint8_t* text = nullptr;
    ASSERT_EQ(TIFFReadDirEntryByteArray(o.tif, &o.dir[1], &text), DIRENTRY_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "hello world");
    _TIFFfreeExt(o.tif, text);
    double res = 0;
    // The RATIONAL 3/4 is read as a double and gives 0.75.
    EXPECT_EQ(TIFFReadDirEntryDouble(o.tif, &o.dir[2], &res), DIRENTRY_OK);
    EXPECT_EQ(res, 0.75);

    // The second directory is the last one in the file, so its next offset is expected to be 0.
    ASSERT_EQ(o.Fetch(o.next), 1);
    EXPECT_EQ(o.next, 0u);
    EXPECT_TRUE(o.log.messages().empty()) << Dump(o.log);
}

INSTANTIATE_TEST_SUITE_P(AllForms, FetchForms, ::testing::ValuesIn(kForms));

// The next offset of a directory that ends the file early reads as 0, for
// small directories (read with their next offset at once when unmapped) and
// large ones alike.
struct CutNext {
    // The parameter name, used as the test name.
    const char* name;
    TiffForm form;
    bool mapped;
    // The number of SHORT entries in the first directory. Two entries exercise the small path; 400
    // entries exercise the large path.
    uint16_t entries;
    uint64_t next_bytes;  // bytes of the next-offset field left in the file
};
// When next_bytes equals the full field width (4 in classic, 8 in BigTIFF), the file is not cut
// and the real next offset must come back.
constexpr CutNext kCutNexts[] = {
    {"SmallClassicUnmapped", kClassic, false, 2, 2},
    {"SmallBigUnmapped", kBigTIFF, false, 2, 7},
    {"SmallClassicMapped", kClassic, true, 2, 3},
    {"LargeClassicUnmapped", kClassic, false, 400, 1},
    {"WholeSmallUnmapped", kClassic, false, 2, 4},
    {"WholeLargeBigUnmapped", kBigTIFF, false, 400, 8},
};

class FetchCutNext : public ::testing::TestWithParam<CutNext> {};

// Checks that the entries are still returned without any message when only the trailing
// next-offset field is incomplete, and that next is then 0.
TEST_P(FetchCutNext, NextOffsetIsZeroUnlessWhole) {
    const CutNext& c = GetParam();
    TiffBytes b(kLittle, c.form);
    b.ifd();
    for (uint16_t i = 0; i < c.entries; ++i) b.entry(static_cast<uint16_t>(256 + i), kShort, 1, 7);
    b.ifd().entry(256, kShort, 1, 9);
    const bool big = c.form == kBigTIFF;
    // The next-offset field follows a 2-byte count and 12-byte entries in classic files, or an
    // 8-byte count and 20-byte entries in BigTIFF. For example, two classic entries put it at IFD
    // + 2 + 24 = IFD + 26.
    const uint64_t next_at =
        b.offsetOf(IfdOffset(0)) + (big ? 8 + 20 * c.entries : 2 + 12 * c.entries);
    const bool whole = c.next_bytes == (big ? 8u : 4u);
    // Cutting at next_at + next_bytes leaves only part of the field. For example,
    // SmallClassicUnmapped keeps 2 of its 4 bytes.
    if (!whole) b.truncate(next_at + c.next_bytes);
    Opened o(b.build(), c.mapped);
    ASSERT_NE(o.tif, nullptr) << Dump(o.log);
    // A nonzero sentinel shows that the fetch itself writes 0, rather than the value simply being
    // left at its initial 0.
    o.next = 99;
    ASSERT_EQ(o.Fetch(), c.entries) << Dump(o.log);
    // The last entry is tag 256 + entries - 1, which proves that every entry was read despite the
    // cut.
    EXPECT_EQ(o.dir[c.entries - 1].de_tag, 256 + c.entries - 1);
    EXPECT_EQ(o.next, whole ? b.offsetOf(IfdOffset(1)) : 0u);
    EXPECT_TRUE(o.log.messages().empty()) << Dump(o.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchCutNext, ::testing::ValuesIn(kCutNexts),
                         [](const auto& c) { return std::string(c.param.name); });

struct BadDirectory {
    const char* name;
    TiffForm form;
    bool mapped;
    // A count of 0 already means "keep the real count", so 0x10000 is the marker that asks for a
    // written count of 0.
    uint64_t count;  // count field written (0: the real count)
    int64_t place;   // fetch offset relative to the file's end (0: the IFD)
    uint64_t cut;    // the file is cut this many bytes after the IFD's start (0: not)
    bool error;
    const char* module;  // "" is the file name
    const char* text;
};

// The error for a zero entry count when the file is mapped. The unmapped cases report a failed
// allocation of 0 elements instead.
constexpr const char kZeroMapped[] =
    "Sanity check on directory count failed, zero tag directories not supported";
constexpr const char kTooMany[] =
    "Sanity check on directory count failed, this is probably not a valid IFD offset";

// A count of 4097 is refused in every form. For MoreEntriesThanTheFileHolds, 4000 entries of 12
// bytes give 48000 bytes against a 38-byte file (8 header + 2 count + 24 entries + 4 next), and
// this is only a warning. A cut of 14 keeps the count and one entry but not the second. A place of
// 4 fetches 4 bytes past the end, so even the count is missing. The unmapped messages carry the
// file name as a prefix.
const BadDirectory kBadDirectories[] = {
    {"ZeroMapped", kClassic, true, 0x10000, 0, 0, true, "TIFFFetchDirectory", kZeroMapped},
    {"ZeroUnmapped", kClassic, false, 0x10000, 0, 0, true, "mem.tif",
     "Failed to allocate memory for to read TIFF directory (0 elements of 12 bytes each)"},
    {"ZeroUnmappedBig", kBigTIFF, false, 0x10000, 0, 0, true, "mem.tif",
     "Failed to allocate memory for to read TIFF directory (0 elements of 20 bytes each)"},
    {"Count4097Mapped", kClassic, true, 4097, 0, 0, true, "TIFFFetchDirectory", kTooMany},
    {"Count4097Unmapped", kClassic, false, 4097, 0, 0, true, "TIFFFetchDirectory", kTooMany},
    {"Count4097BigUnmapped", kBigTIFF, false, 4097, 0, 0, true, "TIFFFetchDirectory", kTooMany},
    {"MoreEntriesThanTheFileHolds", kClassic, true, 4000, 0, 0, false, "TIFFFetchDirectory",
     "Requested memory size for TIFF directory of 48000 is greater than filesize 38. Memory not "
     "allocated, TIFF directory not read"},
    {"EntriesPastTheEndMapped", kClassic, true, 0, 0, 14, true, "TIFFFetchDirectory",
     "Can not read TIFF directory"},
    {"EntriesPastTheEndUnmapped", kClassic, false, 0, 0, 14, true, "TIFFFetchDirectory",
     "mem.tif: Can not read TIFF directory"},
    {"CountPastTheEndMapped", kBigTIFF, true, 0, 4, 0, true, "TIFFFetchDirectory",
     "Can not read TIFF directory count"},
    {"CountPastTheEndUnmapped", kBigTIFF, false, 0, 4, 0, true, "TIFFFetchDirectory",
     "mem.tif: Can not read TIFF directory count"},
};

class FetchFailures : public ::testing::TestWithParam<BadDirectory> {};

TEST_P(FetchFailures, ReportAndReturnNothing) {
    const BadDirectory& c = GetParam();
    TiffBytes b(kLittle, c.form);
    b.ifd().entry(256, kShort, 1, 7).entry(257, kShort, 1, 7);
    // Rewrites the count field after the two real entries have been laid out.
    if (c.count == 0x10000)
        b.entryCount(0);
    else if (c.count)
        b.entryCount(c.count);
    if (c.cut) {
        b.blob(std::vector<uint8_t>(64, 0));  // the file stays larger than the entries
        b.truncate(b.offsetOf(IfdOffset(0)) + c.cut);
    }
    std::vector<uint8_t> bytes = b.build();
    // The fetch offset is the first IFD unless place moves it relative to the file's size.
    uint64_t at = b.offsetOf(IfdOffset(0));
    if (c.place) at = bytes.size() + static_cast<uint64_t>(c.place);
    Opened o(bytes, c.mapped);
    ASSERT_NE(o.tif, nullptr);
    o.next = 99;
    // Every failure returns 0 entries, a null array and a 0 next offset. tif_diroff still records
    // the offset that was attempted, and exactly one message is logged.
    EXPECT_EQ(o.Fetch(at), 0);
    EXPECT_EQ(o.dir, nullptr);
    EXPECT_EQ(o.next, 0u);
    EXPECT_EQ(o.tif->tif_diroff, at);
    EXPECT_TRUE(HasMessage(o.log, c.error, c.module, c.text)) << Dump(o.log);
    EXPECT_EQ(o.log.messages().size(), 1u) << Dump(o.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchFailures, ::testing::ValuesIn(kBadDirectories),
                         [](const auto& c) { return std::string(c.param.name); });

// ---- Entry readers ----

enum class Reader {
    kByte,
    kSbyte,
    kShort,
    kSshort,
    kLong,
    kSlong,
    kLong8,
    kSlong8,
    kFloat,
    kDouble,
    kIfd8
};

// Pairs a reader's status with its first value widened to double, so that rows of every type can
// be compared the same way.
struct Outcome {
    DirEntryStatus status;
    double first;  // the (first) value read, as a double
};

// The zero-initialised value makes first equal 0 when the reader fails without writing anything.
template <class T>
Outcome Scalar(DirEntryStatus (*fn)(TIFF*, DirEntry*, T*), TIFF* tif, DirEntry* d) {
    T v{};
    const DirEntryStatus st = fn(tif, d, &v);
    return {st, static_cast<double>(v)};
}

// A failing array reader must leave the pointer null. On success only element 0 is kept, and the
// buffer is released through the handle's allocator.
template <class T>
Outcome Array(DirEntryStatus (*fn)(TIFF*, DirEntry*, T**), TIFF* tif, DirEntry* d) {
    T* v = nullptr;
    const DirEntryStatus st = fn(tif, d, &v);
    if (st != DIRENTRY_OK) {
        EXPECT_EQ(v, nullptr);
    }
    const Outcome out{st, v ? static_cast<double>(v[0]) : 0.0};
    _TIFFfreeExt(tif, v);
    return out;
}

// Dispatches to the scalar or the array reader of the requested type. The template deduces T from
// the reader's signature.
Outcome ReadAs(Reader r, bool array, TIFF* tif, DirEntry* d) {
    switch (r) {
        case Reader::kByte:
            return array ? Array(TIFFReadDirEntryByteArray, tif, d)
                         : Scalar(TIFFReadDirEntryByte, tif, d);
        case Reader::kSbyte:
            return array ? Array(TIFFReadDirEntrySbyteArray, tif, d)
                         : Scalar(TIFFReadDirEntrySbyte, tif, d);
        case Reader::kShort:
            return array ? Array(TIFFReadDirEntryShortArray, tif, d)
                         : Scalar(TIFFReadDirEntryShort, tif, d);
        case Reader::kSshort:
            return array ? Array(TIFFReadDirEntrySshortArray, tif, d)
                         : Scalar(TIFFReadDirEntrySshort, tif, d);
        case Reader::kLong:
            return array ? Array(TIFFReadDirEntryLongArray, tif, d)
                         : Scalar(TIFFReadDirEntryLong, tif, d);
        case Reader::kSlong:
            return array ? Array(TIFFReadDirEntrySlongArray, tif, d)
                         : Scalar(TIFFReadDirEntrySlong, tif, d);
        case Reader::kLong8:
            return array ? Array(TIFFReadDirEntryLong8Array, tif, d)
                         : Scalar(TIFFReadDirEntryLong8, tif, d);
        case Reader::kSlong8:
            return array ? Array(TIFFReadDirEntrySlong8Array, tif, d)
                         : Scalar(TIFFReadDirEntrySlong8, tif, d);
        case Reader::kFloat:
            return array ? Array(TIFFReadDirEntryFloatArray, tif, d)
                         : Scalar(TIFFReadDirEntryFloat, tif, d);
        case Reader::kDouble:
            return array ? Array(TIFFReadDirEntryDoubleArray, tif, d)
                         : Scalar(TIFFReadDirEntryDouble, tif, d);
        case Reader::kIfd8:
            return array ? Array(TIFFReadDirEntryIfd8Array, tif, d)
                         : Scalar(TIFFReadDirEntryIfd8, tif, d);
    }
    // This is reached only for a value outside the enumeration, and it reports a type error.
    return {DIRENTRY_ERR_TYPE, 0};
}

struct Conversion {
    const char* name;
    uint16_t type;
    uint64_t count;
    // A rational is written as a and b as numerator and denominator. A two-count row writes both
    // as values.
    Val a, b;  // b: the denominator of a rational, else a second value
    Reader reader;
    // The scalar reader's status and value. The array fields give the same for the array reader of
    // the same type, which can differ from the scalar ones.
    DirEntryStatus status;  // scalar reader
    double value;
    DirEntryStatus array_status;
    double array_value;
};

// The largest finite float, written as a double, which is what the float array reader clamps
// out-of-range doubles to.
constexpr double kFltMax = 3.4028234663852886e38;

// Notable rows: 1e300 fails as a scalar float but clamps to plus or minus kFltMax in an array. Any
// RATIONAL over 0 reads as 0. ASCII reads as bytes only through the array reader. Two SHORTs give
// a count error as a scalar, but the array returns the first. In SecondValueOutOfRange the array
// reader checks every value, so 70000 fails the range even though 5 fits. IFD, IFD8 and type 14
// are each refused where the table says ERR_TYPE.
const Conversion kConversions[] = {
    {"ShortAsShort", kShort, 1, 1, 0, Reader::kShort, DIRENTRY_OK, 1, DIRENTRY_OK, 1},
    {"ShortAsLong", kShort, 1, 1, 0, Reader::kLong, DIRENTRY_OK, 1, DIRENTRY_OK, 1},
    {"ShortAsLong8", kShort, 1, 1, 0, Reader::kLong8, DIRENTRY_OK, 1, DIRENTRY_OK, 1},
    {"ShortAsFloat", kShort, 1, 1, 0, Reader::kFloat, DIRENTRY_OK, 1, DIRENTRY_OK, 1},
    {"ShortAsDouble", kShort, 1, 1, 0, Reader::kDouble, DIRENTRY_OK, 1, DIRENTRY_OK, 1},
    {"ShortAsIfd8", kShort, 1, 1, 0, Reader::kIfd8, DIRENTRY_ERR_TYPE, 0, DIRENTRY_ERR_TYPE, 0},
    {"SshortMinusOneAsShort", kSShort, 1, -1, 0, Reader::kShort, DIRENTRY_ERR_RANGE, 0,
     DIRENTRY_ERR_RANGE, 0},
    {"SshortMinusOneAsSlong", kSShort, 1, -1, 0, Reader::kSlong, DIRENTRY_OK, -1, DIRENTRY_OK, -1},
    {"Long65536AsShort", kLong, 1, 65536, 0, Reader::kShort, DIRENTRY_ERR_RANGE, 0,
     DIRENTRY_ERR_RANGE, 0},
    {"Long65535AsShort", kLong, 1, 65535, 0, Reader::kShort, DIRENTRY_OK, 65535, DIRENTRY_OK,
     65535},
    {"Long2p31AsSlong", kLong, 1, 2147483648u, 0, Reader::kSlong, DIRENTRY_ERR_RANGE, 0,
     DIRENTRY_ERR_RANGE, 0},
    {"Slong40000AsSshort", kSLong, 1, 40000, 0, Reader::kSshort, DIRENTRY_ERR_RANGE, 0,
     DIRENTRY_ERR_RANGE, 0},
    {"SlongMinAsSshort", kSLong, 1, -32768, 0, Reader::kSshort, DIRENTRY_OK, -32768, DIRENTRY_OK,
     -32768},
    {"Double1e300AsFloat", kDouble, 1, 1e300, 0, Reader::kFloat, DIRENTRY_ERR_RANGE, 0, DIRENTRY_OK,
     kFltMax},
    {"DoubleMinus1e300AsFloat", kDouble, 1, -1e300, 0, Reader::kFloat, DIRENTRY_ERR_RANGE, 0,
     DIRENTRY_OK, -kFltMax},
    {"Double1e300AsDouble", kDouble, 1, 1e300, 0, Reader::kDouble, DIRENTRY_OK, 1e300, DIRENTRY_OK,
     1e300},
    {"Rational3Over0", kRational, 1, 3, 0, Reader::kDouble, DIRENTRY_OK, 0, DIRENTRY_OK, 0},
    {"Rational3Over0AsFloat", kRational, 1, 3, 0, Reader::kFloat, DIRENTRY_OK, 0, DIRENTRY_OK, 0},
    {"Rational3Over4", kRational, 1, 3, 4, Reader::kDouble, DIRENTRY_OK, 0.75, DIRENTRY_OK, 0.75},
    {"SrationalMinus3Over4", kSRational, 1, -3, 4, Reader::kDouble, DIRENTRY_OK, -0.75, DIRENTRY_OK,
     -0.75},
    {"RationalAsLong", kRational, 1, 3, 4, Reader::kLong, DIRENTRY_ERR_TYPE, 0, DIRENTRY_ERR_TYPE,
     0},
    {"FloatAsDouble", kFloat, 1, 1.5, 0, Reader::kDouble, DIRENTRY_OK, 1.5, DIRENTRY_OK, 1.5},
    {"UndefinedAsByte", kUndefined, 1, 200, 0, Reader::kByte, DIRENTRY_OK, 200, DIRENTRY_OK, 200},
    {"UndefinedAsShort", kUndefined, 1, 200, 0, Reader::kShort, DIRENTRY_ERR_TYPE, 0,
     DIRENTRY_ERR_TYPE, 0},
    {"AsciiAsByteOnlyInArrays", kAscii, 1, 65, 0, Reader::kByte, DIRENTRY_ERR_TYPE, 0, DIRENTRY_OK,
     65},
    {"SbyteMinusOneAsByte", kSByte, 1, -1, 0, Reader::kByte, DIRENTRY_ERR_RANGE, 0,
     DIRENTRY_ERR_RANGE, 0},
    {"Byte200AsSbyte", kByte, 1, 200, 0, Reader::kSbyte, DIRENTRY_ERR_RANGE, 0, DIRENTRY_ERR_RANGE,
     0},
    {"Long8TopBitAsSlong8", kLong8, 1, uint64_t{1} << 63, 0, Reader::kSlong8, DIRENTRY_ERR_RANGE, 0,
     DIRENTRY_ERR_RANGE, 0},
    {"Long8TopBitAsLong8", kLong8, 1, uint64_t{1} << 63, 0, Reader::kLong8, DIRENTRY_OK,
     9223372036854775808.0, DIRENTRY_OK, 9223372036854775808.0},
    {"Slong8NegativeAsLong8", kSLong8, 1, -5, 0, Reader::kLong8, DIRENTRY_ERR_RANGE, 0,
     DIRENTRY_ERR_RANGE, 0},
    {"Long8Over32BitsAsLong", kLong8, 1, uint64_t{1} << 32, 0, Reader::kLong, DIRENTRY_ERR_RANGE, 0,
     DIRENTRY_ERR_RANGE, 0},
    {"IfdAsIfd8", kIfd, 1, 77, 0, Reader::kIfd8, DIRENTRY_OK, 77, DIRENTRY_OK, 77},
    {"IfdAsLong", kIfd, 1, 77, 0, Reader::kLong, DIRENTRY_ERR_TYPE, 0, DIRENTRY_ERR_TYPE, 0},
    {"Ifd8AsLong8", kIfd8, 1, 77, 0, Reader::kLong8, DIRENTRY_ERR_TYPE, 0, DIRENTRY_ERR_TYPE, 0},
    {"TypeOfWidthZero", 14, 1, 1, 0, Reader::kLong, DIRENTRY_ERR_TYPE, 0, DIRENTRY_ERR_TYPE, 0},
    {"TwoValuesAsScalar", kShort, 2, 5, 6, Reader::kShort, DIRENTRY_ERR_COUNT, 0, DIRENTRY_OK, 5},
    {"SecondValueOutOfRange", kLong, 2, 5, 70000, Reader::kShort, DIRENTRY_ERR_COUNT, 0,
     DIRENTRY_ERR_RANGE, 0},
};

// Test names already say which row and form; keep the parameter out of them.
void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

// Every row in a classic little-endian mapped file and in a big-endian
// unmapped BigTIFF: inline and out-of-line 8-byte values, both byte orders.
class Conversions : public ::testing::TestWithParam<std::tuple<Conversion, Form>> {};

// Each row is written as a single entry with tag 300, then read with the scalar reader and the
// array reader of the row's type.
TEST_P(Conversions, FollowTheTable) {
    const auto& [c, f] = GetParam();
    TiffBytes b(f.order, f.form);
    // Rationals and two-value rows need both a and b written; all other rows write only a.
    if (c.type == kRational || c.type == kSRational || c.count == 2)
        b.ifd().entry(300, c.type, c.count, c.a, c.b);
    else
        b.ifd().entry(300, c.type, c.count, c.a);
    Opened o(b.build(), f.mapped);
    ASSERT_NE(o.tif, nullptr);
    ASSERT_EQ(o.Fetch(), 1);
    const Outcome s = ReadAs(c.reader, false, o.tif, &o.dir[0]);
    EXPECT_EQ(s.status, c.status);
    // A value is compared only when the row expects success, since failed reads leave 0 or
    // nothing.
    if (c.status == DIRENTRY_OK) {
        EXPECT_EQ(s.first, c.value);
    }
    const Outcome a = ReadAs(c.reader, true, o.tif, &o.dir[0]);
    EXPECT_EQ(a.status, c.array_status);
    if (c.array_status == DIRENTRY_OK) {
        EXPECT_EQ(a.first, c.array_value);
    }
    EXPECT_TRUE(o.log.messages().empty()) << Dump(o.log);  // readers never report
}

// Each row runs as a classic little-endian mapped file and as a big-endian unmapped BigTIFF. The
// test name gets a _Classic or _Big suffix.
INSTANTIATE_TEST_SUITE_P(Table, Conversions,
                         ::testing::Combine(::testing::ValuesIn(kConversions),
                                            ::testing::Values(Form{kLittle, kClassic, true},
                                                              Form{kBig, kBigTIFF, false})),
                         [](const auto& c) {
                             return std::string(std::get<0>(c.param).name) +
                                    (std::get<1>(c.param).form == kClassic ? "_Classic" : "_Big");
                         });

// Unlike 1e300, which gives a range error for the scalar float reader, a NaN double is accepted
// and stays NaN.
TEST(EntryReaders, NanPassesIntoFloat) {
    TiffBytes b(kLittle, kClassic);
    b.ifd().entry(300, kDouble, 1, std::nan(""));
    Opened o(b.build(), true);
    ASSERT_EQ(o.Fetch(), 1);
    float v = 0;
    EXPECT_EQ(TIFFReadDirEntryFloat(o.tif, &o.dir[0], &v), DIRENTRY_OK);
    EXPECT_TRUE(std::isnan(v));
}

// Three SHORT entries of tag 258: equal values, unequal values and too few values.
TEST(EntryReaders, PerSampleShortNeedsEqualValues) {
    TiffBytes b(kLittle, kClassic);
    b.ifd()
        .entry(258, kShort, 3, 8, 8, 8)
        .entry(258, kShort, 3, 8, 16, 8)
        .entry(258, kShort, 2, 8, 8);
    Opened o(b.build(), true);
    ASSERT_EQ(o.Fetch(), 3);
    // samples per pixel is set by hand so that the reader expects three values per entry.
    o.tif->tif_dir.td_samplesperpixel = 3;
    uint16_t v = 0;
    // Equal values collapse to the single value 8. A differing value gives PSDIFF, and two values
    // against three samples give a count error.
    EXPECT_EQ(TIFFReadDirEntryPerSampleShort(o.tif, &o.dir[0], &v), DIRENTRY_OK);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(TIFFReadDirEntryPerSampleShort(o.tif, &o.dir[1], &v), DIRENTRY_ERR_PSDIFF);
    EXPECT_EQ(TIFFReadDirEntryPerSampleShort(o.tif, &o.dir[2], &v), DIRENTRY_ERR_COUNT);
}

// Three SHORTs take 6 bytes, which exceeds the 4-byte classic field, so the value is read from its
// out-of-line offset even with a limit of 1.
TEST(EntryReaders, InlineIsDecidedByTheFullCount) {
    // Three SHORTs are out of line in a classic file even when one is read.
    TiffBytes b(kLittle, kClassic);
    b.ifd().entry(273, kShort, 3, 11, 22, 33);
    Opened o(b.build(), false);
    ASSERT_EQ(o.Fetch(), 1);
    uint64_t* v = nullptr;
    ASSERT_EQ(TIFFReadDirEntryLong8ArrayWithLimit(o.tif, &o.dir[0], &v, 1), DIRENTRY_OK);
    EXPECT_EQ(v[0], 11u);
    _TIFFfreeExt(o.tif, v);
}

// A classic entry claiming 200 million LONGs (800 MB) near the end of a
// small file, and one of 20 million (80 MB, under the file-size rule): no
// large allocation in either, with a 10 MB memory limit on the handle.
TEST(EntryReaders, DamagedCountsAllocateLittle) {
    // 10 << 20 is 10485760 bytes, the cumulative memory limit set on the handle.
    constexpr tmsize kLimit = 10 << 20;
    // Both read paths must refuse without allocating, so the same file is tried unmapped and
    // mapped.
    for (const bool mapped : {false, true}) {
        TiffBytes b(kLittle, kClassic);
        b.ifd()
            .entry(65000, kLong, 200000000)
            .field(kPastEof - 8)
            .entry(65001, kLong, 20000000)
            .field(kPastEof - 8);
        b.blob(std::vector<uint8_t>(64, 1));
        const std::vector<uint8_t> bytes = b.build();
        Opened o(bytes, mapped, kLimit);
        ASSERT_NE(o.tif, nullptr);
        ASSERT_EQ(o.Fetch(), 2);
        uint32_t* v = nullptr;
        // 200000000 LONGs of 4 bytes each make 800000000 bytes, more than the file size. The
        // reader refuses with a warning and returns ERR_ALLOC with a null array.
        EXPECT_EQ(TIFFReadDirEntryLongArray(o.tif, &o.dir[0], &v), DIRENTRY_ERR_ALLOC);
        EXPECT_EQ(v, nullptr);
        const std::string warning =
            "Requested memory size for tag 65000 (0xfde8) 800000000 is greater than filesize " +
            std::to_string(bytes.size()) + ". Memory not allocated, tag not read";
        EXPECT_TRUE(HasMessage(o.log, false, "ReadDirEntryArray", warning)) << Dump(o.log);
        // Under the file-size rule: the read stops at the first short chunk.
        EXPECT_EQ(TIFFReadDirEntryLongArray(o.tif, &o.dir[1], &v), DIRENTRY_ERR_IO);
        EXPECT_EQ(o.log.messages().size(), 1u) << Dump(o.log);
        // Neither read may leave more than 1 MiB counted against the handle's cumulative
        // allocations.
        EXPECT_LT(o.tif->tif_cur_cumulated_mem_alloc, tmsize{1} << 20);
    }
}

// 300000000 SHORTs are 600000000 bytes, under 2^31 = 2147483648. As LONG8 they would be 2400000000
// bytes, over the limit, so the sanity check must consider the output width too.
TEST(EntryReaders, SizeSanityUsesBothWidths) {
    // 300 million SHORTs fit 2^31 bytes as SHORT but not as LONG8.
    TiffBytes b(kLittle, kBigTIFF);
    b.ifd().entry(300, kShort, 300000000).field(16);
    Opened o(b.build(), false);
    ASSERT_EQ(o.Fetch(), 1);
    uint64_t* v = nullptr;
    EXPECT_EQ(TIFFReadDirEntryLong8Array(o.tif, &o.dir[0], &v), DIRENTRY_ERR_SIZESANITY);
}

// ---- Reporting ----

TEST(ReportDirEntryError, UsesTheFixedWords) {
    struct Words {
        DirEntryStatus status;
        const char* error;
    };
    constexpr Words kWords[] = {
        {DIRENTRY_ERR_COUNT, "Incorrect count for \"X\""},
        {DIRENTRY_ERR_TYPE, "Incompatible type for \"X\""},
        {DIRENTRY_ERR_IO, "IO error during reading of \"X\""},
        {DIRENTRY_ERR_RANGE, "Incorrect value for \"X\""},
        {DIRENTRY_ERR_PSDIFF, "Cannot handle different values per sample for \"X\""},
        {DIRENTRY_ERR_SIZESANITY, "Sanity check on size of \"X\" value failed"},
        {DIRENTRY_ERR_ALLOC, "Out of memory reading of \"X\""},
    };
    Opened o(TiffBytes(kLittle, kClassic).build(), true);
    ASSERT_NE(o.tif, nullptr);
    for (const Words& w : kWords) {
        // The log is cleared before each status so that the check for exactly two messages covers
        // only that status.
        o.log.Clear();
        TIFFReportDirEntryError(o.tif, w.status, "Mod", "X", 0);
        TIFFReportDirEntryError(o.tif, w.status, "Mod", "X", 1);
        EXPECT_TRUE(HasMessage(o.log, true, "Mod", w.error)) << Dump(o.log);
        EXPECT_TRUE(HasMessage(o.log, false, "Mod", std::string(w.error) + "; tag ignored"))
            << Dump(o.log);
        EXPECT_EQ(o.log.messages().size(), 2u);
    }
    o.log.Clear();
    TIFFReportDirEntryError(o.tif, DIRENTRY_OK, "Mod", "X", 0);
    EXPECT_TRUE(o.log.messages().empty());
}

// ---- TIFFFetchNormalTag ----

struct NormalTag {
    const char* name;
    uint16_t tag, type;
    uint64_t count;
    std::vector<Val> values;
    // Passed to TIFFFetchNormalTag as its recover argument. A nonzero value turns some errors into
    // "tag ignored" warnings.
    int recover;
    // The expected return value: 1 when the tag is stored, 0 when it is refused.
    int result;
    bool error;
    const char* text;  // the one message expected (module TIFFFetchNormalTag), or ""
};

// RangeRecovered and RangeFatal differ only in recover, which decides between a warning and an
// error. Counts that don't match the definition (PageNumber needs 2, WhitePoint needs 2) are
// refused. An embedded null still stores the tag but warns that the value was truncated. A missing
// terminator, including count 0, forces one. An exact terminated string logs nothing.
const NormalTag kNormalTags[] = {
    {"RangeRecovered",
     274,
     kLong,
     1,
     {65536},
     1,
     0,
     false,
     "Incorrect value for \"Orientation\"; tag ignored"},
    {"RangeFatal", 274, kLong, 1, {65536}, 0, 0, true, "Incorrect value for \"Orientation\""},
    {"Scalar", 274, kLong, 1, {3}, 0, 1, false, ""},
    {"PairOfWrongCount",
     297,
     kShort,
     3,
     {1, 2, 3},
     1,
     0,
     false,
     "incorrect count for field \"PageNumber\", expected 2, got 3"},
    {"FixedArrayOfWrongCount",
     318,
     kRational,
     1,
     {1, 2},
     1,
     0,
     false,
     "incorrect count for field \"WhitePoint\", expected 2, got 1"},
    {"NoDefinition", 65099, kShort, 1, {1}, 1, 0, true, "No definition found for tag 65099"},
    {"AsciiTruncated",
     305,
     kAscii,
     5,
     {'a', 'b', 0, 0, 0},
     1,
     1,
     false,
     "ASCII value for tag \"Software\" contains null byte in value; value incorrectly truncated "
     "during "
     "reading due to implementation limitations"},
    {"AsciiForced",
     305,
     kAscii,
     3,
     {'a', 'b', 'c'},
     1,
     1,
     false,
     "ASCII value for tag \"Software\" does not end in null byte. Forcing it to be null"},
    {"AsciiEmpty",
     305,
     kAscii,
     0,
     {},
     1,
     1,
     false,
     "ASCII value for tag \"Software\" does not end in null byte. Forcing it to be null"},
    {"AsciiExact", 305, kAscii, 3, {'a', 'b', 0}, 1, 1, false, ""},
};

class NormalTags : public ::testing::TestWithParam<NormalTag> {};

TEST_P(NormalTags, StoreOrReport) {
    const NormalTag& c = GetParam();
    // Each row is checked with both the mapped and the unmapped read paths, in a big-endian
    // classic file.
    for (const bool mapped : {true, false}) {
        TiffBytes b(kBig, kClassic);
        b.ifd().entry(c.tag, c.type, c.count, c.values);
        Opened o(b.build(), mapped);
        ASSERT_EQ(o.Fetch(), 1);
        EXPECT_EQ(TIFFFetchNormalTag(o.tif, &o.dir[0], c.recover), c.result);
        if (*c.text) {
            EXPECT_TRUE(HasMessage(o.log, c.error, "TIFFFetchNormalTag", c.text)) << Dump(o.log);
            EXPECT_EQ(o.log.messages().size(), 1u) << Dump(o.log);
        } else {
            EXPECT_TRUE(o.log.messages().empty()) << Dump(o.log);
        }
        // The stored Software string is expected to hold the written characters up to the first
        // zero. For example, 'a','b',0,0,0 gives "ab".
        if (c.tag == 305 && c.result) {
            const char* s = nullptr;
            ASSERT_TRUE(TIFFGetField(o.tif, 305, &s));
            std::string expected;
            for (const Val& v : c.values) {
                if (v.bits() == 0) break;
                expected += static_cast<char>(v.bits());
            }
            EXPECT_EQ(s, expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalTags, ::testing::ValuesIn(kNormalTags),
                         [](const auto& c) { return std::string(c.param.name); });

// Each entry exercises a different storage kind: a LONG IPTC block, a counted ASCII array, a
// counted SHORT array, an undefined-type custom tag, and the PageNumber pair.
TEST(FetchNormalTag, CountedKindsAndRichTiffIptc) {
    TiffBytes b(kBig, kClassic);
    b.ifd()
        .entry(33723, kLong, 2, 0x01020304, 0x05060708)
        .entry(65010, kAscii, 3, 'a', 'b', 'c')
        .entry(65011, kShort, 3, 7, 8, 9)
        .entry(65012, 14, 1, 0)
        .entry(297, kShort, 2, 3, 9);
    Opened o(b.build(), false);
    ASSERT_EQ(o.Fetch(), 5);
    // Anonymous definitions: owned and freed by the registry.
    for (const auto& [tag, type] : {std::pair{65010u, TIFF_ASCII}, std::pair{65011u, TIFF_SHORT},
                                    std::pair{65012u, static_cast<TIFFDataType>(14)}}) {
        // Tags 65010 through 65012 have no definition of their own; the NoDefinition row shows
        // that an unregistered tag is refused. They are merged into the registry before the fetch.
        TIFFField* fld = _TIFFCreateAnonField(o.tif, tag, type);
        ASSERT_NE(fld, nullptr);
        ASSERT_EQ(_TIFFMergeFields(o.tif, fld, 1), 1);
    }

    // All five entries return 1, including 65012, which only logs an error saying that it is not
    // read.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(TIFFFetchNormalTag(o.tif, &o.dir[i], 0), 1) << i << Dump(o.log);

    uint32_t count = 0;
    const uint8_t* iptc = nullptr;
    ASSERT_TRUE(TIFFGetField(o.tif, 33723, &count, &iptc));
    // The two LONGs are stored as 8 bytes, and the count reports bytes, not LONGs.
    ASSERT_EQ(count, 8u);
    const uint32_t longs[2] = {0x01020304, 0x05060708};  // host order
    // The big-endian file's values are compared against host-order LONGs, so the block must
    // already be swapped.
    EXPECT_EQ(std::memcmp(iptc, longs, 8), 0);

    const char* text = nullptr;
    ASSERT_TRUE(TIFFGetField(o.tif, 65010, &count, &text));
    // Three characters come back with a count of 4, because the forced null terminator is counted.
    EXPECT_EQ(count, 4u);
    EXPECT_STREQ(text, "abc");
    EXPECT_TRUE(
        HasMessage(o.log, false, "TIFFFetchNormalTag",
                   "ASCII value for ASCII array tag \"Tag 65010\" does not end in null byte. "
                   "Forcing it to be null"));

    const uint16_t* shorts = nullptr;
    ASSERT_TRUE(TIFFGetField(o.tif, 65011, &count, &shorts));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(shorts[2], 9);

    EXPECT_TRUE(HasMessage(o.log, true, "TIFFFetchNormalTag",
                           "Defined set_get_field_type of custom tag 65012 (Tag 65012) is "
                           "TIFF_SETGET_UNDEFINED and thus tag is not read from file"))
        << Dump(o.log);

    uint16_t page = 0, pages = 0;
    ASSERT_TRUE(TIFFGetField(o.tif, 297, &page, &pages));
    EXPECT_EQ(page, 3);
    EXPECT_EQ(pages, 9);
}

// ---- Strip arrays ----

TEST(FetchStripThing, FewerValuesArePaddedOrRefused) {
    TiffBytes b(kLittle, kClassic);
    b.ifd().entry(273, kLong, 3, 100, 200, 300);
    const std::vector<uint8_t> bytes = b.build();
    Opened o(bytes, true);
    ASSERT_EQ(o.Fetch(), 1);

    uint64_t* offsets = nullptr;
    // Cleared first so that the library's default resize limit applies to the padding case.
    unsetenv("QUARVEL_STRILE_ARRAY_MAX_RESIZE_COUNT");
    ASSERT_EQ(TIFFFetchStripThing(o.tif, &o.dir[0], 5, &offsets), 1);
    const uint64_t padded[5] = {100, 200, 300, 0, 0};
    EXPECT_EQ(std::memcmp(offsets, padded, sizeof padded), 0);
    _TIFFfreeExt(o.tif, offsets);
    EXPECT_TRUE(HasMessage(o.log, false, "TIFFFetchStripThing",
                           "Incorrect count for \"StripOffsets\"; tag ignored"))
        << Dump(o.log);

    o.log.Clear();
    ASSERT_EQ(TIFFFetchStripThing(o.tif, &o.dir[0], 2, &offsets), 1);  // clamped
    EXPECT_EQ(offsets[1], 200u);
    _TIFFfreeExt(o.tif, offsets);
    EXPECT_TRUE(o.log.messages().empty());

    // With the resize limit at 4, padding to 5 is refused outright with an error and a null array.
    setenv("QUARVEL_STRILE_ARRAY_MAX_RESIZE_COUNT", "4", 1);
    EXPECT_EQ(TIFFFetchStripThing(o.tif, &o.dir[0], 5, &offsets), 0);
    EXPECT_EQ(offsets, nullptr);
    EXPECT_TRUE(
        HasMessage(o.log, true, "TIFFFetchStripThing", "Incorrect count for \"StripOffsets\""))
        << Dump(o.log);
    unsetenv("QUARVEL_STRILE_ARRAY_MAX_RESIZE_COUNT");

    // Many missing strips in a small file: refused before allocating.
    o.log.Clear();
    // A huge limit lets the resize through to the size check: 20000000 offsets of 8 bytes are
    // 160000000 bytes, more than the file, so nothing is allocated.
    setenv("QUARVEL_STRILE_ARRAY_MAX_RESIZE_COUNT", "4000000000", 1);
    EXPECT_EQ(TIFFFetchStripThing(o.tif, &o.dir[0], 20000000, &offsets), 0);
    unsetenv("QUARVEL_STRILE_ARRAY_MAX_RESIZE_COUNT");
    EXPECT_TRUE(
        HasMessage(o.log, false, "TIFFFetchStripThing",
                   "Requested memory size for StripArray of 160000000 is greater than filesize " +
                       std::to_string(bytes.size()) + ". Memory not allocated"))
        << Dump(o.log);
}

// ---- SubjectDistance ----

TEST(FetchSubjectDistance, SpecialValues) {
    struct Case {
        uint32_t num, den;
        float value;
    };
    constexpr Case kCases[] = {{0, 5, 0.0f}, {0xFFFFFFFFu, 1, -1.0f}, {5, 0, -1.0f}, {3, 2, 1.5f}};
    for (const Case& c : kCases) {
        TiffBytes b(kBig, kClassic);
        b.ifd()
            .entry(37382, kRational, 1, c.num, c.den)
            .entry(37382, kRational, 2, 1, 2, 3, 4)
            .entry(37382, kShort, 1, 1);
        Opened o(b.build(), false);
        ASSERT_EQ(o.Fetch(), 3);
        // Registers the EXIF tag set so that tag 37382 has a definition that TIFFGetField can
        // return.
        _TIFFSetupFields(o.tif, _TIFFGetExifFields());
        EXPECT_EQ(TIFFFetchSubjectDistance(o.tif, &o.dir[0]), 1);
        float v = 99;
        ASSERT_TRUE(TIFFGetField(o.tif, 37382, &v));
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(TIFFFetchSubjectDistance(o.tif, &o.dir[1]), 0);
        EXPECT_EQ(TIFFFetchSubjectDistance(o.tif, &o.dir[2]), 0);
        EXPECT_TRUE(HasMessage(o.log, false, "TIFFFetchSubjectDistance",
                               "Incorrect count for \"SubjectDistance\"; tag ignored"));
        EXPECT_TRUE(HasMessage(o.log, false, "TIFFFetchSubjectDistance",
                               "Incompatible type for \"SubjectDistance\"; tag ignored"));
    }
}

// ---- Directory space ----

// Five entries at 1000 (the IFD ends at 1066), out-of-line values at 1066
// (5 bytes), 1072 (8) and 2000 (6): 66 + 5 + 1 + 8 = 80 bytes, 81 when the
// next directory starts right after the filler byte at 1080.
TEST(DirectorySpace, CountsAdjacentValues) {
    struct Case {
        uint64_t next;
        bool ends_file;
        uint64_t space;
    };
    constexpr Case kCases[] = {
        {0, false, 80}, {1081, false, 81}, {1090, false, 80}, {0, true, ~uint64_t{0}}};
    for (const Case& c : kCases) {
        TiffBytes b(kLittle, kClassic);
        b.ifd(1000)
            .entry(300, kByte, 5, 1, 2, 3, 4, 5)
            .dataAt(1066)
            .entry(301, kDouble, 1, 2.5)
            .dataAt(1072);
        // With two SHORTs the value is inline, so nothing lies at 2000 and the file ends at 1080.
        if (c.ends_file)
            b.entry(302, kShort, 2, 1, 2);  // inline: nothing follows 1080
        else
            b.entry(302, kShort, 3, 1, 2, 3).dataAt(2000);
        b.entry(303, kShort, 1, 1).entry(304, kByte, 4, 1, 2, 3, 4);
        const std::vector<uint8_t> bytes = b.build();
        ASSERT_EQ(bytes.size(), c.ends_file ? 1080u : 2006u);
        // The handle is opened in "r+h" mode rather than the mapped or unmapped read modes used
        // elsewhere.
        Opened o(bytes, false, 0, "r+h");
        ASSERT_NE(o.tif, nullptr) << Dump(o.log);
        ASSERT_EQ(o.Fetch(1000), 5);
        // Every entry is evaluated exactly once, in order, before the final calculation; the
        // running totals below depend on that.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(EvaluateIFDdatasizeReading(o.tif, &o.dir[i]), 1);
        TIFFDir& td = o.tif->tif_dir;
        // The out-of-line values form three blocks (1066, 1072, 2000) or two when the SHORTs are
        // inline. The running totals are 5 + 8 + 6 = 19 and 5 + 8 = 13.
        EXPECT_EQ(td.td_ndirblocks, c.ends_file ? 2u : 3u);
        EXPECT_EQ(td.td_dirspace_read, c.ends_file ? 13u : 19u);  // the running total
        // The next directory offset is set by hand because the final calculation reads it from the
        // handle.
        o.tif->tif_nextdiroff = c.next;
        CalcFinalIFDdatasizeReading(o.tif, 5);
        EXPECT_EQ(td.td_dirspace_read, c.space) << c.next;
        // The first recorded block is the 5-byte value at 1066, right after the 66-byte IFD.
        EXPECT_EQ(td.td_dirblocks[0].offset, 1066u);
    }
}

// 2^61 LONG8 values of 8 bytes each make 2^64 bytes, which cannot be represented. 2^60 - 1 values
// make 2^63 - 8 bytes, which fits.
TEST(DirectorySpace, RefusesSizesBeyond64Bits) {
    TiffBytes b(kLittle, kBigTIFF);
    b.ifd()
        .entry(300, kLong8, uint64_t{1} << 61)
        .field(16)
        .entry(301, kLong8, (uint64_t{1} << 60) - 1)
        .field(16);
    Opened o(b.build(), true);
    ASSERT_EQ(o.Fetch(), 2);
    EXPECT_EQ(EvaluateIFDdatasizeReading(o.tif, &o.dir[0]), 0);
    EXPECT_EQ(EvaluateIFDdatasizeReading(o.tif, &o.dir[1]), 1);
    // Two evaluations total 2^64 - 16 bytes, which still fits; a third would pass 2^64.
    EXPECT_EQ(EvaluateIFDdatasizeReading(o.tif, &o.dir[1]), 1);
    EXPECT_EQ(EvaluateIFDdatasizeReading(o.tif, &o.dir[1]), 0);  // the total would wrap
    EXPECT_TRUE(HasMessage(o.log, true, "EvaluateIFDdatasizeReading", "Too large IFD data size"));
    // One error for the oversized first entry and one for the wrapping third evaluation.
    EXPECT_EQ(o.log.messages().size(), 2u) << Dump(o.log);
}

// ---- Registry lookup ----

TEST(FindTagIndex, FindsEveryRegisteredTagAndNothingElse) {
    Opened o(TiffBytes(kLittle, kClassic).build(), true);
    ASSERT_NE(o.tif, nullptr);
    // More than 100 definitions are expected to be registered once a handle is open.
    ASSERT_GT(o.tif->tif_nfields, 100u);
    for (size_t i = 0; i < o.tif->tif_nfields; ++i) {
        const uint32_t tag = o.tif->tif_fields[i]->field_tag;
        const int idx = TIFFFindTagIndex(o.tif, tag);
        ASSERT_GE(idx, 0);
        EXPECT_LE(idx, static_cast<int>(i));
        EXPECT_EQ(o.tif->tif_fields[idx]->field_tag, tag);
        if (idx > 0) {
            EXPECT_NE(o.tif->tif_fields[idx - 1]->field_tag, tag);
        }
    }
    // Tags with no definition, including the maximum 32-bit tag, return -1.
    for (const uint32_t tag : {0u, 1u, 2u, 65099u, 0xFFFFFFFFu})
        EXPECT_EQ(TIFFFindTagIndex(o.tif, tag), -1) << tag;
}

}  // namespace
}  // namespace quarvel::test
