// Writing directories: entry types and layout, rationals, classic-file
// conversions, chains and SubIFDs, custom tags of every type, failures of
// the client's write procedure, and tags checked with tifffile.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "directory/dir_write.h"
#include "directory/ifd_view.h"
#include "support/interop.h"
#include "support/memfile.h"

namespace quarvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The four forms a file can take.
struct Form {
    // Used as the suffix of the test name.
    const char* name;
    const char* mode;  // for writing
};
// Little and big endian in classic and BigTIFF form. A mode containing '8' selects BigTIFF, and
// the tests detect the form by searching the mode for that character.
constexpr Form kForms[] = {
    {"ClassicLE", "wl"},
    {"ClassicBE", "wb"},
    {"BigLE", "wl8"},
    {"BigBE", "wb8"},
};

// A handle over an in-memory file, with every message recorded and the
// memory accounting on, so that a leak shows at close.
class Writer {
  public:
    // The options come from the log, so the handle's messages are recorded there. The 1 GiB limit
    // turns on memory accounting without restricting any test.
    explicit Writer(const char* mode = "w") {
        opts_ = log.Options();
        TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts_, 1 << 30);
        tif = file.Open(mode, opts_);
    }
    ~Writer() { Close(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Can run more than once: the pointer is reset after closing. It then fails the test for any
    // logged error mentioning tif_cur_cumulated_mem_alloc, scanning every error so far, including
    // those of earlier handles.
    void Close() {
        if (tif) TIFFClose(tif);
        tif = nullptr;
        for (const std::string& e : log.errors())
            EXPECT_EQ(e.find("tif_cur_cumulated_mem_alloc"), std::string::npos) << e;
    }
    // Reopens the file's bytes with another mode.
    TIFF* Reopen(const char* mode) {
        // Closes first, so the new handle reads the bytes the close produced, with the same
        // options and log.
        Close();
        tif = file.Open(mode, opts_);
        return tif;
    }

    MessageLog log;
    MemFile file;
    // Null if opening failed.
    TIFF* tif = nullptr;

  private:
    // Taken from log.Options() and reused by Reopen.
    TIFFOpenOptions* opts_ = nullptr;
};

// Greyscale 8-bit image tags.
void SetImage(TIFF* tif, uint32_t width, uint32_t height, uint32_t rows_per_strip) {
    // An ASSERT in a void helper returns only from the helper; the calling test carries on with
    // the failure recorded.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip), 1);
}

// One small image with its pixels, the strips written encoded.
void WriteImage(TIFF* tif, uint32_t width, uint32_t height, uint8_t seed) {
    // RowsPerStrip equals the height, so the image is a single strip, strip 0.
    SetImage(tif, width, height, height);
    // size_t{width} widens before the multiplication.
    Bytes pixels(size_t{width} * height);
    // Pixel i is seed + i modulo 256; the tests that read pixels back check against the same rule.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(seed + i);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, pixels.data(), static_cast<tmsize>(pixels.size())),
              static_cast<tmsize>(pixels.size()));
}

// Both this and HasWarning need the module and the text to match exactly; they differ only in the
// error flag.
bool HasError(const MessageLog& log, const std::string& module, const std::string& text) {
    for (const Message& m : log.messages())
        if (m.error && m.module == module && m.text == text) return true;
    return false;
}
bool HasWarning(const MessageLog& log, const std::string& module, const std::string& text) {
    for (const Message& m : log.messages())
        if (!m.error && m.module == module && m.text == text) return true;
    return false;
}

// ---- Layout and chains, in all four forms ----

class WriteFormTest : public ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, WriteFormTest, ::testing::ValuesIn(kForms),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_P(WriteFormTest, ThreeImagesMakeAChainEachIfdAfterItsData) {
    Writer w(GetParam().mode);
    ASSERT_NE(w.tif, nullptr);
    for (uint8_t i = 0; i < 3; ++i) {
        // Widths 5, 6 and 7, three rows each, seeds 0, 10 and 20.
        WriteImage(w.tif, 5 + i, 3, static_cast<uint8_t>(10 * i));
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        // A fresh directory, not in the file, numbered after the last one.
        EXPECT_EQ(w.tif->tif_diroff, 0u);
        // tif_curdir stays at the number of the directory just written while tif_curdircount
        // counts it, so after the first write they are 0 and 1.
        EXPECT_EQ(w.tif->tif_curdir, i);
        EXPECT_EQ(w.tif->tif_curdircount, i + 1u);
    }
    w.Close();

    const FileView v(w.file.data);
    const std::vector<uint64_t> chain = v.chain();
    ASSERT_EQ(chain.size(), 3u);
    uint64_t previous_end = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        const IfdView ifd = v.ifd(chain[i]);
        // Every IFD starts at an even offset.
        EXPECT_EQ(ifd.offset % 2, 0u);
        const IfdEntry* offsets = ifd.find(TIFFTAG_STRIPOFFSETS);
        ASSERT_NE(offsets, nullptr);
        // Each IFD comes after its strip and each strip after the previous IFD. With a single
        // strip, the entry's field holds the strip offset itself.
        EXPECT_GT(ifd.offset, offsets->field) << "the IFD follows its image data";
        EXPECT_GT(offsets->field, previous_end);
        previous_end = ifd.offset;
        // Entries must be in ascending tag order.
        for (size_t k = 1; k < ifd.entries.size(); ++k)
            EXPECT_LT(ifd.entries[k - 1].tag, ifd.entries[k].tag);
    }

    // The library reads every image back.
    ASSERT_NE(w.Reopen("r"), nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(w.tif), 3u);
    for (uint16_t i = 0; i < 3; ++i) {
        ASSERT_EQ(TIFFSetDirectory(w.tif, i), 1);
        uint32_t width = 0;
        ASSERT_EQ(TIFFGetField(w.tif, TIFFTAG_IMAGEWIDTH, &width), 1);
        EXPECT_EQ(width, 5u + i);
        Bytes got(width * 3);
        ASSERT_EQ(TIFFReadEncodedStrip(w.tif, 0, got.data(), -1), static_cast<tmsize>(got.size()));
        // Pixel k of image i is 10 × i + k, from WriteImage's seed rule.
        for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], static_cast<uint8_t>(10 * i + k));
    }
}

