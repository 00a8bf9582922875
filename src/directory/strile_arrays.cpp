// Strip and tile offset and byte count arrays, loaded when first needed.
//
// With deferral ('D', 'O') a directory keeps copies of the two entries and
// the arrays are loaded in full on first use.  In lazy mode ('O') single
// values are fetched on demand: the one or two 4096-byte pages around the
// wanted element are read and every complete element in them is kept.
// While values are fetched one at a time, an all-ones element means "not
// fetched yet".
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "core/tiffiop.h"
#include "directory/dir_read.h"

namespace {

constexpr uint64_t kNotFetched = ~uint64_t{0};
constexpr uint64_t kPageSize = 4096;

// Grows both arrays so that strile has a place; new elements are all ones.
[[nodiscard]] bool GrowStrileArrays(TIFF* tif, uint32_t strile) {
    static const char module[] = "_TIFFFetchStrileValue";
    TIFFDir& td = tif->tif_dir;
    if (strile > 1000000) {
        // Each element takes at least a LONG in the file.
        const uint64_t filesize = quarvel::GetFileSize(tif);
        if (strile > filesize / 4) return quarvel::fail(tif, module, "File too short");
    }
    uint64_t newsize = 0;
    if (td.td_strilealloc == 0 && td.td_nstrips < 1024 * 1024) {
        newsize = td.td_nstrips;
    } else {
        newsize = std::max<uint64_t>(uint64_t{strile} + 1, 512 * 1024);
        if (uint64_t{strile} + 1 < 2147483647) newsize *= 2;
        newsize = std::min<uint64_t>(newsize, td.td_nstrips);
    }
    if (newsize <= strile) return false;  // beyond the image: nothing to allocate
    const auto bytes = static_cast<tmsize>(newsize * sizeof(uint64_t));
    auto* offsets = static_cast<uint64_t*>(_TIFFreallocExt(tif, td.td_stripoffset, bytes));
    if (offsets) td.td_stripoffset = offsets;
    auto* counts = offsets ? static_cast<uint64_t*>(_TIFFreallocExt(tif, td.td_stripbytecount, bytes))
                           : nullptr;
    if (counts) td.td_stripbytecount = counts;
    if (!offsets || !counts) {
        TIFFErrorExtR(tif, module, "Cannot allocate strip offset and bytecount arrays");
        _TIFFfreeExt(tif, td.td_stripoffset);
        td.td_stripoffset = nullptr;
        _TIFFfreeExt(tif, td.td_stripbytecount);
        td.td_stripbytecount = nullptr;
        td.td_strilealloc = 0;
        return false;
    }
    if (newsize > td.td_strilealloc) {
        const size_t fresh = (newsize - td.td_strilealloc) * sizeof(uint64_t);
        std::memset(td.td_stripoffset + td.td_strilealloc, 0xFF, fresh);
        std::memset(td.td_stripbytecount + td.td_strilealloc, 0xFF, fresh);
    }
    td.td_strilealloc = static_cast<uint32_t>(newsize);
    return true;
}

// Reads the page or pages of the entry's array around element strile and
// stores every complete element found there.
[[nodiscard]] bool ReadStrilePages(TIFF* tif, uint32_t strile, const DirEntry* dirent, uint64_t* array) {
    static const char module[] = "_TIFFPartialReadStripArray";
    const TIFFDir& td = tif->tif_dir;
    const bool swab = (tif->tif_flags & TIFF_SWAB) != 0;
    uint64_t size = 0;
    switch (dirent->de_type) {
        case TIFF_SHORT: size = 2; break;
        case TIFF_LONG: size = 4; break;
        case TIFF_LONG8:
        case TIFF_SLONG8:  // some writers store the arrays signed
            size = 8;
            break;
        default:
            array[strile] = 0;
            return quarvel::fail(tif, module, "Invalid type for [Strip|Tile][Offset/ByteCount] tag");
    }
    uint64_t base = 0;
    if (tif->tif_flags & TIFF_BIGTIFF) {
        base = dirent->de_value.toff_long8;
        if (swab) TIFFSwabLong8(&base);
        if (base > static_cast<uint64_t>(INT64_MAX)) {
            array[strile] = 0;
            return quarvel::fail(tif, module, "Cannot read offset/size for strile %d", static_cast<int>(strile));
        }
    } else {
        uint32_t b32 = dirent->de_value.toff_long;
        if (swab) TIFFSwabLong(&b32);
        base = b32;
    }
    // Elements past the entry's own count are not values of the entry.
    const uint64_t limit = std::min<uint64_t>(td.td_strilealloc, dirent->de_count);
    const uint64_t pos = base + size * strile;
    const uint64_t start = pos & ~(kPageSize - 1);
    uint64_t end = start + kPageSize;
    if (pos + size > end) end += kPageSize;
    end = std::min(end, base + size * limit);
    if (start >= end) {
        array[strile] = 0;
        return quarvel::fail(tif, module, "Cannot read offset/size for strile %d", static_cast<int>(strile));
    }
    uint8_t buf[2 * kPageSize];
    if (!_TIFFSeekChecked(tif, start)) {
        array[strile] = 0;
        return false;
    }
    if (!quarvel::ReadOK(tif, buf, static_cast<tmsize>(end - start))) {
        array[strile] = 0;
        return quarvel::fail(tif, module, "Cannot read offset/size for strile around ~%d",
                             static_cast<int>(strile));
    }
    uint64_t index = strile - std::min<uint64_t>(strile, (pos - start) / size);
    for (; index < limit && base + size * (index + 1) <= end; ++index) {
        const uint8_t* p = buf + (base + size * index - start);
        uint64_t value = 0;
        if (size == 2) {
            uint16_t v = 0;
            std::memcpy(&v, p, 2);
            if (swab) TIFFSwabShort(&v);
            value = v;
        } else if (size == 4) {
            uint32_t v = 0;
            std::memcpy(&v, p, 4);
            if (swab) TIFFSwabLong(&v);
            value = v;
        } else {
            std::memcpy(&value, p, 8);
            if (swab) TIFFSwabLong8(&value);
        }
        array[index] = value;
    }
    return true;
}

// Makes element strile of the entry's array available, fetching it from the
// file when it has not been fetched yet.
[[nodiscard]] bool FetchStrileValue(TIFF* tif, uint32_t strile, const DirEntry* dirent, uint64_t** parray) {
    TIFFDir& td = tif->tif_dir;
    if (strile >= dirent->de_count) return false;
    if (strile >= td.td_strilealloc && !GrowStrileArrays(tif, strile)) return false;
    uint64_t* array = *parray;
    if (!array || strile >= td.td_strilealloc) return false;
    if (array[strile] == kNotFetched) return ReadStrilePages(tif, strile, dirent, array);
    return true;
}

uint64_t GetStrileValue(TIFF* tif, uint32_t strile, const DirEntry* dirent, uint64_t** parray, int* err) {
    TIFFDir& td = tif->tif_dir;
    if (err) *err = 0;
    if ((tif->tif_flags & TIFF_DEFERSTRILES) && !(tif->tif_flags & TIFF_CHOPPEDSTRILES)) {
        if ((tif->tif_flags & TIFF_LAZYSTRILES) && dirent->de_count > 4) {
            if (!FetchStrileValue(tif, strile, dirent, parray)) {
                if (err) *err = 1;
                return 0;
            }
        } else if (!_TIFFLoadStrileArrays(tif, 1)) {
            // Go on: a failed load still leaves what it could read.
            if (err) *err = 1;
        }
    }
    if (!*parray || strile >= td.td_nstrips) {
        if (err) *err = 1;
        return 0;
    }
    return (*parray)[strile];
}

}  // namespace

