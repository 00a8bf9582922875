// The in-memory directory: TIFFSetField/TIFFGetField for every registered
// tag, the per-tag rules, custom values, reset, release and accounting.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/handle.h"
#include "support/memfile.h"
#include "tags/tif_dir.h"

namespace quarvel::test {
namespace {

// 64 << 20 = 67,108,864 bytes, the cap for every handle in this file. The allocation-failure test
// lowers a handle's cap on purpose and puts this value back afterwards.
constexpr tmsize kAccountingLimit = tmsize{64} << 20;

// A fresh writable handle with accounting on; the log sees its messages.
struct DirHandle {
    // Held by reference: messages produced while the handle closes go to this log, so the log must
    // outlive the handle.
    MessageLog& log;
    MemFile file;
    TIFF* tif;
    // The mode is passed straight to the memory file: "w" writes ClassicTIFF, while "w8", used by
    // the large-value test, gives a BigTIFF handle.
    explicit DirHandle(MessageLog& l, const char* mode = "w") : log(l) {
        TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), kAccountingLimit);
        tif = file.Open(mode, log.Options());
    }
    // A clean default directory leaves nothing to write at close.
    ~DirHandle() {
        // Resetting before close clears any tags a test left behind, so closing has no directory
        // to write. The guard skips the reset when opening failed.
        if (tif) TIFFCreateDirectory(tif);
        TIFFClose(tif);
    }
    // Not copyable, because two copies would both close the same handle.
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
};

// The handle is created on the heap, so TearDown can destroy it, and with it close the file,
// before scanning the log for messages about accounted memory.
struct DirFixture : ::testing::Test {
    MessageLog log;
    DirHandle* h = nullptr;
    TIFF* tif = nullptr;

    // ASSERT_NE stops SetUp when the file could not be opened. Clearing the log drops the messages
    // from opening.
    void SetUp() override {
        h = new DirHandle(log);
        tif = h->tif;
        ASSERT_NE(tif, nullptr);
        log.Clear();
    }
    void TearDown() override {
        // Closing reports any accounted memory left behind.
        delete h;
        for (const Message& m : log.messages())
            EXPECT_EQ(m.text.find("tif_cur_cumulated_mem_alloc"), std::string::npos) << m.text;
    }
};

// Raw bytes of the directory record and the flags, to check that a failed set
// changed nothing.
std::vector<uint8_t> DirSnapshot(const TIFF* tif) {
    // The snapshot takes sizeof(TIFFDir) bytes of the directory plus the 4 bytes of tif_flags.
    // Because the record holds pointers, a failed set that swapped in a new array shows up as a
    // change even when the contents are equal.
    std::vector<uint8_t> bytes(sizeof(TIFFDir) + sizeof(uint32_t));
    std::memcpy(bytes.data(), &tif->tif_dir, sizeof(TIFFDir));
    std::memcpy(bytes.data() + sizeof(TIFFDir), &tif->tif_flags, sizeof(uint32_t));
    return bytes;
}

// A linear search through the custom values that returns nullptr when the tag is absent. Callers
// dereference the result, so they use it only after a set that succeeded.
const TIFFTagValue* DirCustomValue(const TIFF* tif, uint32_t tag) {
    for (int i = 0; i < tif->tif_dir.td_customvaluecount; ++i)
        if (tif->tif_dir.td_customvalues[i].info->field_tag == tag)
            return &tif->tif_dir.td_customvalues[i];
    return nullptr;
}

// T is value-initialized, so a failed get returns 0 and records a test failure while the test goes
// on.
template <typename T>
T GetOne(TIFF* tif, uint32_t tag) {
    T v{};
    EXPECT_EQ(TIFFGetField(tif, tag, &v), 1) << "tag " << tag;
    return v;
}

// ---- Values for custom tags, generated from the set/get kind ----

enum class Elem { Ascii, U8, S8, U16, S16, U32, S32, U64, S64, Float, Double, Ifd8 };
// Bytes per element, indexed by Elem in declaration order: for example U16 is 2 and Double and
// Ifd8 are 8.
constexpr size_t kElemSize[] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 8};

// Scalar kinds map by their distance from TIFF_SETGET_ASCII. Array kinds are reduced modulo 12, so
// each run of 12 array kinds folds onto the same Elem. This holds only while the set/get kinds
// keep Elem's order in runs of 12.
Elem ElemOfKind(uint32_t kind) {
    if (kind >= TIFF_SETGET_ASCII && kind <= TIFF_SETGET_IFD8)
        return static_cast<Elem>(kind - TIFF_SETGET_ASCII);
    return static_cast<Elem>((kind - TIFF_SETGET_ARRAY_ASCII) % 12);
}

// count elements with values derived from seed, as raw bytes.
std::vector<uint8_t> MakeValues(Elem e, uint32_t count, uint32_t seed) {
    // The buffer is count × element width, filled in host byte order, which is the form
    // TIFFSetField expects for array values.
    std::vector<uint8_t> out(count * kElemSize[static_cast<int>(e)]);
    for (uint32_t i = 0; i < count; ++i) {
        // n stays between 1 and 97. Example: for seed 50000, i = 0 gives 350000 % 97 + 1 = 25 and
        // i = 1 gives 350013 % 97 + 1 = 38, so U8 yields 125 and 138.
        const uint32_t n = (seed * 7 + i * 13) % 97 + 1;
        uint8_t* p = out.data() + i * kElemSize[static_cast<int>(e)];
        // Every case casts to a type exactly as wide as the element, so memcpy writes exactly one
        // slot. The S32 and S64 expressions already have those types.
        auto put = [p](auto v) { std::memcpy(p, &v, sizeof v); };
        switch (e) {
            case Elem::Ascii:
                // ASCII arrays end with a NUL and otherwise hold letters 'a' + n % 26, so a
                // counted string is always terminated.
                put(static_cast<char>(i + 1 == count ? '\0' : 'a' + n % 26));
                break;
            case Elem::U8:
                // n + 100 gives 101..197, far from 0 in either direction.
                put(static_cast<uint8_t>(n + 100));
                break;
            case Elem::S8:
                // Signed kinds get negative values, so a get that dropped the sign or read the
                // wrong width would fail the memcmp.
                put(static_cast<int8_t>(-static_cast<int>(n)));
                break;
            case Elem::U16:
                // The largest value, 97 × 600 = 58,200, still fits uint16_t and uses the high
                // byte.
                put(static_cast<uint16_t>(n * 600));
                break;
            case Elem::S16:
                // The extreme value, −97 × 300 = −29,100, still fits int16_t.
                put(static_cast<int16_t>(-static_cast<int>(n) * 300));
                break;
            case Elem::U32:
                // Up to 97 × 40,000,000 = 3,880,000,000, which still fits uint32_t. For n ≥ 54 the
                // top bit is set, so a signed read would differ.
                put(static_cast<uint32_t>(n * 40000000u));
                break;
            case Elem::S32:
                // Down to −1,940,000,000, inside int32_t.
                put(-static_cast<int32_t>(n) * 20000000);
                break;
            case Elem::U64:
            case Elem::Ifd8:
                // IFD8 shares the unsigned 64-bit pattern: n × 1000 is at most 97,000.
                put(static_cast<uint64_t>(n) * 1000);
                break;
            case Elem::S64:
                put(-static_cast<int64_t>(n) * 1000);
                break;
            case Elem::Float:
                // The fractions .25 and .125 are exact in binary, so a byte compare of the values
                // read back is exact.
                put(static_cast<float>(n) + 0.25f);
                break;
            case Elem::Double:
                put(static_cast<double>(n) + 0.125);
                break;
        }
    }
    return out;
}

