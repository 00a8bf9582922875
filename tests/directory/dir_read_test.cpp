// Reading directories: well-formed IFDs in every byte order and form, and the
// repairs and refusals for malformed ones.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"
#include "tags/tif_dir.h"

namespace quarvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Reports whether any recorded message matches the error flag, the module and the text all
// exactly, so a text that differs by one character does not count and expected strings must be
// copied verbatim.
bool Has(const MessageLog& log, bool error, const std::string& module, const std::string& text) {
    for (const Message& m : log.messages())
        if (m.error == error && m.module == module && m.text == text) return true;
    return false;
}

// Counts the messages with exactly this text, whatever their module or severity; each comparison
// adds 1 or 0.
int CountText(const MessageLog& log, const std::string& text) {
    int n = 0;
    for (const Message& m : log.messages()) n += m.text == text;
    return n;
}

// Formats the whole log with one message per line, E for errors and W for warnings, and is
// attached to failing assertions so that the messages appear in the test output.
std::string Dump(const MessageLog& log) {
    std::string s;
    for (const Message& m : log.messages())
        s += (m.error ? "E " : "W ") + m.module + ": " + m.text + "\n";
    return s;
}

// Closes the handle at the end of a test.
struct Handle {
    // Null when opening failed, in which case the destructor skips TIFFClose.
    TIFF* tif;
    explicit Handle(TIFF* t) : tif(t) {}
    ~Handle() {
        if (tif) TIFFClose(tif);
    }
    // Copying is deleted so that two copies cannot both close the same handle.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Reads a tag through a uint32_t pointer. EXPECT rather than ASSERT lets the test go on when the
// tag is missing, and the 0 returned then fails the caller's comparison too. ImageWidth and
// RowsPerStrip are stored as SHORT in some files here and still read this way, so the type asked
// for is the one TIFFGetField hands out, not the entry's type.
uint32_t GetU32(TIFF* tif, uint32_t tag) {
    uint32_t v = 0;
    EXPECT_EQ(TIFFGetField(tif, tag, &v), 1) << "tag " << tag;
    return v;
}
// Same as GetU32, for tags that TIFFGetField writes into a uint16_t.
uint16_t GetU16(TIFF* tif, uint32_t tag) {
    uint16_t v = 0;
    EXPECT_EQ(TIFFGetField(tif, tag, &v), 1) << "tag " << tag;
    return v;
}

// ---- Well-formed directories ---------------------------------------------------

struct FormCase {
    ByteOrder order;
    TiffForm form;
    // The mode string given to MemFile::Open; every mode must give the same results.
    const char* mode;
    const char* name;
};
// Every pair of byte order and form with mode "r", plus one case for each other open mode, so each
// mode runs on at least one form.
constexpr FormCase kForms[] = {
    {kLittle, kClassic, "r", "LeClassic"},       {kBig, kClassic, "r", "BeClassic"},
    {kLittle, kBigTIFF, "r", "LeBig"},           {kBig, kBigTIFF, "r", "BeBig"},
    {kBig, kClassic, "rm", "BeClassicUnmapped"}, {kLittle, kBigTIFF, "rm", "LeBigUnmapped"},
    {kBig, kBigTIFF, "rD", "BeBigDeferred"},     {kLittle, kClassic, "rO", "LeClassicLazy"},
};
// gtest prints a parameter through this overload, so failures show the case name and not the
// struct's bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class WellFormed : public ::testing::TestWithParam<FormCase> {};

// Two RGB directories of 4x3 pixels, 16 bits, 2 rows per strip, with an ASCII
// tag, a RATIONAL and a second directory that differs in width.
Bytes TwoRgbDirectories(ByteOrder order, TiffForm form) {
    TiffBytes b(order, form);
    // Each pass adds one directory: width 4 first and width 6 second, which is how the test tells
    // them apart.
    for (uint32_t width : {4u, 6u}) {
        // Width × 3 samples × 2 bytes × 2 rows: 48 bytes for width 4 and 72 for width 6.
        const uint32_t strip_bytes = width * 3 * 2 * 2;
        Ref s0 = b.blob(Bytes(strip_bytes, 0x11));
        // ImageLength 3 with 2 rows per strip leaves a single row for the last strip: 24 bytes for
        // width 4 and 36 for width 6.
        Ref s1 = b.blob(Bytes(width * 3 * 2, 0x22));
        // ImageWidth is a SHORT and ImageLength a LONG, so both integer types are read, and
        // XResolution is the rational 300/2, read back as 150. The test expects no order warning,
        // so sortEntries must leave the entries in ascending order.
        b.ifd()
            .entry(TIFFTAG_IMAGEWIDTH, kShort, 1, width)
            .entry(TIFFTAG_IMAGELENGTH, kLong, 1, 3)
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, 3, 16, 16, 16)
            .entry(TIFFTAG_COMPRESSION, kShort, 1, 1)
            .entry(TIFFTAG_PHOTOMETRIC, kShort, 1, 2)
            .entry(TIFFTAG_STRIPOFFSETS, kLong, 2, s0, s1)
            .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, 1, 3)
            .entry(TIFFTAG_ROWSPERSTRIP, kShort, 1, 2)
            .entry(TIFFTAG_STRIPBYTECOUNTS, kLong, 2, strip_bytes, width * 3 * 2)
            .entry(TIFFTAG_XRESOLUTION, kRational, 1, 300, 2)
            .entry(TIFFTAG_PLANARCONFIG, kShort, 1, 1)
            .ascii(TIFFTAG_SOFTWARE, width == 4 ? "first writer" : "second")
            .sortEntries();
    }
    return b.build();
}

