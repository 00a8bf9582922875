// Opening through client procedures: mode strings, the header, mapping and
// the handle's life cycle.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "support/memfile.h"

namespace quarvel::test {
namespace {

// Opens in-memory files through TIFFClientOpenExt, via MemFile, and checks what the open does with
// each part of its input. This covers parsing the mode string, writing a new header or validating
// an existing one, mapping and the client-procedure checks. It also covers the errors reported and
// what TIFFCleanup, TIFFClose and the accessors do to the handle. MemFile counts map, unmap and
// seek calls, records whether it was closed, and can fail writes after a set number of bytes. With
// that, the tests show that a failed open never calls the close procedure and never alters
// existing bytes. Table-driven suites pair mode strings or headers with the flags, bytes or error
// text they must produce.
static_assert(std::endian::native == std::endian::little,
              "the expected flags and header bytes are those of a little-endian host");

using Bytes = std::vector<uint8_t>;

// Classic headers have a first directory offset of zero. The BigTIFF forms carry an offset size of
// 8 and a zero offset.
const Bytes kLeClassic = {0x49, 0x49, 0x2A, 0, 0, 0, 0, 0};
const Bytes kBeClassic = {0x4D, 0x4D, 0, 0x2A, 0, 0, 0, 0};
const Bytes kLeBig = {0x49, 0x49, 0x2B, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kBeBig = {0x4D, 0x4D, 0, 0x2B, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Short names keep the expected-flag tables readable.
constexpr uint32_t M = FILLORDER_MSB2LSB;
constexpr uint32_t L = FILLORDER_LSB2MSB;
constexpr uint32_t SW = TIFF_SWAB;
constexpr uint32_t BT = TIFF_BIGTIFF;
constexpr uint32_t MP = TIFF_MAPPED;
constexpr uint32_t SC = TIFF_STRIPCHOP;
constexpr uint32_t HO = TIFF_HEADERONLY;
constexpr uint32_t DF = TIFF_DEFERSTRILES;
constexpr uint32_t LZ = TIFF_LAZYSTRILES;
// The bits that the mode string and the header decide.
constexpr uint32_t kModeBits = TIFF_FILLORDER | SW | BT | MP | SC | HO | DF | LZ;

// Every 'H' in a mode string produces this warning once.
constexpr char kHostWarning[] =
    "H(ost) mode is deprecated. Since quarvel 4.5.1, it is an alias of 'B' / FILLORDER_MSB2LSB.";

// Only 'r' not followed by '+' as the second character opens read-only. "rh+" is therefore
// O_RDONLY, while "r+", "w" and "a" are O_RDWR.
int ExpectedOpenMode(const char* mode) {
    return (mode[0] == 'r' && mode[1] != '+') ? O_RDONLY : O_RDWR;
}

// ---- New headers -----------------------------------------------------------

struct NewHeaderCase {
    const char* mode;
    Bytes bytes;
};

void PrintTo(const NewHeaderCase& c, std::ostream* os) { *os << '"' << c.mode << '"'; }

class NewHeader : public ::testing::TestWithParam<NewHeaderCase> {};

// A new header is written during the open itself. No directory exists yet, so the current
// directory, row and strip are all-ones sentinels and the directory count is 0.
TEST_P(NewHeader, WritesBytesAndStartsWithoutDirectory) {
    const NewHeaderCase& c = GetParam();
    MessageLog log;
    MemFile f;
    TIFF* tif = f.Open(c.mode);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(f.data, c.bytes);

    // The expected properties come from the expected bytes: a first byte of 0x4D means big-endian
    // and 16 bytes means BigTIFF.
    const bool big_endian = c.bytes[0] == 0x4D;
    const bool bigtiff = c.bytes.size() == 16;
    EXPECT_EQ(TIFFIsBigEndian(tif), big_endian);
    // On this little-endian host, a big-endian file is exactly the byte-swapped case.
    EXPECT_EQ(TIFFIsByteSwapped(tif), big_endian);
    EXPECT_EQ(TIFFIsBigTIFF(tif), bigtiff);
    EXPECT_EQ(tif->tif_header_size, c.bytes.size());
    // The handle keeps the header in host order.
    EXPECT_EQ(tif->tif_header.common.tiff_version, bigtiff ? 43 : 42);
    if (bigtiff) {
        EXPECT_EQ(tif->tif_header.big.tiff_offsetsize, 8);
    }
    // Even a "w" open reports O_RDWR.
    EXPECT_EQ(TIFFGetMode(tif), O_RDWR);
    EXPECT_EQ(TIFFCurrentDirectory(tif), 0xFFFFFFFFu);
    EXPECT_EQ(tif->tif_curdircount, 0u);
    EXPECT_EQ(tif->tif_diroff, 0u);
    EXPECT_EQ(TIFFCurrentRow(tif), 0xFFFFFFFFu);
    EXPECT_EQ(TIFFCurrentStrip(tif), 0xFFFFFFFFu);
    TIFFClose(tif);
    EXPECT_TRUE(f.closed);
    EXPECT_TRUE(log.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NewHeader,
    ::testing::ValuesIn(std::vector<NewHeaderCase>{
        {"w", kLeClassic},
        {"wl", kLeClassic},
        {"wb", kBeClassic},
        {"wbl", kBeClassic},  // 'l' does not undo 'b'
        {"w8", kLeBig},
        {"w8b", kBeBig},
        {"wb8", kBeBig},
        {"a", kLeClassic},  // 'a' on an empty file
        {"ab8", kBeBig},
        {"r+", kLeClassic},    // 'r+' on an empty file writes a header instead of failing
        {"r+b8", kLeClassic},  // 'b' and '8' only act when creating
    }));

// Each case allows fewer bytes than the header needs: 0 or 7 of 8, and 8 or 15 of 16. The open
// fails with one message and does not call the close procedure.
TEST(NewHeader, ShortWriteFailsWithoutClosingTheFile) {
    struct Case {
        const char* mode;
        int64_t writable;
    };
    for (const Case c : {Case{"w", 0}, Case{"w", 7}, Case{"w8", 8}, Case{"w8b", 15}}) {
        SCOPED_TRACE(std::string(c.mode) + " with " + std::to_string(c.writable) +
                     " bytes writable");
        MessageLog log;
        MemFile f;
        f.fail_write_after = c.writable;
        EXPECT_EQ(f.Open(c.mode), nullptr);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].module, "mem.tif");
        EXPECT_EQ(log.messages()[0].text, "Error writing TIFF header");
        EXPECT_FALSE(f.closed);
    }
}

// ---- Existing headers --------------------------------------------------------

struct ExistingCase {
    const char* label;
    const char* mode;
    Bytes bytes;
    uint32_t flags;     // TIFF_SWAB and TIFF_BIGTIFF expected after a successful open
    uint64_t diroff;    // first directory offset in host order
    const char* error;  // expected message, or null when the open succeeds
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.label; }

class ExistingHeader : public ::testing::TestWithParam<ExistingCase> {};

// Whether or not validation passes, the file's bytes never change, neither after the open nor
// after closing. A failure logs exactly one error under the file name, with no close and no unmap.
TEST_P(ExistingHeader, IsCheckedAndNeverRewritten) {
    const ExistingCase& c = GetParam();
    MessageLog log;
    MemFile f(c.bytes);
    TIFF* tif = f.Open(c.mode);
    EXPECT_EQ(f.data, c.bytes);
    if (c.error) {
        EXPECT_EQ(tif, nullptr);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_TRUE(log.messages()[0].error);
        EXPECT_EQ(log.messages()[0].module, "mem.tif");
        EXPECT_EQ(log.messages()[0].text, c.error);
        EXPECT_FALSE(f.closed);
        EXPECT_EQ(f.unmap_calls, 0);
        // This closes a handle that opened when it should have failed, so it does not leak into
        // later cases.
        if (tif) TIFFClose(tif);
        return;
    }
    ASSERT_NE(tif, nullptr);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(tif->tif_flags & (SW | BT), c.flags);
    EXPECT_EQ(TIFFIsByteSwapped(tif), (c.flags & SW) != 0);
    EXPECT_EQ(TIFFIsBigTIFF(tif), (c.flags & BT) != 0);
    EXPECT_EQ(TIFFIsBigEndian(tif), c.bytes[0] == 0x4D);
    EXPECT_EQ(tif->tif_header_size, (c.flags & BT) ? 16 : 8);
    EXPECT_EQ(tif->tif_header.common.tiff_version, (c.flags & BT) ? 43 : 42);
    // The first directory offset is read from the header variant matching the file's form.
    const uint64_t diroff =
        (c.flags & BT) ? tif->tif_header.big.tiff_diroff : tif->tif_header.classic.tiff_diroff;
    EXPECT_EQ(diroff, c.diroff);
    // For read modes, the next directory to read is the header's first directory offset.
    if (c.mode[0] == 'r') {
        EXPECT_EQ(tif->tif_nextdiroff, c.diroff);
    }
    EXPECT_NE(tif->tif_flags & TIFF_OWNRAWBUF, 0u);
    TIFFClose(tif);
    EXPECT_EQ(f.data, c.bytes);
}

// In a bad-magic message, the number is the first two bytes read low byte first: 0x89, 0x50 give
// 0x5089 = 20617. The version is read in the file's order, so "MM" followed by 2A 00 gives 0x2A00
// = 10752. The 0x45 0x50 magic opens as little-endian.
INSTANTIATE_TEST_SUITE_P(
    Headers, ExistingHeader,
    ::testing::ValuesIn(std::vector<ExistingCase>{
        {"LittleClassic",
         "rh",
         {0x49, 0x49, 0x2A, 0, 0x78, 0x56, 0x34, 0x12},
         0,
         0x12345678,
         nullptr},
        {"BigClassic",
         "rh",
         {0x4D, 0x4D, 0, 0x2A, 0x12, 0x34, 0x56, 0x78},
         SW,
         0x12345678,
         nullptr},
        {"LittleBigTiff",
         "rh",
         {0x49, 0x49, 0x2B, 0, 8, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1},
         BT,
         0x0102030405060708,
         nullptr},
        {"BigBigTiff",
         "rh",
         {0x4D, 0x4D, 0, 0x2B, 0, 8, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
         SW | BT,
         0x0102030405060708,
         nullptr},
        {"MdiOpensLittleEndian", "rh", {0x45, 0x50, 0x2A, 0, 8, 0, 0, 0}, 0, 8, nullptr},
        // With 'h' the first directory is never looked at.
        {"HeaderOnlyIgnoresDamagedDirectory",
         "rh",
         {0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 0xFF, 0xFF, 0xFF},
         0,
         8,
         nullptr},
        {"UpdateBigClassic", "r+h", {0x4D, 0x4D, 0, 0x2A, 0, 0, 0, 8}, SW, 8, nullptr},
        // Only the header decides the byte order and the form of an existing file.
        {"ReadLittleWithB", "rhb", kLeClassic, 0, 0, nullptr},
        {"AppendLittleWithB", "ahb", kLeClassic, 0, 0, nullptr},
        {"AppendClassicWith8", "a8", kLeClassic, 0, 0, nullptr},
        {"AppendBig", "a", kBeClassic, SW, 0, nullptr},
        {"AppendBigTiffWithL", "al", kBeBig, SW | BT, 0, nullptr},

        {"PngMagic",
         "rh",
         {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A},
         0,
         0,
         "Not a TIFF or MDI file, bad magic number 20617 (0x5089)"},
        {"BigEndianMdiMagic",
         "rh",
         {0x50, 0x45, 0, 0x2A, 0, 0, 0, 8},
         0,
         0,
         "Not a TIFF or MDI file, bad magic number 17744 (0x4550)"},
        {"MixedMagic",
         "rh",
         {0x49, 0x4D, 0x2A, 0, 8, 0, 0, 0},
         0,
         0,
         "Not a TIFF or MDI file, bad magic number 19785 (0x4d49)"},
        {"AppendDoesNotOverwriteGarbage",
         "a",
         {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A},
         0,
         0,
         "Not a TIFF or MDI file, bad magic number 20617 (0x5089)"},
        {"BadVersion",
         "rh",
         {0x49, 0x49, 0x2C, 0, 8, 0, 0, 0},
         0,
         0,
         "Not a TIFF file, bad version number 44 (0x2c)"},
        {"BadVersionIsSwapped",
         "r+h",
         {0x4D, 0x4D, 0x2A, 0, 0, 0, 0, 8},
         0,
         0,
         "Not a TIFF file, bad version number 10752 (0x2a00)"},
        {"BigTiffOffsetSize4",
         "rh",
         {0x49, 0x49, 0x2B, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         0,
         "Not a TIFF file, bad BigTIFF offsetsize 4 (0x4)"},
        {"BigTiffOffsetSize4BigEndian",
         "rh",
         {0x4D, 0x4D, 0, 0x2B, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         0,
         "Not a TIFF file, bad BigTIFF offsetsize 4 (0x4)"},
        {"BigTiffReserved",
         "rh",
         {0x49, 0x49, 0x2B, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         0,
         "Not a TIFF file, bad BigTIFF unused 1 (0x1)"},
        // The reserved field is reported as read, without swapping.
        {"BigTiffReservedBigEndian",
         "ah",
         {0x4D, 0x4D, 0, 0x2B, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         0,
         "Not a TIFF file, bad BigTIFF unused 256 (0x100)"},
    }),
    [](const ::testing::TestParamInfo<ExistingCase>& c) { return std::string(c.param.label); });

// Every prefix length from first to last is tried. "r" fails on an empty file, where "r+" would
// write a header. BigTIFF prefixes of 8 to 15 bytes fail although they cover a classic-sized
// header. Each failure logs one message, leaves the bytes as they were and does not close.
TEST(ExistingHeader, TruncatedHeaderCannotBeRead) {
    struct Case {
        const char* mode;
        const Bytes* header;
        size_t first, last;  // prefix lengths tried
    };
    const Case cases[] = {
        {"r", &kLeClassic, 0, 0}, {"rh", &kLeClassic, 0, 7}, {"rh", &kBeClassic, 1, 7},
        {"rh", &kLeBig, 8, 15},   {"rh", &kBeBig, 8, 15},    {"r+h", &kLeBig, 8, 15},
        {"ah", &kBeBig, 8, 15},
    };
    for (const Case& c : cases) {
        for (size_t n = c.first; n <= c.last; ++n) {
            SCOPED_TRACE(std::string(c.mode) + ", " + std::to_string(n) + " of " +
                         std::to_string(c.header->size()) + " header bytes");
            MessageLog log;
            const Bytes prefix(c.header->begin(), c.header->begin() + static_cast<ptrdiff_t>(n));
            MemFile f(prefix);
            EXPECT_EQ(f.Open(c.mode), nullptr);
            ASSERT_EQ(log.messages().size(), 1u);
            EXPECT_EQ(log.messages()[0].module, "mem.tif");
            EXPECT_EQ(log.messages()[0].text, "Cannot read TIFF header");
            EXPECT_EQ(f.data, prefix);
            EXPECT_FALSE(f.closed);
        }
    }
}

// ---- Mode letters --------------------------------------------------------------

struct ModeCase {
    const char* mode;
    bool existing;      // the file holds a little-endian classic header; else it is empty
    uint32_t flags;     // tif_flags & kModeBits after opening
    int host_warnings;  // deprecation warnings expected for 'H'
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << '"' << c.mode << '"' << (c.existing ? " on an existing file" : " on an empty file");
}

class ModeLetters : public ::testing::TestWithParam<ModeCase> {};

// Only the bits that the mode string and header decide are compared, so other flags do not matter
// here.
TEST_P(ModeLetters, SetFlags) {
    const ModeCase& c = GetParam();
    MessageLog log;
    MemFile f(c.existing ? kLeClassic : Bytes{});
    TIFF* tif = f.Open(c.mode);
    ASSERT_NE(tif, nullptr) << (log.errors().empty() ? "" : log.errors()[0]);
    EXPECT_EQ(tif->tif_flags & kModeBits, c.flags)
        << std::hex << "got 0x" << (tif->tif_flags & kModeBits) << ", want 0x" << c.flags;
    EXPECT_EQ(TIFFGetMode(tif), ExpectedOpenMode(c.mode));
    // TIFFIsMSB2LSB is true exactly when the fill-order bits equal M.
    EXPECT_EQ(TIFFIsMSB2LSB(tif), (c.flags & TIFF_FILLORDER) == M);
    EXPECT_TRUE(log.errors().empty());
    // The warning count must match, and every message logged must be the host warning.
    ASSERT_EQ(log.warnings().size(), static_cast<size_t>(c.host_warnings));
    for (const Message& m : log.messages()) {
        EXPECT_EQ(m.module, "mem.tif");
        EXPECT_EQ(m.text, kHostWarning);
    }
    TIFFClose(tif);
}

// 'B' and 'L' choose the fill order and the last one wins, so "wLB" gives M and "wBL" gives L. 'H'
// acts like 'B' and adds one warning per occurrence. Read-only opens default to mapping and strip
// chopping, and 'm', 'M', 'c', 'C' and 'O' act only there. "r+" keeps strip chopping even with 'c'
// but never maps. 'D' works in any mode, and 'h' always sets HO. 'b' and '8' change nothing on an
// existing file.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeLetters,
    ::testing::ValuesIn(std::vector<ModeCase>{
        {"w", false, M, 0},
        {"wl", false, M, 0},
        {"wb", false, M | SW, 0},
        {"w8", false, M | BT, 0},
        {"wL", false, L, 0},
        {"wLB", false, M, 0},
        {"wBL", false, L, 0},
        {"wLH", false, M, 1},
        {"wHLH", false, M, 2},
        // Mapping, strip chopping and lazy loading are for read-only handles.
        {"wM", false, M, 0},
        {"wm", false, M, 0},
        {"wC", false, M, 0},
        {"wc", false, M, 0},
        {"wO", false, M, 0},
        {"wD", false, M | DF, 0},
        {"wh", false, M | HO, 0},
        {"wxyz+", false, M, 0},  // unknown letters are ignored
        {"a", false, M, 0},
        {"ab8", false, M | SW | BT, 0},
        {"aMCO", false, M, 0},
        {"aD", false, M | DF, 0},
        {"r+", false, M | SC, 0},
        {"r+b8", false, M | SC, 0},
        {"r+c", false, M | SC, 0},
        {"r+C", false, M | SC, 0},
        {"r+MO", false, M | SC, 0},
        {"r+D", false, M | SC | DF, 0},
        {"rh", true, M | MP | SC | HO, 0},
        {"rh+", true, M | MP | SC | HO, 0},  // '+' counts only as the second character
        {"rhm", true, M | SC | HO, 0},
        {"rhmM", true, M | MP | SC | HO, 0},
        {"rhc", true, M | MP | HO, 0},
        {"rhcC", true, M | MP | SC | HO, 0},
        {"rhO", true, M | MP | SC | HO | DF | LZ, 0},
        {"rhD", true, M | MP | SC | HO | DF, 0},
        {"rhL", true, L | MP | SC | HO, 0},
        {"rhLH", true, M | MP | SC | HO, 1},
        {"rhb", true, M | MP | SC | HO, 0},
        {"rha8", true, M | MP | SC | HO, 0},  // only the first character chooses the access
        {"r+h", true, M | SC | HO, 0},
        {"r+hcM", true, M | SC | HO, 0},
        {"a", true, M, 0},
        {"ah", true, M | HO, 0},
        {"ab8", true, M, 0},
    }));

// With per-handle options, each 'H' warning goes to the options handler as a warning, twice for
// "wHH".
TEST(ModeLetters, HostWarningGoesToTheOptionsHandler) {
    MessageLog log;
    MemFile f;
    TIFF* tif = f.Open("wHH", log.Options());
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(log.messages().size(), 2u);
    for (const Message& m : log.messages()) {
        EXPECT_FALSE(m.error);
        EXPECT_TRUE(m.per_handle);
        EXPECT_EQ(m.text, kHostWarning);
    }
    TIFFClose(tif);
}

TEST(ModeLetters, BadFirstCharacterFailsBeforeAnyCall) {
    // The first character must be a lowercase r, w or a. Anything else fails before the seek, map
    // or close procedure is touched.
    for (const char* mode : {"x", "", "R", "+r", " r", "W", "hr"}) {
        SCOPED_TRACE(std::string("mode \"") + mode + "\"");
        MessageLog log;
        MemFile f(kLeClassic);
        EXPECT_EQ(f.Open(mode), nullptr);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].module, "TIFFClientOpenExt");
        EXPECT_EQ(log.messages()[0].text, std::string("\"") + mode + "\": Bad mode");
        EXPECT_EQ(f.map_calls, 0);
        EXPECT_EQ(f.pos, 0u);
        EXPECT_FALSE(f.closed);
    }
}

// ---- Client procedures ---------------------------------------------------------

TEST(ClientProcedures, EachRequiredProcedureIsChecked) {
    // Each of the five required procedures is left null in turn. Every time the open fails with
    // one message and calls nothing.
    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE("missing procedure " + std::to_string(missing));
        MessageLog log;
        MemFile f(kLeClassic);
        TIFF* tif = TIFFClientOpenExt(
            "mem.tif", "rh", &f, missing == 0 ? nullptr : MemFile::Read,
            missing == 1 ? nullptr : MemFile::Write, missing == 2 ? nullptr : MemFile::Seek,
            missing == 3 ? nullptr : MemFile::Close, missing == 4 ? nullptr : MemFile::Size,
            MemFile::Map, MemFile::Unmap, nullptr);
        EXPECT_EQ(tif, nullptr);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].module, "TIFFClientOpenExt");
        EXPECT_EQ(log.messages()[0].text, "One of the client procedures is NULL pointer.");
        EXPECT_EQ(f.pos, 0u);
        EXPECT_EQ(f.map_calls, 0);
        EXPECT_FALSE(f.closed);
    }
}

TEST(ClientProcedures, MissingProcedureIsReportedOnTheNewHandle) {
    struct Seen {
        int calls = 0;
        thandle client = nullptr;
        std::string module, text;
    } seen;
    // The handler captures the client data of the handle it receives, to show the error is raised
    // on a handle that already holds &f.
    auto handler = [](TIFF* tif, void* user, const char* module, const char* fmt, va_list ap) {
        auto* s = static_cast<Seen*>(user);
        ++s->calls;
        s->client = tif ? TIFFClientdata(tif) : nullptr;
        s->module = module;
        s->text = FormatV(fmt, ap);
        return 1;
    };
    MessageLog log;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, handler, &seen);
    MemFile f;
    // Only the size procedure is null here; map and unmap may be null, as the mapping tests show.
    EXPECT_EQ(TIFFClientOpenExt("mem.tif", "w", &f, MemFile::Read, MemFile::Write, MemFile::Seek,
                                MemFile::Close, nullptr, nullptr, nullptr, opts),
              nullptr);
    TIFFOpenOptionsFree(opts);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.client, &f);
    EXPECT_EQ(seen.module, "TIFFClientOpenExt");
    EXPECT_EQ(seen.text, "One of the client procedures is NULL pointer.");
    EXPECT_TRUE(log.messages().empty());  // the handler took it
}