TEST_P(WriteFormTest, OutOfLineValuesFollowTheIfdAtEvenOffsets) {
    Writer w(GetParam().mode);
    ASSERT_NE(w.tif, nullptr);
    // A mode containing '8' is BigTIFF, where an 8-byte rational fits in the entry and stays in
    // line.
    const bool big = std::string(GetParam().mode).find('8') != std::string::npos;
    WriteImage(w.tif, 4, 2, 0);
    // 11 bytes (odd) and, in classic files, the two 8-byte rationals of the
    // position: the only out-of-line values of this directory.
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SOFTWARE, "abcdefghij"), 1);
    if (!big) {
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_XPOSITION, 0.5), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    // The file length right after the first directory, which is where its last out-of-line value
    // ends.
    const uint64_t end_first = w.file.data.size();
    SetImage(w.tif, 4, 2, 2);  // no image data: the IFD comes next
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();

    const FileView v(w.file.data);
    const std::vector<uint64_t> chain = v.chain();
    ASSERT_EQ(chain.size(), 2u);
    const IfdView first = v.ifd(chain[0]);
    const IfdEntry* software = first.find(TIFFTAG_SOFTWARE);
    ASSERT_NE(software, nullptr);
    EXPECT_EQ(software->type, TIFF_ASCII);
    // Ten characters plus the terminating NUL make 11 bytes, too many for the entry's field in
    // either form, so the string is stored out of line.
    EXPECT_EQ(software->count, 11u);
    // Emitted in the fixed order: XPosition and YPosition (named tags)
    // before Software (custom), each at an even offset after the IFD.
    uint64_t software_at = first.offset + first.size;
    if (!big) {
        // The writer emits YPosition too, although only XPosition was set; the test requires both
        // entries.
        const IfdEntry* xpos = first.find(TIFFTAG_XPOSITION);
        const IfdEntry* ypos = first.find(TIFFTAG_YPOSITION);
        ASSERT_TRUE(xpos && ypos);
        EXPECT_EQ(xpos->field, first.offset + first.size);
        // 0.5 is written as the rational 1/2.
        EXPECT_EQ(v.values(*xpos), (std::vector<uint64_t>{1, 2}));
        // Each rational takes 8 bytes, so YPosition follows XPosition at +8 and Software starts at
        // +16.
        EXPECT_EQ(ypos->field, first.offset + first.size + 8);
        software_at += 16;
    }
    EXPECT_EQ(software->field, software_at);
    // In a classic file that is offset + size + 16 + 11: an odd end, because nothing pads the
    // string.
    EXPECT_EQ(end_first, software_at + 11) << "the directory ends at an odd offset";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&w.file.data[software_at])), "abcdefghij");
    // The next IFD starts one byte later, at the next even offset.
    EXPECT_EQ(chain[1], end_first + 1) << "the next directory starts at the next even offset";
}

TEST_P(WriteFormTest, SubIfdsAreLinkedIntoTheirSlotsThenTheMainChainResumes) {
    for (const uint16_t children : {uint16_t{1}, uint16_t{2}}) {
        SCOPED_TRACE(children);
        Writer w(GetParam().mode);
        ASSERT_NE(w.tif, nullptr);
        WriteImage(w.tif, 8, 2, 0);
        // Zero offsets; the checks below show the slots filled in as the children are written.
        const uint64_t zeros[2] = {0, 0};
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SUBIFD, children, zeros), 1);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        // Once the parent is written the handle is in SubIFD mode, and the next directories
        // written go into its slots.
        EXPECT_NE(w.tif->tif_flags & TIFF_INSUBIFD, 0u);
        for (uint16_t c = 0; c < children; ++c) {
            WriteImage(w.tif, 4 + c, 1, static_cast<uint8_t>(c));
            ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE), 1);
            ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
            // Every child is directory 0 of its own level.
            EXPECT_EQ(w.tif->tif_curdir, 0u) << "SubIFDs are numbered 0";
        }
        // Writing the last child leaves SubIFD mode without any other call; with two children it
        // takes both writes.
        EXPECT_EQ(w.tif->tif_flags & TIFF_INSUBIFD, 0u);
        WriteImage(w.tif, 9, 2, 0);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        // The main chain resumes, and the next image becomes directory 1.
        EXPECT_EQ(w.tif->tif_curdir, 1u);
        w.Close();

        const FileView v(w.file.data);
        const std::vector<uint64_t> chain = v.chain();
        ASSERT_EQ(chain.size(), 2u);
        const IfdView parent = v.ifd(chain[0]);
        const IfdEntry* sub = parent.find(TIFFTAG_SUBIFD);
        ASSERT_NE(sub, nullptr);
        // The SubIFD entry is IFD8 in BigTIFF and IFD in classic files.
        EXPECT_EQ(sub->type, v.big() ? TIFF_IFD8 : TIFF_IFD);
        EXPECT_EQ(sub->count, children);
        const std::vector<uint64_t> slots = v.values(*sub);
        ASSERT_EQ(slots.size(), children);
        for (uint16_t c = 0; c < children; ++c) {
            ASSERT_NE(slots[c], 0u);
            EXPECT_EQ(v.ifd(slots[c]).next, 0u) << "children are not chained";
            // v.u(datapos, 2) reads two bytes: widths of 4 + c are written as SHORT entries.
            EXPECT_EQ(v.u(v.ifd(slots[c]).find(TIFFTAG_IMAGEWIDTH)->datapos, 2), 4u + c);
        }
        EXPECT_EQ(v.u(v.ifd(chain[1]).find(TIFFTAG_IMAGEWIDTH)->datapos, 2), 9u);

        // The library finds the children through the slots.
        ASSERT_NE(w.Reopen("r"), nullptr);
        EXPECT_EQ(TIFFNumberOfDirectories(w.tif), 2u);
        uint16_t n = 0;
        const uint64_t* offsets = nullptr;
        // The reader returns the slot offsets as uint64 values whatever the entry type.
        ASSERT_EQ(TIFFGetField(w.tif, TIFFTAG_SUBIFD, &n, &offsets), 1);
        ASSERT_EQ(n, children);
        // Moves to the last child by its offset.
        ASSERT_EQ(TIFFSetSubDirectory(w.tif, offsets[children - 1]), 1);
        uint32_t width = 0;
        ASSERT_EQ(TIFFGetField(w.tif, TIFFTAG_IMAGEWIDTH, &width), 1);
        EXPECT_EQ(width, 4u + children - 1);
    }
}

// ---- Entry types ----