TEST_P(WellFormed, ReadsEveryDirectoryOfTheChain) {
    const FormCase& c = GetParam();
    MessageLog log;
    MemFile f(TwoRgbDirectories(c.order, c.form));
    // Opening reads directory 0, so its fields can be checked without calling TIFFReadDirectory.
    Handle h(f.Open(c.mode, log.Options()));
    ASSERT_NE(h.tif, nullptr) << Dump(log);
    TIFF* tif = h.tif;

    EXPECT_EQ(TIFFCurrentDirectory(tif), 0u);
    EXPECT_EQ(GetU32(tif, TIFFTAG_IMAGEWIDTH), 4u);
    EXPECT_EQ(GetU32(tif, TIFFTAG_IMAGELENGTH), 3u);
    EXPECT_EQ(GetU16(tif, TIFFTAG_BITSPERSAMPLE), 16);
    EXPECT_EQ(GetU16(tif, TIFFTAG_SAMPLESPERPIXEL), 3);
    EXPECT_EQ(GetU16(tif, TIFFTAG_COMPRESSION), COMPRESSION_NONE);
    EXPECT_EQ(GetU16(tif, TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_RGB);
    EXPECT_EQ(GetU16(tif, TIFFTAG_PLANARCONFIG), PLANARCONFIG_CONTIG);
    EXPECT_EQ(GetU32(tif, TIFFTAG_ROWSPERSTRIP), 2u);
    float xres = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres), 1);
    EXPECT_FLOAT_EQ(xres, 150.0f);
    const char* software = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SOFTWARE, &software), 1);
    EXPECT_STREQ(software, "first writer");
    EXPECT_EQ(TIFFNumberOfStrips(tif), 2u);
    // ceil(3 / 2) = 2 strips for the contiguous planar layout.
    EXPECT_EQ(tif->tif_dir.td_stripsperimage, 2u);
    EXPECT_FALSE(TIFFIsTiled(tif));
    // Strile byte counts come back as written: 48 for the full strip and 24 for the one-row strip.
    EXPECT_EQ(TIFFGetStrileByteCount(tif, 0), 48u);
    EXPECT_EQ(TIFFGetStrileByteCount(tif, 1), 24u);
    EXPECT_NE(TIFFGetStrileOffset(tif, 1), 0u);
    // One row of 4 pixels × 3 samples × 2 bytes.
    EXPECT_EQ(tif->tif_scanlinesize, 24);
    // 2^16 − 1 for 16 bits per sample, since the directory has no MaxSampleValue entry.
    EXPECT_EQ(tif->tif_dir.td_maxsamplevalue, 65535);
    EXPECT_TRUE(tif->tif_dir.td_ondisk);
    // A directory just read has nothing to write back, so neither the directory nor the strile
    // arrays may be marked dirty.
    EXPECT_EQ(tif->tif_flags & (TIFF_DIRTYDIR | TIFF_DIRTYSTRILES), 0u);

    // Kept to show that the second directory lies at another offset.
    const uint64_t first = TIFFCurrentDirOffset(tif);
    // Moves along the chain to the second directory.
    ASSERT_EQ(TIFFReadDirectory(tif), 1) << Dump(log);
    EXPECT_EQ(TIFFCurrentDirectory(tif), 1u);
    EXPECT_NE(TIFFCurrentDirOffset(tif), first);
    EXPECT_EQ(GetU32(tif, TIFFTAG_IMAGEWIDTH), 6u);
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SOFTWARE, &software), 1);
    EXPECT_STREQ(software, "second");
    // 6 × 3 × 2 × 2 = 72 bytes for the first strip of the wider image.
    EXPECT_EQ(TIFFGetStrileByteCount(tif, 0), 72u);
    EXPECT_TRUE(TIFFLastDirectory(tif));

    // The end of the chain: no message, the current offset becomes 0.
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    // The read at the end of the chain returns 0 and sets the current offset to 0, and the whole
    // run, both directories included, must log nothing.
    EXPECT_EQ(TIFFCurrentDirOffset(tif), 0u);
    EXPECT_TRUE(log.messages().empty()) << Dump(log);
}

// Each instance is named after the table's name, which gtest requires to consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, WellFormed, ::testing::ValuesIn(kForms),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ReadDirectory, TiledImage) {
    MessageLog log;
    TiffBytes b(kBig, kClassic);
    // One 256-byte tile of value 7. All four TileOffsets point at it, which suffices because only
    // the geometry is checked.
    Ref t = b.blob(Bytes(16 * 16, 7));
    // A 20 × 17 image in 16 × 16 tiles needs ceil(20/16) × ceil(17/16) = 2 × 2 = 4 tiles, hence
    // four values in each tile array; the byte counts are SHORTs to show that this type is
    // accepted.
    b.ifd()
        .entry(TIFFTAG_IMAGEWIDTH, kLong, 1, 20)
        .entry(TIFFTAG_IMAGELENGTH, kLong, 1, 17)
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, 1, 8)
        .entry(TIFFTAG_PHOTOMETRIC, kShort, 1, 1)
        .entry(TIFFTAG_TILEWIDTH, kShort, 1, 16)
        .entry(TIFFTAG_TILELENGTH, kShort, 1, 16)
        .entry(TIFFTAG_TILEOFFSETS, kLong, 4, t, t, t, t)
        .entry(TIFFTAG_TILEBYTECOUNTS, kShort, 4, 256, 256, 256, 256);
    MemFile f(b.build());
    Handle h(f.Open("r", log.Options()));
    ASSERT_NE(h.tif, nullptr) << Dump(log);
    EXPECT_TRUE(TIFFIsTiled(h.tif));
    // For a tiled image this field holds the tile count.
    EXPECT_EQ(h.tif->tif_dir.td_nstrips, 4u);
    // 16 × 16 pixels × 1 byte for 8-bit samples.
    EXPECT_EQ(h.tif->tif_tilesize, 256);
    EXPECT_EQ(TIFFGetStrileByteCount(h.tif, 3), 256u);
    EXPECT_TRUE(log.messages().empty()) << Dump(log);
}

// ---- Repairs and refusals ---------------------------------------------------------