TEST(ClientProcedures, GettersReturnTheStoredProcedures) {
    MemFile f(kLeClassic);
    TIFF* tif = f.Open("rh");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFGetReadProc(tif), &MemFile::Read);
    EXPECT_EQ(TIFFGetWriteProc(tif), &MemFile::Write);
    EXPECT_EQ(TIFFGetSeekProc(tif), &MemFile::Seek);
    EXPECT_EQ(TIFFGetCloseProc(tif), &MemFile::Close);
    EXPECT_EQ(TIFFGetSizeProc(tif), &MemFile::Size);
    EXPECT_EQ(TIFFGetMapFileProc(tif), &MemFile::Map);
    EXPECT_EQ(TIFFGetUnmapFileProc(tif), &MemFile::Unmap);
    TIFFClose(tif);
}

// ---- Mapping ---------------------------------------------------------------------

TEST(Mapping, OnlyReadOnlyOpensMapAndCloseUnmapsOnce) {
    struct Case {
        const char* mode;
        bool mappable;
        int map_calls;
        bool mapped;
    };
    // "rhmM" maps again because the later 'M' overrides 'm'. A map procedure that fails is still
    // called once but leaves the handle unmapped. "r+h" and "ah" never call it.
    for (const Case c :
         {Case{"rh", true, 1, true}, Case{"rhm", true, 0, false}, Case{"rhmM", true, 1, true},
          Case{"rh", false, 1, false}, Case{"r+h", true, 0, false}, Case{"ah", true, 0, false}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.mappable ? "" : ", map fails"));
        MessageLog log;
        MemFile f({0x49, 0x49, 0x2A, 0, 0, 0, 0, 0, 'd', 'a', 't', 'a'});
        f.mappable = c.mappable;
        TIFF* tif = f.Open(c.mode);
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(f.map_calls, c.map_calls);
        EXPECT_EQ((tif->tif_flags & TIFF_MAPPED) != 0, c.mapped);
        if (c.mapped) {
            // The mapping is MemFile's own vector storage, covering all of its bytes.
            EXPECT_EQ(tif->tif_mapbase, f.data.data());
            EXPECT_EQ(tif->tif_mapsize, static_cast<tmsize>(f.data.size()));
        }
        TIFFClose(tif);
        // Unmap runs once, and only if the map succeeded.
        EXPECT_EQ(f.unmap_calls, c.mapped ? 1 : 0);
        EXPECT_TRUE(log.messages().empty());
    }
}

