// The tag registry: the sorted definitions a handle knows, lookups by tag and
// by name, merging of tables, and anonymous definitions.
//
// The registry holds pointers only.  Static and codec tables are never copied;
// tables merged through TIFFMergeFieldInfo are owned through tif_fieldtables;
// anonymous definitions are owned by the registry and freed when it is reset.
// Merging keeps at most one definition per tag, so the array is ordered by tag
// alone.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "core/handle.h"
#include "tags/tif_dir.h"

namespace {

// Element names of the set/get kinds, in the order of the ARRAY_, COUNT16_
// and COUNT32_ groups.
enum RegistryElement : uint32_t {
    // The order is fixed: each set/get kind is a group base plus one of these values. kElemNone is
    // also the count of real elements, which bounds every group's range below.
    kElemAscii,
    kElemUint8,
    kElemSint8,
    kElemUint16,
    kElemSint16,
    kElemUint32,
    kElemSint32,
    kElemUint64,
    kElemSint64,
    kElemFloat,
    kElemDouble,
    kElemIfd8,
    kElemNone,
};

// The four group bases come from the TIFF_SETGET constants. The static_asserts that follow pin
// each group's numbering, so a change to the constants that breaks base + element fails to
// compile.
constexpr uint32_t kScalarBase = TIFF_SETGET_ASCII;
constexpr uint32_t kArrayBase = TIFF_SETGET_ARRAY_ASCII;
constexpr uint32_t kCount16Base = TIFF_SETGET_COUNT16_ASCII;
constexpr uint32_t kCount32Base = TIFF_SETGET_COUNT32_ASCII;
static_assert(kScalarBase + kElemIfd8 == TIFF_SETGET_IFD8);
// kArrayBase + kElemUint16 == 18 and kElemUint16 is 3, which fixes kArrayBase at 15. Likewise
// kCount16Base is 27, and kCount32Base is 39 from the next assert.
static_assert(kArrayBase + kElemUint16 == 18 && kArrayBase + kElemIfd8 == TIFF_SETGET_ARRAY_IFD8);
static_assert(kCount16Base + kElemUint16 == 30 &&
              kCount16Base + kElemIfd8 == TIFF_SETGET_COUNT16_IFD8);
static_assert(kCount32Base + kElemUint8 == 40 &&
              kCount32Base + kElemIfd8 == TIFF_SETGET_COUNT32_IFD8);

// The element a value of a TIFF data type travels as (RATIONAL as float).
constexpr RegistryElement RegistryElementOfType(uint32_t type) {
    // TIFF_IFD and TIFF_IFD8 both travel as 64-bit values. Any type not listed maps to kElemNone.
    switch (type) {
        case TIFF_BYTE:
        case TIFF_UNDEFINED:
            return kElemUint8;
        case TIFF_ASCII:
            return kElemAscii;
        case TIFF_SHORT:
            return kElemUint16;
        case TIFF_LONG:
            return kElemUint32;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_FLOAT:
            return kElemFloat;
        case TIFF_SBYTE:
            return kElemSint8;
        case TIFF_SSHORT:
            return kElemSint16;
        case TIFF_SLONG:
            return kElemSint32;
        case TIFF_DOUBLE:
            return kElemDouble;
        case TIFF_IFD:
        case TIFF_IFD8:
            return kElemIfd8;
        case TIFF_LONG8:
            return kElemUint64;
        case TIFF_SLONG8:
            return kElemSint64;
        default:
            return kElemNone;
    }
}

// Adds the element to a group base. A type without an element yields TIFF_SETGET_UNDEFINED rather
// than a number that would fall outside the group.
constexpr uint32_t RegistryKind(uint32_t base, uint32_t type) {
    const RegistryElement elem = RegistryElementOfType(type);
    return elem == kElemNone ? uint32_t{TIFF_SETGET_UNDEFINED} : base + elem;
}
static_assert(RegistryKind(kCount32Base, TIFF_SHORT) == TIFF_SETGET_COUNT32_UINT16);
static_assert(RegistryKind(kScalarBase, TIFF_RATIONAL) == TIFF_SETGET_FLOAT);
static_assert(RegistryKind(kArrayBase, 14) == TIFF_SETGET_UNDEFINED);

// Sizes of one element, indexed by RegistryElement.
constexpr int kElementSize[] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 8};