// A grey 8-bit image of 10 x 4 pixels in one strip, the tags given one by one
// so that cases can leave some out or add others.
struct Tag {
    uint16_t tag;
    uint16_t type;
    // The entry's values; the count written is their number.
    std::vector<Val> values;
};

// Builds a little-endian classic file with one directory holding the given entries in the given
// order, sorted afterwards unless sort is false. The cases that test tag order pass false.
Bytes Build(const std::vector<Tag>& tags, bool sort = true) {
    TiffBytes b(kLittle, kClassic);
    // Every case's StripOffsets point at this one blob, so it must be at least as large as the
    // largest byte count any case declares (200).
    Ref strip = b.blob(Bytes(400, 0x80));  // room for every case's strip
    b.ifd();
    for (const Tag& t : tags) {
        // A copy, so that the caller's tags stay unchanged.
        std::vector<Val> values = t.values;
        for (Val& v : values)
            if (v.kind() == Val::Kind::kInt && v.bits() == 0xDA7A) v = strip;
        // The count written is the number of values, so a case changes a count by giving more or
        // fewer values.
        b.entry(t.tag, t.type, values.size(), values);
    }
    if (sort) b.sortEntries();
    return b.build();
}

constexpr uint16_t kStrip = 0xDA7A;  // stands for the strip's offset

// Returns the grey image's nine tags without those listed in without. Each tag in extra replaces
// the tag with the same number, or is appended if there is none, so appended tags stay out of
// order unless Build sorts them. Example: Grey({}, {{TIFFTAG_STRIPBYTECOUNTS, kLong, {0}}}) keeps
// eight tags and puts the zero count last.
std::vector<Tag> Grey(std::initializer_list<uint16_t> without = {}, std::vector<Tag> extra = {}) {
    // 10 × 4 pixels of one 8-bit sample in one strip of 4 rows: 10 × 4 × 1 = 40 bytes.
    std::vector<Tag> tags = {
        {TIFFTAG_IMAGEWIDTH, kLong, {10}},      {TIFFTAG_IMAGELENGTH, kLong, {4}},
        {TIFFTAG_BITSPERSAMPLE, kShort, {8}},   {TIFFTAG_COMPRESSION, kShort, {1}},
        {TIFFTAG_PHOTOMETRIC, kShort, {1}},     {TIFFTAG_STRIPOFFSETS, kLong, {kStrip}},
        {TIFFTAG_SAMPLESPERPIXEL, kShort, {1}}, {TIFFTAG_ROWSPERSTRIP, kLong, {4}},
        {TIFFTAG_STRIPBYTECOUNTS, kLong, {40}},
    };
    std::erase_if(tags, [&](const Tag& t) {
        for (uint16_t w : without)
            if (t.tag == w) return true;
        return false;
    });
    // Removing before pushing keeps each tag number once, so an override never produces a
    // duplicate entry.
    for (Tag& t : extra) {
        std::erase_if(tags, [&](const Tag& o) { return o.tag == t.tag; });
        tags.push_back(t);
    }
    return tags;
}

// One table row: how to build the file, whether TIFFReadDirectory must succeed, which messages
// must appear, and an optional check of the fields read.
struct RepairCase {
    const char* name;
    // A function pointer rather than bytes, so each case builds its file inside its own test.
    Bytes (*file)();
    // The expected return of TIFFReadDirectory: true stands for 1, false for 0.
    bool ok;
    // Expected messages: error flag, module, text.
    std::vector<Message> messages;
    // Runs only when ok is true; null when the messages alone are checked.
    void (*check)(TIFF*);
};
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

// The module under which most repair messages are reported.
const char kRD[] = "TIFFReadDirectory";

