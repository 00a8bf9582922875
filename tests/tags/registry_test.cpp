// The tag registry: lookups, merging, application and anonymous definitions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/handle.h"
#include "support/memfile.h"
#include "tags/tif_dir.h"

namespace quarvel::test {
namespace {

// A fresh writable handle whose messages go to the log.
struct RegistryFixture : ::testing::Test {
    MessageLog log;
    MemFile file;
    TIFF* tif = nullptr;

    void SetUp() override {
        tif = file.Open("w", log.Options());
        ASSERT_NE(tif, nullptr);
    }
    void TearDown() override { TIFFClose(tif); }
};

using Registry = RegistryFixture;

// Returns true only when each tag is strictly greater than the one before it, which proves the
// registry is sorted and holds no tag twice; for example, tags 256, 257, 257 fail at i = 2. With
// zero or one entry the loop never runs and the result is true.
bool RegistrySortedUnique(const TIFF* tif) {
    for (size_t i = 1; i < tif->tif_nfields; ++i)
        if (tif->tif_fields[i - 1]->field_tag >= tif->tif_fields[i]->field_tag) return false;
    return true;
}

// Each pass replaces the registry with one static table. The equal count shows no row was dropped
// or added. The pointer checks show the registry refers to the table's own rows, so every lookup
// path must return the row's address.
TEST_F(Registry, EveryStaticTableIsRegisteredWhole) {
    for (const TIFFFieldTable* table :
         {_TIFFGetCoreFields(), _TIFFGetExifFields(), _TIFFGetGpsFields()}) {
        _TIFFSetupFields(tif, table);
        ASSERT_EQ(tif->tif_nfields, table->count);
        EXPECT_TRUE(RegistrySortedUnique(tif));
        for (uint32_t i = 0; i < table->count; ++i) {
            const TIFFField& row = table->fields[i];
            // TIFF_NOTYPE matches a definition of any type, and the streamed name labels which row
            // failed.
            EXPECT_EQ(TIFFFindField(tif, row.field_tag, TIFF_NOTYPE), &row) << row.field_name;
            EXPECT_EQ(TIFFFindField(tif, row.field_tag, static_cast<TIFFDataType>(row.field_type)),
                      &row);
            EXPECT_EQ(TIFFFieldWithName(tif, row.field_name), &row);
            EXPECT_EQ(TIFFFieldWithTag(tif, row.field_tag), &row);
        }
    }
    // Successful lookups must stay silent; any warning here means some row was not found by one of
    // the four paths.
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Registry, LookupByTagTypeAndName) {
    // Starts from the fixture's default registry and expects the core definitions to be present
    // without any setup call.
    const TIFFField* width = TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_NOTYPE);
    ASSERT_NE(width, nullptr);
    EXPECT_STREQ(TIFFFieldName(width), "ImageWidth");
    EXPECT_EQ(TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_LONG), width);
    // The core definition is LONG; a SHORT lookup finds nothing, also after a
    // cached hit for the same tag.
    EXPECT_EQ(TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_SHORT), nullptr);
    // A failed typed lookup leaves the cached last hit empty, so a later lookup of the same tag
    // cannot return a stale match of the wrong type.
    EXPECT_EQ(tif->tif_lastfield, nullptr);
    // This call refills the cache with the LONG definition; the SHORT lookup after it must still
    // miss rather than reuse the cached entry.
    EXPECT_EQ(TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_NOTYPE), width);
    EXPECT_EQ(TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_SHORT), nullptr);
    EXPECT_EQ(TIFFFieldWithName(tif, "ImageWidth"), width);
    // Names with spaces are found as the registry spells them.
    const TIFFField* icc = TIFFFieldWithName(tif, "ICC Profile");
    ASSERT_NE(icc, nullptr);
    EXPECT_EQ(TIFFFieldTag(icc), uint32_t{TIFFTAG_ICCPROFILE});
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Registry, UnknownTagsWarnThroughTheNamedLookups) {
    // The plain lookup reports nothing on a miss; only the two named lookups below add to the log.
    EXPECT_EQ(TIFFFindField(tif, 0x1234, TIFF_NOTYPE), nullptr);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(TIFFFieldWithTag(tif, 0x1234), nullptr);
    EXPECT_EQ(TIFFFieldWithName(tif, "NoSuchTag"), nullptr);
    EXPECT_EQ(tif->tif_lastfield, nullptr);
    // Exactly two messages are expected, one from each named lookup, and they arrive in call
    // order.
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages()[0].module, "TIFFFieldWithTag");
    EXPECT_EQ(log.messages()[0].text, "Warning, unknown tag 0x1234");
    EXPECT_EQ(log.messages()[1].module, "TIFFFieldWithName");
    EXPECT_EQ(log.messages()[1].text, "Warning, unknown tag NoSuchTag");
    // An unknown tag is reported as a warning, not an error.
    EXPECT_FALSE(log.messages()[0].error);
}