// Sets (set == true) or checks one custom tag with the value its set/get kind
// and data type call for.  Values depend only on the tag, so the check can
// run after other tags were set.
void CustomCase(TIFF* tif, const TIFFField* fip, bool set) {
    // The value's form is chosen from the definition: strings, then counted arrays, then DotRange,
    // then uncounted arrays, then single values. Setting and checking take the same branch, so
    // both sides agree on the argument layout.
    const uint32_t tag = fip->field_tag;
    const uint32_t kind = fip->set_get_field_type;
    const int16_t wc = fip->field_writecount;
    const int16_t rc = fip->field_readcount;
    SCOPED_TRACE(std::string(fip->field_name) + " kind " + std::to_string(kind));

    // A plain ASCII tag takes a C string. The stored count includes the NUL, so "value of X" of
    // length L is stored with count L + 1.
    if (fip->field_type == TIFF_ASCII && !fip->field_passcount) {
        const std::string text = "value of " + std::string(fip->field_name);
        if (set) {
            ASSERT_EQ(TIFFSetField(tif, tag, text.c_str()), 1);
            return;
        }
        const char* got = nullptr;
        ASSERT_EQ(TIFFGetField(tif, tag, &got), 1);
        EXPECT_EQ(std::string(got), text);
        EXPECT_EQ(DirCustomValue(tif, tag)->count, static_cast<int>(text.size() + 1));
        return;
    }
    if (fip->field_passcount) {
        // count = 3 + tag % 5, so between 3 and 7, and different from tag to tag.
        const uint32_t count = 3 + tag % 5;
        const std::vector<uint8_t> values = MakeValues(ElemOfKind(kind), count, tag);
        if (set) {
            // The count is a vararg, so its width must match what the library reads: uint32_t for
            // 32-bit counted tags, int otherwise.
            const int ok = wc == TIFF_COUNT_VARIABLE32
                               ? TIFFSetField(tif, tag, count, values.data())
                               : TIFFSetField(tif, tag, static_cast<int>(count), values.data());
            ASSERT_EQ(ok, 1);
            return;
        }
        const void* got = nullptr;
        uint32_t got_count = 0xFFFFFFFFu;  // a 16-bit store would leave the high half
        // The output count is read at the width the definition's read count implies, and the
        // 16-bit count is widened afterwards.
        if (rc == TIFF_COUNT_VARIABLE32) {
            ASSERT_EQ(TIFFGetField(tif, tag, &got_count, &got), 1);
        } else {
            uint16_t count16 = 0;
            ASSERT_EQ(TIFFGetField(tif, tag, &count16, &got), 1);
            got_count = count16;
        }
        ASSERT_EQ(got_count, count);
        EXPECT_EQ(std::memcmp(got, values.data(), values.size()), 0);
        return;
    }
    // DotRange takes two ints and keeps their low 16 bits, so 0x10003 reads back as 3.
    if (tag == TIFFTAG_DOTRANGE) {
        if (set) {
            ASSERT_EQ(TIFFSetField(tif, tag, 0x10003, 250), 1);
            return;
        }
        uint16_t lo = 0, hi = 0;
        ASSERT_EQ(TIFFGetField(tif, tag, &lo, &hi), 1);
        EXPECT_EQ(lo, 3);
        EXPECT_EQ(hi, 250);
        return;
    }
    // Arrays passed without a count take their length from the definition. A per-sample array has
    // as many elements as SamplesPerPixel, which the fresh handle leaves at 1.
    const bool variable =
        wc == TIFF_COUNT_VARIABLE || wc == TIFF_COUNT_PER_SAMPLE || wc == TIFF_COUNT_VARIABLE32;
    if (variable || wc > 1) {
        const uint32_t count = wc > 1 ? static_cast<uint32_t>(wc) : 1;  // SamplesPerPixel is 1
        const std::vector<uint8_t> values = MakeValues(ElemOfKind(kind), count, tag);
        if (set) {
            ASSERT_EQ(TIFFSetField(tif, tag, values.data()), 1);
            return;
        }
        const void* got = nullptr;
        ASSERT_EQ(TIFFGetField(tif, tag, &got), 1);
        EXPECT_EQ(std::memcmp(got, values.data(), values.size()), 0);
        return;
    }
    // One value, passed and delivered as its data type travels.
    const int size = TIFFFieldSetGetSize(fip);
    switch (fip->field_type) {
        case TIFF_BYTE:
        case TIFF_UNDEFINED:
        case TIFF_SBYTE:
            if (set) {
                // The 0x100 bit above the byte checks that only the low 8 bits are kept. For tag
                // 50000, 50000 % 200 = 0, so 256 is passed and 0 is expected.
                ASSERT_EQ(TIFFSetField(tif, tag, 0x100 + static_cast<int>(tag % 200)), 1);
            } else {
                EXPECT_EQ(GetOne<uint8_t>(tif, tag), tag % 200);
            }
            return;
        case TIFF_SHORT:
        case TIFF_SSHORT:
            if (set) {
                // Passed as an int with bit 16 set. The get must return the low 16 bits, which is
                // the tag truncated to uint16_t.
                ASSERT_EQ(TIFFSetField(tif, tag, 0x10000 + static_cast<int>(tag)), 1);
            } else {
                EXPECT_EQ(GetOne<uint16_t>(tif, tag), static_cast<uint16_t>(tag));
            }
            return;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_IFD:
            if (set) {
                // 0xF0000000 sets the high bits, so a signed or narrower store would not compare
                // equal.
                ASSERT_EQ(TIFFSetField(tif, tag, uint32_t{0xF0000000u} + tag), 1);
            } else {
                EXPECT_EQ(GetOne<uint32_t>(tif, tag), 0xF0000000u + tag);
            }
            return;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_FLOAT:
            if (set) {
                // Floating values travel as double varargs. 0.5 + tag is exact in double and in
                // float for every 16-bit tag.
                ASSERT_EQ(TIFFSetField(tif, tag, 0.5 + tag), 1);
            } else if (size == 8) {
                EXPECT_EQ(GetOne<double>(tif, tag), 0.5 + tag);
            } else {
                EXPECT_EQ(GetOne<float>(tif, tag), static_cast<float>(0.5 + tag));
            }
            return;
        case TIFF_DOUBLE:
            if (set) {
                // 1e200 lies far beyond float range, so the value survives only if the tag keeps a
                // double.
                ASSERT_EQ(TIFFSetField(tif, tag, 1e200 + tag), 1);
            } else {
                EXPECT_EQ(GetOne<double>(tif, tag), 1e200 + tag);
            }
            return;
        case TIFF_IFD8:
        case TIFF_LONG8:
            if (set) {
                // 0xFFF00000 + tag stays below 2^32 for every 16-bit tag, so ClassicTIFF handles
                // accept it even though the type is 64-bit.
                ASSERT_EQ(TIFFSetField(tif, tag, uint64_t{0xFFF00000u} + tag), 1);
            } else {
                EXPECT_EQ(GetOne<uint64_t>(tif, tag), uint64_t{0xFFF00000u} + tag);
            }
            return;
        case TIFF_SLONG8:
            if (set) {
                // −tag is well above INT32_MIN, so classic handles accept it. It is read back as
                // the uint64_t bit pattern.
                ASSERT_EQ(TIFFSetField(tif, tag, -static_cast<int64_t>(tag)), 1);
            } else {
                EXPECT_EQ(GetOne<uint64_t>(tif, tag),
                          static_cast<uint64_t>(-static_cast<int64_t>(tag)));
            }
            return;
        default:
            FAIL() << "no generic value for data type " << fip->field_type;
    }
}

// Sets every custom tag of table, then reads each one back.
void RoundTripCustomTags(TIFF* tif, const TIFFFieldTable* table) {
    // custom − 1 is the list index of the tag just set, so the check proves that each new custom
    // tag is appended at the end in set order.
    int custom = 0;
    for (uint32_t i = 0; i < table->count; ++i) {
        const TIFFField* fip = &table->fields[i];
        if (fip->field_bit != FIELD_CUSTOM) continue;
        CustomCase(tif, fip, true);
        ++custom;
        EXPECT_EQ(TIFFGetTagListEntry(tif, custom - 1), fip->field_tag);
    }
    EXPECT_EQ(TIFFGetTagListCount(tif), custom);
    EXPECT_TRUE(TIFFFieldSet(tif, FIELD_CUSTOM));
    // All values are checked only after every set, so a set that overwrote another tag's storage
    // would show.
    for (uint32_t i = 0; i < table->count; ++i) {
        const TIFFField* fip = &table->fields[i];
        if (fip->field_bit == FIELD_CUSTOM) CustomCase(tif, fip, false);
    }
}

using DirCustom = DirFixture;

TEST_F(DirCustom, EveryCoreCustomTagRoundTrips) {
    // Freeing the directory must bring the accounted memory back to what it was before the round
    // trip. TIFFSetupDefaultDirectory then rebuilds a default directory for TearDown.
    const tmsize before = tif->tif_cur_cumulated_mem_alloc;
    RoundTripCustomTags(tif, _TIFFGetCoreFields());
    EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;
    TIFFFreeDirectory(tif);
    EXPECT_EQ(tif->tif_cur_cumulated_mem_alloc, before);
    TIFFSetupDefaultDirectory(tif);
}

TEST_F(DirCustom, EveryExifTagRoundTrips) {
    // TIFFCreateEXIFDirectory returns 0 on success and replaces the handle's field set with the
    // EXIF table alone, hence the equal counts.
    EXPECT_EQ(TIFFCreateEXIFDirectory(tif), 0);
    EXPECT_EQ(tif->tif_nfields, _TIFFGetExifFields()->count);
    RoundTripCustomTags(tif, _TIFFGetExifFields());
    EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;
}

TEST_F(DirCustom, EveryGpsTagRoundTrips) {
    // A GPS directory is not part of the image chain, so the current directory number becomes the
    // non-existent marker and the next directory change is made absolute.
    EXPECT_EQ(TIFFCreateGPSDirectory(tif), 0);
    EXPECT_EQ(tif->tif_curdir, TIFF_NON_EXISTENT_DIR_NUMBER);
    EXPECT_EQ(tif->tif_setdirabsolute, 1);
    RoundTripCustomTags(tif, _TIFFGetGpsFields());
    EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;
}

// Application tags of every data type, in each way a value may travel.
TEST_F(DirCustom, ApplicationAndAnonymousTagsOfEveryKindRoundTrip) {
    constexpr TIFFDataType kTypes[] = {TIFF_BYTE,     TIFF_ASCII,     TIFF_SHORT,     TIFF_LONG,
                                       TIFF_RATIONAL, TIFF_SBYTE,     TIFF_UNDEFINED, TIFF_SSHORT,
                                       TIFF_SLONG,    TIFF_SRATIONAL, TIFF_FLOAT,     TIFF_DOUBLE,
                                       TIFF_IFD,      TIFF_LONG8,     TIFF_SLONG8,    TIFF_IFD8};
    std::vector<TIFFFieldInfo> infos;
    // Four definitions per type starting at 50000 give 64 defined tags, 50000..50063. The
    // anonymous fields then continue at 50064.
    uint32_t tag = 50000;
    for (TIFFDataType type : kTypes) {
        // Scalar, fixed array, 16-bit counted and 32-bit counted forms.
        infos.push_back({tag++, 1, 1, type, FIELD_CUSTOM, 1, 0, nullptr});
        infos.push_back({tag++, 3, 3, type, FIELD_CUSTOM, 1, 0, nullptr});
        infos.push_back(
            {tag++, TIFF_COUNT_VARIABLE, TIFF_COUNT_VARIABLE, type, FIELD_CUSTOM, 1, 1, nullptr});
        infos.push_back({tag++, TIFF_COUNT_VARIABLE32, TIFF_COUNT_VARIABLE32, type, FIELD_CUSTOM, 1,
                         1, nullptr});
    }
    // All names are built before any pointer is taken, and the vector is not resized afterwards,
    // so each field_name stays valid.
    std::vector<std::string> names;
    for (const TIFFFieldInfo& info : infos) names.push_back("App" + std::to_string(info.field_tag));
    for (size_t i = 0; i < infos.size(); ++i) infos[i].field_name = names[i].data();
    // TIFFMergeFieldInfo returns 0 on success. The TIFFField lookups that follow give CustomCase
    // the definitions the library actually built.
    ASSERT_EQ(TIFFMergeFieldInfo(tif, infos.data(), static_cast<uint32_t>(infos.size())), 0);

    std::vector<const TIFFField*> fields;
    for (const TIFFFieldInfo& info : infos)
        fields.push_back(TIFFFindField(tif, info.field_tag, TIFF_NOTYPE));
    for (TIFFDataType type : kTypes) {
        // One anonymous field per type. _TIFFMergeFields returns the number of fields merged, here
        // 1.
        TIFFField* anon = _TIFFCreateAnonField(tif, tag++, type);
        ASSERT_NE(anon, nullptr);
        ASSERT_EQ(_TIFFMergeFields(tif, anon, 1), 1);
        fields.push_back(anon);
    }
    // An ASCII definition with a fixed count travels as a string.
    for (const TIFFField* fip : fields) CustomCase(tif, fip, true);
    for (const TIFFField* fip : fields) CustomCase(tif, fip, false);
    // 64 defined plus 16 anonymous tags: every set added exactly one list entry.
    EXPECT_EQ(TIFFGetTagListCount(tif), static_cast<int>(fields.size()));
    EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;

    // Setting again replaces the value in place and keeps the list order.
    const uint8_t again[] = {9, 8};
    // fields[2] is the 16-bit counted BYTE tag 50002. Setting two bytes keeps its list position,
    // and its stored count becomes 2.
    ASSERT_EQ(TIFFSetField(tif, fields[2]->field_tag, 2, again), 1);
    EXPECT_EQ(TIFFGetTagListEntry(tif, 2), fields[2]->field_tag);
    EXPECT_EQ(DirCustomValue(tif, fields[2]->field_tag)->count, 2);
}