const RepairCase kRepairs[] = {
    // ImageWidth and ImageLength share one field bit: the image size is
    // missing only when both are.
    {"MissingImageSize",
     [] {
         // With both tags removed, the error names only ImageLength.
         return Build(Grey({TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH}));
     },
     false,
     {{true, "MissingRequired", "TIFF directory is missing required \"ImageLength\" field"}},
     nullptr},
    {"UnsortedTagsWarnOnceAndAllAreRead",
     [] {
         auto tags = Grey();
         std::swap(tags[1], tags[2]);  // 256, 258, 257
         // Indices 5 and 6 hold StripOffsets (273) and SamplesPerPixel (277), which adds a second
         // inversion; the single expected warning and the count check show that it is reported
         // once per directory.
         std::swap(tags[5], tags[6]);
         // Sorting is off, or Build would undo the swaps.
         return Build(tags, false);
     },
     true,
     {{false, "TIFFReadDirectoryCheckOrder",
       "Invalid TIFF directory; tags are not sorted in ascending order"}},
     [](TIFF* tif) {
         // Both moved tags must still be read despite the order.
         EXPECT_EQ(GetU32(tif, TIFFTAG_IMAGELENGTH), 4u);
         EXPECT_EQ(GetU16(tif, TIFFTAG_BITSPERSAMPLE), 8);
     }},
    {"DuplicateTagKeepsFirstValue",
     [] {
         TiffBytes b(kLittle, kClassic);
         Ref strip = b.blob(Bytes(40, 1));
         // Written directly with TiffBytes so that two Software entries can be given.
         // BitsPerSample after StripByteCounts causes the order warning, and because the count
         // check allows only that message, the duplicate may add no message of its own.
         b.ifd()
             .entry(TIFFTAG_IMAGEWIDTH, kLong, 1, 10)
             .entry(TIFFTAG_IMAGELENGTH, kLong, 1, 4)
             .entry(TIFFTAG_STRIPOFFSETS, kLong, 1, strip)
             .entry(TIFFTAG_STRIPBYTECOUNTS, kLong, 1, 40)
             .entry(TIFFTAG_BITSPERSAMPLE, kShort, 1, 8)  // unsorted: after 279
             .ascii(TIFFTAG_SOFTWARE, "first")
             .ascii(TIFFTAG_SOFTWARE, "second");
         return b.build();
     },
     true,
     {{false, "TIFFReadDirectoryCheckOrder",
       "Invalid TIFF directory; tags are not sorted in ascending order"}},
     [](TIFF* tif) {
         const char* s = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SOFTWARE, &s), 1);
         // Of the two Software entries, the first one's value is kept.
         EXPECT_STREQ(s, "first");
     }},
    {"MissingStripByteCountsSingleStripIsEstimated",
     [] { return Build(Grey({TIFFTAG_STRIPBYTECOUNTS})); },
     true,
     {{false, kRD,
       "TIFF directory is missing required \"StripByteCounts\" field, calculating from "
       "imagelength"}},
     [](TIFF* tif) { EXPECT_EQ(TIFFGetStrileByteCount(tif, 0), 40u); }},
    {"MissingStripByteCountsOfTwoStripsFails",
     [] {
         // Two rows per strip over four rows gives two strips. With no byte counts and more than
         // one strip, the directory is refused rather than estimated, unlike the single-strip case
         // before it, whose estimate is 10 × 4 × 1 = 40 bytes.
         return Build(
             Grey({TIFFTAG_STRIPBYTECOUNTS}, {{TIFFTAG_ROWSPERSTRIP, kLong, {2}},
                                              {TIFFTAG_STRIPOFFSETS, kLong, {kStrip, kStrip}}}));
     },
     false,
     {{true, "MissingRequired", "TIFF directory is missing required \"StripByteCounts\" field"}},
     nullptr},
    {"ZeroByteCountOfSingleStripIsEstimated",
     [] {
         // A zero byte count for the only strip is replaced by the estimate from the image size:
         // 10 pixels × 4 rows × 1 byte = 40.
         return Build(Grey({}, {{TIFFTAG_STRIPBYTECOUNTS, kLong, {0}}}));
     },
     true,
     {{false, kRD, "Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength"}},
     [](TIFF* tif) { EXPECT_EQ(TIFFGetStrileByteCount(tif, 0), 40u); }},
    {"ShortSingleStripIsEstimated",
     [] {
         // 39 bytes is one short of the 40 the geometry needs, so the count is discarded and
         // recomputed to 40, as for zero.
         return Build(Grey({}, {{TIFFTAG_STRIPBYTECOUNTS, kLong, {39}}}));
     },
     true,
     {{false, kRD, "Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength"}},
     [](TIFF* tif) { EXPECT_EQ(TIFFGetStrileByteCount(tif, 0), 40u); }},
    {"UnequalFirstByteCountsAreRecomputed",
     [] {
         // One row per strip gives four strips of 10 bytes. The second count, 12, differs from the
         // others, and the whole array is recomputed to 10 each.
         return Build(Grey({}, {{TIFFTAG_ROWSPERSTRIP, kLong, {1}},
                                {TIFFTAG_STRIPOFFSETS, kLong, {kStrip, kStrip, kStrip, kStrip}},
                                {TIFFTAG_STRIPBYTECOUNTS, kLong, {10, 12, 10, 10}}}));
     },
     true,
     {{false, kRD, "Wrong \"StripByteCounts\" field, ignoring and calculating from imagelength"}},
     [](TIFF* tif) {
         // Each of the four strips is recomputed to one row of 10 bytes.
         for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(TIFFGetStrileByteCount(tif, s), 10u);
     }},
    {"ZeroStrips",
     [] {
         // ImageLength 0 yields no strips, which the reader refuses.
         return Build(Grey({}, {{TIFFTAG_IMAGELENGTH, kLong, {0}}}));
     },
     false,
     {{true, kRD, "Cannot handle zero number of strips"}},
     nullptr},
    {"ZeroTiles",
     [] {
         // The strip tags are replaced by tile tags, and ImageWidth 0 gives ceil(0/16) = 0 tiles
         // across, so there are no tiles at all.
         return Build(Grey({TIFFTAG_STRIPOFFSETS, TIFFTAG_STRIPBYTECOUNTS, TIFFTAG_ROWSPERSTRIP},
                           {{TIFFTAG_IMAGEWIDTH, kLong, {0}},
                            {TIFFTAG_TILEWIDTH, kLong, {16}},
                            {TIFFTAG_TILELENGTH, kLong, {16}},
                            {TIFFTAG_TILEOFFSETS, kLong, {kStrip}},
                            {TIFFTAG_TILEBYTECOUNTS, kLong, {40}}}));
     },
     false,
     {{true, kRD, "Cannot handle zero number of tiles"}},
     nullptr},
    {"MissingStripOffsets",
     [] { return Build(Grey({TIFFTAG_STRIPOFFSETS})); },
     false,
     {{true, "MissingRequired", "TIFF directory is missing required \"StripOffsets\" field"}},
     nullptr},
    {"EightBitPaletteWithoutColormapBecomesGrey",
     [] {
         // Photometric 3 with 8 bits and no Colormap: the directory is accepted and read as
         // MinIsBlack, and the empty message list with the count check requires that this happens
         // without a message.
         return Build(Grey({}, {{TIFFTAG_PHOTOMETRIC, kShort, {3}}}));
     },
     true,
     {},
     [](TIFF* tif) { EXPECT_EQ(GetU16(tif, TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_MINISBLACK); }},
    {"FourBitPaletteWithoutColormapFails",
     [] {
         // At 4 bits the same missing Colormap is fatal. The byte count 20 is 10 pixels × 4 bits =
         // 5 bytes per row × 4 rows.
         return Build(Grey({}, {{TIFFTAG_PHOTOMETRIC, kShort, {3}},
                                {TIFFTAG_BITSPERSAMPLE, kShort, {4}},
                                {TIFFTAG_STRIPBYTECOUNTS, kLong, {20}}}));
     },
     false,
     {{true, "MissingRequired", "TIFF directory is missing required \"Colormap\" field"}},
     nullptr},
    {"ColormapWithoutBitsPerSampleIsIgnored",
     [] {
         // BitsPerSample is absent, so the Colormap is dropped with a warning; the palette image
         // then lacks a Colormap and the read fails, so both messages must appear.
         std::vector<Val> map(6, 0);
         return Build(Grey({TIFFTAG_BITSPERSAMPLE}, {{TIFFTAG_PHOTOMETRIC, kShort, {3}},
                                                     {TIFFTAG_STRIPBYTECOUNTS, kLong, {5}},
                                                     {TIFFTAG_COLORMAP, kShort, map}}));
     },
     false,
     {{false, kRD, "Ignoring ColorMap since BitsPerSample tag not found"},
      {true, "MissingRequired", "TIFF directory is missing required \"Colormap\" field"}},
     nullptr},
    {"ColormapOfWrongCountIsSkipped",
     [] {
         // 767 values, one fewer than 3 × 2^8 = 768 for 8 bits per sample. The tag is skipped with
         // a warning and the directory, still MinIsBlack here, reads successfully.
         std::vector<Val> map(3 * 256 - 1, 7);
         return Build(Grey({}, {{TIFFTAG_COLORMAP, kShort, map}}));
     },
     true,
     {{false, kRD, "Incorrect count for \"ColorMap\"; tag ignored"}},
     [](TIFF* tif) { EXPECT_FALSE(TIFFFieldSet(tif, FIELD_COLORMAP)); }},
    {"ColormapIsRead",
     [] {
         std::vector<Val> map;
         // Value i × 1000 at index i. Red takes indices 0–15, green 16–31 and blue 32–47, so g[0]
         // = 16000 and b[15] = 47000.
         for (int i = 0; i < 3 * 16; ++i) map.emplace_back(i * 1000);
         // 4 bits per sample need 3 × 2^4 = 48 colormap entries, which map provides; the byte
         // count of 20 is the same as for the failing 4-bit case.
         return Build(Grey({}, {{TIFFTAG_PHOTOMETRIC, kShort, {3}},
                                {TIFFTAG_BITSPERSAMPLE, kShort, {4}},
                                {TIFFTAG_STRIPBYTECOUNTS, kLong, {20}},
                                {TIFFTAG_COLORMAP, kShort, map}}));
     },
     true,
     {},
     [](TIFF* tif) {
         uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
         // The colormap is returned as three pointers, one per colour.
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b), 1);
         EXPECT_EQ(r[1], 1000);
         EXPECT_EQ(g[0], 16000);
         EXPECT_EQ(b[15], 47000);
     }},
    {"SingleTransferFunctionServesThreeChannels",
     [] {
         // One curve of 256 = 2^8 entries for 8-bit samples, each equal to its index.
         std::vector<Val> curve;
         for (int i = 0; i < 256; ++i) curve.emplace_back(i);
         return Build(Grey({}, {{TIFFTAG_TRANSFERFUNCTION, kShort, curve}}));
     },
     true,
     {},
     [](TIFF* tif) {
         uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
         ASSERT_TRUE(TIFFFieldSet(tif, FIELD_TRANSFERFUNCTION));
         // Three pointers are requested although the file holds one curve.
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &r, &g, &b), 1);
         // The last entry of the curve, read through the first pointer.
         EXPECT_EQ(r[255], 255);
     }},
    {"UnknownTagBecomesAnonymous",
     [] {
         // Tag 65000 has no definition, so the reader must create one when it reads the directory.
         return Build(Grey({}, {{65000, kShort, {1234}}}));
     },
     true,
     {},
     [](TIFF* tif) {
         // TIFF_NOTYPE finds the field whatever its type.
         const TIFFField* fip = TIFFFindField(tif, 65000, TIFF_NOTYPE);
         ASSERT_NE(fip, nullptr);
         // The name generated for the field is "Tag " followed by the decimal number.
         EXPECT_STREQ(TIFFFieldName(fip), "Tag 65000");
         EXPECT_EQ(TIFFFieldIsAnonymous(fip), 1);
         uint32_t count = 0;
         const uint16_t* v = nullptr;
         // The anonymous field is read as a count and a pointer to the values.
         ASSERT_EQ(TIFFGetField(tif, 65000, &count, &v), 1);
         ASSERT_EQ(count, 1u);
         EXPECT_EQ(v[0], 1234);
     }},
    {"UnknownTagOfUnknownTypeIsRegisteredWithoutHarm",
     [] {
         // 0x1234 is not a TIFF data type. The field is still registered with it and the read
         // succeeds, and the count check allows only the quoted error.
         return Build(Grey({}, {{65001, 0x1234, {1, 2}}}));
     },
     true,
     {{true, "TIFFFetchNormalTag",
       "Defined set_get_field_type of custom tag 65001 (Tag 65001) is TIFF_SETGET_UNDEFINED and "
       "thus tag is not read from file"}},
     [](TIFF* tif) {
         const TIFFField* fip = TIFFFindField(tif, 65001, TIFF_NOTYPE);
         ASSERT_NE(fip, nullptr);
         // The entry's type number is kept as found.
         EXPECT_EQ(fip->field_type, 0x1234u);
         EXPECT_STREQ(fip->field_name, "Tag 65001");
     }},
    {"ExtraSamplesAreAddedForUndeclaredChannels",
     [] {
         // RGB declares three colour channels and ExtraSamples one more (value 2), four in all
         // against five samples, so the reader adds the fifth as unspecified. Byte count 10 × 4 ×
         // 5 = 200.
         return Build(Grey({}, {{TIFFTAG_PHOTOMETRIC, kShort, {2}},
                                {TIFFTAG_SAMPLESPERPIXEL, kShort, {5}},
                                {TIFFTAG_EXTRASAMPLES, kShort, {2}},
                                {TIFFTAG_STRIPBYTECOUNTS, kLong, {200}}}));
     },
     true,
     {{false, kRD,
       "Sum of Photometric type-related color channels and ExtraSamples doesn't match "
       "SamplesPerPixel. Defining non-color channels as ExtraSamples."}},
     [](TIFF* tif) {
         uint16_t n = 0;
         const uint16_t* kinds = nullptr;
         // TIFFGetFieldDefaulted returns the count and a pointer to the kinds.
         ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &n, &kinds), 1);
         ASSERT_EQ(n, 2);
         // The declared kind stays first and the added one follows it.
         EXPECT_EQ(kinds[0], EXTRASAMPLE_UNASSALPHA);
         EXPECT_EQ(kinds[1], EXTRASAMPLE_UNSPECIFIED);
     }},
    {"CompressionPerSampleSelectsTheCodec",
     [] {
         // Compression is given once per sample, all three equal, and reads back as a single
         // value.
         return Build(Grey({}, {{TIFFTAG_SAMPLESPERPIXEL, kShort, {3}},
                                {TIFFTAG_PHOTOMETRIC, kShort, {2}},
                                {TIFFTAG_COMPRESSION, kShort, {5, 5, 5}}}));
     },
     true,
     {},
     [](TIFF* tif) { EXPECT_EQ(GetU16(tif, TIFFTAG_COMPRESSION), COMPRESSION_LZW); }},
    {"CompressionPerSampleMustAgree",
     [] {
         // The third sample's Compression differs, which the reader refuses.
         return Build(Grey({}, {{TIFFTAG_SAMPLESPERPIXEL, kShort, {3}},
                                {TIFFTAG_PHOTOMETRIC, kShort, {2}},
                                {TIFFTAG_COMPRESSION, kShort, {5, 5, 1}}}));
     },
     false,
     {{true, kRD, "Cannot handle different values per sample for \"Compression\""}},
     nullptr},
    {"PredictorWithoutItsCodecIsIgnored",
     [] {
         // With this Compression the Predictor entry is not kept: TIFFGetField reports it absent,
         // and no message is expected.
         return Build(
             Grey({}, {{TIFFTAG_COMPRESSION, kShort, {32773}}, {TIFFTAG_PREDICTOR, kShort, {2}}}));
     },
     true,
     {},
     [](TIFF* tif) {
         uint16_t pred = 0;
         // TIFFGetField returns 0 for a tag that is not set.
         EXPECT_EQ(TIFFGetField(tif, TIFFTAG_PREDICTOR, &pred), 0);
     }},
    {"BitsPerSamplePerSampleMustAgree",
     [] {
         // Two samples of 8 and 16 bits: differing per-sample values are refused, as for
         // Compression.
         return Build(Grey({}, {{TIFFTAG_SAMPLESPERPIXEL, kShort, {2}},
                                {TIFFTAG_BITSPERSAMPLE, kShort, {8, 16}}}));
     },
     false,
     {{true, kRD, "Cannot handle different values per sample for \"BitsPerSample\""}},
     nullptr},
    {"SMinSampleValueOfWrongCountFails",
     [] {
         // Two values against one sample are refused, while the next case shows two values
         // accepted for two samples.
         return Build(Grey({}, {{TIFFTAG_SMINSAMPLEVALUE, kDouble, {1.0, 2.0}}}));
     },
     false,
     {{true, kRD, "Incorrect count for \"SMinSampleValue\""}},
     nullptr},
    {"SMaxSampleValuePerSample",
     [] {
         // The second sample is declared an extra sample of kind 0, so the ExtraSamples repair
         // does not run. Byte count 10 × 4 × 2 = 80, and one maximum is kept per sample.
         return Build(Grey({}, {{TIFFTAG_SAMPLESPERPIXEL, kShort, {2}},
                                {TIFFTAG_EXTRASAMPLES, kShort, {0}},
                                {TIFFTAG_STRIPBYTECOUNTS, kLong, {80}},
                                {TIFFTAG_SMAXSAMPLEVALUE, kDouble, {100.0, 200.0}}}));
     },
     true,
     {},
     [](TIFF* tif) {
         ASSERT_NE(tif->tif_dir.td_smaxsamplevalue, nullptr);
         // The second sample keeps its own maximum.
         EXPECT_EQ(tif->tif_dir.td_smaxsamplevalue[1], 200.0);
     }},
    {"StripOffsetsOfWrongTypeWarn",
     [] {
         // SLONG instead of LONG draws a warning, and the offset is still used.
         return Build(Grey({}, {{TIFFTAG_STRIPOFFSETS, kSLong, {kStrip}}}));
     },
     true,  // read all the same: the values are not negative
     {{false, kRD, "Invalid data type for tag StripOffsets"}},
     [](TIFF* tif) { EXPECT_NE(TIFFGetStrileOffset(tif, 0), 0u); }},
    {"StripByteCountsOfWrongTypeWarn",
     [] {
         // The same applies to the byte counts, which read back as 40.
         return Build(Grey({}, {{TIFFTAG_STRIPBYTECOUNTS, kSLong, {40}}}));
     },
     true,
     {{false, kRD, "Invalid data type for tag StripByteCounts"}},
     [](TIFF* tif) { EXPECT_EQ(TIFFGetStrileByteCount(tif, 0), 40u); }},
    {"MaxSampleValueFollowsBitsPerSample",
     [] {
         // With no MaxSampleValue, the maximum follows BitsPerSample 4: 2^4 − 1 = 15.
         return Build(Grey({}, {{TIFFTAG_BITSPERSAMPLE, kShort, {4}}}));
     },
     true,
     {},
     [](TIFF* tif) { EXPECT_EQ(tif->tif_dir.td_maxsamplevalue, 15); }},
};

