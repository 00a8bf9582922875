// The tag registry and the operations of the directory model.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "core/handle.h"
#include "quarvel.h"
#include "tags/dir_records.h"

struct TIFFFieldTable;

// The special read and write counts (TIFF_COUNT_VARIABLE ...) and FIELD_CUSTOM
// are public: applications use them in TIFFFieldInfo records.

// How a value travels through TIFFSetField/TIFFGetField.
enum TIFFSetGetFieldType : uint32_t {
    TIFF_SETGET_UNDEFINED = 0,
    TIFF_SETGET_ASCII = 1,
    TIFF_SETGET_UINT8 = 2,
    TIFF_SETGET_SINT8 = 3,
    TIFF_SETGET_UINT16 = 4,
    TIFF_SETGET_SINT16 = 5,
    TIFF_SETGET_UINT32 = 6,
    TIFF_SETGET_SINT32 = 7,
    TIFF_SETGET_UINT64 = 8,
    TIFF_SETGET_SINT64 = 9,
    TIFF_SETGET_FLOAT = 10,
    TIFF_SETGET_DOUBLE = 11,
    TIFF_SETGET_IFD8 = 12,
    TIFF_SETGET_INT = 13,
    TIFF_SETGET_UINT16_PAIR = 14,
    TIFF_SETGET_ARRAY_ASCII = 15,
    TIFF_SETGET_ARRAY_UINT8 = 16,
    TIFF_SETGET_ARRAY_SINT8 = 17,
    TIFF_SETGET_ARRAY_UINT16 = 18,
    TIFF_SETGET_ARRAY_SINT16 = 19,
    TIFF_SETGET_ARRAY_UINT32 = 20,
    TIFF_SETGET_ARRAY_SINT32 = 21,
    TIFF_SETGET_ARRAY_UINT64 = 22,
    TIFF_SETGET_ARRAY_SINT64 = 23,
    TIFF_SETGET_ARRAY_FLOAT = 24,
    TIFF_SETGET_ARRAY_DOUBLE = 25,
    TIFF_SETGET_ARRAY_IFD8 = 26,
    TIFF_SETGET_COUNT16_ASCII = 27,
    TIFF_SETGET_COUNT16_UINT8 = 28,
    TIFF_SETGET_COUNT16_SINT8 = 29,
    TIFF_SETGET_COUNT16_UINT16 = 30,
    TIFF_SETGET_COUNT16_SINT16 = 31,
    TIFF_SETGET_COUNT16_UINT32 = 32,
    TIFF_SETGET_COUNT16_SINT32 = 33,
    TIFF_SETGET_COUNT16_UINT64 = 34,
    TIFF_SETGET_COUNT16_SINT64 = 35,
    TIFF_SETGET_COUNT16_FLOAT = 36,
    TIFF_SETGET_COUNT16_DOUBLE = 37,
    TIFF_SETGET_COUNT16_IFD8 = 38,
    TIFF_SETGET_COUNT32_ASCII = 39,
    TIFF_SETGET_COUNT32_UINT8 = 40,
    TIFF_SETGET_COUNT32_SINT8 = 41,
    TIFF_SETGET_COUNT32_UINT16 = 42,
    TIFF_SETGET_COUNT32_SINT16 = 43,
    TIFF_SETGET_COUNT32_UINT32 = 44,
    TIFF_SETGET_COUNT32_SINT32 = 45,
    TIFF_SETGET_COUNT32_UINT64 = 46,
    TIFF_SETGET_COUNT32_SINT64 = 47,
    TIFF_SETGET_COUNT32_FLOAT = 48,
    TIFF_SETGET_COUNT32_DOUBLE = 49,
    TIFF_SETGET_COUNT32_IFD8 = 50,
    TIFF_SETGET_SPECIAL = 51,
};

// Kinds of field tables.
enum TIFFFieldArrayType : int { tfiatImage = 0, tfiatExif = 1, tfiatGps = 2, tfiatOther = 3 };

// One tag definition of the registry.
struct TIFFField {
    uint32_t field_tag;
    int16_t field_readcount;
    int16_t field_writecount;
    uint32_t field_type;
    uint32_t field_anonymous;
    uint32_t set_get_field_type;
    uint16_t field_bit;
    uint8_t field_changeable;
    uint8_t field_passcount;
    char* field_name;
    TIFFFieldTable* field_subtable;
};

// A list of definitions; field_allocated_size is 0 for static tables.
struct TIFFFieldTable {
    int field_array_type;
    uint32_t allocated_size;
    uint32_t count;
    TIFFField* fields;
};

// ---- Tag registry ----
// The static tables: 153 image tags; the 81 EXIF and 32 GPS tags are
// exported (_TIFFGetExifFields, _TIFFGetGpsFields).
const TIFFFieldTable* _TIFFGetCoreFields();
// Empties the registry and fills it with one table.
void _TIFFSetupFields(TIFF* tif, const TIFFFieldTable* table);
// Adds count definitions; returns count, or 0 on failure.
[[nodiscard]] int _TIFFMergeFields(TIFF* tif, const TIFFField fields[], uint32_t count);
// A new, not yet registered anonymous definition, or null.
TIFFField* _TIFFCreateAnonField(TIFF* tif, uint32_t tag, TIFFDataType type);

namespace quarvel {
// The name of a definition for messages, or fallback when there is none.
inline const char* FieldNameOr(const TIFFField* fip, const char* fallback) {
    return fip && fip->field_name ? fip->field_name : fallback;
}
// Frees the anonymous definitions and the pointer array: the registry is empty.
void RegistryClear(TIFF* tif);
// Frees the tables merged by TIFFMergeFieldInfo.
void FreeMergedFieldTables(TIFF* tif);
}  // namespace quarvel

// ---- Directory model ----
// TIFFSetupDefaultDirectory is a life-cycle service (core/handle.h).
// The default tag procedures: store into and deliver from the directory.
// Codecs chain them (vsetparent/vgetparent).
[[nodiscard]] int _TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap);
[[nodiscard]] int _TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap);