TEST_F(Registry, MergeKeepsTheFirstDefinitionOfATag) {
    // Row 0 repeats a core tag with another type and name, and rows 1 and 2 repeat tag 65000
    // within one batch. Row 3 uses a tag below the core tags, so it has to be placed before them
    // to keep the order.
    static const TIFFField extra[] = {
        {TIFFTAG_IMAGEWIDTH, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("Shadow"), nullptr},
        {65000, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("First"), nullptr},
        {65000, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("Second"), nullptr},
        {5, 1, 1, TIFF_BYTE, 0, TIFF_SETGET_UINT8, FIELD_CUSTOM, 1, 0, const_cast<char*>("Low"),
         nullptr},
    };
    const size_t before = tif->tif_nfields;
    // The return value equals the count passed in, even though only two of the four rows are
    // added: the shadow of ImageWidth and the second 65000 row are skipped.
    EXPECT_EQ(_TIFFMergeFields(tif, extra, 4), 4);
    EXPECT_EQ(tif->tif_nfields, before + 2);
    EXPECT_TRUE(RegistrySortedUnique(tif));
    // The existing core definition wins over the merged "Shadow" row.
    EXPECT_STREQ(TIFFFieldName(TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_NOTYPE)), "ImageWidth");
    EXPECT_EQ(TIFFFindField(tif, 65000, TIFF_NOTYPE), &extra[1]);
    // Only the first 65000 row, typed LONG, is kept, so a SHORT lookup of that tag misses.
    EXPECT_EQ(TIFFFindField(tif, 65000, TIFF_SHORT), nullptr);
    EXPECT_EQ(TIFFFindField(tif, 5, TIFF_NOTYPE), &extra[3]);
    EXPECT_EQ(TIFFFieldWithName(tif, "Shadow"), nullptr);
}

// One row describes a field merged through TIFFMergeFieldInfo. writecount is used for both the
// read and the write count, and kind is the set/get kind expected for that row.
struct MergeKindCase {
    int16_t writecount;
    TIFFDataType type;
    uint8_t passcount;
    uint32_t kind;
};

// Fixed counts above one without passcount give ARRAY kinds. Variable counts with passcount give
// COUNT16 or COUNT32, depending on whether the count is VARIABLE or VARIABLE32. Single values map
// by type, e.g. RATIONAL and SRATIONAL both map to FLOAT. The last five rows (two unnamed type
// numbers, a per-sample count, a variable count without passcount, and a fixed count of 4 with
// passcount) all expect UNDEFINED.
constexpr MergeKindCase kMergeKinds[] = {
    {TIFF_COUNT_VARIABLE, TIFF_ASCII, 0, TIFF_SETGET_ASCII},
    {3, TIFF_SHORT, 0, TIFF_SETGET_ARRAY_UINT16},
    {2, TIFF_DOUBLE, 0, TIFF_SETGET_ARRAY_DOUBLE},
    {TIFF_COUNT_VARIABLE32, TIFF_LONG, 1, TIFF_SETGET_COUNT32_UINT32},
    {TIFF_COUNT_VARIABLE32, TIFF_UNDEFINED, 1, TIFF_SETGET_COUNT32_UINT8},
    {TIFF_COUNT_VARIABLE, TIFF_SSHORT, 1, TIFF_SETGET_COUNT16_SINT16},
    {TIFF_COUNT_VARIABLE, TIFF_ASCII, 1, TIFF_SETGET_COUNT16_ASCII},
    {1, TIFF_RATIONAL, 0, TIFF_SETGET_FLOAT},
    {1, TIFF_SRATIONAL, 0, TIFF_SETGET_FLOAT},
    {1, TIFF_IFD, 0, TIFF_SETGET_IFD8},
    {1, TIFF_SLONG8, 0, TIFF_SETGET_SINT64},
    {1, TIFF_SBYTE, 0, TIFF_SETGET_SINT8},
    {1, static_cast<TIFFDataType>(14), 0, TIFF_SETGET_UNDEFINED},
    {1, static_cast<TIFFDataType>(19), 0, TIFF_SETGET_UNDEFINED},
    {TIFF_COUNT_PER_SAMPLE, TIFF_SHORT, 0, TIFF_SETGET_UNDEFINED},
    {TIFF_COUNT_VARIABLE, TIFF_SHORT, 0, TIFF_SETGET_UNDEFINED},
    {4, TIFF_LONG, 1, TIFF_SETGET_UNDEFINED},
};

