// The raw bytes of IFD entries: the value field, the out-of-line offset and
// reads from the file or its mapping.  Shared by the IFD fetch, the entry
// readers and the storing of entries into the directory.
#pragma once

#include <cstdint>
#include <cstring>

#include "directory/dir_read.h"

namespace quarvel::entry {

// The maxcount of array reads that take every value.
inline constexpr uint64_t kUnlimited = ~uint64_t{0};

inline bool IsSwab(const TIFF* tif) { return (tif->tif_flags & TIFF_SWAB) != 0; }
inline uint64_t ValueFieldSize(const TIFF* tif) { return isBigTIFF(tif) ? 8 : 4; }

using quarvel::FieldNameOr;

// The offset an out-of-line entry's value field holds, in host order.
inline uint64_t EntryOffset(const TIFF* tif, const DirEntry* d) {
    if (isBigTIFF(tif)) {
        uint64_t off = d->de_value.toff_long8;
        if (IsSwab(tif)) TIFFSwabLong8(&off);
        return off;
    }
    uint32_t off = d->de_value.toff_long;
    if (IsSwab(tif)) TIFFSwabLong(&off);
    return off;
}

inline uint64_t MapSize(const TIFF* tif) {
    return tif->tif_mapsize > 0 ? static_cast<uint64_t>(tif->tif_mapsize) : 0;
}

// True when [off, off + n) lies within the mapping.
inline bool InMapping(const TIFF* tif, uint64_t off, uint64_t n) {
    const uint64_t mapsize = MapSize(tif);
    return off <= mapsize && n <= mapsize - off;
}

// Reads exactly n bytes at off, from the mapping or through the client
// procedures.
[[nodiscard]] inline bool ReadAt(TIFF* tif, uint64_t off, tmsize n, void* dest) {
    if (isMapped(tif)) {
        if (!InMapping(tif, off, static_cast<uint64_t>(n))) return false;
        std::memcpy(dest, tif->tif_mapbase + off, static_cast<size_t>(n));
        return true;
    }
    return _TIFFSeekChecked(tif, off) && quarvel::ReadOK(tif, dest, n);
}

template <class T>
T Load(const uint8_t* p, bool swab) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if (swab) {
        if constexpr (sizeof(T) == 2) {
            TIFFSwabShort(reinterpret_cast<uint16_t*>(&v));
        } else if constexpr (sizeof(T) == 4) {
            TIFFSwabLong(reinterpret_cast<uint32_t*>(&v));
        } else if constexpr (sizeof(T) == 8) {
            TIFFSwabLong8(reinterpret_cast<uint64_t*>(&v));
        }
    }
    return v;
}

}  // namespace quarvel::entry
