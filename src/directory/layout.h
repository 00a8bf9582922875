// On-disk layout of TIFF and BigTIFF files: header, IFD and entry sizes.
#pragma once

#include <cstdint>

#include "quarvel.h"

// The header as kept in the handle, always in host byte order.
struct TIFFHeaderCommon {
    uint16_t tiff_magic;
    uint16_t tiff_version;
};

struct TIFFHeaderClassic {
    uint16_t tiff_magic;
    uint16_t tiff_version;
    uint32_t tiff_diroff;
};

struct TIFFHeaderBig {
    uint16_t tiff_magic;
    uint16_t tiff_version;
    uint16_t tiff_offsetsize;
    uint16_t tiff_unused;
    uint64_t tiff_diroff;
};

union TIFFHeaderUnion {
    TIFFHeaderCommon common;
    TIFFHeaderClassic classic;
    TIFFHeaderBig big;
};
static_assert(sizeof(TIFFHeaderClassic) == 8 && sizeof(TIFFHeaderBig) == 16);

namespace quarvel {

inline constexpr uint16_t kClassicHeaderSize = 8;
inline constexpr uint16_t kBigHeaderSize = 16;
inline constexpr uint16_t kBigOffsetSize = 8;

// Classic IFD: 2-byte count, 12-byte entries, 4-byte next offset.
// BigTIFF IFD: 8-byte count, 20-byte entries, 8-byte next offset.
inline constexpr uint64_t kClassicEntrySize = 12;
inline constexpr uint64_t kBigEntrySize = 20;
constexpr uint64_t ClassicIfdSize(uint64_t n) { return 2 + kClassicEntrySize * n + 4; }
constexpr uint64_t BigIfdSize(uint64_t n) { return 8 + kBigEntrySize * n + 8; }
static_assert(ClassicIfdSize(10) == 126 && BigIfdSize(10) == 216);

inline constexpr uint16_t kMaxDirEntries = 4096;
inline constexpr uint32_t kMaxDirectories = 1048576;
inline constexpr uint64_t kMaxTagDataBytes = 2147483647;

}  // namespace quarvel

// One IFD entry while a directory is read; de_value is the raw value field.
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