TEST(WriteTypes, ImageWidthIsShortUpTo65535) {
    struct Case {
        uint32_t width;
        uint16_t type;
    };
    // 65535 is the largest SHORT; 65536 needs a LONG.
    for (const Case c : {Case{65535, TIFF_SHORT}, Case{65536, TIFF_LONG}}) {
        Writer w;
        // At 8 bits and one sample the width is also the row length in bytes.
        SetImage(w.tif, c.width, 1, 1);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        w.Close();
        const FileView v(w.file.data);
        const IfdView e_ifd = v.ifd(v.firstIfd());
        const IfdEntry* e = e_ifd.find(TIFFTAG_IMAGEWIDTH);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, c.type);
        // FileView::Width gives the entry type's byte width for reading the value.
        EXPECT_EQ(v.u(e->datapos, FileView::Width(e->type)), c.width);
    }
}

// The byte-count type follows from the size a strip may reach, the offsets
// type only from the file form.
TEST(WriteTypes, StripArrayTypesFollowTheStripSizeAndCompression) {
    struct Case {
        const char* mode;
        uint16_t compression;
        uint32_t strip_bytes;
        uint32_t strips;
        uint16_t counts_type;
        uint16_t offsets_type;
    };
    // With width = strip_bytes, height = strips and one row per strip, each strip holds
    // strip_bytes uncompressed bytes. Uncompressed, 30000 fits SHORT and 70000 does not. For LZW
    // the boundary lies between 6552 and 6553, while Deflate at 6553 already takes LONG, and
    // PackBits takes the widest type of its form even at 10 bytes. Offsets are LONG in classic
    // files and LONG8 in BigTIFF.
    const Case cases[] = {
        {"w", COMPRESSION_NONE, 10000, 1, TIFF_LONG, TIFF_LONG},  // a single value is never SHORT
        {"w", COMPRESSION_NONE, 30000, 2, TIFF_SHORT, TIFF_LONG},
        {"w", COMPRESSION_NONE, 70000, 2, TIFF_LONG, TIFF_LONG},
        {"w", COMPRESSION_LZW, 6552, 2, TIFF_SHORT, TIFF_LONG},
        {"w", COMPRESSION_LZW, 6553, 2, TIFF_LONG, TIFF_LONG},
        {"w", COMPRESSION_ADOBE_DEFLATE, 6553, 2, TIFF_LONG, TIFF_LONG},
        {"w", COMPRESSION_PACKBITS, 10, 2, TIFF_LONG, TIFF_LONG},  // may grow without bound
        {"w8", COMPRESSION_NONE, 10000, 1, TIFF_LONG8, TIFF_LONG8},
        {"w8", COMPRESSION_NONE, 30000, 2, TIFF_SHORT, TIFF_LONG8},
        {"w8", COMPRESSION_LZW, 6553, 2, TIFF_LONG, TIFF_LONG8},
        {"w8", COMPRESSION_PACKBITS, 10, 2, TIFF_LONG8, TIFF_LONG8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " compression " + std::to_string(c.compression) +
                     " strip " + std::to_string(c.strip_bytes) + " x" + std::to_string(c.strips));
        Writer w(c.mode);
        SetImage(w.tif, c.strip_bytes, c.strips, 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_COMPRESSION, c.compression), 1);
        // Short raw strips: the type depends on the geometry, not the values.
        const uint8_t raw[3] = {1, 2, 3};
        // Every strip gets the same 3 raw bytes, so each byte count is 3 whatever its type.
        for (uint32_t s = 0; s < c.strips; ++s)
            ASSERT_EQ(TIFFWriteRawStrip(w.tif, s, const_cast<uint8_t*>(raw), 3), 3);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        w.Close();
        const FileView v(w.file.data);
        const IfdView ifd = v.ifd(v.firstIfd());
        const IfdEntry* counts = ifd.find(TIFFTAG_STRIPBYTECOUNTS);
        const IfdEntry* offsets = ifd.find(TIFFTAG_STRIPOFFSETS);
        ASSERT_TRUE(counts && offsets);
        EXPECT_EQ(counts->type, c.counts_type);
        EXPECT_EQ(offsets->type, c.offsets_type);
        EXPECT_EQ(v.values(*counts), std::vector<uint64_t>(c.strips, 3));
        const std::vector<uint64_t> at = v.values(*offsets);
        // Each offset must lead to the raw bytes, whose first byte is 1.
        for (uint32_t s = 0; s < c.strips; ++s) EXPECT_EQ(w.file.data[at[s]], 1);
    }
}

TEST(WriteTypes, ValuesBeyondTheChosenStripTypeFailTheDirectory) {
    Writer w;
    SetImage(w.tif, 100, 2, 1);  // strips of 100 bytes: SHORT byte counts
    // Sets up the strile arrays so that a byte count can be overwritten directly before the write.
    ASSERT_EQ(TIFFSetupStrips(w.tif), 1);
    // 70000 exceeds 0xFFFF, the limit of the SHORT type picked for the 100-byte strips.
    w.tif->tif_dir.td_stripbytecount[1] = 70000;
    EXPECT_EQ(TIFFWriteDirectory(w.tif), 0);
    EXPECT_TRUE(HasError(w.log, "TIFFWriteDirectoryTagLongLong8Array",
                         "Attempt to write value larger than 0xFFFF in SHORT array."));
    EXPECT_EQ(w.file.data.size(), 8u) << "refused before anything was written";
    // Frees the rejected directory's fields before Close runs.
    TIFFFreeDirectory(w.tif);
}

// ---- Rationals ----

