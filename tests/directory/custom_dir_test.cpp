// Custom directories (EXIF, GPS, an application's own): reading them with
// their own tag tables, going back to the image chain, writing them, and
// hostile ones.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/handle.h"
#include "directory/ifd_view.h"
#include "support/interop.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"
#include "tags/tif_dir.h"

namespace quarvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// One row per byte order and file form the tests run in; write_mode is the open mode used when a
// test writes its own file, so it has to agree with order and form in the same row ('l' or 'b' for
// the byte order, '8' for BigTIFF).
struct Form {
    const char* name;
    ByteOrder order;
    TiffForm form;
    const char* write_mode;
};
// The four rows cover both byte orders in classic and BigTIFF files; CustomFormTest runs once per
// row, while ExifCases and the interop test loop over all rows themselves.
constexpr Form kForms[] = {
    {"ClassicLE", kLittle, kClassic, "wl"},
    {"ClassicBE", kBig, kClassic, "wb"},
    {"BigLE", kLittle, kBigTIFF, "wl8"},
    {"BigBE", kBig, kBigTIFF, "wb8"},
};

// Renders a log for failure output, one line per message: E for an error or W for a warning, then
// module and text, so a failed expectation shows every message the library gave.
std::string Dump(const MessageLog& log) {
    std::string s;
    for (const Message& m : log.messages())
        s += (m.error ? "E " : "W ") + m.module + ": " + m.text + "\n";
    return s;
}

// True only when some message matches the error flag, the module and the text all exactly; the
// tests pass full message texts, so a change of wording or module name makes them fail.
bool Has(const MessageLog& log, bool error, const std::string& module, const std::string& text) {
    for (const Message& m : log.messages())
        if (m.error == error && m.module == module && m.text == text) return true;
    return false;
}

// Serves as the MakerNote value both in the built photo and in WritePhoto; its size is passed as
// the entry count, readers compare it byte for byte, and the interop test expects its hex form.
const Bytes kMakerNote = {'Q', 'V', 0, 1, 2, 3, 0xFE, 0xFF, 9};

// An image whose first directory points at an EXIF (IFD 1) and a GPS
// directory (IFD 2), with the values of a camera's photo.
TiffBytes Photo(const Form& f) {
    TiffBytes b(f.order, f.form);
    // BigTIFF pointers to sub-directories use the 8-byte IFD8 type, classic files the 4-byte IFD
    // type.
    const uint16_t ifd_type = f.form == kBigTIFF ? kIfd8 : kIfd;
    // The two pointer entries are appended after the image's own tags, so sortEntries puts them
    // back in ascending tag order; an unsorted directory would add a warning, and the reading test
    // allows no message.
    b.image(3, 2, {1, 2, 3, 4, 5, 6})
        .entry(TIFFTAG_EXIFIFD, ifd_type, 1, IfdOffset(1))
        .entry(TIFFTAG_GPSIFD, ifd_type, 1, IfdOffset(2))
        .sortEntries();
    // The first subIfd becomes IfdOffset(1), the EXIF directory; rationals are given as numerator
    // and denominator, so 1/125 is the exposure 0.008, 28/10 the f-number 2.8 and 5/2 the distance
    // 2.5.
    b.subIfd()
        .entry(EXIFTAG_EXPOSURETIME, kRational, 1, 1, 125)
        .entry(EXIFTAG_FNUMBER, kRational, 1, 28, 10)
        .entryBytes(EXIFTAG_EXIFVERSION, kUndefined, 4, {'0', '2', '3', '1'})
        .ascii(EXIFTAG_DATETIMEORIGINAL, "2026:12:16 10:11:12")
        .entry(EXIFTAG_SUBJECTDISTANCE, kRational, 1, 5, 2)
        .entryBytes(EXIFTAG_MAKERNOTE, kUndefined, kMakerNote.size(), kMakerNote);
    // The second subIfd is IfdOffset(2), the GPS directory; each coordinate is three rationals, so
    // the latitude 48/1, 51/1, 2412/100 reads back as 48, 51, 24.12.
    b.subIfd()
        .entry(GPSTAG_VERSIONID, kByte, 4, 2, 3, 0, 0)
        .ascii(GPSTAG_LATITUDEREF, "N")
        .entry(GPSTAG_LATITUDE, kRational, 3, 48, 1, 51, 1, 2412, 100)
        .ascii(GPSTAG_LONGITUDEREF, "E")
        .entry(GPSTAG_LONGITUDE, kRational, 3, 2, 1, 21, 1, 72, 10)
        .entry(GPSTAG_ALTITUDEREF, kByte, 1, 1)
        .entry(GPSTAG_ALTITUDE, kRational, 1, 35, 1);
    return b;
}

