// The records of the current directory, which the handle embeds.  Records
// only: the operations on them are in tags/tif_dir.h.
#pragma once

#include <cstdint>

#include "quarvel.h"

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

// One IFD entry while a directory is read; de_value is the raw value field.
// The directory keeps the strip array entries while their loading is deferred.
struct DirEntry {
    uint16_t de_tag;
    uint16_t de_type;
    uint64_t de_count;
    union {
        uint64_t toff_long8;
        uint32_t toff_long;
        uint8_t raw[8];
    } de_value;
    bool de_ignore;
};

namespace quarvel {
// Sparse storage of the strile values fetched one at a time (lazy mode),
// tags/strile_tree.h.
struct LazyStriles;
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
    uint32_t td_strilealloc;               // lazy mode: elements addressable (sparse)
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
