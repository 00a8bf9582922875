// The tag registry records and the in-memory directory.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "directory/file_layout.h"
#include "quarvel.h"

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

// One value of a FIELD_CUSTOM tag.
struct TIFFTagValue {
    const TIFFField* info;
    int count;
    void* value;
};

// An (offset, length) pair of an out-of-line value met while reading.
struct TIFFDirBlock {
    uint64_t offset;
    uint64_t length;
};

// Field bits: index into the directory's set-fields mask.
inline constexpr uint16_t FIELD_IGNORE = 0;
inline constexpr uint16_t FIELD_IMAGEDIMENSIONS = 1;
inline constexpr uint16_t FIELD_TILEDIMENSIONS = 2;
inline constexpr uint16_t FIELD_RESOLUTION = 3;
inline constexpr uint16_t FIELD_POSITION = 4;
inline constexpr uint16_t FIELD_SUBFILETYPE = 5;
inline constexpr uint16_t FIELD_BITSPERSAMPLE = 6;
inline constexpr uint16_t FIELD_COMPRESSION = 7;
inline constexpr uint16_t FIELD_PHOTOMETRIC = 8;
inline constexpr uint16_t FIELD_THRESHHOLDING = 9;
inline constexpr uint16_t FIELD_FILLORDER = 10;
inline constexpr uint16_t FIELD_ORIENTATION = 15;
inline constexpr uint16_t FIELD_SAMPLESPERPIXEL = 16;
inline constexpr uint16_t FIELD_ROWSPERSTRIP = 17;
inline constexpr uint16_t FIELD_MINSAMPLEVALUE = 18;
inline constexpr uint16_t FIELD_MAXSAMPLEVALUE = 19;
inline constexpr uint16_t FIELD_PLANARCONFIG = 20;
inline constexpr uint16_t FIELD_RESOLUTIONUNIT = 22;
inline constexpr uint16_t FIELD_PAGENUMBER = 23;
inline constexpr uint16_t FIELD_STRIPBYTECOUNTS = 24;
inline constexpr uint16_t FIELD_STRIPOFFSETS = 25;
inline constexpr uint16_t FIELD_COLORMAP = 26;
inline constexpr uint16_t FIELD_EXTRASAMPLES = 31;
inline constexpr uint16_t FIELD_SAMPLEFORMAT = 32;
inline constexpr uint16_t FIELD_SMINSAMPLEVALUE = 33;
inline constexpr uint16_t FIELD_SMAXSAMPLEVALUE = 34;
inline constexpr uint16_t FIELD_IMAGEDEPTH = 35;
inline constexpr uint16_t FIELD_TILEDEPTH = 36;
inline constexpr uint16_t FIELD_HALFTONEHINTS = 37;
inline constexpr uint16_t FIELD_YCBCRSUBSAMPLING = 39;
inline constexpr uint16_t FIELD_YCBCRPOSITIONING = 40;
inline constexpr uint16_t FIELD_REFBLACKWHITE = 41;
inline constexpr uint16_t FIELD_TRANSFERFUNCTION = 44;
inline constexpr uint16_t FIELD_INKNAMES = 46;
inline constexpr uint16_t FIELD_SUBIFD = 49;
inline constexpr uint16_t FIELD_NUMBEROFINKS = 50;
// FIELD_CUSTOM (65) is declared in quarvel.h.
inline constexpr uint16_t FIELD_CODEC = 66;
inline constexpr uint16_t FIELD_LAST = 127;

namespace quarvel {
// Sparse storage of the strile values fetched one at a time (lazy mode).
struct LazyStriles;
// Frees that storage; td_strilealloc := 0.
void FreeLazyStriles(TIFF* tif);
}  // namespace quarvel

// The current directory.
struct TIFFDir {
    uint32_t td_fieldsset[4];
    uint32_t td_imagewidth, td_imagelength, td_imagedepth;
    uint32_t td_tilewidth, td_tilelength, td_tiledepth;
    uint32_t td_subfiletype;
    uint16_t td_bitspersample;
    uint16_t td_sampleformat;
    uint16_t td_compression;
    uint16_t td_photometric;
    uint16_t td_threshholding;
    uint16_t td_fillorder;
    uint16_t td_orientation;
    uint16_t td_samplesperpixel;
    uint32_t td_rowsperstrip;
    uint16_t td_minsamplevalue, td_maxsamplevalue;
    double* td_sminsamplevalue;
    double* td_smaxsamplevalue;
    float td_xresolution, td_yresolution;
    uint16_t td_resolutionunit;
    uint16_t td_planarconfig;
    float td_xposition, td_yposition;
    uint16_t td_pagenumber[2];
    uint16_t* td_colormap[3];
    uint16_t td_halftonehints[2];
    uint16_t td_extrasamples;
    uint16_t* td_sampleinfo;
    uint32_t td_stripsperimage;
    uint32_t td_nstrips;
    uint64_t* td_stripoffset;
    uint64_t* td_stripbytecount;
    uint32_t td_strilealloc;           // lazy mode: elements addressable (sparse)
    quarvel::LazyStriles* td_lazystriles;  // lazy mode: the values fetched so far
    DirEntry td_stripoffset_dirent;
    DirEntry td_stripbytecount_dirent;
    uint16_t td_subifdcount;
    uint64_t* td_subifdoffsets;
    uint16_t td_ycbcrsubsampling[2];
    uint16_t td_ycbcrpositioning;
    uint16_t* td_transferfunction[3];
    float* td_refblackwhite;
    int td_inknameslen;
    char* td_inknames;
    uint16_t td_numberofinks;
    int td_customvaluecount;
    TIFFTagValue* td_customvalues;
    uint8_t td_deferstrilewrite;
    uint8_t td_ondisk;
    uint64_t td_dirspace_write;
    uint64_t td_dirspace_read;
    uint32_t td_ndirblocks;
    TIFFDirBlock* td_dirblocks;
    uint32_t td_dirblockslots;  // slots allocated in td_dirblocks (when not null)
};

// ---- Tag registry ----
// The static tables: 153 image tags, 81 EXIF tags, 32 GPS tags.
const TIFFFieldTable* _TIFFGetCoreFields();
extern "C" const TIFFFieldTable* _TIFFGetExifFields(void);
extern "C" const TIFFFieldTable* _TIFFGetGpsFields(void);
// Empties the registry and fills it with one table.
void _TIFFSetupFields(TIFF* tif, const TIFFFieldTable* table);
// Adds count definitions; returns count, or 0 on failure.
[[nodiscard]] int _TIFFMergeFields(TIFF* tif, const TIFFField fields[], uint32_t count);
// A new, not yet registered anonymous definition, or null.
TIFFField* _TIFFCreateAnonField(TIFF* tif, uint32_t tag, TIFFDataType type);

namespace quarvel {
// Frees the anonymous definitions and the pointer array: the registry is empty.
void RegistryClear(TIFF* tif);
// Frees the tables merged by TIFFMergeFieldInfo.
void FreeMergedFieldTables(TIFF* tif);
}  // namespace quarvel

// ---- Directory model ----
// Resets the directory to the defaults of the TIFF rules and the registry to
// the core table; returns 1.  The directory must have been freed before.
int TIFFSetupDefaultDirectory(TIFF* tif);
// The default tag procedures: store into and deliver from the directory.
// Codecs chain them (vsetparent/vgetparent).
int _TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap);
int _TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap);