// Uses EXPECT rather than ASSERT because it returns a value; when the tag is absent the test goes
// on with offset 0 and the failure names the tag.
uint64_t GetOffset(TIFF* tif, uint32_t tag) {
    uint64_t off = 0;
    EXPECT_EQ(TIFFGetField(tif, tag, &off), 1) << tag;
    return off;
}

// The EXIF values of Photo(), read from the current directory.
void ExpectPhotoExif(TIFF* tif, float fnumber, float exposure, double subject_distance) {
    // EXIF rationals come back as float here, so 28/10 compares as 2.8f; the subject distance is
    // taken as double by the caller and narrowed to float before comparing.
    float f = 0;
    ASSERT_EQ(TIFFGetField(tif, EXIFTAG_FNUMBER, &f), 1);
    EXPECT_FLOAT_EQ(f, fnumber);
    ASSERT_EQ(TIFFGetField(tif, EXIFTAG_EXPOSURETIME, &f), 1);
    EXPECT_FLOAT_EQ(f, exposure);
    ASSERT_EQ(TIFFGetField(tif, EXIFTAG_SUBJECTDISTANCE, &f), 1);
    EXPECT_FLOAT_EQ(f, static_cast<float>(subject_distance));
    const char* date = nullptr;
    ASSERT_EQ(TIFFGetField(tif, EXIFTAG_DATETIMEORIGINAL, &date), 1);
    EXPECT_STREQ(date, "2026:12:16 10:11:12");
    uint16_t n = 0;
    const uint8_t* note = nullptr;
    // MakerNote is read as a 16-bit count and a byte pointer, and the bytes are compared with
    // kMakerNote as a whole.
    ASSERT_EQ(TIFFGetField(tif, EXIFTAG_MAKERNOTE, &n, &note), 1);
    EXPECT_EQ(Bytes(note, note + n), kMakerNote);
}

void ExpectPhotoGps(TIFF* tif, const double (&lat)[3], const double (&lon)[3], double alt) {
    // Unlike the EXIF rationals, GPS coordinates come back as a pointer to three doubles and the
    // altitude as one double, while VersionID is a pointer to its four bytes.
    const uint8_t* version = nullptr;
    ASSERT_EQ(TIFFGetField(tif, GPSTAG_VERSIONID, &version), 1);
    EXPECT_EQ(Bytes(version, version + 4), (Bytes{2, 3, 0, 0}));
    const char* ref = nullptr;
    ASSERT_EQ(TIFFGetField(tif, GPSTAG_LATITUDEREF, &ref), 1);
    EXPECT_STREQ(ref, "N");
    ASSERT_EQ(TIFFGetField(tif, GPSTAG_LONGITUDEREF, &ref), 1);
    EXPECT_STREQ(ref, "E");
    const double* v = nullptr;
    ASSERT_EQ(TIFFGetField(tif, GPSTAG_LATITUDE, &v), 1);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(v[i], lat[i]);
    ASSERT_EQ(TIFFGetField(tif, GPSTAG_LONGITUDE, &v), 1);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(v[i], lon[i]);
    uint8_t altref = 0;
    ASSERT_EQ(TIFFGetField(tif, GPSTAG_ALTITUDEREF, &altref), 1);
    EXPECT_EQ(altref, 1);
    double altitude = 0;
    ASSERT_EQ(TIFFGetField(tif, GPSTAG_ALTITUDE, &altitude), 1);
    EXPECT_DOUBLE_EQ(altitude, alt);
}

constexpr double kLat[3] = {48, 51, 24.12};
constexpr double kLon[3] = {2, 21, 7.2};

class CustomFormTest : public ::testing::TestWithParam<Form> {};
// The generator names each instance after its Form row, so a failure reads as
// Forms/CustomFormTest.Name/ClassicLE and the like.
INSTANTIATE_TEST_SUITE_P(Forms, CustomFormTest, ::testing::ValuesIn(kForms),
                         [](const auto& c) { return std::string(c.param.name); });

// ---- Reading ----