TEST_F(Registry, MergeFieldInfoChoosesTheSetGetKind) {
    // Tags count up from 60000, one per case, so each merge adds a new tag instead of colliding
    // with an earlier one.
    uint32_t tag = 60000;
    for (const MergeKindCase& c : kMergeKinds) {
        // The name is null; the test expects the stored name to come back as an empty string.
        const TIFFFieldInfo info = {tag, c.writecount, c.writecount, c.type, FIELD_CUSTOM,
                                    1,   c.passcount,  nullptr};
        ASSERT_EQ(TIFFMergeFieldInfo(tif, &info, 1), 0);
        const TIFFField* fip = TIFFFindField(tif, tag, TIFF_NOTYPE);
        ASSERT_NE(fip, nullptr);
        EXPECT_EQ(fip->set_get_field_type, c.kind)
            << "writecount " << c.writecount << " type " << c.type;
        EXPECT_STREQ(TIFFFieldName(fip), "");
        EXPECT_EQ(TIFFFieldWriteCount(fip), c.writecount);
        EXPECT_EQ(TIFFFieldPassCount(fip), c.passcount);
        // Definitions merged from field info are not anonymous, unlike those made by
        // _TIFFCreateAnonField.
        EXPECT_EQ(TIFFFieldIsAnonymous(fip), 0);
        ++tag;
    }
    // Each TIFFMergeFieldInfo call adds one field table, so the 17 rows give 17 tables.
    EXPECT_EQ(tif->tif_nfieldtables, std::size(kMergeKinds));
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Registry, MergeFieldInfoRejectsBadCountsAndRegistersNothing) {
    struct BadCase {
        int16_t readcount, writecount;
        uint16_t bit;
        const char* message;
    };
    // Counts below -3 are rejected, and so is a zero count on a field that is not ignored. Each
    // case checks the exact message text.
    const BadCase cases[] = {
        {-4, 1, FIELD_CUSTOM,
         "The value of field_readcount -4 and field_writecount 1 must be greater than or equal to "
         "-3."},
        {1, -5, FIELD_CUSTOM,
         "The value of field_readcount 1 and field_writecount -5 must be greater than or equal to "
         "-3."},
        {0, 1, FIELD_CUSTOM,
         "The value of field_readcount 0 and field_writecount 1 may only be zero for field_bit = 0 "
         "(i.e. "
         "ignored tags)."},
    };
    for (const BadCase& c : cases) {
        // The log is cleared each round so that exactly one message belongs to the current case.
        log.Clear();
        // The valid row comes before the bad one, so the checks below show that a failure anywhere
        // in the batch registers none of its rows.
        const TIFFFieldInfo info[] = {
            {61000, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char*>("GoodOne")},
            {61001, c.readcount, c.writecount, TIFF_LONG, c.bit, 1, 0, const_cast<char*>("BadOne")},
        };
        const size_t tables = tif->tif_nfieldtables;
        EXPECT_EQ(TIFFMergeFieldInfo(tif, info, 2), -1);
        EXPECT_EQ(TIFFFindField(tif, 61000, TIFF_NOTYPE), nullptr);
        // The test expects the table count to grow by one even though the call returns -1 and
        // registers no field.
        EXPECT_EQ(tif->tif_nfieldtables, tables + 1);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].module, "TIFFMergeFieldInfo");
        EXPECT_EQ(log.messages()[0].text, c.message);
    }
    // A zero count is fine for an ignored tag.
    const TIFFFieldInfo ignored = {61002,        0, 0, TIFF_SHORT,
                                   FIELD_IGNORE, 1, 0, const_cast<char*>("Ignored")};
    // Zero counts pass here because the field is FIELD_IGNORE.
    EXPECT_EQ(TIFFMergeFieldInfo(tif, &ignored, 1), 0);
}