TEST(WriteRationals, DoubleToRationalPicksTheClosestFraction) {
    struct Case {
        double value;
        uint32_t num;
        uint32_t den;
    };
    // 1e-12 lies below the smallest positive fraction, 1/(2^32 − 1), so it becomes 0 over the
    // largest denominator. 5e9 exceeds the largest numerator and comes back as 4294967295/0, where
    // the zero denominator marks overflow. 4294967295 itself still fits as n/1.
    const Case cases[] = {
        {72, 72, 1},
        {0.5, 1, 2},
        {1.0 / 3.0, 1, 3},
        {0.1, 1, 10},
        {0, 0, 1},
        {1e-12, 0, 4294967295u},
        {5e9, 4294967295u, 0},
        {4294967295.0, 4294967295u, 1},
    };
    for (const Case& c : cases) {
        // Both outputs start at 7 so that each case shows the function overwriting them.
        uint32_t num = 7, den = 7;
        DoubleToRational(c.value, &num, &den);
        EXPECT_EQ(num, c.num) << c.value;
        EXPECT_EQ(den, c.den) << c.value;
        // The closeness check skips the overflow case (denominator 0) and the tiny value, whose
        // result 0 is outside any relative tolerance.
        if (c.den != 0 && c.value > 1e-9) {
            EXPECT_NEAR(double(num) / den, c.value, c.value * 1e-9);
        }
    }
    // Beyond what a double resolves: only the closeness can be checked.
    uint32_t num = 7, den = 7;
    DoubleToRational(3.14159265358979, &num, &den);
    EXPECT_NEAR(double(num) / den, 3.14159265358979, 1e-15);
    // A denominator above 2^20 shows that a fine fraction was chosen for pi.
    EXPECT_GT(den, 1u << 20);

    // Created to receive the error reported for a negative value.
    MessageLog log;
    // A negative input yields 0/0 and an error.
    DoubleToRational(-1, &num, &den);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(den, 0u);
    EXPECT_TRUE(HasError(log, "Quarvel: DoubleToRational()",
                         " Negative Value for Unsigned Rational given."));
    // NaN also yields 0/0; no message is checked for it.
    DoubleToRational(NAN, &num, &den);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(den, 0u);
}

TEST(WriteRationals, DoubleToSrationalKeepsTheSign) {
    struct Case {
        double value;
        int32_t num;
        int32_t den;
    };
    // Overflow in either direction, 3e9 or −3e9, gives 2147483647/0 with the zero denominator
    // marking it and the numerator positive in both cases. 1e-12 gives 0 over the largest positive
    // denominator.
    const Case cases[] = {
        {-0.25, -1, 4},         {-3, -3, 1},          {0.5, 1, 2},
        {-1.0 / 3.0, -1, 3},    {3e9, 2147483647, 0}, {-3e9, 2147483647, 0},
        {1e-12, 0, 2147483647},
    };
    for (const Case& c : cases) {
        int32_t num = 7, den = 7;
        DoubleToSrational(c.value, &num, &den);
        EXPECT_EQ(num, c.num) << c.value;
        EXPECT_EQ(den, c.den) << c.value;
    }
}

TEST(WriteRationals, NamedRationalsAreCheckedBeforeAnythingIsWritten) {
    {
        Writer w;
        SetImage(w.tif, 2, 2, 2);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_XRESOLUTION, 72.0), 1);
        // Stored as a float: the exact binary fraction of 1/3f is closest.
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_YRESOLUTION, 1.0 / 3.0), 1);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        w.Close();
        const FileView v(w.file.data);
        const IfdView ifd = v.ifd(v.firstIfd());
        EXPECT_EQ(v.values(*ifd.find(TIFFTAG_XRESOLUTION)), (std::vector<uint64_t>{72, 1}));
        // 1/3 held as a float is exactly 11184811 / 2^25 = 11184811 / 33554432, and the writer
        // picks that fraction.
        EXPECT_EQ(v.values(*ifd.find(TIFFTAG_YRESOLUTION)),
                  (std::vector<uint64_t>{11184811, 33554432}));
    }
    struct Case {
        double value;
        const char* message;
    };
    for (const Case c :
         {Case{-1, "Negative value is illegal"}, Case{NAN, "Not-a-number value is illegal"}}) {
        Writer w;
        SetImage(w.tif, 2, 2, 2);
        // XPosition is stored unchecked; the writer refuses it.
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_XPOSITION, c.value), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_YPOSITION, 1.0), 1);
        // The writer checks the rational and fails before writing, which leaves the file at its
        // 8-byte header.
        EXPECT_EQ(TIFFWriteDirectory(w.tif), 0);
        EXPECT_TRUE(HasError(w.log, "TIFFWriteDirectoryTagCheckedRational", c.message))
            << c.message;
        EXPECT_EQ(w.file.data.size(), 8u);
        TIFFFreeDirectory(w.tif);  // nothing left to flush at close
    }
}

// ---- Named tags with special writers ----

TEST(WriteNamed, TransferFunctionWritesOneCurveOrThree) {
    struct Case {
        uint16_t spp;
        bool same;
        uint64_t curves;
    };
    // One sample; three samples with identical curves; three samples with curves that differ by k
    // in every entry. The first two write a single curve and the third writes all three.
    for (const Case c : {Case{1, true, 1}, Case{3, true, 1}, Case{3, false, 3}}) {
        SCOPED_TRACE(std::to_string(c.spp) + (c.same ? " same" : " different"));
        Writer w;
        SetImage(w.tif, 2, 2, 2);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SAMPLESPERPIXEL, c.spp), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PHOTOMETRIC,
                               c.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK),
                  1);
        // Entry i of curve k is i × 256, plus k when the curves differ.
        std::vector<uint16_t> curve[3];
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 256; ++i)
                curve[k].push_back(static_cast<uint16_t>(i * 256 + (c.same ? 0 : k)));
        // Three pointers are passed even for one sample.
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_TRANSFERFUNCTION, curve[0].data(), curve[1].data(),
                               curve[2].data()),
                  1);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        w.Close();
        const FileView v(w.file.data);
        const IfdView e_ifd = v.ifd(v.firstIfd());
        const IfdEntry* e = e_ifd.find(TIFFTAG_TRANSFERFUNCTION);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, TIFF_SHORT);
        // 256 entries per curve written.
        ASSERT_EQ(e->count, 256 * c.curves);
        const std::vector<uint64_t> values = v.values(*e);
        // The last entry of each written curve matches its source.
        for (uint64_t k = 0; k < c.curves; ++k) EXPECT_EQ(values[k * 256 + 255], curve[k][255]);
    }
}

TEST(WriteNamed, MissingTransferCurveLeavesTheTagOut) {
    Writer w;
    SetImage(w.tif, 2, 2, 2);
    // Three samples call for three curves.
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    std::vector<uint16_t> curve(256, 1);
    ASSERT_EQ(
        TIFFSetField(w.tif, TIFFTAG_TRANSFERFUNCTION, curve.data(), curve.data(), curve.data()), 1);
    // Frees the third curve with the library's allocator and clears the pointer, so the directory
    // holds two curves and no dangling pointer.
    _TIFFfreeExt(w.tif, w.tif->tif_dir.td_transferfunction[2]);
    w.tif->tif_dir.td_transferfunction[2] = nullptr;
    // The write still succeeds; only the tag is left out.
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    EXPECT_TRUE(HasWarning(w.log, "TIFFWriteDirectoryTagTransferfunction",
                           "Too few TransferFunctions provided. Tag not written to file"));
    EXPECT_EQ(w.log.warnings().size(), 1u) << "said once";
    w.Close();
    const FileView v(w.file.data);
    EXPECT_EQ(v.ifd(v.firstIfd()).find(TIFFTAG_TRANSFERFUNCTION), nullptr);
}