TEST_P(CustomFormTest, ExifAndGpsReadBackAndTheImageChainReturns) {
    // One log serves both passes, so the final check that it is empty covers the mapped and the
    // unmapped read.
    MessageLog log;
    const TiffBytes b = Photo(GetParam());
    for (const char* mode : {"r", "rm"}) {  // mapped and through the read procedure
        SCOPED_TRACE(mode);
        MemFile file(b.build());
        TIFF* tif = file.Open(mode, log.Options());
        ASSERT_NE(tif, nullptr) << Dump(log);
        const uint64_t exif = GetOffset(tif, TIFFTAG_EXIFIFD);
        const uint64_t gps = GetOffset(tif, TIFFTAG_GPSIFD);
        // Only the EXIF pointer is compared with the built layout; the GPS offset is used as read.
        EXPECT_EQ(exif, b.offsetOf(IfdOffset(1)));

        // Reading a custom directory moves the current offset to it but, as checked next, leaves
        // the directory index of the main chain at 0.
        ASSERT_EQ(TIFFReadEXIFDirectory(tif, exif), 1) << Dump(log);
        EXPECT_EQ(TIFFCurrentDirOffset(tif), exif);
        EXPECT_EQ(TIFFCurrentDirectory(tif), 0u);  // the chain position stays
        ExpectPhotoExif(tif, 2.8f, 0.008f, 2.5);
        const uint8_t* version = nullptr;
        ASSERT_EQ(TIFFGetField(tif, EXIFTAG_EXIFVERSION, &version), 1);
        EXPECT_EQ(std::memcmp(version, "0231", 4), 0);
        // After the EXIF read the field registry is the EXIF table, so a core tag such as
        // ImageWidth is no longer known.
        EXPECT_EQ(TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_ANY), nullptr);

        ASSERT_EQ(TIFFReadGPSDirectory(tif, gps), 1) << Dump(log);
        ExpectPhotoGps(tif, kLat, kLon, 35);
        // Reading GPS replaces the EXIF table in turn, so EXIF tags are unknown while the GPS
        // directory is current.
        EXPECT_EQ(TIFFFindField(tif, EXIFTAG_FNUMBER, TIFF_ANY), nullptr);

        // Back to the image, with the core registry.
        ASSERT_EQ(TIFFSetDirectory(tif, 0), 1) << Dump(log);
        // TIFFSetDirectory restores the image directory and its core registry, so width and strip
        // data read as before.
        EXPECT_EQ(TIFFCurrentDirOffset(tif), b.offsetOf(IfdOffset(0)));
        uint32_t width = 0;
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width), 1);
        EXPECT_EQ(width, 3u);
        uint8_t pixels[6] = {};
        // Strip 0 holds all six pixels of the 3 by 2 image; the last one is 6.
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, pixels, 6), 6);
        EXPECT_EQ(pixels[5], 6);
        // The count stays 1: the EXIF and GPS directories are reached only through their pointer
        // tags, not through the chain.
        EXPECT_EQ(TIFFNumberOfDirectories(tif), 1u);
        EXPECT_TRUE(log.messages().empty()) << Dump(log);
        TIFFClose(tif);
    }
}

TEST(ReadCustom, ApplicationTableAndAnonymousTags) {
    // An application's directory: one tag of its own, one nobody declared.
    static const TIFFField kFields[] = {
        {40000, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("AppCounter"), nullptr},
    };
    // The field array declares tag 40000 as one LONG named AppCounter, and this table is what
    // TIFFReadCustomDirectory uses as the registry of the sub-directory.
    static const TIFFFieldTable kTable = {tfiatOther, 0, 1, const_cast<TIFFField*>(kFields)};
    TiffBytes b(kLittle, kClassic);
    // The main IFD points at the sub-directory through tag 40001, which no table declares; the
    // sub-directory holds the declared tag 40000 and the undeclared 40002.
    b.image(1, 1, {7}).entry(40001, kLong, 1, IfdOffset(1)).sortEntries();
    b.subIfd().entry(40000, kLong, 1, 77).entry(40002, kShort, 1, 5);
    MessageLog log;
    MemFile file(b.build());
    TIFF* tif = file.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFReadCustomDirectory(tif, b.offsetOf(IfdOffset(1)), &kTable), 1) << Dump(log);
    uint32_t counter = 0;
    ASSERT_EQ(TIFFGetField(tif, 40000, &counter), 1);
    EXPECT_EQ(counter, 77u);
    // Tag 40002 is not in the table, so reading creates an anonymous field for it.
    const TIFFField* anon = TIFFFindField(tif, 40002, TIFF_ANY);
    ASSERT_NE(anon, nullptr);
    EXPECT_TRUE(TIFFFieldIsAnonymous(anon));
    uint32_t n = 0;
    const uint16_t* v = nullptr;
    // An anonymous tag is read as a count and an array, here a 32-bit count and a pointer to
    // 16-bit values, even when it holds a single value.
    ASSERT_EQ(TIFFGetField(tif, 40002, &n, &v), 1);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(v[0], 5);
    EXPECT_TRUE(log.messages().empty()) << Dump(log);
    ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
    // Returning to the image drops the application's table, so 40000 is unknown again.
    EXPECT_EQ(TIFFFindField(tif, 40000, TIFF_ANY), nullptr);

    // Without a table nothing changes.
    EXPECT_EQ(TIFFReadCustomDirectory(tif, b.offsetOf(IfdOffset(1)), nullptr), 0);
    // The refused call logs an error and leaves the image directory current, with its offset and
    // core registry intact.
    EXPECT_TRUE(Has(log, true, "TIFFReadCustomDirectory", "No tag table given for the directory"));
    EXPECT_EQ(TIFFCurrentDirOffset(tif), b.offsetOf(IfdOffset(0)));
    EXPECT_NE(TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_ANY), nullptr);
    TIFFClose(tif);
}