TEST_F(DirCustom, LargeValuesInClassicAndBigTiff) {
    const TIFFFieldInfo infos[] = {
        {63000, 1, 1, TIFF_LONG8, FIELD_CUSTOM, 1, 0, const_cast<char*>("Big8")},
        {63001, 1, 1, TIFF_SLONG8, FIELD_CUSTOM, 1, 0, const_cast<char*>("Signed8")},
        {63002, -3, -3, TIFF_LONG8, FIELD_CUSTOM, 1, 1, const_cast<char*>("Big8s")},
        {63003, -3, -3, TIFF_SLONG8, FIELD_CUSTOM, 1, 1, const_cast<char*>("Signed8s")},
    };
    // 1 << 32 = 4,294,967,296 is the first value a LONG8 cannot carry in ClassicTIFF, and −2^31 −
    // 1 = −2,147,483,649 is the first SLONG8 below INT32_MIN. Both sit at index 1, matching "at 1.
    // array position".
    const uint64_t big[] = {1, uint64_t{1} << 32};
    const int64_t small[] = {-1, -(int64_t{1} << 31) - 1};
    ASSERT_EQ(TIFFMergeFieldInfo(tif, infos, 4), 0);
    // A value that fits is set first, so the failed set that follows can be shown to leave 5 in
    // place.
    ASSERT_EQ(TIFFSetField(tif, 63000, uint64_t{5}), 1);
    log.Clear();
    // A failed set keeps the value the tag had.
    EXPECT_EQ(TIFFSetField(tif, 63000, uint64_t{1} << 32), 0);
    EXPECT_EQ(GetOne<uint64_t>(tif, 63000), 5u);
    EXPECT_EQ(TIFFSetField(tif, 63001, int64_t{INT32_MIN} - 1), 0);
    EXPECT_EQ(TIFFSetField(tif, 63002, 2u, big), 0);
    EXPECT_EQ(TIFFSetField(tif, 63003, 2u, small), 0);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_EXIFIFD, uint64_t{0x100000000}), 0);
    // Only 63000 is in the list: every rejected set, the EXIFIFD one included, adds no entry.
    EXPECT_EQ(TIFFGetTagListCount(tif), 1);
    const std::vector<std::string> expected = {
        "mem.tif: Bad LONG8 or IFD8 value 4294967296 for \"Big8\" tag 63000 in ClassicTIFF. Tag "
        "won't be "
        "written to file",
        "mem.tif: Bad SLONG8 value -2147483649 for \"Signed8\" tag 63001 in ClassicTIFF. Tag won't "
        "be "
        "written to file",
        "mem.tif: Bad LONG8 value 4294967296 at 1. array position for \"Big8s\" tag 63002 in "
        "ClassicTIFF. "
        "Tag won't be written to file",
        "mem.tif: Bad SLONG8 value -2147483649 at 1. array position for \"Signed8s\" tag 63003 in "
        "ClassicTIFF. Tag won't be written to file",
        "mem.tif: Bad LONG8 or IFD8 value 4294967296 for \"EXIFIFDOffset\" tag 34665 in "
        "ClassicTIFF. Tag "
        "won't be written to file",
    };
    EXPECT_EQ(log.errors(), expected);
    for (const Message& m : log.messages()) EXPECT_EQ(m.module, "_TIFFVSetField");

    // A second handle in BigTIFF mode shares the log and accepts every value the classic handle
    // refused. It closes at the end of the test body, before the fixture's TearDown.
    DirHandle bigtiff(log, "w8");
    ASSERT_NE(bigtiff.tif, nullptr);
    ASSERT_EQ(TIFFMergeFieldInfo(bigtiff.tif, infos, 4), 0);
    EXPECT_EQ(TIFFSetField(bigtiff.tif, 63000, uint64_t{1} << 32), 1);
    EXPECT_EQ(TIFFSetField(bigtiff.tif, 63001, int64_t{INT32_MIN} - 1), 1);
    EXPECT_EQ(TIFFSetField(bigtiff.tif, 63002, 2u, big), 1);
    EXPECT_EQ(TIFFSetField(bigtiff.tif, 63003, 2u, small), 1);
    EXPECT_EQ(GetOne<uint64_t>(bigtiff.tif, 63000), uint64_t{1} << 32);
    EXPECT_EQ(GetOne<uint64_t>(bigtiff.tif, 63001), static_cast<uint64_t>(int64_t{INT32_MIN} - 1));
}

TEST_F(DirCustom, CountsStringsAndUnset) {
    // An ASCII value keeps its terminator and counts it.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "hello"), 1);
    // Five letters plus the NUL give 6.
    EXPECT_EQ(DirCustomValue(tif, TIFFTAG_IMAGEDESCRIPTION)->count, 6);
    EXPECT_EQ(std::memcmp(DirCustomValue(tif, TIFFTAG_IMAGEDESCRIPTION)->value, "hello", 6), 0);

    // A zero count only warns; the tag is then set without values.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_CLIPPATH, 0u, nullptr), 1);
    EXPECT_TRUE(log.HasWarning(
        "mem.tif: Null count for \"ClipPath\" (type 1, writecount -3, passcount 1)"));
    // count and data start non-zero, so the 0 and nullptr read back prove that the get wrote both.
    uint32_t count = 7;
    const void* data = &count;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_CLIPPATH, &count, &data), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(data, nullptr);

    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_MAKE, "maker"), 1);
    // Three custom tags: ImageDescription, ClipPath and Make.
    ASSERT_EQ(TIFFGetTagListCount(tif), 3);
    // Unsetting removes ClipPath from the list, and Make moves down to index 1. Indexes past the
    // end and negative ones both give 0xFFFFFFFF.
    EXPECT_EQ(TIFFUnsetField(tif, TIFFTAG_CLIPPATH), 1);
    EXPECT_EQ(TIFFGetTagListCount(tif), 2);
    EXPECT_EQ(TIFFGetTagListEntry(tif, 0), uint32_t{TIFFTAG_IMAGEDESCRIPTION});
    EXPECT_EQ(TIFFGetTagListEntry(tif, 1), uint32_t{TIFFTAG_MAKE});
    EXPECT_EQ(TIFFGetTagListEntry(tif, 2), 0xFFFFFFFFu);
    EXPECT_EQ(TIFFGetTagListEntry(tif, -1), 0xFFFFFFFFu);
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_CLIPPATH, &count, &data), 0);
    // FIELD_CUSTOM stays set while other custom values remain readable.
    EXPECT_TRUE(TIFFFieldSet(tif, FIELD_CUSTOM));
    const char* make = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_MAKE, &make), 1);
    EXPECT_STREQ(make, "maker");

    // Unsetting a member tag clears its bit and keeps the member.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 640u), 1);
    EXPECT_EQ(TIFFUnsetField(tif, TIFFTAG_IMAGEWIDTH), 1);
    uint32_t width = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width), 0);
    // Unsetting a member tag only clears its field bit: the member keeps 640, and the directory is
    // marked dirty.
    EXPECT_EQ(tif->tif_dir.td_imagewidth, 640u);
    EXPECT_TRUE(tif->tif_flags & TIFF_DIRTYDIR);
    log.Clear();
    // An unknown tag makes the unset fail with a warning that prints the tag in hex.
    EXPECT_EQ(TIFFUnsetField(tif, 0xBEEF), 0);
    EXPECT_TRUE(log.HasWarning("Warning, unknown tag 0xbeef"));
}

TEST_F(DirCustom, DefinitionsWithNarrowValueSizes) {
    // A RATIONAL tag whose set/get size is neither 4 nor 8 is reported and
    // stored in its two bytes.
    static const TIFFField odd[] = {
        {64500, 1, 1, TIFF_RATIONAL, 0, TIFF_SETGET_UINT16, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("Odd"), nullptr},
        {64501, 1, 1, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("NoType"), nullptr},
        {64502, 1, 1, TIFF_LONG, 0, 60, FIELD_CUSTOM, 1, 0, const_cast<char*>("NoKind"), nullptr},
    };
    ASSERT_EQ(_TIFFMergeFields(tif, odd, 3), 3);
    // Odd's set succeeds although an error is logged, while NoType (type 0) and NoKind (set/get
    // kind 60) fail outright. So only Odd ends up in the tag list.
    EXPECT_EQ(TIFFSetField(tif, 64500, 1.5), 1);
    EXPECT_TRUE(log.HasError("Rational2Double: .set_get_field_type in not 4 but 2"));
    EXPECT_EQ(TIFFSetField(tif, 64501, 3), 0);
    EXPECT_TRUE(log.HasError("mem.tif: Bad field type 0 for \"NoType\""));
    EXPECT_EQ(TIFFSetField(tif, 64502, 3u), 0);
    EXPECT_TRUE(log.HasError("mem.tif: Bad field type 4 for \"NoKind\""));
    EXPECT_EQ(TIFFGetTagListCount(tif), 1);
}

// ---- Tags kept in directory members ----

struct DedicatedCase {
    // Maps a core tag to the check run on a fresh handle for it.
    uint32_t tag;
    void (*check)(TIFF* tif, MessageLog& log);
};

// The set must fail with exactly this one error. The get must also return 0 while given three null
// outputs, so it never writes through them.
void ExpectRejected(TIFF* tif, MessageLog& log, uint32_t tag, const std::string& message) {
    EXPECT_EQ(TIFFSetField(tif, tag, 1), 0);
    EXPECT_EQ(log.errors(), std::vector<std::string>{message});
    EXPECT_EQ(TIFFGetField(tif, tag, nullptr, nullptr, nullptr), 0);
}

// 0xFEDCBA90 has the top bit set, so a signed or 16-bit store would not read back equal.
template <uint32_t Tag>
void Uint32Member(TIFF* tif, MessageLog&) {
    ASSERT_EQ(TIFFSetField(tif, Tag, 0xFEDCBA90u), 1);
    EXPECT_EQ(GetOne<uint32_t>(tif, Tag), 0xFEDCBA90u);
}

template <uint32_t Tag, int Value>
void Uint16Member(TIFF* tif, MessageLog&) {
    // Only the low 16 bits of the promoted int count.
    ASSERT_EQ(TIFFSetField(tif, Tag, 0x70000 | Value), 1);
    // For MaxSampleValue, Value is 65535: 0x70000 | 65535 = 0x7FFFF, whose low 16 bits are 0xFFFF.
    EXPECT_EQ(GetOne<uint16_t>(tif, Tag), Value);
}

template <uint32_t Tag>
void FloatMember(TIFF* tif, MessageLog&) {
    // 72.25 is exact in float, so passing it as a double and reading a float compares exactly.
    ASSERT_EQ(TIFFSetField(tif, Tag, 72.25), 1);
    EXPECT_EQ(GetOne<float>(tif, Tag), 72.25f);
}

template <uint32_t Tag>
void PairMember(TIFF* tif, MessageLog&) {
    // 0x10004 reads back as 4, so only the low 16 bits of the first int are kept.
    ASSERT_EQ(TIFFSetField(tif, Tag, 0x10004, 2), 1);
    uint16_t a = 0, b = 0;
    ASSERT_EQ(TIFFGetField(tif, Tag, &a, &b), 1);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 2);
}

template <uint32_t Tag>
void IgnoredTag(TIFF* tif, MessageLog& log) {
    // The expected message takes the tag's name from its definition, so one template serves every
    // ignored tag.
    const TIFFField* fip = TIFFFindField(tif, Tag, TIFF_NOTYPE);
    ExpectRejected(
        tif, log, Tag,
        std::string("mem.tif: Ignored tag \"") + fip->field_name + "\" (not supported by quarvel)");
}