TEST(WriteNamed, ExtraSamplesInkNamesColormapAndPerSampleValues) {
    Writer w;
    SetImage(w.tif, 2, 2, 2);
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SAMPLESPERPIXEL, 4), 1);
    // Separated with four samples, one of them declared an extra sample below.
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED), 1);
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_EXTRASAMPLES, 1, extra), 1);
    static const char inks[] = "cyan\0magenta\0yellow\0black";  // 26 bytes with the final NUL
    // The count 26 includes the final NUL of the last name.
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_INKNAMES, 26, inks), 1);
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_MAXSAMPLEVALUE, 200), 1);
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PAGENUMBER, 3, 9), 1);
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();

    const FileView v(w.file.data);
    const IfdView ifd = v.ifd(v.firstIfd());
    const IfdEntry* e = ifd.find(TIFFTAG_EXTRASAMPLES);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, TIFF_SHORT);
    EXPECT_EQ(v.values(*e), std::vector<uint64_t>{EXTRASAMPLE_UNASSALPHA});
    e = ifd.find(TIFFTAG_INKNAMES);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, TIFF_ASCII);
    EXPECT_EQ(e->count, 26u);
    EXPECT_EQ(std::memcmp(&w.file.data[e->datapos], inks, 26), 0);
    // NumberOfInks is written as 4 although the test never sets it.
    EXPECT_EQ(v.values(*ifd.find(TIFFTAG_NUMBEROFINKS)), std::vector<uint64_t>{4});
    // BitsPerSample and MaxSampleValue are written once per sample, four values each.
    EXPECT_EQ(v.values(*ifd.find(TIFFTAG_BITSPERSAMPLE)), std::vector<uint64_t>(4, 8));
    EXPECT_EQ(v.values(*ifd.find(TIFFTAG_MAXSAMPLEVALUE)), std::vector<uint64_t>(4, 200));
    EXPECT_EQ(v.values(*ifd.find(TIFFTAG_PAGENUMBER)), (std::vector<uint64_t>{3, 9}));

    // A palette image: 3 x 2^BitsPerSample SHORTs, red, green, blue.
    Writer p;
    SetImage(p.tif, 2, 2, 2);
    // 2 bits per sample need 2^2 = 4 entries per colour.
    ASSERT_EQ(TIFFSetField(p.tif, TIFFTAG_BITSPERSAMPLE, 2), 1);
    ASSERT_EQ(TIFFSetField(p.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE), 1);
    const uint16_t r[4] = {1, 2, 3, 4}, g[4] = {5, 6, 7, 8}, b[4] = {9, 10, 11, 12};
    ASSERT_EQ(TIFFSetField(p.tif, TIFFTAG_COLORMAP, r, g, b), 1);
    ASSERT_EQ(TIFFWriteDirectory(p.tif), 1);
    p.Close();
    const FileView pv(p.file.data);
    const IfdView map_ifd = pv.ifd(pv.firstIfd());
    const IfdEntry* map = map_ifd.find(TIFFTAG_COLORMAP);
    ASSERT_NE(map, nullptr);
    // Red, then green, then blue, four entries each.
    EXPECT_EQ(pv.values(*map), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(WriteNamed, SampleValueRangesTakeTheSampleType) {
    struct Case {
        uint16_t format;
        uint16_t bits;
        double min;
        uint16_t type;
        uint64_t written;  // bit pattern in the file
    };
    // SMinSampleValue is written in the type matching SampleFormat and BitsPerSample, clamped to
    // that type's range. −5 becomes 0 as BYTE, 1e6 becomes 65535 as SHORT, 300 becomes 127 as
    // SBYTE and −1e6 becomes −32768 (0x8000) as SSHORT. NaN becomes the LONG maximum and the SLONG
    // minimum 0x80000000. −1e300 becomes −FLT_MAX (0xFF7FFFFF) as FLOAT and stays as it is as
    // DOUBLE.
    const Case cases[] = {
        {SAMPLEFORMAT_UINT, 8, -5, TIFF_BYTE, 0},
        {SAMPLEFORMAT_UINT, 16, 1e6, TIFF_SHORT, 65535},
        {SAMPLEFORMAT_UINT, 32, NAN, TIFF_LONG, 4294967295u},
        {SAMPLEFORMAT_INT, 8, 300, TIFF_SBYTE, 127},
        {SAMPLEFORMAT_INT, 16, -1e6, TIFF_SSHORT, 0x8000},
        {SAMPLEFORMAT_INT, 32, NAN, TIFF_SLONG, 0x80000000u},
        {SAMPLEFORMAT_IEEEFP, 32, -1e300, TIFF_FLOAT, 0xFF7FFFFFu},
        {SAMPLEFORMAT_IEEEFP, 64, -1e300, TIFF_DOUBLE, std::bit_cast<uint64_t>(-1e300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.bits));
        // Every case is written as a little-endian BigTIFF file.
        Writer w("w8");
        SetImage(w.tif, 2, 2, 2);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_BITSPERSAMPLE, c.bits), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SAMPLEFORMAT, c.format), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SMINSAMPLEVALUE, c.min), 1);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        w.Close();
        const FileView v(w.file.data);
        const IfdView e_ifd = v.ifd(v.firstIfd());
        const IfdEntry* e = e_ifd.find(TIFFTAG_SMINSAMPLEVALUE);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, c.type);
        EXPECT_EQ(v.values(*e), std::vector<uint64_t>{c.written});
    }

    // Complex samples have no such type: the directory cannot be written.
    Writer w;
    SetImage(w.tif, 2, 2, 2);
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_BITSPERSAMPLE, 32), 1);
    // Complex integer samples with an SMinSampleValue have no matching type, so the write fails
    // before any byte is written.
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_COMPLEXINT), 1);
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SMINSAMPLEVALUE, 0.0), 1);
    EXPECT_EQ(TIFFWriteDirectory(w.tif), 0);
    EXPECT_EQ(w.file.data.size(), 8u);
    TIFFFreeDirectory(w.tif);
}