class Repairs : public ::testing::TestWithParam<RepairCase> {};

TEST_P(Repairs, GiveTheResultAndMessages) {
    const RepairCase& c = GetParam();
    MessageLog log;
    MemFile f(c.file());
    // With "rh" the open returns a handle even for the failing cases, as the assert requires. The
    // TIFFReadDirectory below then reads directory 0, and its return and messages are what each
    // case checks.
    Handle h(f.Open("rh", log.Options()));
    ASSERT_NE(h.tif, nullptr) << Dump(log);
    // Dump is attached so that a wrong result shows the messages received.
    EXPECT_EQ(TIFFReadDirectory(h.tif), c.ok ? 1 : 0) << Dump(log);
    // Every expected message must be present; any others are counted only for successful reads,
    // below.
    for (const Message& m : c.messages)
        EXPECT_TRUE(Has(log, m.error, m.module, m.text))
            << (m.error ? "error " : "warning ") << m.module << ": " << m.text << "\n"
            << Dump(log);
    if (c.ok) {
        // Only the expected messages, apart from the report of a codec that
        // this build lacks (its tag fix-up runs at the end of reading).
        size_t unexpected = 0;
        // Together with the presence loop, this fixes the message set: each expected message is
        // present and nothing else is counted, except messages that end in the codec tail.
        for (const Message& m : log.messages()) {
            const std::string tail = "compression support is not configured";
            // A message counts as a codec report when its text ends with tail; the size test
            // guards the compare against shorter texts.
            const bool codec = m.text.size() >= tail.size() &&
                               m.text.compare(m.text.size() - tail.size(), tail.size(), tail) == 0;
            unexpected += !codec;
        }
        EXPECT_EQ(unexpected, c.messages.size()) << Dump(log);
        // A successful read of the first directory leaves the directory number at 0.
        EXPECT_EQ(TIFFCurrentDirectory(h.tif), 0u);
        if (c.check) c.check(h.tif);
    }
}