// One EXIF directory built in bytes, read with TIFFReadEXIFDirectory: the
// messages it gives and what the directory then holds.
struct ExifCase {
    // Becomes the test instance name, so it may hold only letters, digits and underscores.
    const char* name;
    std::function<void(TiffBytes&)> entries;  // of the EXIF directory
    std::vector<Message> messages;            // exactly these (module as given)
    // Runs on the handle while the EXIF directory is current, to see which values were kept.
    std::function<void(TIFF*)> check;
};

// Count messages are expected under the file name as module rather than a function name, and the
// cases build it from this one value.
std::string FileName() { return "mem.tif"; }

// Each case gives the EXIF entries, the exact messages and a check; the number of messages is
// compared too, so any extra message fails the case.
const ExifCase kExifCases[] = {
    {"CountAboveTheDefinitionIsTrimmed",
     [](TiffBytes& b) {
         // Six bytes against a defined count of four: the value is kept, cut to its first four
         // bytes.
         b.entryBytes(EXIFTAG_EXIFVERSION, kUndefined, 6, {'0', '2', '3', '1', 'x', 'y'});
     },
     {{false, FileName(),
       "incorrect count for field \"ExifVersion\" (6, expecting 4); tag trimmed"}},
     [](TIFF* tif) {
         const uint8_t* v = nullptr;
         ASSERT_EQ(TIFFGetField(tif, EXIFTAG_EXIFVERSION, &v), 1);
         EXPECT_EQ(std::memcmp(v, "0231", 4), 0);
     }},
    {"CountBelowTheDefinitionIsIgnored",
     [](TiffBytes& b) {
         // Two bytes against four are too few, so the tag is dropped and the getter returns 0.
         b.entryBytes(EXIFTAG_EXIFVERSION, kUndefined, 2, {'0', '2'});
     },
     {{false, FileName(),
       "incorrect count for field \"ExifVersion\" (2, expecting 4); tag ignored"}},
     [](TIFF* tif) {
         const uint8_t* v = nullptr;
         EXPECT_EQ(TIFFGetField(tif, EXIFTAG_EXIFVERSION, &v), 0);
     }},
    {"WrongTypeIsIgnored",
     [](TiffBytes& b) {
         // SSHORT for FNumber and SRATIONAL for SubjectDistance are types their definitions do not
         // accept; the messages carry the numeric TIFF type codes 8 and 10, and no tag stays in
         // the directory.
         b.entry(EXIFTAG_FNUMBER, kSShort, 1, 3)
             .entry(EXIFTAG_SUBJECTDISTANCE, kSRational, 1, 1, 2);
     },
     {{false, "TIFFReadCustomDirectory", "Wrong data type 8 for \"FNumber\"; tag ignored"},
      {false, "TIFFReadCustomDirectory",
       "Wrong data type 10 for \"SubjectDistance\"; tag ignored"}},
     [](TIFF* tif) { EXPECT_EQ(TIFFGetTagListCount(tif), 0); }},
    {"InfiniteSubjectDistance",
     [](TiffBytes& b) { b.entry(EXIFTAG_SUBJECTDISTANCE, kRational, 1, 0xFFFFFFFFu, 1); },
     {},
     [](TIFF* tif) {
         float d = 0;
         ASSERT_EQ(TIFFGetField(tif, EXIFTAG_SUBJECTDISTANCE, &d), 1);
         EXPECT_EQ(d, -1.0f);
     }},
    {"SubjectDistanceOfTwoValuesIsTrimmed",
     [](TiffBytes& b) { b.entry(EXIFTAG_SUBJECTDISTANCE, kRational, 2, 1, 2, 3, 4); },
     {{false, FileName(),
       "incorrect count for field \"SubjectDistance\" (2, expecting 1); tag trimmed"}},
     [](TIFF* tif) {
         float d = 0;
         ASSERT_EQ(TIFFGetField(tif, EXIFTAG_SUBJECTDISTANCE, &d), 1);
         EXPECT_EQ(d, 0.5f);
     }},
    {"UnsortedAndRepeatedTagsKeepTheFirst",
     [](TiffBytes& b) {
         // FNumber's tag number is above ExposureTime's, so this order is unsorted and gives the
         // one warning; the repeated FNumber 8/1 gives no message of its own and the first value,
         // 4/1, is kept.
         b.entry(EXIFTAG_FNUMBER, kRational, 1, 4, 1)
             .entry(EXIFTAG_EXPOSURETIME, kRational, 1, 1, 2)
             .entry(EXIFTAG_FNUMBER, kRational, 1, 8, 1);
     },
     {{false, "TIFFReadDirectoryCheckOrder",
       "Invalid TIFF directory; tags are not sorted in ascending order"}},
     [](TIFF* tif) {
         float f = 0;
         ASSERT_EQ(TIFFGetField(tif, EXIFTAG_FNUMBER, &f), 1);
         EXPECT_EQ(f, 4.0f);
     }},
    {"ValuesPastTheFileEndAreIgnored",
     [](TiffBytes& b) {
         // Both value offsets are placed relative to kPastEof so the 20 and 60000 bytes to fetch
         // run past the file end; each tag is dropped with an IO message, and Has ignores the
         // order in which they are logged.
         b.entry(EXIFTAG_DATETIMEORIGINAL, kAscii, 20).field(kPastEof - 4);
         b.entry(EXIFTAG_MAKERNOTE, kUndefined, 60000).field(kPastEof - 10);
     },
     {{false, "TIFFFetchNormalTag", "IO error during reading of \"MakerNote\"; tag ignored"},
      {false, "TIFFFetchNormalTag",
       "IO error during reading of \"DateTimeOriginal\"; tag ignored"}},
     [](TIFF* tif) { EXPECT_EQ(TIFFGetTagListCount(tif), 0); }},
};