TEST(WriteNamed, LegacyDeflateIdentifierIsWrittenWithAWarning) {
    Writer w;
    SetImage(w.tif, 2, 2, 2);
    ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE), 1);
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    // The legacy identifier is written as set, together with the warning.
    EXPECT_TRUE(HasWarning(
        w.log, "TIFFWriteDirectorySec",
        "Creating TIFF with legacy Deflate codec identifier, COMPRESSION_ADOBE_DEFLATE is "
        "more widely supported"));
}

// ---- Custom tags ----

// One application tag of each data type, as a counted array.
struct CustomCase {
    uint32_t tag;
    TIFFDataType type;
    uint16_t classic_type;  // the type written into a classic file
    std::vector<double> values;
    const char* tifffile;  // how tifffile shows the values (null: not compared)
};

// Built on the first call and then shared. It is allocated with new and never deleted, so it is
// never destroyed at exit. LONG8, SLONG8 and IFD8 have narrower classic types; the others keep
// their own. The ASCII values end in 0, the terminating NUL counted among the three values.
const std::vector<CustomCase>& CustomCases() {
    static const auto& cases = *new std::vector<CustomCase>{
        {65000, TIFF_BYTE, TIFF_BYTE, {1, 255, 7}, "01ff07"},
        {65001, TIFF_SBYTE, TIFF_SBYTE, {-1, 127, -128, 5, 6}, "-1 127 -128 5 6"},
        {65002, TIFF_UNDEFINED, TIFF_UNDEFINED, {0, 9}, "0009"},
        {65003, TIFF_SHORT, TIFF_SHORT, {65535, 2, 3}, "65535 2 3"},
        {65004, TIFF_SSHORT, TIFF_SSHORT, {-32768, 32767}, "-32768 32767"},
        {65005, TIFF_LONG, TIFF_LONG, {4294967295.0}, "4294967295"},
        {65006, TIFF_SLONG, TIFF_SLONG, {-2147483648.0, 5}, "-2147483648 5"},
        {65007, TIFF_RATIONAL, TIFF_RATIONAL, {0.5, 72}, "1 2 72 1"},
        {65008, TIFF_SRATIONAL, TIFF_SRATIONAL, {-0.25, 3}, "-1 4 3 1"},
        {65009, TIFF_FLOAT, TIFF_FLOAT, {1.5, -2}, "1.5 -2.0"},
        {65010, TIFF_DOUBLE, TIFF_DOUBLE, {1e300, -0.5}, "1e+300 -0.5"},
        {65011, TIFF_IFD, TIFF_IFD, {8, 16}, nullptr},  // tifffile reads IFD values its own way
        {65012, TIFF_LONG8, TIFF_LONG, {5, 4294967295.0}, "5 4294967295"},
        {65013, TIFF_SLONG8, TIFF_SLONG, {-5, 2147483647.0}, "-5 2147483647"},
        {65014, TIFF_IFD8, TIFF_IFD, {12}, "12"},
        {65015, TIFF_ASCII, TIFF_ASCII, {'h', 'i', 0}, "hi"},
    };
    return cases;
}

// The values as the set/get interface carries them: elements of the size
// of the tag's set/get kind where that may differ from the type's width.
Bytes MemoryValues(TIFF* tif, const CustomCase& c) {
    // The element size of the tag's set/get kind decides between 4 and 8 bytes per offset for IFD,
    // and between float and double for rationals.
    const int size = TIFFFieldSetGetSize(TIFFFieldWithTag(tif, c.tag));
    Bytes out;
    for (const double d : c.values) {
        // Appends the raw bytes of v in host byte order.
        auto put = [&](auto v) {
            const auto* p = reinterpret_cast<const uint8_t*>(&v);
            out.insert(out.end(), p, p + sizeof v);
        };
        switch (c.type) {
            case TIFF_BYTE:
            case TIFF_UNDEFINED:
            case TIFF_ASCII:
                put(static_cast<uint8_t>(d));
                break;
            case TIFF_SBYTE:
                put(static_cast<int8_t>(d));
                break;
            case TIFF_SHORT:
                put(static_cast<uint16_t>(d));
                break;
            case TIFF_SSHORT:
                put(static_cast<int16_t>(d));
                break;
            case TIFF_LONG:
                put(static_cast<uint32_t>(d));
                break;
            case TIFF_IFD:
                if (size == 8) {
                    put(static_cast<uint64_t>(d));
                } else {
                    put(static_cast<uint32_t>(d));
                }
                break;
            case TIFF_SLONG:
                put(static_cast<int32_t>(d));
                break;
            case TIFF_RATIONAL:
            case TIFF_SRATIONAL:
                if (size == 8) {
                    put(d);
                } else {
                    put(static_cast<float>(d));
                }
                break;
            case TIFF_FLOAT:
                put(static_cast<float>(d));
                break;
            case TIFF_DOUBLE:
                put(d);
                break;
            case TIFF_LONG8:
            case TIFF_IFD8:
                put(static_cast<uint64_t>(d));
                break;
            case TIFF_SLONG8:
                put(static_cast<int64_t>(d));
                break;
            // Types not listed add no bytes.
            default:
                break;
        }
    }
    return out;
}

// The file's bit patterns of the values (rationals: numerator, denominator).
std::vector<uint64_t> FileValues(const CustomCase& c) {
    std::vector<uint64_t> out;
    for (const double d : c.values) {
        switch (c.type) {
            // Each rational gives two values, computed with DoubleToRational, the function tested
            // above.
            case TIFF_RATIONAL: {
                uint32_t n = 0, m = 0;
                DoubleToRational(d, &n, &m);
                out.push_back(n);
                out.push_back(m);
                break;
            }
            case TIFF_SRATIONAL: {
                int32_t n = 0, m = 0;
                DoubleToSrational(d, &n, &m);
                // Negative numerators are stored as their 32-bit patterns.
                out.push_back(static_cast<uint32_t>(n));
                out.push_back(static_cast<uint32_t>(m));
                break;
            }
            case TIFF_FLOAT: {
                const float f = static_cast<float>(d);
                uint32_t u = 0;
                std::memcpy(&u, &f, 4);
                out.push_back(u);
                break;
            }
            case TIFF_DOUBLE: {
                uint64_t u = 0;
                std::memcpy(&u, &d, 8);
                out.push_back(u);
                break;
            }
            // Integer types: the value as int64, masked to the classic type's width, so SBYTE −1
            // becomes 0xFF and SSHORT −32768 becomes 0x8000. LONG8 and IFD8 get width 4 from their
            // classic type, which their non-negative values fit.
            default: {
                const unsigned width = FileView::Width(c.classic_type);
                const auto bits = static_cast<uint64_t>(static_cast<int64_t>(d));
                out.push_back(width == 8 ? bits : bits & ((uint64_t{1} << (8 * width)) - 1));
            }
        }
    }
    return out;
}