INSTANTIATE_TEST_SUITE_P(Directories, Repairs, ::testing::ValuesIn(kRepairs),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ReadDirectory, UnorderedTagsWarnOnlyOnce) {
    MessageLog log;
    auto tags = Grey();
    // Reversing all nine tags puts every pair out of order, yet the order warning must appear
    // exactly once.
    std::reverse(tags.begin(), tags.end());
    MemFile f(Build(tags, false));
    Handle h(f.Open("r", log.Options()));
    ASSERT_NE(h.tif, nullptr) << Dump(log);
    EXPECT_EQ(CountText(log, "Invalid TIFF directory; tags are not sorted in ascending order"), 1);
}

TEST(ReadDirectory, UnknownTagWarningFollowsTheOpenOption) {
    // Option values 0 and 1. The warning names the tag in decimal and hex, and it must appear
    // exactly when the option is 1.
    for (int option : {0, 1}) {
        MessageLog log;
        // The option is set on the options object before that object is given to Open.
        TIFFOpenOptionsSetWarnAboutUnknownTags(log.Options(), option);
        MemFile f(Build(Grey({}, {{65000, kShort, {1}}})));
        Handle h(f.Open("r", log.Options()));
        ASSERT_NE(h.tif, nullptr) << Dump(log);
        EXPECT_EQ(Has(log, false, kRD, "Unknown field with tag 65000 (0xfde8) encountered"),
                  option == 1)
            << Dump(log);
    }
}