template <uint32_t Tag>
void StrileArray(TIFF* tif, MessageLog& log) {
    // The tile tags share the strip arrays, so td_stripoffset and td_stripbytecount serve all four
    // tags.
    const TIFFField* fip = TIFFFindField(tif, Tag, TIFF_NOTYPE);
    ExpectRejected(
        tif, log, Tag,
        std::string("mem.tif: Invalid tag \"") + fip->field_name + "\" (not supported by codec)");
    // The arrays are filled by directory reading and writing, not by sets.
    const bool offsets = Tag == TIFFTAG_STRIPOFFSETS || Tag == TIFFTAG_TILEOFFSETS;
    uint64_t*& member = offsets ? tif->tif_dir.td_stripoffset : tif->tif_dir.td_stripbytecount;
    // With only the field bit set and no array allocated, the get still returns 0.
    TIFFSetFieldBit(tif, offsets ? FIELD_STRIPOFFSETS : FIELD_STRIPBYTECOUNTS);
    const uint64_t* got = nullptr;
    EXPECT_EQ(TIFFGetField(tif, Tag, &got), 0);
    // The array comes from _TIFFmallocExt, so it is accounted and released with the directory. The
    // get then returns this very pointer, not a copy.
    member = static_cast<uint64_t*>(_TIFFmallocExt(tif, 2 * sizeof(uint64_t)));
    member[0] = 8;
    member[1] = 16;
    ASSERT_EQ(TIFFGetField(tif, Tag, &got), 1);
    EXPECT_EQ(got, member);
}

// One case per non-custom core tag. The coverage test fails on a core row with no case here, and
// on cases that match no row.
constexpr DedicatedCase kDedicated[] = {
    {TIFFTAG_SUBFILETYPE, Uint32Member<TIFFTAG_SUBFILETYPE>},
    {TIFFTAG_OLDSUBFILETYPE, IgnoredTag<TIFFTAG_OLDSUBFILETYPE>},
    {TIFFTAG_IMAGEWIDTH, Uint32Member<TIFFTAG_IMAGEWIDTH>},
    {TIFFTAG_IMAGELENGTH, Uint32Member<TIFFTAG_IMAGELENGTH>},
    {TIFFTAG_BITSPERSAMPLE, Uint16Member<TIFFTAG_BITSPERSAMPLE, 12>},
    {TIFFTAG_COMPRESSION,
     [](TIFF* tif, MessageLog&) {
         // A scheme no codec has keeps the default slots and is stored.
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, 0x10000 + 33333), 1);
         // 0x10000 + 33333 reads back as 33333: the scheme is stored as a 16-bit value.
         EXPECT_EQ(GetOne<uint16_t>(tif, TIFFTAG_COMPRESSION), 33333);
     }},
    {TIFFTAG_PHOTOMETRIC, Uint16Member<TIFFTAG_PHOTOMETRIC, 32845>},
    {TIFFTAG_THRESHHOLDING, Uint16Member<TIFFTAG_THRESHHOLDING, 3>},
    {TIFFTAG_FILLORDER, Uint16Member<TIFFTAG_FILLORDER, 2>},
    {TIFFTAG_STRIPOFFSETS, StrileArray<TIFFTAG_STRIPOFFSETS>},
    {TIFFTAG_ORIENTATION, Uint16Member<TIFFTAG_ORIENTATION, 8>},
    {TIFFTAG_SAMPLESPERPIXEL, Uint16Member<TIFFTAG_SAMPLESPERPIXEL, 4>},
    {TIFFTAG_ROWSPERSTRIP, Uint32Member<TIFFTAG_ROWSPERSTRIP>},
    {TIFFTAG_STRIPBYTECOUNTS, StrileArray<TIFFTAG_STRIPBYTECOUNTS>},
    {TIFFTAG_MINSAMPLEVALUE, Uint16Member<TIFFTAG_MINSAMPLEVALUE, 7>},
    {TIFFTAG_MAXSAMPLEVALUE, Uint16Member<TIFFTAG_MAXSAMPLEVALUE, 65535>},
    {TIFFTAG_XRESOLUTION, FloatMember<TIFFTAG_XRESOLUTION>},
    {TIFFTAG_YRESOLUTION, FloatMember<TIFFTAG_YRESOLUTION>},
    {TIFFTAG_PLANARCONFIG, Uint16Member<TIFFTAG_PLANARCONFIG, 2>},
    {TIFFTAG_XPOSITION, FloatMember<TIFFTAG_XPOSITION>},
    {TIFFTAG_YPOSITION, FloatMember<TIFFTAG_YPOSITION>},
    {TIFFTAG_FREEOFFSETS, IgnoredTag<TIFFTAG_FREEOFFSETS>},
    {TIFFTAG_FREEBYTECOUNTS, IgnoredTag<TIFFTAG_FREEBYTECOUNTS>},
    {TIFFTAG_GRAYRESPONSEUNIT, IgnoredTag<TIFFTAG_GRAYRESPONSEUNIT>},
    {TIFFTAG_GRAYRESPONSECURVE, IgnoredTag<TIFFTAG_GRAYRESPONSECURVE>},
    {TIFFTAG_RESOLUTIONUNIT, Uint16Member<TIFFTAG_RESOLUTIONUNIT, 3>},
    {TIFFTAG_PAGENUMBER, PairMember<TIFFTAG_PAGENUMBER>},
    {TIFFTAG_COLORRESPONSEUNIT, IgnoredTag<TIFFTAG_COLORRESPONSEUNIT>},
    {TIFFTAG_TRANSFERFUNCTION,
     [](TIFF* tif, MessageLog&) {
         // One sample: one curve of 2^BitsPerSample entries, two null curves.
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 2), 1);
         // BitsPerSample 2 means each curve has 2^2 = 4 entries.
         const uint16_t curve[4] = {0, 100, 200, 300};
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, curve), 1);
         // got[1] and got[2] are preset to non-null, so the nullptr read back proves the get wrote
         // them.
         const uint16_t* got[3] = {nullptr, curve, curve};
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &got[0], &got[1], &got[2]), 1);
         EXPECT_EQ(std::memcmp(got[0], curve, sizeof curve), 0);
         EXPECT_EQ(got[1], nullptr);
         EXPECT_EQ(got[2], nullptr);
         // Three colour samples: three curves.
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
         const uint16_t g[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
         // With three samples all three curves are kept, and each read back matches its input.
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, curve, g, b), 1);
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &got[0], &got[1], &got[2]), 1);
         EXPECT_EQ(std::memcmp(got[1], g, sizeof g), 0);
         EXPECT_EQ(std::memcmp(got[2], b, sizeof b), 0);
     }},
    {TIFFTAG_COLORMAP,
     [](TIFF* tif, MessageLog&) {
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 2), 1);
         // Four entries per channel for 2 bits. The directory keeps its own copies, so the first
         // pointer read back differs from r.
         const uint16_t r[4] = {1, 2, 3, 4}, g[4] = {5, 6, 7, 8}, b[4] = {9, 10, 11, 65535};
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COLORMAP, r, g, b), 1);
         const uint16_t* got[3] = {};
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_COLORMAP, &got[0], &got[1], &got[2]), 1);
         EXPECT_EQ(std::memcmp(got[0], r, sizeof r), 0);
         EXPECT_EQ(std::memcmp(got[1], g, sizeof g), 0);
         EXPECT_EQ(std::memcmp(got[2], b, sizeof b), 0);
         EXPECT_NE(got[0], r);
     }},
    {TIFFTAG_HALFTONEHINTS, PairMember<TIFFTAG_HALFTONEHINTS>},
    {TIFFTAG_TILEWIDTH, Uint32Member<TIFFTAG_TILEWIDTH>},
    {TIFFTAG_TILELENGTH, Uint32Member<TIFFTAG_TILELENGTH>},
    {TIFFTAG_TILEOFFSETS, StrileArray<TIFFTAG_TILEOFFSETS>},
    {TIFFTAG_TILEBYTECOUNTS, StrileArray<TIFFTAG_TILEBYTECOUNTS>},
    {TIFFTAG_SUBIFD,
     [](TIFF* tif, MessageLog&) {
         // 2^40 does not fit 32 bits, so reading it back shows that SubIFD offsets are kept as
         // 64-bit. The count comes back as uint16_t.
         const uint64_t offsets[2] = {1000, uint64_t{1} << 40};
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SUBIFD, 2, offsets), 1);
         uint16_t count = 0;
         const uint64_t* got = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &got), 1);
         ASSERT_EQ(count, 2);
         EXPECT_EQ(got[1], uint64_t{1} << 40);
     }},
    {TIFFTAG_INKNAMES,
     [](TIFF* tif, MessageLog& log) {
         // sizeof names is 13: "cyan" with its NUL, then "magenta" with the implicit NUL. Setting
         // it sets NumberOfInks to the two names found.
         const char names[] = "cyan\0magenta";  // two names, each with its zero byte
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_INKNAMES, static_cast<int>(sizeof names), names), 1);
         const char* got = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_INKNAMES, &got), 1);
         EXPECT_EQ(std::memcmp(got, names, sizeof names), 0);
         EXPECT_EQ(tif->tif_dir.td_inknameslen, static_cast<int>(sizeof names));
         EXPECT_EQ(GetOne<uint16_t>(tif, TIFFTAG_NUMBEROFINKS), 2);
         EXPECT_TRUE(log.messages().empty());
     }},
    {TIFFTAG_NUMBEROFINKS, Uint16Member<TIFFTAG_NUMBEROFINKS, 5>},
    {TIFFTAG_EXTRASAMPLES,
     [](TIFF* tif, MessageLog&) {
         // SamplesPerPixel 4 leaves room for three extra samples. The unknown 999 reads back as
         // EXTRASAMPLE_UNASSALPHA while the caller's array keeps 999. Matteing is 0 because the
         // first extra sample is unspecified.
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4), 1);
         const uint16_t extra[3] = {0, 999, 1};
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 3, extra), 1);
         EXPECT_EQ(extra[1], 999);  // the caller's array is left alone
         uint16_t count = 0;
         const uint16_t* got = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &got), 1);
         ASSERT_EQ(count, 3);
         EXPECT_EQ(got[0], EXTRASAMPLE_UNSPECIFIED);
         EXPECT_EQ(got[1], EXTRASAMPLE_UNASSALPHA);
         EXPECT_EQ(got[2], EXTRASAMPLE_ASSOCALPHA);
         EXPECT_EQ(GetOne<uint16_t>(tif, TIFFTAG_MATTEING), 0);
     }},
    {TIFFTAG_SAMPLEFORMAT, Uint16Member<TIFFTAG_SAMPLEFORMAT, 6>},
    {TIFFTAG_SMINSAMPLEVALUE,
     [](TIFF* tif, MessageLog&) {
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
         // A single value is copied to every sample, so with 3 samples the last slot, index 2,
         // holds −2.5 too.
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SMINSAMPLEVALUE, -2.5), 1);
         EXPECT_EQ(GetOne<double>(tif, TIFFTAG_SMINSAMPLEVALUE), -2.5);
         EXPECT_EQ(tif->tif_dir.td_sminsamplevalue[2], -2.5);
         // Per-sample values: arrays in and out; the plain form gives the least.
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PERSAMPLE, 1), 1);
         const double values[3] = {4, -1, 9};
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SMINSAMPLEVALUE, values), 1);
         const double* got = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SMINSAMPLEVALUE, &got), 1);
         EXPECT_EQ(std::memcmp(got, values, sizeof values), 0);
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PERSAMPLE, 0), 1);
         // With per-sample off, the plain get gives the least of {4, −1, 9}.
         EXPECT_EQ(GetOne<double>(tif, TIFFTAG_SMINSAMPLEVALUE), -1);
     }},
    {TIFFTAG_SMAXSAMPLEVALUE,
     [](TIFF* tif, MessageLog&) {
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PERSAMPLE, 1), 1);
         const double values[3] = {4, -1, 9};
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SMAXSAMPLEVALUE, values), 1);
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PERSAMPLE, 0), 1);
         // For SMax the plain form gives the greatest, 9. 1e300 then comes back as set, since
         // these values are kept as doubles.
         EXPECT_EQ(GetOne<double>(tif, TIFFTAG_SMAXSAMPLEVALUE), 9);
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SMAXSAMPLEVALUE, 1e300), 1);
         EXPECT_EQ(GetOne<double>(tif, TIFFTAG_SMAXSAMPLEVALUE), 1e300);
     }},
    {TIFFTAG_YCBCRSUBSAMPLING, PairMember<TIFFTAG_YCBCRSUBSAMPLING>},
    {TIFFTAG_YCBCRPOSITIONING, Uint16Member<TIFFTAG_YCBCRPOSITIONING, 2>},
    {TIFFTAG_REFERENCEBLACKWHITE,
     [](TIFF* tif, MessageLog&) {
         // 255.5 is not a whole number, so the byte compare shows the floats are kept as given.
         const float rbw[6] = {0, 255, 128, 255, 128, 255.5f};
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, rbw), 1);
         const float* got = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_REFERENCEBLACKWHITE, &got), 1);
         EXPECT_EQ(std::memcmp(got, rbw, sizeof rbw), 0);
     }},
    {TIFFTAG_MATTEING,
     [](TIFF* tif, MessageLog&) {
         // Matteing stores only 0 or 1, so 5 reads back as 1. A non-zero Matteing becomes a single
         // ExtraSamples entry of associated alpha, and 0 removes the extra samples again.
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_MATTEING, 5), 1);
         EXPECT_EQ(GetOne<uint16_t>(tif, TIFFTAG_MATTEING), 1);
         uint16_t count = 0;
         const uint16_t* info = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &info), 1);
         ASSERT_EQ(count, 1);
         EXPECT_EQ(info[0], EXTRASAMPLE_ASSOCALPHA);
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_MATTEING, 0), 1);
         EXPECT_EQ(GetOne<uint16_t>(tif, TIFFTAG_MATTEING), 0);
         EXPECT_EQ(tif->tif_dir.td_extrasamples, 0);
     }},
    {TIFFTAG_DATATYPE,
     [](TIFF* tif, MessageLog&) {
         // DataType v selects kFormat[v] as the SampleFormat, and reading DataType gives v back.
         constexpr uint16_t kFormat[] = {SAMPLEFORMAT_VOID, SAMPLEFORMAT_INT, SAMPLEFORMAT_UINT,
                                         SAMPLEFORMAT_IEEEFP};
         for (int v = 0; v < 4; ++v) {
             ASSERT_EQ(TIFFSetField(tif, TIFFTAG_DATATYPE, v), 1);
             EXPECT_EQ(tif->tif_dir.td_sampleformat, kFormat[v]);
             EXPECT_EQ(GetOne<uint16_t>(tif, TIFFTAG_DATATYPE), v);
             EXPECT_EQ(GetOne<uint16_t>(tif, TIFFTAG_SAMPLEFORMAT), kFormat[v]);
         }
         // Complex formats have no DataType value: nothing is written.
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_COMPLEXINT), 1);
         uint16_t untouched = 77;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_DATATYPE, &untouched), 1);
         EXPECT_EQ(untouched, 77);
     }},
    {TIFFTAG_IMAGEDEPTH, Uint32Member<TIFFTAG_IMAGEDEPTH>},
    {TIFFTAG_TILEDEPTH, Uint32Member<TIFFTAG_TILEDEPTH>},
    {TIFFTAG_PERSAMPLE,
     [](TIFF* tif, MessageLog& log) {
         // PerSample is a pseudo-tag that only switches the TIFF_PERSAMPLE flag: 1 sets it and
         // other values such as 2 clear it. Reading it fails with an error.
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PERSAMPLE, 1), 1);
         EXPECT_TRUE(tif->tif_flags & TIFF_PERSAMPLE);
         ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PERSAMPLE, 2), 1);
         EXPECT_FALSE(tif->tif_flags & TIFF_PERSAMPLE);
         int value = 0;
         EXPECT_EQ(TIFFGetField(tif, TIFFTAG_PERSAMPLE, &value), 0);
         EXPECT_TRUE(
             log.HasError("mem.tif: Invalid pseudo-tag \"PerSample\" (not supported by codec)"));
     }},
};