class ExifCases : public ::testing::TestWithParam<ExifCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, ExifCases, ::testing::ValuesIn(kExifCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_P(ExifCases, GiveTheirMessagesAndValues) {
    const ExifCase& c = GetParam();
    // Each case runs in all four forms inside one test rather than as a second parameter, with a
    // fresh log per form.
    for (const Form& f : kForms) {
        SCOPED_TRACE(f.name);
        TiffBytes b(f.order, f.form);
        // The image has no pointer to the EXIF directory; TIFFReadEXIFDirectory gets its offset
        // directly, and the case's entries go into the sub-directory opened last.
        b.image(1, 1, {7});
        b.subIfd();
        c.entries(b);
        MessageLog log;
        MemFile file(b.build());
        TIFF* tif = file.Open("r", log.Options());
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFReadEXIFDirectory(tif, b.offsetOf(IfdOffset(1))), 1) << Dump(log);
        // Comparing the count first and then looking up each expected message means the log must
        // hold exactly the listed messages, in any order.
        EXPECT_EQ(log.messages().size(), c.messages.size()) << Dump(log);
        for (const Message& m : c.messages)
            EXPECT_TRUE(Has(log, m.error, m.module, m.text)) << m.text << "\n" << Dump(log);
        c.check(tif);
        // The handle stays usable.
        ASSERT_EQ(TIFFSetDirectory(tif, 0), 1) << Dump(log);
        // The image's single pixel, 7, must still read after the hostile EXIF directory.
        uint8_t pixel = 0;
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, &pixel, 1), 1);
        EXPECT_EQ(pixel, 7);
        TIFFClose(tif);
    }
}

// ---- Hostile directories ----

TEST_P(CustomFormTest, GpsWithEveryTagOfTheWrongType) {
    const Form& f = GetParam();
    TiffBytes b(f.order, f.form);
    b.image(1, 1, {7});
    b.subIfd();
    // Tags 0 through 31 each get one SSHORT value, and the test expects every one of them to be
    // dropped with its own warning.
    for (uint16_t tag = 0; tag < 32; ++tag) b.entry(tag, kSShort, 1, 1);
    MessageLog log;
    MemFile file(b.build());
    TIFF* tif = file.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFReadGPSDirectory(tif, b.offsetOf(IfdOffset(1))), 1);
    // 32 warnings and no error: the wrong types alone do not make the read fail.
    EXPECT_EQ(log.warnings().size(), 32u) << Dump(log);
    EXPECT_TRUE(log.errors().empty()) << Dump(log);
    // Two of the 32 are checked by name, for tag 0 and tag 31 of the loop.
    EXPECT_TRUE(Has(log, false, "TIFFReadCustomDirectory",
                    "Wrong data type 8 for \"VersionID\"; tag ignored"));
    EXPECT_TRUE(Has(log, false, "TIFFReadCustomDirectory",
                    "Wrong data type 8 for \"HorizontalPositioningError\"; tag ignored"));
    // Nothing was kept, and the image directory is still reachable afterwards.
    EXPECT_EQ(TIFFGetTagListCount(tif), 0);
    ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
    TIFFClose(tif);
}