void RegisterCustomTags(TIFF* tif) {
    std::vector<TIFFFieldInfo> info;
    // Each tag has variable read and write counts, its own type, a custom field bit, may be
    // changed, is passed with a count, and is named "CustomTag".
    for (const CustomCase& c : CustomCases())
        info.push_back({c.tag, TIFF_COUNT_VARIABLE, TIFF_COUNT_VARIABLE, c.type, FIELD_CUSTOM, 1, 1,
                        const_cast<char*>("CustomTag")});
    // TIFFMergeFieldInfo returns 0 on success.
    ASSERT_EQ(TIFFMergeFieldInfo(tif, info.data(), static_cast<uint32_t>(info.size())), 0);
}

// Writes one image with every custom tag.
void WriteCustomTags(TIFF* tif) {
    // The image comes first; the registration and the custom values go into the same directory.
    WriteImage(tif, 2, 2, 0);
    RegisterCustomTags(tif);
    for (const CustomCase& c : CustomCases()) {
        const Bytes values = MemoryValues(tif, c);
        // With a passed count, TIFFSetField takes the count as an int, then the pointer to the
        // values.
        ASSERT_EQ(TIFFSetField(tif, c.tag, static_cast<int>(c.values.size()), values.data()), 1)
            << c.tag;
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
}

TEST_P(WriteFormTest, CustomTagsOfEveryTypeKeepTheirValues) {
    Writer w(GetParam().mode);
    ASSERT_NE(w.tif, nullptr);
    WriteCustomTags(w.tif);
    w.Close();
    const FileView v(w.file.data);
    const IfdView ifd = v.ifd(v.firstIfd());
    for (const CustomCase& c : CustomCases()) {
        SCOPED_TRACE(c.tag);
        const IfdEntry* e = ifd.find(static_cast<uint16_t>(c.tag));
        ASSERT_NE(e, nullptr);
        // LONG8, SLONG8 and IFD8 keep their type in BigTIFF and are narrowed in classic files.
        EXPECT_EQ(e->type, v.big() ? static_cast<uint16_t>(c.type) : c.classic_type);
        EXPECT_EQ(e->count, c.values.size());
        std::vector<uint64_t> expected = FileValues(c);
        // FileValues masks SLONG8 values to 4 bytes, but the 8-byte BigTIFF entry holds the
        // sign-extended value, so −5 is 0xFFFFFFFFFFFFFFFB rather than 0xFFFFFFFB. Only SLONG8
        // needs this, since the LONG8 and IFD8 values are non-negative.
        if (v.big() && (c.type == TIFF_SLONG8))
            for (uint64_t& x : expected)
                x = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(x)));
        EXPECT_EQ(v.values(*e), expected);
    }
}

TEST(WriteCustom, ClassicLong8ValueBeyond32BitsFailsTheDirectory) {
    Writer w;
    SetImage(w.tif, 2, 2, 2);
    // A single LONG8 without a passed count, so TIFFSetField takes the value itself.
    const TIFFFieldInfo info{65100,        1, 1, TIFF_LONG8,
                             FIELD_CUSTOM, 1, 0, const_cast<char*>("Long8")};
    ASSERT_EQ(TIFFMergeFieldInfo(w.tif, &info, 1), 0);
    ASSERT_EQ(TIFFSetField(w.tif, 65100, uint64_t{5}), 1);
    // The set refuses such a value in a classic file; the writer must too.
    ASSERT_EQ(w.tif->tif_dir.td_customvaluecount, 1);
    const uint64_t big = uint64_t{1} << 32;
    // Writes 2^32 into the stored value, past the setter's check, so only the writer's own check
    // can refuse it.
    std::memcpy(w.tif->tif_dir.td_customvalues[0].value, &big, 8);
    // Refused before writing, so the 8-byte header is all the file holds.
    EXPECT_EQ(TIFFWriteDirectory(w.tif), 0);
    EXPECT_TRUE(
        HasError(w.log, "TIFFWriteDirectoryTagLong8Array",
                 "Attempt to write unsigned long value 4294967296 larger than 0xFFFFFFFF for tag "
                 "65100 in Classic TIFF file. TIFF file writing aborted"));
    EXPECT_EQ(w.file.data.size(), 8u);
    TIFFFreeDirectory(w.tif);
}

// The tags of two SHORTs, named fields and custom values alike: both values
// reach the file, and read back from it, in either byte order and form.
TEST_P(WriteFormTest, PairsOfShortsKeepBothValues) {
    struct Pair {
        uint16_t tag;
        uint16_t first;
        uint16_t second;
    };
    // Four tags with two SHORT values each.
    constexpr Pair kPairs[] = {
        {TIFFTAG_PAGENUMBER, 1, 2},
        {TIFFTAG_HALFTONEHINTS, 3, 200},
        {TIFFTAG_DOTRANGE, 0, 255},
        {TIFFTAG_YCBCRSUBSAMPLING, 2, 1},
    };
    Writer w(GetParam().mode);
    ASSERT_NE(w.tif, nullptr);
    // Set before WriteImage; both values must still come out in the written directory.
    for (const Pair& p : kPairs) ASSERT_EQ(TIFFSetField(w.tif, p.tag, p.first, p.second), 1);
    WriteImage(w.tif, 2, 2, 0);
    ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
    w.Close();

    const FileView v(w.file.data);
    const IfdView ifd = v.ifd(v.firstIfd());
    // A separate MemFile over a copy of the bytes, read back through the library.
    MemFile file(w.file.data);
    TIFF* tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(p.tag);
        const IfdEntry* e = ifd.find(p.tag);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, TIFF_SHORT);
        EXPECT_EQ(v.values(*e), (std::vector<uint64_t>{p.first, p.second}));
        uint16_t a = 0;
        uint16_t b = 0;
        // Two pointers, one for each value.
        ASSERT_EQ(TIFFGetField(tif, p.tag, &a, &b), 1);
        EXPECT_EQ(a, p.first);
        EXPECT_EQ(b, p.second);
    }
    TIFFClose(tif);
}

