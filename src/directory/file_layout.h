// On-disk layout of TIFF and BigTIFF files: header, IFD and entry sizes.
#pragma once

#include <cstdint>

#include "core/file_header.h"
#include "quarvel.h"

namespace quarvel {

// Classic IFD: 2-byte count, 12-byte entries, 4-byte next offset.
// BigTIFF IFD: 8-byte count, 20-byte entries, 8-byte next offset.
inline constexpr uint64_t kClassicEntrySize = 12;
inline constexpr uint64_t kBigEntrySize = 20;
constexpr uint64_t ClassicIfdSize(uint64_t n) { return 2 + kClassicEntrySize * n + 4; }
constexpr uint64_t BigIfdSize(uint64_t n) { return 8 + kBigEntrySize * n + 8; }
static_assert(ClassicIfdSize(10) == 126 && BigIfdSize(10) == 216);

// Bytes of one value of a type number as found in a file or given by a
// caller: 1 for 0 (NOTYPE), 0 for numbers that are no TIFF data type.  Takes
// the plain number, since a C++ TIFFDataType cannot hold every 16-bit value.
constexpr int DataWidth(uint32_t type) {
    switch (type) {
        case TIFF_NOTYPE:
        case TIFF_BYTE:
        case TIFF_ASCII:
        case TIFF_SBYTE:
        case TIFF_UNDEFINED:
            return 1;
        case TIFF_SHORT:
        case TIFF_SSHORT:
            return 2;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_FLOAT:
        case TIFF_IFD:
            return 4;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_DOUBLE:
        case TIFF_LONG8:
        case TIFF_SLONG8:
        case TIFF_IFD8:
            return 8;
        default:
            return 0;
    }
}
static_assert(DataWidth(TIFF_SHORT) == 2 && DataWidth(14) == 0 && DataWidth(0xFFFF) == 0);

inline constexpr uint16_t kMaxDirEntries = 4096;
inline constexpr uint32_t kMaxDirectories = 1048576;
inline constexpr uint64_t kMaxTagDataBytes = 2147483647;

}  // namespace quarvel