TEST(ReadDirectory, FetchFailureEndsTheChain) {
    MessageLog log;
    TiffBytes b(kLittle, kClassic);
    // The first directory offset lies 100 bytes past kPastEof, so the directory cannot be fetched.
    b.firstIfd(kPastEof + 100);
    MemFile f(b.build());
    // "rh" lets the open succeed, so the failure shows in the explicit read.
    Handle h(f.Open("rh", log.Options()));
    ASSERT_NE(h.tif, nullptr);
    // Taken before the read clears it; the error message names this offset.
    const uint64_t off = h.tif->tif_nextdiroff;
    EXPECT_EQ(TIFFReadDirectory(h.tif), 0);
    EXPECT_TRUE(Has(log, true, kRD, "Failed to read directory at offset " + std::to_string(off)))
        << Dump(log);
    // A failed read leaves no current directory rather than directory 0.
    EXPECT_EQ(TIFFCurrentDirectory(h.tif), TIFF_NON_EXISTENT_DIR_NUMBER);
    // The chain ends, so nothing further is read.
    EXPECT_EQ(h.tif->tif_nextdiroff, 0u);
}

TEST(ReadDirectory, LoopingChainStops) {
    MessageLog log;
    TiffBytes b(kLittle, kClassic);
    b.image(2, 2, {1, 2, 3, 4});
    // Two 2×2 images, with the second's next link pointing back to the first directory, which
    // closes a loop.
    b.image(2, 2, {1, 2, 3, 4}).next(IfdOffset(0));
    MemFile f(b.build());
    Handle h(f.Open("r", log.Options()));
    ASSERT_NE(h.tif, nullptr) << Dump(log);
    // Directory 1 is reached normally. Following its link back to directory 0 must return 0 rather
    // than loop, and the current directory stays 1.
    EXPECT_EQ(TIFFReadDirectory(h.tif), 1);
    EXPECT_EQ(TIFFReadDirectory(h.tif), 0);
    EXPECT_EQ(TIFFCurrentDirectory(h.tif), 1u);
}

TEST(ReadDirectory, OpeningFailsWhenTheFirstDirectoryIsUnusable) {
    MessageLog log;
    // With "r" the open reads the first directory itself and returns null when that read fails,
    // logging the same error as the MissingImageSize repair case.
    MemFile f(Build(Grey({TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH})));
    EXPECT_EQ(f.Open("r", log.Options()), nullptr);
    EXPECT_TRUE(Has(log, true, "MissingRequired",
                    "TIFF directory is missing required \"ImageLength\" field"));
}

// ---- Strip chopping ----------------------------------------------------------------