// Each non-custom core row runs its case on a fresh handle with its own log. Rows whose sets
// succeed must end with their field bit set and the directory marked dirty.
TEST(DirMembers, EveryCoreMemberTagBehavesAsSpecified) {
    const TIFFFieldTable* core = _TIFFGetCoreFields();
    int covered = 0;
    for (uint32_t i = 0; i < core->count; ++i) {
        const TIFFField& row = core->fields[i];
        if (row.field_bit == FIELD_CUSTOM) continue;
        const DedicatedCase* c = nullptr;
        for (const DedicatedCase& d : kDedicated)
            if (d.tag == row.field_tag) c = &d;
        // A core row without a case stops the test, so adding a core tag requires adding a case.
        ASSERT_NE(c, nullptr) << "no case for " << row.field_name;
        ++covered;
        SCOPED_TRACE(row.field_name);
        // The handle sits in an inner scope, so it closes before the log is checked. Messages from
        // close, such as reports of accounted memory, are caught per row.
        MessageLog log;
        {
            DirHandle h(log);
            ASSERT_NE(h.tif, nullptr);
            log.Clear();
            c->check(h.tif, log);
            // Ignored tags and the strip and tile arrays are refused by TIFFSetField, so their
            // bits are not checked.
            if (row.field_bit != FIELD_IGNORE && row.field_bit != FIELD_STRIPOFFSETS &&
                row.field_bit != FIELD_STRIPBYTECOUNTS) {
                EXPECT_TRUE(TIFFFieldSet(h.tif, row.field_bit));
                EXPECT_TRUE(h.tif->tif_flags & TIFF_DIRTYDIR);
            }
            log.Clear();
        }
        EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;
    }
    // covered counts the rows that found a case. Equality with the table size shows the table has
    // no entries beyond those rows.
    EXPECT_EQ(covered, static_cast<int>(std::size(kDedicated)));
}

// ---- Failures: exact messages, and the directory stays as it was ----

struct FailureCase {
    // prepare, when given, runs before the snapshot so the failed set must also keep the prepared
    // value. module and message are the exact texts of the single error expected.
    const char* name;
    void (*prepare)(TIFF*);
    int (*set)(TIFF*);
    const char* module;
    const char* message;
};