TEST_P(CustomFormTest, DirectoriesThatAreNoneOrLoopBack) {
    const Form& f = GetParam();
    TiffBytes b(f.order, f.form);
    // Two images form the main chain IFD 0 then IFD 1; the EXIF directory is IfdOffset(2) and its
    // next link points back to IFD 0.
    b.image(2, 1, {7, 8});
    b.image(1, 1, {9});
    b.subIfd().entry(EXIFTAG_FNUMBER, kRational, 1, 4, 1).next(IfdOffset(0));  // loops back
    const Bytes bytes = b.build();
    MessageLog log;
    MemFile file(bytes);
    TIFF* tif = file.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);

    // Its link leads into the main chain, which it is no part of: reading
    // on goes along the main chain.
    ASSERT_EQ(TIFFReadEXIFDirectory(tif, b.offsetOf(IfdOffset(2))), 1) << Dump(log);
    // TIFFReadDirectory goes on from the main chain position, still 0, so it reaches IFD 1 instead
    // of following the EXIF directory's link.
    ASSERT_EQ(TIFFReadDirectory(tif), 1) << Dump(log);
    EXPECT_EQ(TIFFCurrentDirOffset(tif), b.offsetOf(IfdOffset(1)));
    // IFD 1 ends the chain, so one more read fails, and the count stays 2 despite the loop.
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2u);

    // The main IFD read as EXIF: its tags are unknown there and become
    // anonymous; the image comes back intact.
    ASSERT_EQ(TIFFReadEXIFDirectory(tif, b.offsetOf(IfdOffset(0))), 1) << Dump(log);
    // ImageWidth is still found, now as an anonymous field, since the EXIF table does not declare
    // it.
    EXPECT_NE(TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_ANY), nullptr);
    // Going to IFD 1 and back to IFD 0 rereads the image with the core table; its two pixels are
    // intact and no message was logged for any of this.
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1) << Dump(log);
    ASSERT_EQ(TIFFSetDirectory(tif, 0), 1) << Dump(log);
    uint8_t pixels[2] = {};
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, pixels, 2), 2);
    EXPECT_EQ(pixels[1], 8);
    EXPECT_TRUE(log.messages().empty()) << Dump(log);

    // No directory at all there: the image directory stays current.
    const uint64_t past = bytes.size() + 100;
    for (const uint64_t off : {past, uint64_t{bytes.size() - 1}}) {
        log.Clear();
        // Each failure logs an error naming the offset in decimal and leaves IFD 0 current with
        // its strip readable.
        EXPECT_EQ(TIFFReadEXIFDirectory(tif, off), 0);
        EXPECT_TRUE(Has(log, true, "TIFFReadCustomDirectory",
                        "Failed to read custom directory at offset " + std::to_string(off)))
            << Dump(log);
        EXPECT_EQ(TIFFCurrentDirOffset(tif), b.offsetOf(IfdOffset(0)));
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, pixels, 2), 2);
    }
    // The second image still reads, so the failed reads left the chain usable.
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1) << Dump(log);
    uint8_t pixel = 0;
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, &pixel, 1), 1);
    EXPECT_EQ(pixel, 9);
    TIFFClose(tif);
}

// ---- Writing ----

// Writes an EXIF and a GPS directory, then the image that points at them.
Bytes WritePhoto(const char* mode, MessageLog& log) {
    MemFile file;
    TIFF* tif = file.Open(mode, log.Options());
    EXPECT_NE(tif, nullptr);
    // When opening fails the function returns no bytes, which the callers treat as failure.
    if (!tif) return {};
    uint64_t exif = 0;
    uint64_t gps = 0;
    // Create calls return 0 on success, TIFFSetField 1; the custom directories are written first
    // so their offsets are known before the image directory stores them in its pointer tags.
    EXPECT_EQ(TIFFCreateEXIFDirectory(tif), 0);
    EXPECT_EQ(TIFFSetField(tif, EXIFTAG_EXPOSURETIME, 0.0078125), 1);
    EXPECT_EQ(TIFFSetField(tif, EXIFTAG_FNUMBER, 3.5), 1);
    EXPECT_EQ(TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, "2026:12:16 10:11:12"), 1);
    // MakerNote is set as an int count followed by a byte pointer.
    EXPECT_EQ(TIFFSetField(tif, EXIFTAG_MAKERNOTE, static_cast<int>(kMakerNote.size()),
                           kMakerNote.data()),
              1);
    EXPECT_EQ(TIFFSetField(tif, EXIFTAG_SUBJECTDISTANCE, 2.5), 1);
    // The offset where the EXIF directory landed comes back through the pointer.
    EXPECT_EQ(TIFFWriteCustomDirectory(tif, &exif), 1);
    EXPECT_EQ(TIFFCreateGPSDirectory(tif), 0);
    const uint8_t version[4] = {2, 3, 0, 0};
    const double lat[3] = {48, 51, 24.5};
    const double lon[3] = {2, 21, 7.25};
    EXPECT_EQ(TIFFSetField(tif, GPSTAG_VERSIONID, version), 1);
    EXPECT_EQ(TIFFSetField(tif, GPSTAG_LATITUDEREF, "N"), 1);
    EXPECT_EQ(TIFFSetField(tif, GPSTAG_LATITUDE, lat), 1);
    EXPECT_EQ(TIFFSetField(tif, GPSTAG_LONGITUDEREF, "E"), 1);
    EXPECT_EQ(TIFFSetField(tif, GPSTAG_LONGITUDE, lon), 1);
    EXPECT_EQ(TIFFSetField(tif, GPSTAG_ALTITUDEREF, 1), 1);
    EXPECT_EQ(TIFFSetField(tif, GPSTAG_ALTITUDE, 35.0), 1);
    EXPECT_EQ(TIFFWriteCustomDirectory(tif, &gps), 1);
    // The two custom directories must not share an offset.
    EXPECT_NE(exif, gps);

    // TIFFCreateDirectory switches back to an ordinary image directory with the core tags,
    // replacing the GPS one just written.
    EXPECT_EQ(TIFFCreateDirectory(tif), 0);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 3), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_EXIFIFD, exif), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_GPSIFD, gps), 1);
    uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    // Six bytes fill the one strip of a 3 by 2, 8-bit image.
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, pixels, 6), 6);
    EXPECT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFClose(tif);
    // The bytes are taken after TIFFClose, so they include everything the close wrote.
    return file.data;
}