// One uncompressed strip of 1000 rows of 100 bytes.
Bytes BigSingleStrip() {
    TiffBytes b(kLittle, kClassic);
    // 100 pixels × 1000 rows × 1 byte = 100000 bytes, declared as one strip with RowsPerStrip
    // equal to ImageLength.
    Ref strip = b.blob(Bytes(100000, 3));
    b.ifd()
        .entry(TIFFTAG_IMAGEWIDTH, kShort, 1, 100)
        .entry(TIFFTAG_IMAGELENGTH, kShort, 1, 1000)
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, 1, 8)
        .entry(TIFFTAG_PHOTOMETRIC, kShort, 1, 1)
        .entry(TIFFTAG_STRIPOFFSETS, kLong, 1, strip)
        .entry(TIFFTAG_ROWSPERSTRIP, kLong, 1, 1000)
        .entry(TIFFTAG_STRIPBYTECOUNTS, kLong, 1, 100000);
    return b.build();
}

TEST(ReadDirectory, SingleUncompressedStripIsChopped) {
    // The four read modes of the well-formed cases; chopping must give the same strips in each.
    for (const char* mode : {"r", "rm", "rD", "rO"}) {
        SCOPED_TRACE(mode);
        MessageLog log;
        MemFile f(BigSingleStrip());
        Handle h(f.Open(mode, log.Options()));
        ASSERT_NE(h.tif, nullptr) << Dump(log);
        TIFF* tif = h.tif;
        // The strip is split into pieces of 81 rows: ceil(1000 / 81) = 13 strips.
        ASSERT_EQ(tif->tif_dir.td_nstrips, 13u);
        EXPECT_EQ(tif->tif_dir.td_stripsperimage, 13u);
        // RowsPerStrip reports the chopped value, not the 1000 in the file.
        EXPECT_EQ(GetU32(tif, TIFFTAG_ROWSPERSTRIP), 81u);
        EXPECT_TRUE(tif->tif_flags & TIFF_CHOPPEDSTRILES);
        const uint64_t base = TIFFGetStrileOffset(tif, 0);
        // Strips 0–11 hold 81 rows × 100 bytes = 8100 bytes each and lie back to back from the
        // original offset.
        for (uint32_t s = 0; s < 12; ++s) {
            EXPECT_EQ(TIFFGetStrileByteCount(tif, s), 8100u);
            EXPECT_EQ(TIFFGetStrileOffset(tif, s), base + 8100u * s);
        }
        // The last strip holds the remaining 1000 − 12 × 81 = 28 rows, 28 × 100 = 2800 bytes.
        EXPECT_EQ(TIFFGetStrileByteCount(tif, 12), 2800u);
        EXPECT_EQ(TIFFStripSize(tif), 8100);
        // Chopping logs nothing.
        EXPECT_TRUE(log.messages().empty()) << Dump(log);
    }
}

TEST(ReadDirectory, ChoppingCanBeTurnedOff) {
    MemFile f(BigSingleStrip());
    // Mode "rc" keeps the single strip of 100000 bytes as written.
    Handle h(f.Open("rc"));
    ASSERT_NE(h.tif, nullptr);
    EXPECT_EQ(h.tif->tif_dir.td_nstrips, 1u);
    EXPECT_EQ(TIFFGetStrileByteCount(h.tif, 0), 100000u);
}

// ---- Hostile sizes -----------------------------------------------------------------

// 2^32 - 1 strips declared by ImageLength and a StripOffsets entry of as many
// LONGs, in a file of a few hundred bytes.
Bytes HugeStripCount(TiffForm form) {
    TiffBytes b(kLittle, form);
    // ImageLength 2^32 − 1 with one row per strip declares 2^32 − 1 strips, and both strip arrays
    // claim as many LONGs, far more than the file holds.
    b.ifd()
        .entry(TIFFTAG_IMAGEWIDTH, kLong, 1, 1)
        .entry(TIFFTAG_IMAGELENGTH, kLong, 1, 0xFFFFFFFFu)
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, 1, 8)
        .entry(TIFFTAG_STRIPOFFSETS, kLong, 0xFFFFFFFFu)
        .field(64)
        .entry(TIFFTAG_ROWSPERSTRIP, kLong, 1, 1)
        .entry(TIFFTAG_STRIPBYTECOUNTS, kLong, 0xFFFFFFFFu)
        .field(64);
    return b.build();
}

TEST(ReadDirectory, HugeDeclaredStripCountFailsWithoutLargeAllocations) {
    for (TiffForm form : {kClassic, kBigTIFF}) {
        for (const char* mode : {"r", "rm", "rD", "rO"}) {
            SCOPED_TRACE(std::string(mode) + (form == kBigTIFF ? " BigTIFF" : " classic"));
            MessageLog log;
            // Lazy loading fetches single values into two arrays of 8 MiB
            // (1048576 elements) by design; nothing else may come near.
            const bool lazy = std::strcmp(mode, "rO") == 0;
            // The cap is 16 MiB, or 32 MiB for the lazy mode; the shift by 20 turns MiB into
            // bytes. The loop at the end fails if any message mentions cumulated memory
            // allocation.
            TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), tmsize{lazy ? 32 : 16} << 20);
            MemFile f(HugeStripCount(form));
            // The declared arrays would take gigabytes, while the file is under 1000 bytes.
            ASSERT_LT(f.data.size(), 1000u);
            // Opening may fail or succeed depending on the mode; either outcome passes as long as
            // no allocation message is logged.
            TIFF* tif = f.Open(mode, log.Options());
            if (tif) {
                // Deferred: the directory is usable until the arrays are needed.
                EXPECT_EQ(tif->tif_dir.td_nstrips, 0xFFFFFFFFu);
                int err = 0;
                // Fetching one offset needs the array, which cannot be loaded, so the call returns
                // 0 with err set to 1.
                EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 12345, &err), 0u);
                EXPECT_EQ(err, 1);
                // Closed directly because this test does not use Handle.
                TIFFClose(tif);
            }
            for (const Message& m : log.messages())
                EXPECT_EQ(m.text.find("Cumulated memory allocation"), std::string::npos)
                    << Dump(log);
        }
    }
}

}  // namespace
}  // namespace quarvel::test