const FailureCase kFailures[] = {
    {"FillOrder", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_FILLORDER, 3); },
     "_TIFFVSetField", "mem.tif: Bad value 3 for \"FillOrder\" tag"},
    {"Orientation0", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_ORIENTATION, 0); },
     "_TIFFVSetField", "mem.tif: Bad value 0 for \"Orientation\" tag"},
    {"Orientation9", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_ORIENTATION, 9); },
     "_TIFFVSetField", "mem.tif: Bad value 9 for \"Orientation\" tag"},
    {"PlanarConfig", nullptr,
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_PLANARCONFIG, 0x10003); }, "_TIFFVSetField",
     "mem.tif: Bad value 3 for \"PlanarConfiguration\" tag"},
    {"ResolutionUnit", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, 4); },
     "_TIFFVSetField", "mem.tif: Bad value 4 for \"ResolutionUnit\" tag"},
    {"SamplesPerPixel", nullptr,
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 0x10000); }, "_TIFFVSetField",
     "mem.tif: Bad value 0 for \"SamplesPerPixel\" tag"},
    {"RowsPerStrip", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 0u); },
     "_TIFFVSetField", "mem.tif: Bad value 0 for \"RowsPerStrip\" tag"},
    {"TileWidth", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_TILEWIDTH, 100u); },
     "_TIFFVSetField", "mem.tif: Bad value 100 for \"TileWidth\" tag"},
    {"TileLength", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_TILELENGTH, 8u); },
     "_TIFFVSetField", "mem.tif: Bad value 8 for \"TileLength\" tag"},
    {"TileDepth", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_TILEDEPTH, 0u); },
     "_TIFFVSetField", "mem.tif: Bad value 0 for \"TileDepth\" tag"},
    {"XResolutionNegative", nullptr,
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_XRESOLUTION, -1.0); }, "_TIFFVSetField",
     "mem.tif: Bad value -1.000000 for \"XResolution\" tag"},
    {"YResolutionNaN", nullptr,
     [](TIFF* t) {
         // A NaN resolution is refused, and the message prints it as "nan".
         return TIFFSetField(t, TIFFTAG_YRESOLUTION, std::numeric_limits<double>::quiet_NaN());
     },
     "_TIFFVSetField", "mem.tif: Bad value nan for \"YResolution\" tag"},
    {"SampleFormat0", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, 0); },
     "_TIFFVSetField", "mem.tif: Bad value 0 for \"SampleFormat\" tag"},
    {"SampleFormat7", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, 7); },
     "_TIFFVSetField", "mem.tif: Bad value 7 for \"SampleFormat\" tag"},
    {"DataType", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_DATATYPE, 4); },
     "_TIFFVSetField", "mem.tif: Bad value 4 for \"DataType\" tag"},
    {"ExtraSamplesCount", nullptr,
     [](TIFF* t) {
         // The fresh handle has one sample, so two extra samples are too many; the message reports
         // the count, 2.
         const uint16_t v[2] = {0, 0};
         return TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 2, v);
     },
     "_TIFFVSetField", "mem.tif: Bad value 2 for \"ExtraSamples\" tag"},
    {"ExtraSamplesValue",
     [](TIFF* t) {
         // Three samples with one extra sample are prepared, so the snapshot holds an ExtraSamples
         // array that the failed set must keep.
         const uint16_t v[1] = {1};
         ASSERT_EQ(TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
         ASSERT_EQ(TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, v), 1);
     },
     [](TIFF* t) {
         const uint16_t v[2] = {2, 3};
         return TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 2, v);
     },
     "_TIFFVSetField", "mem.tif: Bad value 2 for \"ExtraSamples\" tag"},
    {"ExtraSamplesNull", nullptr,
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, nullptr); }, "_TIFFVSetField",
     "mem.tif: Bad value 1 for \"ExtraSamples\" tag"},
    {"SubIFDNested", [](TIFF* t) { t->tif_flags |= TIFF_INSUBIFD; },
     [](TIFF* t) {
         // TIFF_INSUBIFD is set by hand in prepare. The test body clears it again before the
         // handle closes.
         const uint64_t off = 8;
         return TIFFSetField(t, TIFFTAG_SUBIFD, 1, &off);
     },
     "_TIFFVSetField", "mem.tif: Sorry, cannot nest SubIFDs"},
    {"SubIFDNull",
     [](TIFF* t) {
         // One SubIFD offset exists beforehand. A null array with count 2 is refused, and the old
         // array stays.
         const uint64_t off = 8;
         ASSERT_EQ(TIFFSetField(t, TIFFTAG_SUBIFD, 1, &off), 1);
     },
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_SUBIFD, 2, nullptr); }, "_TIFFVSetField",
     "mem.tif: Bad value 2 for \"SubIFD\" tag"},
    {"InkNamesUnterminated",
     [](TIFF* t) { ASSERT_EQ(TIFFSetField(t, TIFFTAG_INKNAMES, 2, "k"), 1); },
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_INKNAMES, 11, "cyan\0yellow"); }, "TIFFSetField",
     "mem.tif: Invalid InkNames value; no null at given buffer end location 11, after 1 ink"},
    {"InkNamesLastNameUnterminated", nullptr,
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_INKNAMES, 3, "a\0b"); }, "TIFFSetField",
     "mem.tif: Invalid InkNames value; no null at given buffer end location 3, after 1 ink"},
    {"InkNamesEmpty", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_INKNAMES, 0, "a"); },
     "TIFFSetField",
     "mem.tif: Invalid InkNames value; no null at given buffer end location 0, after 0 ink"},
    {"InkNamesNull", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_INKNAMES, 4, nullptr); },
     "TIFFSetField",
     "mem.tif: Invalid InkNames value; no null at given buffer end location 4, after 0 ink"},
    {"NumberOfInksAgainstInkNames",
     [](TIFF* t) { ASSERT_EQ(TIFFSetField(t, TIFFTAG_INKNAMES, 4, "a\0b"), 1); },
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_NUMBEROFINKS, 3); }, "_TIFFVSetField",
     "Error mem.tif; Tag NumberOfInks:\n  It is not possible to set the value 3 for NumberOfInks\n "
     " which is "
     "different from the number of inks in the InkNames tag (2)"},
    {"UnknownTag", nullptr, [](TIFF* t) { return TIFFSetField(t, 12345u, 1); }, "TIFFSetField",
     "mem.tif: Unknown tag 12345"},
    {"UnknownPseudoTag", nullptr, [](TIFF* t) { return TIFFSetField(t, 70000u, 1); },
     "TIFFSetField", "mem.tif: Unknown pseudo-tag 70000"},
    {"WhileWriting", [](TIFF* t) { t->tif_flags |= TIFF_HASWRITTEN; },
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 10u); }, "TIFFSetField",
     "mem.tif: Cannot modify tag \"ImageWidth\" while writing"},
    {"CustomNullString", [](TIFF* t) { ASSERT_EQ(TIFFSetField(t, TIFFTAG_SOFTWARE, "old"), 1); },
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_SOFTWARE, nullptr); }, "_TIFFVSetField",
     "mem.tif: Null pointer value for \"Software\" tag"},
    {"CustomNullArray",
     [](TIFF* t) {
         // A WhitePoint is set first, so the refused null set is shown to keep the earlier value.
         const float wp[2] = {0.3f, 0.3f};
         ASSERT_EQ(TIFFSetField(t, TIFFTAG_WHITEPOINT, wp), 1);
     },
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_WHITEPOINT, nullptr); }, "_TIFFVSetField",
     "mem.tif: Null pointer value for \"WhitePoint\" tag"},
    {"CustomCountTooLarge", nullptr,
     [](TIFF* t) {
         // 0x80000000 is 2,147,483,648, printed in decimal in the message.
         const uint8_t b = 0;
         return TIFFSetField(t, TIFFTAG_CLIPPATH, 0x80000000u, &b);
     },
     "_TIFFVSetField", "mem.tif: Bad value 2147483648 for \"ClipPath\" tag"},
    {"ReplaceCustomValueFails",
     [](TIFF* t) { ASSERT_EQ(TIFFSetField(t, TIFFTAG_EXIFIFD, uint64_t{12}), 1); },
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_EXIFIFD, uint64_t{1} << 33); }, "_TIFFVSetField",
     "mem.tif: Bad LONG8 or IFD8 value 8589934592 for \"EXIFIFDOffset\" tag 34665 in ClassicTIFF. "
     "Tag won't be "
     "written to file"},
    {"ColorMapNull",
     [](TIFF* t) {
         // The colormap is set first at the default depth, so a refused set with a null channel
         // must leave it in place.
         const uint16_t r[2] = {1, 2};
         ASSERT_EQ(TIFFSetField(t, TIFFTAG_COLORMAP, r, r, r), 1);
     },
     [](TIFF* t) {
         const uint16_t r[2] = {};
         return TIFFSetField(t, TIFFTAG_COLORMAP, r, r, nullptr);
     },
     "_TIFFVSetField", "mem.tif: Null pointer value for \"ColorMap\" tag"},
    {"ColorMapDepth", [](TIFF* t) { ASSERT_EQ(TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32), 1); },
     [](TIFF* t) {
         // With BitsPerSample 32 the colormap is refused before its arrays are read, so two-entry
         // inputs are enough.
         const uint16_t r[2] = {};
         return TIFFSetField(t, TIFFTAG_COLORMAP, r, r, r);
     },
     "_TIFFVSetField", "mem.tif: BitsPerSample 32 is too large for \"ColorMap\" tag"},
    {"TransferFunctionNull",
     [](TIFF* t) {
         const uint16_t curve[2] = {1, 2};
         ASSERT_EQ(TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, curve), 1);
     },
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, nullptr); }, "_TIFFVSetField",
     "mem.tif: Null pointer value for \"TransferFunction\" tag"},
    {"ReferenceBlackWhiteNull",
     [](TIFF* t) {
         const float rbw[6] = {};
         ASSERT_EQ(TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, rbw), 1);
     },
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, nullptr); },
     "_TIFFVSetField", "mem.tif: Null pointer value for \"ReferenceBlackWhite\" tag"},
    {"SMinNull",
     [](TIFF* t) {
         // SMin is set as a scalar, then TIFF_PERSAMPLE is set directly, so the following set
         // reads a pointer argument and gets nullptr.
         ASSERT_EQ(TIFFSetField(t, TIFFTAG_SMINSAMPLEVALUE, 2.0), 1);
         t->tif_flags |= TIFF_PERSAMPLE;
     },
     [](TIFF* t) { return TIFFSetField(t, TIFFTAG_SMINSAMPLEVALUE, nullptr); }, "_TIFFVSetField",
     "mem.tif: Null pointer value for \"SMinSampleValue\" tag"},
    {"IgnoredTag", nullptr, [](TIFF* t) { return TIFFSetField(t, TIFFTAG_OLDSUBFILETYPE, 1); },
     "_TIFFVSetField", "mem.tif: Ignored tag \"OldSubfileType\" (not supported by quarvel)"},
    {"StripArrayTag", nullptr,
     [](TIFF* t) {
         // StripOffsets cannot be set through TIFFSetField; its array is filled only by directory
         // reading and writing.
         const uint64_t v = 1;
         return TIFFSetField(t, TIFFTAG_STRIPOFFSETS, &v);
     },
     "_TIFFVSetField", "mem.tif: Invalid tag \"StripOffsets\" (not supported by codec)"},
};

// Lets googletest print a case by its name in failure output.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DirFailure : public ::testing::TestWithParam<FailureCase> {};

// Each case runs on its own handle. The accounted memory and the directory bytes are recorded
// after prepare, and the failed set must log exactly one error and leave both unchanged.
TEST_P(DirFailure, ReportsAndLeavesTheDirectoryAsItWas) {
    const FailureCase& c = GetParam();
    MessageLog log;
    {
        DirHandle h(log);
        ASSERT_NE(h.tif, nullptr);
        if (c.prepare) c.prepare(h.tif);
        const tmsize accounted = h.tif->tif_cur_cumulated_mem_alloc;
        const std::vector<uint8_t> before = DirSnapshot(h.tif);
        log.Clear();
        EXPECT_EQ(c.set(h.tif), 0);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_TRUE(log.messages()[0].error);
        EXPECT_EQ(log.messages()[0].module, c.module);
        EXPECT_EQ(log.messages()[0].text, c.message);
        EXPECT_TRUE(DirSnapshot(h.tif) == before);
        EXPECT_EQ(h.tif->tif_cur_cumulated_mem_alloc, accounted);
        // The flags set by prepare are cleared, so the destructor's reset and close run in a
        // normal state.
        h.tif->tif_flags &= ~(TIFF_HASWRITTEN | TIFF_INSUBIFD);
        log.Clear();
    }
    EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;
}

// Test names come from the case names, so each name must be unique and usable as a test name.
INSTANTIATE_TEST_SUITE_P(Cases, DirFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& c) {
                             return c.param.name;
                         });

// ---- Behaviour of particular tags ----

using DirTags = DirFixture;

TEST_F(DirTags, DefaultsAfterSetup) {
    // After setup only FIELD_COMPRESSION is marked in the first word of td_fieldsset. The members
    // already hold their default values, which is why BitsPerSample is 1 although the get for it
    // fails.
    const TIFFDir& td = tif->tif_dir;
    EXPECT_EQ(GetOne<uint16_t>(tif, TIFFTAG_COMPRESSION), COMPRESSION_NONE);
    uint16_t bits = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits), 0);
    EXPECT_EQ(td.td_fieldsset[0], 1u << FIELD_COMPRESSION);
    EXPECT_EQ(td.td_fieldsset[1] | td.td_fieldsset[2] | td.td_fieldsset[3], 0u);
    EXPECT_EQ(td.td_bitspersample, 1);
    EXPECT_EQ(td.td_imagedepth, 1u);
    EXPECT_EQ(td.td_tiledepth, 1u);
    EXPECT_EQ(td.td_sampleformat, SAMPLEFORMAT_UINT);
    EXPECT_EQ(td.td_threshholding, THRESHHOLD_BILEVEL);
    EXPECT_EQ(td.td_fillorder, FILLORDER_MSB2LSB);
    EXPECT_EQ(td.td_orientation, ORIENTATION_TOPLEFT);
    EXPECT_EQ(td.td_samplesperpixel, 1);
    EXPECT_EQ(td.td_rowsperstrip, 0xFFFFFFFFu);
    EXPECT_EQ(td.td_maxsamplevalue, 1);
    EXPECT_EQ(td.td_resolutionunit, RESUNIT_INCH);
    EXPECT_EQ(td.td_planarconfig, PLANARCONFIG_CONTIG);
    EXPECT_EQ(td.td_ycbcrsubsampling[0], 2);
    EXPECT_EQ(td.td_ycbcrsubsampling[1], 2);
    EXPECT_EQ(td.td_ycbcrpositioning, YCBCRPOSITION_CENTERED);
    EXPECT_EQ(td.td_photometric, 0);
    EXPECT_EQ(td.td_customvaluecount, 0);
    EXPECT_EQ(tif->tif_postdecode, _TIFFPostDecodeNone);
    EXPECT_EQ(tif->tif_tagmethods.vsetfield, _TIFFVSetField);
    EXPECT_EQ(tif->tif_tagmethods.vgetfield, _TIFFVGetField);
    EXPECT_EQ(tif->tif_tagmethods.printdir, nullptr);
    EXPECT_EQ(TIFFAccessTagMethods(tif), &tif->tif_tagmethods);
    EXPECT_FALSE(tif->tif_flags & (TIFF_DIRTYDIR | TIFF_TILED));
}