TEST_P(CustomFormTest, WrittenPhotoReadsBack) {
    MessageLog log;
    // Writing must give bytes and no message at all.
    const Bytes bytes = WritePhoto(GetParam().write_mode, log);
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(log.messages().empty()) << Dump(log);

    MemFile file(bytes);
    TIFF* tif = file.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    // The main chain holds only the image; the custom directories are reached through EXIFIFD and
    // GPSIFD.
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 1u);
    const uint64_t exif = GetOffset(tif, TIFFTAG_EXIFIFD);
    const uint64_t gps = GetOffset(tif, TIFFTAG_GPSIFD);
    ASSERT_EQ(TIFFReadEXIFDirectory(tif, exif), 1);
    // 0.0078125 is 1/128, exact in float, so it compares equal after being written as a rational
    // and read back.
    ExpectPhotoExif(tif, 3.5f, 0.0078125f, 2.5);
    ASSERT_EQ(TIFFReadGPSDirectory(tif, gps), 1);
    // The written 24.5 and 7.25 seconds come back exactly.
    ExpectPhotoGps(tif, {48, 51, 24.5}, {2, 21, 7.25}, 35);
    ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
    EXPECT_TRUE(log.messages().empty()) << Dump(log);
    TIFFClose(tif);

    // Neither directory is linked anywhere.
    const FileView v(bytes);
    // Read from the raw bytes, all three directories end with a zero next link, so the custom
    // directories are chained neither to the image nor to each other.
    EXPECT_EQ(v.ifd(exif).next, 0u);
    EXPECT_EQ(v.ifd(gps).next, 0u);
    EXPECT_EQ(v.ifd(v.firstIfd()).next, 0u);
}

TEST(WriteCustom, RewrittenInPlaceUntilItGrows) {
    MessageLog log;
    MemFile file;
    TIFF* tif = file.Open("w", log.Options());
    ASSERT_NE(tif, nullptr);
    // A write-mode handle starts with an EXIF directory before any image.
    ASSERT_EQ(TIFFCreateEXIFDirectory(tif), 0);
    ASSERT_EQ(TIFFSetField(tif, EXIFTAG_FNUMBER, 2.0), 1);
    uint64_t first = 0;
    uint64_t second = 0;
    uint64_t third = 0;
    ASSERT_EQ(TIFFWriteCustomDirectory(tif, &first), 1);
    // Changing 2/1 to 4/1 keeps the directory size, so the second write goes to the same offset.
    ASSERT_EQ(TIFFSetField(tif, EXIFTAG_FNUMBER, 4.0), 1);  // same size
    ASSERT_EQ(TIFFWriteCustomDirectory(tif, &second), 1);
    EXPECT_EQ(second, first);
    // File size before the directory grows.
    const size_t size = file.data.size();
    ASSERT_EQ(TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, "2026:12:16 10:11:12"), 1);
    // The added entry makes the directory too large for its place, so it goes to the file end
    // rounded up to an even offset: a size of 171 gives 172, a size of 170 gives 170.
    ASSERT_EQ(TIFFWriteCustomDirectory(tif, &third), 1);
    EXPECT_EQ(third, size + (size & 1));
    // A null offset pointer is accepted; the write still succeeds.
    EXPECT_EQ(TIFFWriteCustomDirectory(tif, nullptr), 1);
    EXPECT_TRUE(log.messages().empty()) << Dump(log);
    TIFFClose(tif);
}