TEST_F(Registry, MergedTablesLastUntilTheNextReset) {
    const TIFFFieldInfo info = {62000,        1, 1, TIFF_SHORT,
                                FIELD_CUSTOM, 1, 0, const_cast<char*>("AppTag")};
    ASSERT_EQ(TIFFMergeFieldInfo(tif, &info, 1), 0);
    EXPECT_NE(TIFFFieldWithName(tif, "AppTag"), nullptr);
    // Creating a directory resets the registry: the merged tag disappears, and the list of merged
    // tables is emptied and set back to null.
    EXPECT_EQ(TIFFCreateDirectory(tif), 0);
    EXPECT_EQ(TIFFFindField(tif, 62000, TIFF_NOTYPE), nullptr);
    EXPECT_EQ(tif->tif_fieldtables, nullptr);
    EXPECT_EQ(tif->tif_nfieldtables, 0u);
}

struct AnonKindCase {
    TIFFDataType type;
    uint32_t kind;
};

// Anonymous fields always get a COUNT32 kind chosen by type. BYTE and UNDEFINED share UINT8;
// RATIONAL, SRATIONAL and FLOAT share FLOAT; IFD and IFD8 share IFD8. NOTYPE and the unnamed type
// numbers give UNDEFINED.
constexpr AnonKindCase kAnonKinds[] = {
    {TIFF_BYTE, TIFF_SETGET_COUNT32_UINT8},
    {TIFF_ASCII, TIFF_SETGET_COUNT32_ASCII},
    {TIFF_SHORT, TIFF_SETGET_COUNT32_UINT16},
    {TIFF_LONG, TIFF_SETGET_COUNT32_UINT32},
    {TIFF_RATIONAL, TIFF_SETGET_COUNT32_FLOAT},
    {TIFF_SBYTE, TIFF_SETGET_COUNT32_SINT8},
    {TIFF_UNDEFINED, TIFF_SETGET_COUNT32_UINT8},
    {TIFF_SSHORT, TIFF_SETGET_COUNT32_SINT16},
    {TIFF_SLONG, TIFF_SETGET_COUNT32_SINT32},
    {TIFF_SRATIONAL, TIFF_SETGET_COUNT32_FLOAT},
    {TIFF_FLOAT, TIFF_SETGET_COUNT32_FLOAT},
    {TIFF_DOUBLE, TIFF_SETGET_COUNT32_DOUBLE},
    {TIFF_IFD, TIFF_SETGET_COUNT32_IFD8},
    {static_cast<TIFFDataType>(14), TIFF_SETGET_UNDEFINED},
    {static_cast<TIFFDataType>(15), TIFF_SETGET_UNDEFINED},
    {TIFF_LONG8, TIFF_SETGET_COUNT32_UINT64},
    {TIFF_SLONG8, TIFF_SETGET_COUNT32_SINT64},
    {TIFF_IFD8, TIFF_SETGET_COUNT32_IFD8},
    {TIFF_NOTYPE, TIFF_SETGET_UNDEFINED},
    {static_cast<TIFFDataType>(19), TIFF_SETGET_UNDEFINED},
};

TEST_F(Registry, AnonymousDefinitions) {
    uint32_t tag = 40000;
    for (const AnonKindCase& c : kAnonKinds) {
        // The new definition is returned unregistered; it becomes reachable only after the merge
        // below.
        TIFFField* fld = _TIFFCreateAnonField(tif, tag, c.type);
        ASSERT_NE(fld, nullptr);
        EXPECT_EQ(fld->set_get_field_type, c.kind) << "type " << c.type;
        EXPECT_EQ(TIFFFieldReadCount(fld), TIFF_COUNT_VARIABLE32);
        EXPECT_EQ(TIFFFieldWriteCount(fld), TIFF_COUNT_VARIABLE32);
        EXPECT_EQ(TIFFFieldPassCount(fld), 1);
        EXPECT_EQ(TIFFFieldIsAnonymous(fld), 1);
        EXPECT_EQ(TIFFFieldDataType(fld), c.type);
        EXPECT_EQ(fld->field_bit, FIELD_CUSTOM);
        EXPECT_EQ(fld->field_changeable, 1);
        // The name is built from the decimal tag, e.g. 40000 gives "Tag 40000".
        EXPECT_EQ(std::string(TIFFFieldName(fld)), "Tag " + std::to_string(tag));
        ASSERT_EQ(_TIFFMergeFields(tif, fld, 1), 1);
        // The generated name finds the very same definition, so the merge stored the pointer and
        // did not copy the field.
        EXPECT_EQ(TIFFFieldWithName(tif, fld->field_name), fld);
        ++tag;
    }
    // Resetting the registry frees every anonymous definition (checked by the
    // leak checker and the handle's accounting at close).
    _TIFFSetupFields(tif, _TIFFGetCoreFields());
    // The core-only setup drops every anonymous tag merged above.
    EXPECT_EQ(TIFFFindField(tif, 40000, TIFF_NOTYPE), nullptr);
    EXPECT_TRUE(log.messages().empty());
}