// Comparator for std::lower_bound: orders a definition pointer against a bare tag value.
bool RegistryTagLess(const TIFFField* a, uint32_t tag) { return a->field_tag < tag; }

// Index of the definition of tag in the sorted array, or tif_nfields.
size_t RegistryLowerBound(const TIFF* tif, uint32_t tag) {
    // Needs tif_fields sorted by tag. Returns the first index whose tag is not less than tag,
    // which equals tif_nfields when every tag is smaller.
    TIFFField** const begin = tif->tif_fields;
    TIFFField** const end = begin + tif->tif_nfields;
    return static_cast<size_t>(std::lower_bound(begin, end, tag, RegistryTagLess) - begin);
}

}  // namespace

namespace quarvel {

// Empties the sorted pointer array. Afterwards the registry holds no definitions and no cached
// lookup.
void RegistryClear(TIFF* tif) {
    if (tif->tif_fields && tif->tif_nfields > 0) {
        for (size_t i = 0; i < tif->tif_nfields; ++i) {
            TIFFField* fld = tif->tif_fields[i];
            // The registry allocated only the anonymous custom definitions and their names.
            // Pointers into static, codec or merged tables are dropped without being freed.
            if (fld->field_name && fld->field_bit == FIELD_CUSTOM && fld->field_anonymous) {
                _TIFFfreeExt(tif, fld->field_name);
                _TIFFfreeExt(tif, fld);
            }
        }
        _TIFFfreeExt(tif, tif->tif_fields);
        tif->tif_fields = nullptr;
        tif->tif_nfields = 0;
    }
    // The cache is reset even when the array was already empty, so a later lookup cannot return a
    // definition from a discarded table.
    tif->tif_lastfield = nullptr;
}

// A table whose allocated_size is 0 does not own its fields array, so only the table records are
// freed for it.
void FreeMergedFieldTables(TIFF* tif) {
    for (size_t i = 0; i < tif->tif_nfieldtables; ++i) {
        if (tif->tif_fieldtables[i].allocated_size != 0)
            _TIFFfreeExt(tif, tif->tif_fieldtables[i].fields);
    }
    _TIFFfreeExt(tif, tif->tif_fieldtables);
    tif->tif_fieldtables = nullptr;
    tif->tif_nfieldtables = 0;
}

}  // namespace quarvel

// The registry is cleared first because RegistryClear reads every definition it points to. Some of
// those definitions live in the merged tables freed next.
void _TIFFFreeFieldRegistry(TIFF* tif) {
    quarvel::RegistryClear(tif);
    quarvel::FreeMergedFieldTables(tif);
}

void _TIFFSetupFields(TIFF* tif, const TIFFFieldTable* table) {
    // Every directory read resets the registry; when it holds this table's
    // definitions and nothing else, that reset would rebuild the same array.
    // Only _TIFFSetupFields with this table fills a registry from it alone.
    if (table && tif->tif_fields && tif->tif_nfields > 0) {
        const TIFFField* first = table->fields;
        const TIFFField* last = first + table->count;
        // std::less<> gives a total order on pointers, including ones from different arrays, which
        // the built-in < does not promise.
        const std::less<> before;
        bool only_table = true;
        // Every entry must lie in [first, last). With a count of 10, an entry at first + 10 or
        // beyond ends the scan and forces a rebuild.
        for (size_t i = 0; i < tif->tif_nfields && only_table; ++i)
            only_table = !before(tif->tif_fields[i], first) && before(tif->tif_fields[i], last);
        if (only_table) {
            // Even when the rebuild is skipped, the cached lookup is dropped.
            tif->tif_lastfield = nullptr;
            return;
        }
    }
    quarvel::RegistryClear(tif);
    // A null table is reported as a failure. So is a table with count 0, because _TIFFMergeFields
    // returns 0 for it.
    if (!table || !_TIFFMergeFields(tif, table->fields, table->count))
        TIFFErrorExtR(tif, "_TIFFSetupFields", "Setting up field info failed");
}