// Null map and unmap procedures are replaced by defaults that never map, so even 'M' leaves the
// handle unmapped.
TEST(Mapping, AbsentProceduresAreReplacedByNoMapDefaults) {
    MemFile f(kLeClassic);
    TIFF* tif =
        TIFFClientOpenExt("mem.tif", "rhM", &f, MemFile::Read, MemFile::Write, MemFile::Seek,
                          MemFile::Close, MemFile::Size, nullptr, nullptr, nullptr);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFGetMapFileProc(tif), &_TIFFNoMapProc);
    EXPECT_EQ(TIFFGetUnmapFileProc(tif), &_TIFFNoUnmapProc);
    EXPECT_EQ(tif->tif_flags & TIFF_MAPPED, 0u);
    TIFFClose(tif);
    EXPECT_TRUE(f.closed);
}

// Without 'h' the first directory is read after mapping. The header points it at offset 0, so the
// open fails, unmaps once and does not close.
TEST(Mapping, FailedOpenReleasesTheMapping) {
    // Mapped before the first directory is read; that read fails here (there is none).
    MessageLog log;
    MemFile f({0x49, 0x49, 0x2A, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(f.Open("r"), nullptr);
    EXPECT_FALSE(log.errors().empty());
    EXPECT_EQ(f.map_calls, 1);
    EXPECT_EQ(f.unmap_calls, 1);
    EXPECT_FALSE(f.closed);
}

// 2^41 reaches the seek procedure, which fails. 2^63 is outside the signed 64-bit range, so it is
// refused without a call. INT64_MAX >> 24 = 2^39 - 1 succeeds.
TEST(ClientProcedures, CheckedSeekLandsExactlyOrFails) {
    MemFile f(kLeClassic);
    TIFF* tif = f.Open("rh");
    ASSERT_NE(tif, nullptr);
    EXPECT_TRUE(_TIFFSeekChecked(tif, 5));
    EXPECT_EQ(f.pos, 5u);
    EXPECT_FALSE(_TIFFSeekChecked(tif, uint64_t{1} << 41));  // the seek procedure fails
    const int calls = f.seek_calls;
    EXPECT_FALSE(_TIFFSeekChecked(tif, uint64_t{1} << 63));  // refused before calling it
    EXPECT_EQ(f.seek_calls, calls);
    EXPECT_TRUE(_TIFFSeekChecked(tif, INT64_MAX >> 24));

    // A seek that lands elsewhere is a failure.
    tif->tif_seekproc = [](thandle h, toff off, int whence) {
        return MemFile::Seek(h, off + (off == 7), whence);
    };
    EXPECT_FALSE(_TIFFSeekChecked(tif, 7));
    EXPECT_TRUE(_TIFFSeekChecked(tif, 6));
    // The normal procedure is put back before the handle is closed.
    tif->tif_seekproc = MemFile::Seek;
    TIFFClose(tif);
}

// ---- Life cycle and accessors ------------------------------------------------

TEST(Handle, CleanupDoesNotCloseAndCloseIgnoresNull) {
    // TIFFClose on null does nothing, and TIFFCleanup frees the handle without calling the close
    // procedure.
    TIFFClose(nullptr);
    MemFile f;
    TIFF* tif = f.Open("w");
    ASSERT_NE(tif, nullptr);
    TIFFCleanup(tif);
    EXPECT_FALSE(f.closed);
}

TEST(Handle, AccessorsStoreAndReturnThePreviousValue) {
    char name[] = "first.tif";
    MemFile f;
    TIFF* tif = f.Open("wL", nullptr, name);
    ASSERT_NE(tif, nullptr);
    // Changing the caller's buffer after opening does not change the name the handle reports.
    name[0] = 'X';  // the handle has its own copy
    EXPECT_STREQ(TIFFFileName(tif), "first.tif");
    const char* own = TIFFFileName(tif);
    static const char other[] = "other.tif";
    EXPECT_EQ(TIFFSetFileName(tif, other), own);
    EXPECT_EQ(TIFFFileName(tif), other);  // stored, not copied
    EXPECT_EQ(TIFFSetFileName(tif, own), other);

    // A handle opened through client procedures reports descriptor 0. Every setter returns the
    // value it replaces.
    EXPECT_EQ(TIFFFileno(tif), 0);
    EXPECT_EQ(TIFFSetFileno(tif, 42), 0);
    EXPECT_EQ(TIFFSetFileno(tif, 0), 42);
    EXPECT_EQ(TIFFClientdata(tif), &f);
    int other_client = 0;
    EXPECT_EQ(TIFFSetClientdata(tif, &other_client), &f);
    EXPECT_EQ(TIFFSetClientdata(tif, &f), &other_client);
    // TIFFSetMode stores any value without checking it; O_RDWR is restored before closing.
    EXPECT_EQ(TIFFSetMode(tif, 12345), O_RDWR);
    EXPECT_EQ(TIFFSetMode(tif, O_RDWR), 12345);

    // "wL" selects LSB2MSB fill order, and a handle with no directory is neither tiled nor
    // upsampled.
    EXPECT_EQ(TIFFIsMSB2LSB(tif), 0);
    EXPECT_EQ(TIFFIsTiled(tif), 0);
    EXPECT_EQ(TIFFIsUpSampled(tif), 0);
    TIFFClose(tif);
    EXPECT_TRUE(f.closed);
}

}  // namespace
}  // namespace quarvel::test