// A custom directory read from a file open for update and written again
// keeps ending its own chain, though the handle still knows where the
// main chain goes on.
TEST(WriteCustom, RewriteAfterReadingKeepsTheLinkEmpty) {
    TiffBytes b(kLittle, kClassic);
    // The EXIF directory IfdOffset(2) comes after the second image and is linked only from the
    // first image's pointer tag.
    b.image(1, 1, {7}).entry(TIFFTAG_EXIFIFD, kLong, 1, IfdOffset(2)).sortEntries();
    b.image(1, 1, {8});
    b.subIfd().entry(EXIFTAG_FNUMBER, kRational, 1, 4, 1);
    MessageLog log;
    MemFile file(b.build());
    // Opened for update, so the custom directory read from the file can be written back.
    TIFF* tif = file.Open("r+", log.Options());
    ASSERT_NE(tif, nullptr);
    const uint64_t exif = GetOffset(tif, TIFFTAG_EXIFIFD);
    ASSERT_EQ(TIFFReadEXIFDirectory(tif, exif), 1);
    // 8/1 replaces 4/1 at the same size.
    ASSERT_EQ(TIFFSetField(tif, EXIFTAG_FNUMBER, 8.0), 1);
    uint64_t off = 0;
    ASSERT_EQ(TIFFWriteCustomDirectory(tif, &off), 1);
    EXPECT_EQ(off, exif);  // it still fits
    // The handle still reaches the second image of the main chain after the rewrite.
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
    TIFFClose(tif);
    EXPECT_TRUE(log.messages().empty()) << Dump(log);

    const FileView v(file.data);
    // The rewritten EXIF directory still has a zero next link, and reopening shows the main chain
    // still holds two directories and the new f-number.
    EXPECT_EQ(v.ifd(exif).next, 0u);
    MemFile again(file.data);
    tif = again.Open("r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2u);
    ASSERT_EQ(TIFFReadEXIFDirectory(tif, exif), 1);
    float f = 0;
    ASSERT_EQ(TIFFGetField(tif, EXIFTAG_FNUMBER, &f), 1);
    EXPECT_EQ(f, 8.0f);
    TIFFClose(tif);
}

TEST(WriteCustom, ReadOnlyHandleGivesNoOffset) {
    TiffBytes b(kLittle, kClassic);
    b.image(1, 1, {7});
    MessageLog log;
    MemFile file(b.build());
    TIFF* tif = file.Open("r", log.Options());
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFCreateEXIFDirectory(tif), 0);
    // Sentinel value: a refused write must leave the caller's offset unchanged.
    uint64_t off = 12345;
    // The read-only handle refuses with an error and returns 0.
    EXPECT_EQ(TIFFWriteCustomDirectory(tif, &off), 0);
    EXPECT_EQ(off, 12345u);
    EXPECT_TRUE(Has(log, true, "TIFFWriteCustomDirectory",
                    "Cannot write a custom directory to a file opened read-only"))
        << Dump(log);
    TIFFClose(tif);
}

// ---- Cross-check with tifffile ----

// Prints the EXIF and GPS directories of the first page as tifffile names
// and decodes them: NAME=VALUE lines, bytes in hex.
constexpr char kDumpScript[] = R"(
import sys, tifffile
with tifffile.TiffFile(sys.argv[1]) as t:
    tags = t.pages[0].tags
    for key in ("ExifTag", "GPSTag"):
        for name, value in sorted(tags[key].value.items()):
            if isinstance(value, bytes):
                value = value.hex()
            print("%s.%s=%s" % (key, name, value))
)";

TEST(CustomInterop, TifffileReadsTheWrittenPhoto) {
    // Skips when tifffile cannot be used; otherwise writes the photo in each form to a temporary
    // file and runs the dump script on it with python3.
    if (const std::string why = TifffileUnavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir tmp;
    for (const Form& f : kForms) {
        SCOPED_TRACE(f.name);
        MessageLog log;
        const Bytes bytes = WritePhoto(f.write_mode, log);
        const std::string path = tmp.Write(std::string(f.name) + ".tif", bytes);
        const ProcessResult r = RunProcess({"/usr/bin/python3", "-c", kDumpScript, path});
        ASSERT_TRUE(r.ok()) << r.output;
        // The writer stored each value as an exact fraction, 0.0078125 as 1/128, 3.5 as 7/2, 24.5
        // as 49/2 and 7.25 as 29/4; the script prints rationals as tuples and byte values in hex.
        for (const char* line : {
                 "ExifTag.ExposureTime=(1, 128)",
                 "ExifTag.FNumber=(7, 2)",
                 "ExifTag.DateTimeOriginal=2026:12:16 10:11:12",
                 "ExifTag.SubjectDistance=(5, 2)",
                 "ExifTag.MakerNote=515600010203feff09",
                 "GPSTag.GPSVersionID=02030000",
                 "GPSTag.GPSLatitudeRef=N",
                 "GPSTag.GPSLatitude=(48, 1, 51, 1, 49, 2)",
                 "GPSTag.GPSLongitudeRef=E",
                 "GPSTag.GPSLongitude=(2, 1, 21, 1, 29, 4)",
                 "GPSTag.GPSAltitudeRef=1",
                 "GPSTag.GPSAltitude=(35, 1)",
             }) {
            // Each expected line must be followed by a newline, so a value cannot match as the
            // prefix of a longer one, such as GPSAltitudeRef=1 against a line ending in 12.
            EXPECT_NE(r.output.find(std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                                  << r.output;
        }
    }
}

}  // namespace
}  // namespace quarvel::test