int gCleanups = 0;
void CountingCleanup(TIFF*) { ++gCleanups; }

TEST_F(DirTags, CompressionReinstallsTheCodecOnlyOnChange) {
    gCleanups = 0;
    // A counting cleanup and the CODERREADY flag are installed so the test can see whether setting
    // Compression tears the codec down.
    tif->tif_codeccleanup = CountingCleanup;
    tif->tif_flags |= TIFF_CODERREADY;
    // Setting the scheme already in place leaves the codec untouched. Changing to 33333 runs
    // cleanup once and clears CODERREADY.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    EXPECT_EQ(gCleanups, 0);
    EXPECT_EQ(tif->tif_codeccleanup, CountingCleanup);
    EXPECT_TRUE(tif->tif_flags & TIFF_CODERREADY);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, 33333), 1);
    EXPECT_EQ(gCleanups, 1);
    EXPECT_FALSE(tif->tif_flags & TIFF_CODERREADY);
    EXPECT_EQ(tif->tif_dir.td_compression, 33333);
}

TEST_F(DirTags, StripAndTileGeometry) {
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 100u), 1);
    // In strip mode RowsPerStrip also sets the tile length, and the tile width follows the image
    // width.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u), 1);
    EXPECT_EQ(tif->tif_dir.td_tilelength, 16u);
    EXPECT_EQ(tif->tif_dir.td_tilewidth, 100u);
    EXPECT_FALSE(tif->tif_flags & TIFF_TILED);
    // TileWidth 32 is a multiple of 16 and turns on tiling. After that, RowsPerStrip 8 no longer
    // changes the tile length, which stays 16.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TILEWIDTH, 32u), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8u), 1);
    EXPECT_EQ(tif->tif_dir.td_tilewidth, 32u);
    EXPECT_EQ(tif->tif_dir.td_tilelength, 16u);
    EXPECT_TRUE(tif->tif_flags & TIFF_TILED);

    // Read-only handles accept nonstandard tile sizes with a warning.
    tif->tif_mode = O_RDONLY;
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TILEWIDTH, 100u), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TILELENGTH, 7u), 1);
    tif->tif_mode = O_RDWR;
    EXPECT_EQ(GetOne<uint32_t>(tif, TIFFTAG_TILEWIDTH), 100u);
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages()[0].module, "mem.tif");
    EXPECT_EQ(log.messages()[0].text, "Nonstandard tile width 100, convert file");
    EXPECT_EQ(log.messages()[1].text, "Nonstandard tile length 7, convert file");
    EXPECT_FALSE(log.messages()[0].error);

    // Only ImageLength and changeable tags may change once data was written.
    tif->tif_flags |= TIFF_HASWRITTEN;
    // ImageLength, and Artist with its changeable flag, may still be set after TIFF_HASWRITTEN.
    // The failure table shows ImageWidth refused in the same state.
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 50u), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_ARTIST, "me"), 1);
    tif->tif_flags &= ~TIFF_HASWRITTEN;
}

TEST_F(DirTags, Resolutions) {
    // Zero resolution is accepted; only negative and NaN values are refused.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_XRESOLUTION, 0.0), 1);
    EXPECT_EQ(GetOne<float>(tif, TIFFTAG_XRESOLUTION), 0.0f);
    // Float members clamp out-of-range doubles to ±FLT_MAX.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1e300), 1);
    EXPECT_EQ(GetOne<float>(tif, TIFFTAG_YRESOLUTION), FLT_MAX);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_XPOSITION, -1e300), 1);
    EXPECT_EQ(GetOne<float>(tif, TIFFTAG_XPOSITION), -FLT_MAX);
    // A float custom tag clamps as well; a RATIONAL one stored as float does not.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_FIELDOFVIEWCOTANGENT, 1e300), 1);
    EXPECT_EQ(GetOne<float>(tif, TIFFTAG_FIELDOFVIEWCOTANGENT), FLT_MAX);
    // BaselineExposure is not clamped: −1e300 is stored as negative infinity, and no message is
    // logged.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BASELINEEXPOSURE, -1e300), 1);
    EXPECT_EQ(GetOne<float>(tif, TIFFTAG_BASELINEEXPOSURE),
              -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(DirTags, InkNamesAndNumberOfInks) {
    static const char kNames[] = "cyan\0magenta";
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    // NumberOfInks 4 against 3 samples is accepted, and the warning text arrives through the error
    // channel.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_NUMBEROFINKS, 4), 1);
    EXPECT_EQ(log.errors(), std::vector<std::string>{
                                "Warning mem.tif; Tag NumberOfInks:\n  Value 4 of NumberOfInks "
                                "is different from the SamplesPerPixel value 3"});
    log.Clear();
    // The two names in InkNames override NumberOfInks 4, which is adapted to 2. The second warning
    // compares that 2 with the 3 samples.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_INKNAMES, static_cast<int>(sizeof kNames), kNames), 1);
    const std::vector<std::string> expected = {
        "Warning mem.tif; Tag InkNames:\n  Value 4 of NumberOfInks is different from the number of "
        "inks 2.\n  "
        "-> NumberOfInks value adapted to 2",
        "Warning mem.tif; Tag InkNames:\n  Value 2 of NumberOfInks is different from the "
        "SamplesPerPixel value 3",
    };
    EXPECT_EQ(log.errors(), expected);
    EXPECT_EQ(GetOne<uint16_t>(tif, TIFFTAG_NUMBEROFINKS), 2);
    log.Clear();
    // The same count as InkNames is accepted and changes nothing.
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_NUMBEROFINKS, 2), 1);
    EXPECT_TRUE(log.messages().empty());
    // A buffer one byte short of the final zero is refused.
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_INKNAMES, static_cast<int>(sizeof kNames) - 1, kNames), 0);
    EXPECT_TRUE(log.HasError(
        "mem.tif: Invalid InkNames value; no null at given buffer end location 12, after 1 ink"));
}

// Colormap and TransferFunction hold 2^BitsPerSample entries counted when
// set: another BitsPerSample cancels them rather than leave tables that
// every user (the directory writer, the RGBA reader) would read past.
TEST_F(DirTags, LargerBitsPerSampleCancelsPerBitsTables) {
    // BitsPerSample 2 sizes both tables at 2^2 = 4 entries.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 2), 1);
    const uint16_t table[4] = {0, 1, 2, 3};
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COLORMAP, table, table, table), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, table), 1);
    // Setting the same value again keeps them.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 2), 1);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(TIFFFieldSet(tif, FIELD_COLORMAP) && TIFFFieldSet(tif, FIELD_TRANSFERFUNCTION));

    // Changing to 8 bits cancels both tables, clears their field bits and nulls their first
    // pointers. The warnings come in the order Colormap, then TransferFunction.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    const std::vector<std::string> expected = {
        "BitsPerSample tag value is changing, but Colormap was set with a different value. "
        "Canceling it",
        "BitsPerSample tag value is changing, but TransferFunction was set with a different "
        "value. Canceling it",
    };
    EXPECT_EQ(log.warnings(), expected);
    EXPECT_FALSE(TIFFFieldSet(tif, FIELD_COLORMAP) || TIFFFieldSet(tif, FIELD_TRANSFERFUNCTION));
    EXPECT_EQ(tif->tif_dir.td_colormap[0], nullptr);
    EXPECT_EQ(tif->tif_dir.td_transferfunction[0], nullptr);
}

TEST_F(DirTags, SamplesPerPixelAndExtraSamplesCancelPerSampleValues) {
    // One bit gives a two-entry curve. Setting SamplesPerPixel to its current value, 1, cancels
    // nothing.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1), 1);
    const uint16_t curve[2] = {0, 65535};
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, curve), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SMINSAMPLEVALUE, 0.0), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SMAXSAMPLEVALUE, 1.0), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1), 1);
    EXPECT_TRUE(log.messages().empty());
    // Moving to 3 samples cancels SMin, SMax and TransferFunction, in that order, and frees the
    // SMin array.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    const std::vector<std::string> expected = {
        "SamplesPerPixel tag value is changing, but SMinSampleValue tag was read with a different "
        "value. "
        "Canceling it",
        "SamplesPerPixel tag value is changing, but SMaxSampleValue tag was read with a different "
        "value. "
        "Canceling it",
        "SamplesPerPixel tag value is changing, but TransferFunction was read with a different "
        "value. Canceling "
        "it",
    };
    EXPECT_EQ(log.warnings(), expected);
    EXPECT_FALSE(TIFFFieldSet(tif, FIELD_SMINSAMPLEVALUE) ||
                 TIFFFieldSet(tif, FIELD_SMAXSAMPLEVALUE) ||
                 TIFFFieldSet(tif, FIELD_TRANSFERFUNCTION));
    EXPECT_EQ(tif->tif_dir.td_transferfunction[0], nullptr);
    EXPECT_EQ(tif->tif_dir.td_sminsamplevalue, nullptr);

    // With two extra samples one curve serves the single colour sample; with
    // one extra sample two colour samples would need three curves.
    const uint16_t extra[2] = {0, 0};
    // Three samples with two extra samples leave one colour sample, so a single curve is accepted.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 2, extra), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, curve), 1);
    log.Clear();
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra), 1);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].module, "setExtraSamples");
    EXPECT_EQ(
        log.messages()[0].text,
        "ExtraSamples tag value is changing, but TransferFunction was read with a different value. "
        "Canceling it");
    EXPECT_FALSE(TIFFFieldSet(tif, FIELD_TRANSFERFUNCTION));
    EXPECT_EQ(tif->tif_dir.td_transferfunction[0], nullptr);
    EXPECT_EQ(tif->tif_dir.td_extrasamples, 1);

    // Three curves stay valid when more colour samples are added.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 0, nullptr), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, curve, curve, curve), 1);
    log.Clear();
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4), 1);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(TIFFFieldSet(tif, FIELD_TRANSFERFUNCTION));
    EXPECT_NE(tif->tif_dir.td_transferfunction[2], nullptr);
}