// Inserts pointers to fields, not copies, so fields must stay alive while the registry refers to
// them. Returns count even when some tags were skipped, and 0 for a zero count or a failed
// allocation.
int _TIFFMergeFields(TIFF* tif, const TIFFField fields[], uint32_t count) {
    static const char module[] = "_TIFFMergeFields";
    static const char reason[] = "for fields array";
    // The cache is dropped first, since the array may move or gain entries.
    tif->tif_lastfield = nullptr;
    if (count == 0) return 0;
    // On failure the registry keeps what it had: its anonymous definitions may
    // be referenced by custom values and must stay reachable to be freed.
    const tmsize wanted = static_cast<tmsize>(tif->tif_nfields) + static_cast<tmsize>(count);
    void* grown = tif->tif_fields
                      ? _TIFFCheckRealloc(tif, tif->tif_fields, wanted, sizeof(TIFFField*), reason)
                      : _TIFFCheckMalloc(tif, wanted, sizeof(TIFFField*), reason);
    if (!grown) return quarvel::fail(tif, module, "Failed to allocate fields array");
    tif->tif_fields = static_cast<TIFFField**>(grown);

    // Insertion keeps the array sorted; the first definition of a tag wins.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t tag = fields[i].field_tag;
        // Example: with tags {256, 258} present, inserting 257 gives at = 1. One pointer moves up,
        // and the new entry lands between them.
        const size_t at = RegistryLowerBound(tif, tag);
        // A tag already present keeps its earlier definition. Repeats inside fields itself are
        // skipped the same way.
        if (at < tif->tif_nfields && tif->tif_fields[at]->field_tag == tag) continue;
        std::memmove(tif->tif_fields + at + 1, tif->tif_fields + at,
                     (tif->tif_nfields - at) * sizeof(TIFFField*));
        tif->tif_fields[at] = const_cast<TIFFField*>(&fields[i]);
        ++tif->tif_nfields;
    }
    return static_cast<int>(count);
}

// Builds a zeroed, registry-owned custom definition that takes a 32-bit count and any number of
// values. It returns nullptr, owning nothing, if either allocation fails.
TIFFField* _TIFFCreateAnonField(TIFF* tif, uint32_t tag, TIFFDataType type) {
    constexpr tmsize kNameSize = 32;
    auto* fld = static_cast<TIFFField*>(_TIFFcallocExt(tif, 1, sizeof(TIFFField)));
    if (!fld) return nullptr;
    fld->field_tag = tag;
    fld->field_readcount = TIFF_COUNT_VARIABLE32;
    fld->field_writecount = TIFF_COUNT_VARIABLE32;
    fld->field_type = static_cast<uint32_t>(type);
    fld->field_anonymous = 1;
    // The kind comes from the COUNT32 group. A type with no element gives TIFF_SETGET_UNDEFINED.
    fld->set_get_field_type = RegistryKind(kCount32Base, static_cast<uint32_t>(type));
    fld->field_bit = FIELD_CUSTOM;
    fld->field_changeable = 1;
    fld->field_passcount = 1;
    fld->field_subtable = nullptr;
    fld->field_name = static_cast<char*>(_TIFFmallocExt(tif, kNameSize));
    if (!fld->field_name) {
        _TIFFfreeExt(tif, fld);
        return nullptr;
    }
    // The name is the decimal tag: tag 700 becomes "Tag 700". RegistryClear frees this name along
    // with the definition.
    std::snprintf(fld->field_name, kNameSize, "Tag %d", static_cast<int>(tag));
    return fld;
}