int _TIFFLoadStrileArrays(TIFF* tif, int with_bytecounts) {
    TIFFDir& td = tif->tif_dir;
    if (!(tif->tif_flags & TIFF_DEFERSTRILES) || (tif->tif_flags & TIFF_CHOPPEDSTRILES)) return 1;
    if (tif->tif_flags & TIFF_LAZYSTRILES) {
        // Partial arrays are replaced by complete ones.  Arrays of a
        // directory that has no entry left to load (built in memory, or
        // loaded in full already) are kept.
        if (td.td_stripoffset_dirent.de_count != 0) {
            _TIFFfreeExt(tif, td.td_stripoffset);
            td.td_stripoffset = nullptr;
            _TIFFfreeExt(tif, td.td_stripbytecount);
            td.td_stripbytecount = nullptr;
            td.td_strilealloc = 0;
        }
        tif->tif_flags &= ~TIFF_LAZYSTRILES;
    }
    if (td.td_stripoffset) return 1;
    // A previous load consumed the entries and failed.
    if (td.td_stripoffset_dirent.de_count == 0) return 0;
    int r = TIFFFetchStripThing(tif, &td.td_stripoffset_dirent, td.td_nstrips, &td.td_stripoffset);
    if (with_bytecounts &&
        !TIFFFetchStripThing(tif, &td.td_stripbytecount_dirent, td.td_nstrips, &td.td_stripbytecount))
        r = 0;
    std::memset(&td.td_stripoffset_dirent, 0, sizeof td.td_stripoffset_dirent);
    std::memset(&td.td_stripbytecount_dirent, 0, sizeof td.td_stripbytecount_dirent);
    return r;
}

extern "C" {

uint64_t TIFFGetStrileOffsetWithErr(TIFF* tif, uint32_t strile, int* err) {
    TIFFDir& td = tif->tif_dir;
    return GetStrileValue(tif, strile, &td.td_stripoffset_dirent, &td.td_stripoffset, err);
}

uint64_t TIFFGetStrileByteCountWithErr(TIFF* tif, uint32_t strile, int* err) {
    TIFFDir& td = tif->tif_dir;
    return GetStrileValue(tif, strile, &td.td_stripbytecount_dirent, &td.td_stripbytecount, err);
}

uint64_t TIFFGetStrileOffset(TIFF* tif, uint32_t strile) {
    return TIFFGetStrileOffsetWithErr(tif, strile, nullptr);
}

uint64_t TIFFGetStrileByteCount(TIFF* tif, uint32_t strile) {
    return TIFFGetStrileByteCountWithErr(tif, strile, nullptr);
}

}  // extern "C"