// ---- Failing writes ----

// Every byte at which the client's write procedure may stop: the directory
// write fails with one of its messages and nothing leaks or crashes.
TEST(WriteFailure, WriteProcedureFailingAnywhereIsReported) {
    // A run that succeeds, used to measure how many bytes the directory write adds.
    Writer probe;
    WriteImage(probe.tif, 4, 2, 0);
    const size_t before = probe.file.data.size();
    ASSERT_EQ(TIFFSetField(probe.tif, TIFFTAG_SOFTWARE, "a longer software name"), 1);
    ASSERT_EQ(TIFFSetField(probe.tif, TIFFTAG_XRESOLUTION, 300.0), 1);
    ASSERT_EQ(TIFFWriteDirectory(probe.tif), 1);
    // The bytes added by TIFFWriteDirectory, plus 4 for the header's link to the IFD, which is
    // rewritten in place and so does not grow the file.
    const size_t directory_bytes = probe.file.data.size() - before + 4;  // and the header link

    // The first error must be one of these three, and over all limits each must be seen at least
    // once.
    const std::vector<std::string> expected = {
        "Error writing TIFF header", "IO error writing tag data", "IO error writing directory"};
    std::vector<std::string> seen;
    // One fresh writer per limit, with the write procedure stopping after allowed bytes.
    for (size_t allowed = 0; allowed < directory_bytes; ++allowed) {
        SCOPED_TRACE(allowed);
        Writer w;
        WriteImage(w.tif, 4, 2, 0);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SOFTWARE, "a longer software name"), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_XRESOLUTION, 300.0), 1);
        w.file.fail_write_after = static_cast<int64_t>(allowed);
        const int r = TIFFWriteDirectory(w.tif);
        // A limit that lets the directory through is skipped.
        if (r == 1) continue;
        const std::vector<std::string> errors = w.log.errors();
        ASSERT_FALSE(errors.empty());
        // Only the first error is compared; others may follow from it.
        EXPECT_NE(std::find(expected.begin(), expected.end(), errors.front()), expected.end())
            << errors.front();
        if (std::find(seen.begin(), seen.end(), errors.front()) == seen.end())
            seen.push_back(errors.front());
        // Closing tries to write again and fails again, without harm.
        w.Close();
    }
    EXPECT_EQ(seen.size(), expected.size()) << "every kind of write was made to fail";
}

// ---- Cross-check with tifffile ----

TEST(WriteInterop, TifffileReadsTheTagsInEveryForm) {
    // Skipped, with the reason, when tifffile cannot be run.
    if (const std::string why = TifffileUnavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir tmp;
    std::vector<ReadJob> jobs;
    for (const Form& f : kForms) {
        Writer w(f.mode);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_DOTRANGE, 0, 255), 1);  // before the data
        WriteImage(w.tif, 70000, 1, 3);                               // ImageWidth as LONG
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_XRESOLUTION, 72.0), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_YRESOLUTION, 0.5), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_SOFTWARE, "quarvel test"), 1);
        ASSERT_EQ(TIFFSetField(w.tif, TIFFTAG_PAGENUMBER, 1, 2), 1);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        // The second page holds every custom tag.
        WriteCustomTags(w.tif);
        // The third page: 3 × 2 pixels from seed 9.
        WriteImage(w.tif, 3, 2, 9);
        ASSERT_EQ(TIFFWriteDirectory(w.tif), 1);
        w.Close();
        const std::string path = tmp.Write(std::string(f.name) + ".tif", w.file.data);
        // Each job names the file and the output location; the fixture is then loaded from that
        // name with .txt.
        jobs.push_back({path, DirOf(tmp) / f.name});
    }
    // One run reads all four files.
    const ProcessResult r = ReadWith(Generator::kTifffile, jobs);
    ASSERT_TRUE(r.ok()) << r.output;
    for (const Form& f : kForms) {
        SCOPED_TRACE(f.name);
        Fixture fx;
        std::string err;
        ASSERT_TRUE(LoadFixture(DirOf(tmp) / (std::string(f.name) + ".txt"), &fx, &err)) << err;
        // Three pages per file.
        ASSERT_EQ(fx.pages.size(), 3u);
        const bool big = std::string(f.mode).find('8') != std::string::npos;
        for (const CustomCase& c : CustomCases()) {
            // Each key's value reads type:count:values, with the type written for this form, so
            // the prefix checks type and count even when the values are not compared.
            const std::string prefix =
                std::to_string(big ? static_cast<uint16_t>(c.type) : c.classic_type) + ":" +
                std::to_string(c.values.size()) + ":";
            const std::string& got = fx.pages[1].keys.at("tag." + std::to_string(c.tag));
            EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.tag;
            if (c.tifffile) {
                EXPECT_EQ(got, prefix + c.tifffile) << c.tag;
            }
        }
        const auto& k = fx.pages[0].keys;
        // 70000 needs LONG (type 4); 72/1 and 1/2 are RATIONAL (5); Software's 12 characters plus
        // NUL make 13 ASCII bytes (type 2).
        EXPECT_EQ(k.at("tag.256"), "4:1:70000");
        EXPECT_EQ(k.at("tag.282"), "5:1:72 1");
        EXPECT_EQ(k.at("tag.283"), "5:1:1 2");
        // ResolutionUnit is written as the SHORT 3 for RESUNIT_CENTIMETER.
        EXPECT_EQ(k.at("tag.296"), "3:1:3");
        EXPECT_EQ(k.at("tag.305"), "2:13:quarvel test");
        EXPECT_EQ(k.at("tag.297"), "3:2:1 2");
        EXPECT_EQ(k.at("tag.336"), "3:2:0 255");
        EXPECT_EQ(fx.pages[0].num("width"), 70000u);
        // Column 5 of row 0 on page 0 is pixel 5: seed 3 + 5.
        EXPECT_EQ(fx.pages[0].sample(5, 0, 0), static_cast<uint8_t>(3 + 5));
        EXPECT_EQ(fx.pages[2].keys.at("tag.256"), "3:1:3");
        // Column 2 of row 1 in a 3-wide image is pixel 1 × 3 + 2 = 5: seed 9 + 5.
        EXPECT_EQ(fx.pages[2].sample(2, 1, 0), static_cast<uint8_t>(9 + 5));
    }
}

}  // namespace
}  // namespace quarvel::test