// size is the byte width of one element for a kind, and count_size is the byte width of the count
// that comes before the values, or 0 when there is none.
struct SizeCase {
    uint32_t kind;
    int size;
    int count_size;
};

// ARRAY kinds share the element size of the matching scalar. COUNT16 kinds add a 2-byte count and
// COUNT32 kinds a 4-byte one. UINT16_PAIR is 4 bytes. UNDEFINED, ASCII and SPECIAL report 1, and
// the two numbers with no named kind report 0 for both.
constexpr SizeCase kSizes[] = {
    {TIFF_SETGET_UNDEFINED, 1, 0},
    {TIFF_SETGET_ASCII, 1, 0},
    {TIFF_SETGET_UINT8, 1, 0},
    {TIFF_SETGET_SINT8, 1, 0},
    {TIFF_SETGET_UINT16, 2, 0},
    {TIFF_SETGET_SINT16, 2, 0},
    {TIFF_SETGET_UINT32, 4, 0},
    {TIFF_SETGET_SINT32, 4, 0},
    {TIFF_SETGET_UINT64, 8, 0},
    {TIFF_SETGET_SINT64, 8, 0},
    {TIFF_SETGET_FLOAT, 4, 0},
    {TIFF_SETGET_DOUBLE, 8, 0},
    {TIFF_SETGET_IFD8, 8, 0},
    {TIFF_SETGET_INT, 4, 0},
    {TIFF_SETGET_UINT16_PAIR, 4, 0},
    {TIFF_SETGET_ARRAY_ASCII, 1, 0},
    {TIFF_SETGET_ARRAY_UINT8, 1, 0},
    {TIFF_SETGET_ARRAY_SINT8, 1, 0},
    {TIFF_SETGET_ARRAY_UINT16, 2, 0},
    {TIFF_SETGET_ARRAY_SINT16, 2, 0},
    {TIFF_SETGET_ARRAY_UINT32, 4, 0},
    {TIFF_SETGET_ARRAY_SINT32, 4, 0},
    {TIFF_SETGET_ARRAY_UINT64, 8, 0},
    {TIFF_SETGET_ARRAY_SINT64, 8, 0},
    {TIFF_SETGET_ARRAY_FLOAT, 4, 0},
    {TIFF_SETGET_ARRAY_DOUBLE, 8, 0},
    {TIFF_SETGET_ARRAY_IFD8, 8, 0},
    {TIFF_SETGET_COUNT16_ASCII, 1, 2},
    {TIFF_SETGET_COUNT16_UINT8, 1, 2},
    {TIFF_SETGET_COUNT16_SINT8, 1, 2},
    {TIFF_SETGET_COUNT16_UINT16, 2, 2},
    {TIFF_SETGET_COUNT16_SINT16, 2, 2},
    {TIFF_SETGET_COUNT16_UINT32, 4, 2},
    {TIFF_SETGET_COUNT16_SINT32, 4, 2},
    {TIFF_SETGET_COUNT16_UINT64, 8, 2},
    {TIFF_SETGET_COUNT16_SINT64, 8, 2},
    {TIFF_SETGET_COUNT16_FLOAT, 4, 2},
    {TIFF_SETGET_COUNT16_DOUBLE, 8, 2},
    {TIFF_SETGET_COUNT16_IFD8, 8, 2},
    {TIFF_SETGET_COUNT32_ASCII, 1, 4},
    {TIFF_SETGET_COUNT32_UINT8, 1, 4},
    {TIFF_SETGET_COUNT32_SINT8, 1, 4},
    {TIFF_SETGET_COUNT32_UINT16, 2, 4},
    {TIFF_SETGET_COUNT32_SINT16, 2, 4},
    {TIFF_SETGET_COUNT32_UINT32, 4, 4},
    {TIFF_SETGET_COUNT32_SINT32, 4, 4},
    {TIFF_SETGET_COUNT32_UINT64, 8, 4},
    {TIFF_SETGET_COUNT32_SINT64, 8, 4},
    {TIFF_SETGET_COUNT32_FLOAT, 4, 4},
    {TIFF_SETGET_COUNT32_DOUBLE, 8, 4},
    {TIFF_SETGET_COUNT32_IFD8, 8, 4},
    {TIFF_SETGET_SPECIAL, 1, 0},
    {52, 0, 0},
    {1000, 0, 0},
};