// With TIFF_SWAB set, BitsPerSample and SampleFormat choose the post-decode swapper. Plain samples
// swap at bits / 8 bytes, and 128 bits uses the 64-bit swap. Complex integers swap half-size
// parts, 32 → 16 and 64 → 32, while 32-bit complex floats still use the 32-bit swap.
TEST_F(DirTags, PostDecodeFollowsSampleSizeOnSwappedFiles) {
    struct Case {
        int bits;
        int format;
        TIFFPostMethod expected;
    };
    const Case cases[] = {
        {8, 1, _TIFFPostDecodeNone},
        {16, 1, _TIFFPostDecodeSwab16},
        {24, 1, _TIFFPostDecodeSwab24},
        {32, 1, _TIFFPostDecodeSwab32},
        {64, 1, _TIFFPostDecodeSwab64},
        {128, 1, _TIFFPostDecodeSwab64},
        {32, SAMPLEFORMAT_COMPLEXINT, _TIFFPostDecodeSwab16},
        {64, SAMPLEFORMAT_COMPLEXINT, _TIFFPostDecodeSwab32},
        {64, SAMPLEFORMAT_COMPLEXIEEEFP, _TIFFPostDecodeSwab32},
        {32, SAMPLEFORMAT_COMPLEXIEEEFP, _TIFFPostDecodeSwab32},
    };
    for (const Case& c : cases) {
        // The swap flag and hook are reset each time, so the hook seen depends only on this case's
        // settings.
        tif->tif_flags |= TIFF_SWAB;
        tif->tif_postdecode = _TIFFPostDecodeNone;
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.format), 1);
        EXPECT_EQ(tif->tif_postdecode, c.expected) << c.bits << " bits, format " << c.format;
    }
    // Other depths, and files in host order, keep the hook.
    tif->tif_postdecode = _TIFFPostDecodeSwab16;
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 12), 1);
    EXPECT_EQ(tif->tif_postdecode, _TIFFPostDecodeSwab16);
    tif->tif_flags &= ~TIFF_SWAB;
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32), 1);
    EXPECT_EQ(tif->tif_postdecode, _TIFFPostDecodeSwab16);

    // The swappers work in place on whole elements and leave trailing bytes alone. Swab16 on 5
    // bytes swaps two pairs and keeps byte 4, and Swab24 turns {1,0,3,2,4,5} into {3,0,1,5,4,2}
    // and keeps byte 6.
    uint8_t buf[17];
    for (int i = 0; i < 17; ++i) buf[i] = static_cast<uint8_t>(i);
    _TIFFPostDecodeSwab16(tif, buf, 5);
    EXPECT_EQ((std::vector<uint8_t>(buf, buf + 5)), (std::vector<uint8_t>{1, 0, 3, 2, 4}));
    _TIFFPostDecodeSwab24(tif, buf, 7);
    EXPECT_EQ((std::vector<uint8_t>(buf, buf + 7)), (std::vector<uint8_t>{3, 0, 1, 5, 4, 2, 6}));
    for (int i = 0; i < 17; ++i) buf[i] = static_cast<uint8_t>(i);
    // The buffer is refilled with 0..16 and swapped from offset 1: two 4-byte words are reversed
    // and byte 9 is left untouched.
    _TIFFPostDecodeSwab32(tif, buf + 1, 9);
    EXPECT_EQ((std::vector<uint8_t>(buf, buf + 10)),
              (std::vector<uint8_t>{0, 4, 3, 2, 1, 8, 7, 6, 5, 9}));
    // The first 8 bytes after offset 1, {4,3,2,1,8,7,6,5}, are reversed as one 64-bit word. Swab64
    // is called with 16 bytes, but only those 8 are checked.
    _TIFFPostDecodeSwab64(tif, buf + 1, 16);
    EXPECT_EQ((std::vector<uint8_t>(buf + 1, buf + 9)),
              (std::vector<uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
    // _TIFFPostDecodeNone changes nothing, so byte 1 is still 5.
    _TIFFPostDecodeNone(tif, buf, 17);
    EXPECT_EQ(buf[1], 5);
}

// A chained set procedure sees every set before the default one.
int gChainedSets = 0;
// A global, because a TIFFVSetMethod gets no user data in which to keep the procedure it wraps.
TIFFVSetMethod gParentSet = nullptr;
// Counts the call, then hands the unchanged va_list to the saved procedure, which does the real
// set.
int ChainedSet(TIFF* tif, uint32_t tag, va_list ap) {
    ++gChainedSets;
    return gParentSet(tif, tag, ap);
}

TEST_F(DirTags, TagMethodsCanBeChained) {
    // TIFFAccessTagMethods returns the handle's own method table, so assigning vsetfield takes
    // effect for the following sets.
    TIFFTagMethods* methods = TIFFAccessTagMethods(tif);
    gParentSet = methods->vsetfield;
    gChainedSets = 0;
    methods->vsetfield = ChainedSet;
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PAGENUMBER, 1, 2), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_MAKE, "m"), 1);
    EXPECT_EQ(gChainedSets, 2);
    // A reset restores the default procedures.
    EXPECT_EQ(TIFFCreateDirectory(tif), 0);
    EXPECT_EQ(methods->vsetfield, _TIFFVSetField);
}

TEST_F(DirTags, CreateDirectoryResetsPositionAndContents) {
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 5u), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SOFTWARE, "sw"), 1);
    // Non-default position state is planted so the reset can be seen to clear it: offsets go to 0,
    // and row and strip go to 0xFFFFFFFF.
    tif->tif_diroff = 100;
    tif->tif_nextdiroff = 200;
    tif->tif_curoff = 300;
    tif->tif_row = 4;
    tif->tif_curstrip = 5;
    tif->tif_dir.td_ondisk = 1;
    EXPECT_EQ(TIFFCreateDirectory(tif), 0);
    EXPECT_EQ(tif->tif_diroff, 0u);
    EXPECT_EQ(tif->tif_nextdiroff, 0u);
    EXPECT_EQ(tif->tif_curoff, 0u);
    EXPECT_EQ(tif->tif_row, 0xFFFFFFFFu);
    EXPECT_EQ(tif->tif_curstrip, 0xFFFFFFFFu);
    EXPECT_EQ(tif->tif_dir.td_ondisk, 0);
    EXPECT_EQ(TIFFGetTagListCount(tif), 0);
    uint32_t width = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width), 0);
    // Back from an EXIF directory to image tags.
    EXPECT_EQ(TIFFCreateEXIFDirectory(tif), 0);
    // An EXIF directory uses only the EXIF field table, so image tags like ImageWidth are unknown
    // there.
    EXPECT_EQ(TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_NOTYPE), nullptr);
    EXPECT_EQ(TIFFSetField(tif, EXIFTAG_EXPOSURETIME, 0.01), 1);
    EXPECT_EQ(TIFFCreateDirectory(tif), 0);
    EXPECT_NE(TIFFFindField(tif, TIFFTAG_IMAGEWIDTH, TIFF_NOTYPE), nullptr);
}

// ---- Memory: everything a directory holds is accounted and freed ----

// Sets a bit of everything that allocates.  Each set either succeeds or fails
// without changing the directory.
void SetManyTags(TIFF* tif) {
    // static arrays keep the inputs at fixed addresses for every call. names is "k\0c" with its
    // implicit NUL, so 4 bytes with 2 inks.
    static const uint16_t curve[4] = {1, 2, 3, 4};
    static const uint16_t extra[1] = {2};
    static const float rbw[6] = {0, 1, 2, 3, 4, 5};
    static const uint64_t subifds[3] = {8, 16, 24};
    static const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    static const float floats[3] = {1, 2, 3};
    static const char names[] = "k\0c";
    // When the allocation cap is lowered a set may fail. Each failure must leave the directory
    // bytes exactly as before the call.
    auto set = [tif](auto&&... args) {
        const std::vector<uint8_t> before = DirSnapshot(tif);
        const int ok = TIFFSetField(tif, args...);
        if (!ok) {
            EXPECT_TRUE(DirSnapshot(tif) == before);
        }
    };
    set(TIFFTAG_BITSPERSAMPLE, 2);
    set(TIFFTAG_SAMPLESPERPIXEL, 3);
    set(TIFFTAG_COLORMAP, curve, curve, curve);
    set(TIFFTAG_TRANSFERFUNCTION, curve, curve, curve);
    set(TIFFTAG_EXTRASAMPLES, 1, extra);
    set(TIFFTAG_REFERENCEBLACKWHITE, rbw);
    set(TIFFTAG_SUBIFD, 3, subifds);
    set(TIFFTAG_INKNAMES, 4, names);
    set(TIFFTAG_SMINSAMPLEVALUE, 1.0);
    set(TIFFTAG_SMAXSAMPLEVALUE, 2.0);
    set(TIFFTAG_MATTEING, 1);
    set(TIFFTAG_IMAGEDESCRIPTION, "a description");
    set(TIFFTAG_IMAGEDESCRIPTION, "replaced");
    set(TIFFTAG_XMLPACKET, 5u, bytes);
    set(TIFFTAG_BLACKLEVEL, 3, floats);
    set(TIFFTAG_WHITEPOINT, floats);
    set(TIFFTAG_DOTRANGE, 1, 2);
    set(TIFFTAG_EXIFIFD, uint64_t{4096});
    set(TIFFTAG_COLORMAP, curve, curve, curve);
}

// Freeing the directory after SetManyTags must bring the accounted bytes back to the baseline. The
// second round is left to the GPS switch and the close, which must not report memory left behind.
TEST(DirMemory, FreeingReturnsEveryAccountedByte) {
    MessageLog log;
    {
        DirHandle h(log);
        ASSERT_NE(h.tif, nullptr);
        const tmsize baseline = h.tif->tif_cur_cumulated_mem_alloc;
        SetManyTags(h.tif);
        EXPECT_GT(h.tif->tif_cur_cumulated_mem_alloc, baseline);
        TIFFFreeDirectory(h.tif);
        EXPECT_EQ(h.tif->tif_cur_cumulated_mem_alloc, baseline);
        TIFFSetupDefaultDirectory(h.tif);
        SetManyTags(h.tif);
        EXPECT_EQ(TIFFCreateGPSDirectory(h.tif), 0);
        EXPECT_EQ(TIFFSetField(h.tif, GPSTAG_ALTITUDE, 10.5), 1);
        log.Clear();
    }
    EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;
}

TEST(DirMemory, EveryAllocationFailureLeavesAConsistentDirectory) {
    MessageLog log;
    // needed is the number of bytes SetManyTags allocates when nothing fails, measured on a
    // throwaway handle.
    tmsize needed = 0;
    {
        DirHandle h(log);
        ASSERT_NE(h.tif, nullptr);
        const tmsize baseline = h.tif->tif_cur_cumulated_mem_alloc;
        SetManyTags(h.tif);
        needed = h.tif->tif_cur_cumulated_mem_alloc - baseline;
    }
    // More than 300 bytes means the loop below runs through a useful range of caps.
    ASSERT_GT(needed, 300);
    // Allow a little more each time, until every set fits.
    int runs_with_failures = 0;
    // The allowance grows from 0 to needed + 64 in steps of 8. With needed = 400 that is 59 runs,
    // each of which fails some allocations until the full amount fits.
    for (tmsize extra = 0; extra <= needed + 64; extra += 8) {
        SCOPED_TRACE(extra);
        {
            DirHandle h(log);
            ASSERT_NE(h.tif, nullptr);
            // The cap is set relative to the handle's current total, so extra is exactly the room
            // left for SetManyTags.
            h.tif->tif_max_cumulated_mem_alloc = h.tif->tif_cur_cumulated_mem_alloc + extra;
            SetManyTags(h.tif);
            // The normal cap is restored before the handle closes, so the reset and close are not
            // limited.
            h.tif->tif_max_cumulated_mem_alloc = kAccountingLimit;
            if (!log.errors().empty()) ++runs_with_failures;
            log.Clear();
        }
        // Any message still in the log after closing, such as a report of memory left accounted,
        // fails the run.
        for (const Message& m : log.messages()) ADD_FAILURE() << m.text;
    }
    // The failing runs must outnumber needed / 16, so a large share of the caps actually caused
    // failures.
    EXPECT_GT(runs_with_failures, static_cast<int>(needed / 16));
}

}  // namespace
}  // namespace quarvel::test
