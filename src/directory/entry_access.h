// The raw bytes of IFD entries: the value field, the out-of-line offset and
// reads from the file or its mapping.  Shared by the IFD fetch, the entry
// readers and the storing of entries into the directory.
#pragma once

#include <fcntl.h>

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

// The directory window (tif_dirwindow) serves unmapped read-only files only:
// nothing can change the bytes it holds.
inline bool WindowUsable(const TIFF* tif) { return !isMapped(tif) && tif->tif_mode == O_RDONLY; }

// The window's copy of [off, off + n), or null when it does not hold all of it.
inline const uint8_t* WindowAt(const TIFF* tif, uint64_t off, uint64_t n) {
    const auto len = static_cast<uint64_t>(tif->tif_dirwindow_len);
    if (len == 0 || !WindowUsable(tif) || off < tif->tif_dirwindow_off) return nullptr;
    const uint64_t at = off - tif->tif_dirwindow_off;
    if (at > len || n > len - at) return nullptr;
    return tif->tif_dirwindow + at;
}

// Bytes a refill reads at least: a typical IFD with its values and a few
// of the small IFDs after it.  Larger IFDs use the whole window.
inline constexpr uint64_t kWindowReadAhead = 2048;

// Refills the window from off and returns its copy of [off, off + n), or
// null when the file does not hold it all (or the window could not).
inline const uint8_t* WindowFill(TIFF* tif, uint64_t off, uint64_t n) {
    if (!WindowUsable(tif) || n > sizeof tif->tif_dirwindow) return nullptr;
    const uint64_t want = n > kWindowReadAhead ? n : kWindowReadAhead;
    const tmsize got = quarvel::ReadFileAt(tif, off, tif->tif_dirwindow, static_cast<tmsize>(want));
    tif->tif_dirwindow_off = off;
    tif->tif_dirwindow_len = got > 0 ? got : 0;
    return WindowAt(tif, off, n);
}

// The window's copy of [off, off + n), refilled from off when needed; null
// when the bytes are not all there, and the exact read decides.
inline const uint8_t* WindowRead(TIFF* tif, uint64_t off, uint64_t n) {
    const uint8_t* w = WindowAt(tif, off, n);
    return w ? w : WindowFill(tif, off, n);
}

// Reads exactly n bytes at off, from the mapping, the directory window or
// through the client procedures.
[[nodiscard]] inline bool ReadAt(TIFF* tif, uint64_t off, tmsize n, void* dest) {
    if (isMapped(tif)) {
        if (!InMapping(tif, off, static_cast<uint64_t>(n))) return false;
        std::memcpy(dest, tif->tif_mapbase + off, static_cast<size_t>(n));
        return true;
    }
    if (const uint8_t* w = WindowRead(tif, off, static_cast<uint64_t>(n))) {
        std::memcpy(dest, w, static_cast<size_t>(n));
        return true;
    }
    return quarvel::ReadFileAt(tif, off, dest, n) == n;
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