TEST(RegistrySizes, SetGetSizeAndCountSizeFollowTheKind) {
    // This pins the table length, so adding or removing a row must be matched here.
    static_assert(std::size(kSizes) == 54);
    for (const SizeCase& c : kSizes) {
        // Only the kind is set; the rest of the value-initialized field stays zero.
        TIFFField fld{};
        fld.set_get_field_type = c.kind;
        EXPECT_EQ(TIFFFieldSetGetSize(&fld), c.size) << "kind " << c.kind;
        EXPECT_EQ(TIFFFieldSetGetCountSize(&fld), c.count_size) << "kind " << c.kind;
    }
    // Every accessor accepts null and returns zero, null or TIFF_NOTYPE.
    EXPECT_EQ(TIFFFieldSetGetSize(nullptr), 0);
    EXPECT_EQ(TIFFFieldSetGetCountSize(nullptr), 0);
    EXPECT_EQ(TIFFFieldTag(nullptr), 0u);
    EXPECT_EQ(TIFFFieldName(nullptr), nullptr);
    EXPECT_EQ(TIFFFieldDataType(nullptr), TIFF_NOTYPE);
    // The OR is zero only if all four results are zero.
    EXPECT_EQ(TIFFFieldReadCount(nullptr) | TIFFFieldWriteCount(nullptr) |
                  TIFFFieldPassCount(nullptr) | TIFFFieldIsAnonymous(nullptr),
              0);
    // An unnamed type number has width 0. RATIONAL is 8 bytes: two 32-bit values.
    EXPECT_EQ(TIFFDataWidth(static_cast<TIFFDataType>(14)), 0);
    EXPECT_EQ(TIFFDataWidth(TIFF_RATIONAL), 8);
}

// The registry keeps its definitions when growing the array fails, so
// anonymous definitions stay reachable and are freed with the handle.
TEST(RegistryMemory, FailedMergeKeepsTheRegistry) {
    MessageLog log;
    // The cap on total allocation for the handle is 1 << 20 = 1048576 bytes.
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), 1 << 20);
    MemFile file;
    TIFF* tif = file.Open("w", log.Options());
    ASSERT_NE(tif, nullptr);
    // The anonymous field is registered while memory is still plentiful, so the test can later
    // check that it survives the failed merge.
    TIFFField* anon = _TIFFCreateAnonField(tif, 40001, TIFF_SHORT);
    ASSERT_NE(anon, nullptr);
    ASSERT_EQ(_TIFFMergeFields(tif, anon, 1), 1);
    const size_t registered = tif->tif_nfields;

    // The limit is set to current usage plus 4 bytes, so the next growth of the fields array
    // cannot be satisfied.
    tif->tif_max_cumulated_mem_alloc = tif->tif_cur_cumulated_mem_alloc + 4;
    static const TIFFField extra[] = {
        {64000, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("Extra"), nullptr},
    };
    log.Clear();
    // On failure _TIFFMergeFields returns 0 and logs an error, and the field count and existing
    // entries stay as they were.
    EXPECT_EQ(_TIFFMergeFields(tif, extra, 1), 0);
    EXPECT_TRUE(log.HasError("Failed to allocate fields array"));
    EXPECT_EQ(tif->tif_nfields, registered);
    EXPECT_EQ(TIFFFindField(tif, 40001, TIFF_NOTYPE), anon);
    const TIFFFieldInfo info = {64001,        1, 1, TIFF_LONG,
                                FIELD_CUSTOM, 1, 0, const_cast<char*>("Info")};
    log.Clear();
    // TIFFMergeFieldInfo reports the same allocation failure, but returns -1.
    EXPECT_EQ(TIFFMergeFieldInfo(tif, &info, 1), -1);
    EXPECT_TRUE(log.HasError("Failed to allocate fields array"));

    // The cap is raised again before closing; the test then expects close to log no error.
    tif->tif_max_cumulated_mem_alloc = 1 << 20;
    log.Clear();
    TIFFClose(tif);
    // The streamed message is evaluated only when the check fails, so front() is called only when
    // the error list is not empty.
    EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

}  // namespace
}  // namespace quarvel::test