extern "C" {

// Looks up a definition by tag. TIFF_NOTYPE matches any type. The one-entry cache is checked first
// and then replaced by the result of every search, including a miss.
const TIFFField* TIFFFindField(TIFF* tif, uint32_t tag, TIFFDataType type) {
    const TIFFField* last = tif->tif_lastfield;
    if (last && last->field_tag == tag && (type == TIFF_NOTYPE || type == last->field_type))
        return last;
    if (!tif->tif_fields) return nullptr;
    const size_t at = RegistryLowerBound(tif, tag);
    const TIFFField* found = nullptr;
    if (at < tif->tif_nfields) {
        const TIFFField* fld = tif->tif_fields[at];
        // Since tags are unique, the lower-bound slot is the only candidate. A known tag with a
        // different type still yields null.
        if (fld->field_tag == tag && (type == TIFF_NOTYPE || type == fld->field_type)) found = fld;
    }
    tif->tif_lastfield = found;
    return found;
}

const TIFFField* TIFFFieldWithTag(TIFF* tif, uint32_t tag) {
    const TIFFField* fip = TIFFFindField(tif, tag, TIFF_NOTYPE);
    if (!fip) TIFFWarningExtR(tif, "TIFFFieldWithTag", "Warning, unknown tag 0x%x", tag);
    return fip;
}

// Searches by name in a straight scan, because the array is sorted by tag and not by name.
// Definitions with a null name are skipped.
const TIFFField* TIFFFieldWithName(TIFF* tif, const char* name) {
    static const char module[] = "TIFFFieldWithName";
    if (!name) {
        tif->tif_lastfield = nullptr;
        TIFFWarningExtR(tif, module, "Warning, unknown tag %s", "(null)");
        return nullptr;
    }
    const TIFFField* last = tif->tif_lastfield;
    if (last && last->field_name && std::strcmp(last->field_name, name) == 0) return last;
    for (size_t i = 0; i < tif->tif_nfields; ++i) {
        const TIFFField* fld = tif->tif_fields[i];
        if (fld->field_name && std::strcmp(fld->field_name, name) == 0) {
            tif->tif_lastfield = fld;
            return fld;
        }
    }
    tif->tif_lastfield = nullptr;
    TIFFWarningExtR(tif, module, "Warning, unknown tag %s", name);
    return nullptr;
}

// Each accessor accepts null and returns 0, nullptr or TIFF_NOTYPE for it.
uint32_t TIFFFieldTag(const TIFFField* fip) { return fip ? fip->field_tag : 0; }
const char* TIFFFieldName(const TIFFField* fip) { return fip ? fip->field_name : nullptr; }
TIFFDataType TIFFFieldDataType(const TIFFField* fip) {
    return fip ? static_cast<TIFFDataType>(fip->field_type) : TIFF_NOTYPE;
}
int TIFFFieldPassCount(const TIFFField* fip) { return fip ? fip->field_passcount : 0; }
int TIFFFieldReadCount(const TIFFField* fip) { return fip ? fip->field_readcount : 0; }
int TIFFFieldWriteCount(const TIFFField* fip) { return fip ? fip->field_writecount : 0; }
int TIFFFieldIsAnonymous(const TIFFField* fip) { return fip && fip->field_anonymous != 0; }

// Returns the size in bytes of one value or element for a kind. UNDEFINED and SPECIAL report 1,
// and UINT16_PAIR reports 4 for its two 16-bit halves.
int TIFFFieldSetGetSize(const TIFFField* fip) {
    if (!fip) return 0;
    const uint32_t kind = fip->set_get_field_type;
    switch (kind) {
        case TIFF_SETGET_UNDEFINED:
        case TIFF_SETGET_ASCII:
        case TIFF_SETGET_UINT8:
        case TIFF_SETGET_SINT8:
        case TIFF_SETGET_SPECIAL:
            return 1;
        case TIFF_SETGET_UINT16:
        case TIFF_SETGET_SINT16:
            return 2;
        case TIFF_SETGET_UINT32:
        case TIFF_SETGET_SINT32:
        case TIFF_SETGET_FLOAT:
        case TIFF_SETGET_INT:
        case TIFF_SETGET_UINT16_PAIR:
            return 4;
        case TIFF_SETGET_UINT64:
        case TIFF_SETGET_SINT64:
        case TIFF_SETGET_DOUBLE:
        case TIFF_SETGET_IFD8:
            return 8;
        default:
            break;
    }
    // Group kinds index kElementSize by their offset from the base. ARRAY_UINT16 is 18, and 18 -
    // 15 = 3 gives 2 bytes. COUNT32_UINT8 is 40, and 40 - 39 = 1 gives 1 byte.
    if (kind >= kArrayBase && kind < kArrayBase + kElemNone) return kElementSize[kind - kArrayBase];
    if (kind >= kCount16Base && kind < kCount16Base + kElemNone)
        return kElementSize[kind - kCount16Base];
    if (kind >= kCount32Base && kind < kCount32Base + kElemNone)
        return kElementSize[kind - kCount32Base];
    return 0;
}

// Returns 2 or 4 for kinds that carry a 16-bit or 32-bit count, and 0 for every other kind.
int TIFFFieldSetGetCountSize(const TIFFField* fip) {
    if (!fip) return 0;
    const uint32_t kind = fip->set_get_field_type;
    if (kind >= kCount16Base && kind < kCount16Base + kElemNone) return 2;
    if (kind >= kCount32Base && kind < kCount32Base + kElemNone) return 4;
    return 0;
}

// Converts TIFFFieldInfo entries into an owned TIFFField table and merges it into the registry.
// Returns 0 on success and -1 on any failure.
int TIFFMergeFieldInfo(TIFF* tif, const TIFFFieldInfo info[], uint32_t n) {
    static const char module[] = "TIFFMergeFieldInfo";
    static const char reason[] = "for fields array";
    const tmsize ntables = static_cast<tmsize>(tif->tif_nfieldtables) + 1;
    void* tables =
        tif->tif_fieldtables
            ? _TIFFCheckRealloc(tif, tif->tif_fieldtables, ntables, sizeof(TIFFFieldTable), reason)
            : _TIFFCheckMalloc(tif, ntables, sizeof(TIFFFieldTable), reason);
    if (!tables) {
        return quarvel::failWith(-1, tif, module, "Failed to allocate fields array");
    }
    tif->tif_fieldtables = static_cast<TIFFFieldTable*>(tables);
    auto* fields = static_cast<TIFFField*>(_TIFFCheckMalloc(tif, n, sizeof(TIFFField), reason));
    if (!fields) {
        return quarvel::failWith(-1, tif, module, "Failed to allocate fields array");
    }
    std::memset(fields, 0, static_cast<size_t>(n) * sizeof(TIFFField));
    // The table is recorded before validation. If a later check fails, fields is still owned
    // through tif_fieldtables, and its nonzero allocated_size lets FreeMergedFieldTables free it.
    tif->tif_fieldtables[tif->tif_nfieldtables++] = TIFFFieldTable{tfiatOther, n, n, fields};

    for (uint32_t i = 0; i < n; ++i) {
        const TIFFFieldInfo& in = info[i];
        TIFFField& out = fields[i];
        out.field_tag = in.field_tag;
        // A count below TIFF_COUNT_VARIABLE32 has no meaning and is rejected.
        if (in.field_readcount < TIFF_COUNT_VARIABLE32 ||
            in.field_writecount < TIFF_COUNT_VARIABLE32) {
            return quarvel::failWith(
                -1, tif, module,
                "The value of field_readcount %d and field_writecount %d must be greater "
                "than or equal to -3.",
                in.field_readcount, in.field_writecount);
        }
        // A zero count is accepted only for tags with field_bit FIELD_IGNORE.
        if ((in.field_readcount == 0 || in.field_writecount == 0) && in.field_bit != FIELD_IGNORE) {
            return quarvel::failWith(
                -1, tif, module,
                "The value of field_readcount %d and field_writecount %d may only be zero "
                "for field_bit = 0 (i.e. ignored tags).",
                in.field_readcount, in.field_writecount);
        }
        out.field_readcount = in.field_readcount;
        out.field_writecount = in.field_writecount;
        out.field_type = static_cast<uint32_t>(in.field_type);
        out.field_anonymous = 0;
        const uint32_t type = out.field_type;
        // The kind follows writecount and passcount. For example, writecount 1 with no passcount
        // and TIFF_RATIONAL gives TIFF_SETGET_FLOAT. Combinations not listed give UNDEFINED.
        if (in.field_writecount == TIFF_COUNT_VARIABLE && type == TIFF_ASCII && !in.field_passcount)
            out.set_get_field_type = TIFF_SETGET_ASCII;
        else if (in.field_writecount == 1 && !in.field_passcount)
            out.set_get_field_type = RegistryKind(kScalarBase, type);
        else if (in.field_writecount > 1 && !in.field_passcount)
            out.set_get_field_type = RegistryKind(kArrayBase, type);
        else if (in.field_writecount == TIFF_COUNT_VARIABLE && in.field_passcount)
            out.set_get_field_type = RegistryKind(kCount16Base, type);
        else if (in.field_writecount == TIFF_COUNT_VARIABLE32 && in.field_passcount)
            out.set_get_field_type = RegistryKind(kCount32Base, type);
        else
            out.set_get_field_type = TIFF_SETGET_UNDEFINED;
        out.field_bit = in.field_bit;
        out.field_changeable = in.field_oktochange;
        out.field_passcount = in.field_passcount;
        // A null name becomes an empty string, so the strcmp in name lookups never receives null.
        out.field_name = in.field_name ? in.field_name : const_cast<char*>("");
        out.field_subtable = nullptr;
    }
    // _TIFFMergeFields returns 0 when n is 0 or its array cannot grow, and either case is reported
    // as -1.
    if (!_TIFFMergeFields(tif, fields, n)) {
        return quarvel::failWith(-1, tif, module, "Setting up field info failed");
    }
    return 0;
}

}  // extern "C"
