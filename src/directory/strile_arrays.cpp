// Strip and tile offset and byte count arrays, loaded when first needed.
//
// With deferral ('D', 'O') a directory keeps copies of the two entries and
// the arrays are loaded in full on first use.  In lazy mode ('O') single
// values are fetched on demand: the one or two 4096-byte pages around the
// wanted element are read and every complete element in them is kept.
//
// The values fetched one at a time go to the sparse storage of
// tags/strile_tree.h.  td_strilealloc still grows as if the arrays were
// dense: it bounds the addressable elements and paces the "File too short"
// plausibility check.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/handle.h"
#include "directory/dir_read.h"
#include "tags/strile_tree.h"

namespace {

using quarvel::FindPage;
using quarvel::kNotFetched;
using quarvel::kValueBits;
using quarvel::kValueMask;
using quarvel::LazyStriles;
using quarvel::StrileLeaf;
using quarvel::StrileMid;
using quarvel::StrilePage;
using quarvel::StrileTree;
using quarvel::TouchPage;

constexpr uint64_t kPageSize = 4096;

[[nodiscard]] bool AllocationFailed(TIFF* tif) {
    TIFFErrorExtR(tif, "_TIFFFetchStrileValue",
                  "Cannot allocate strip offset and bytecount arrays");
    quarvel::FreeLazyStriles(tif);
    return false;
}

// Extends the addressable elements so that strile has a place.  Nothing is
// allocated for the elements themselves: the extent grows as dense arrays
// would (the size checks stay those of dense arrays), the storage only by
// the pages actually touched.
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
        newsize = std::max<uint64_t>(uint64_t{strile} + 1, uint64_t{512} * 1024);
        if (uint64_t{strile} + 1 < 2147483647) newsize *= 2;
        newsize = std::min<uint64_t>(newsize, td.td_nstrips);
    }
    if (newsize <= strile) return false;  // beyond the image: nothing to address
    if (!td.td_lazystriles) {
        td.td_lazystriles = static_cast<LazyStriles*>(_TIFFcallocExt(tif, 1, sizeof(LazyStriles)));
        if (!td.td_lazystriles) return AllocationFailed(tif);
    }
    td.td_strilealloc = static_cast<uint32_t>(newsize);
    return true;
}

// Reads the page or pages of the entry's array around element strile and
// stores every complete element found there; *value receives the element.
[[nodiscard]] bool ReadStrilePages(TIFF* tif, uint32_t strile, const DirEntry* dirent,
                                   StrileTree& tree, uint64_t* value) {
    static const char module[] = "_TIFFPartialReadStripArray";
    const TIFFDir& td = tif->tif_dir;
    const bool swab = (tif->tif_flags & TIFF_SWAB) != 0;
    // A failure stores 0 in the element so that it is not tried again.
    StrilePage* const home = TouchPage(tif, tree, strile);
    if (!home) return AllocationFailed(tif);
    uint64_t& element = home->value[strile & kValueMask];
    *value = 0;
    uint64_t size = 0;
    switch (dirent->de_type) {
        case TIFF_SHORT:
            size = 2;
            break;
        case TIFF_LONG:
            size = 4;
            break;
        case TIFF_LONG8:
        case TIFF_SLONG8:  // some writers store the arrays signed
            size = 8;
            break;
        default:
            element = 0;
            return quarvel::fail(tif, module,
                                 "Invalid type for [Strip|Tile][Offset/ByteCount] tag");
    }
    uint64_t base = 0;
    if (tif->tif_flags & TIFF_BIGTIFF) {
        base = dirent->de_value.toff_long8;
        if (swab) TIFFSwabLong8(&base);
        if (base > static_cast<uint64_t>(INT64_MAX)) {
            element = 0;
            return quarvel::fail(tif, module, "Cannot read offset/size for strile %d",
                                 static_cast<int>(strile));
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
        element = 0;
        return quarvel::fail(tif, module, "Cannot read offset/size for strile %d",
                             static_cast<int>(strile));
    }
    // The complete elements of the window: [first, last).
    const uint64_t first = strile - std::min<uint64_t>(strile, (pos - start) / size);
    const uint64_t last = std::min(limit, (end - base) / size);
    for (uint64_t index = first; index < last; index += uint64_t{1} << kValueBits) {
        if (!TouchPage(tif, tree, static_cast<uint32_t>(index))) return AllocationFailed(tif);
    }
    if (last > first && !TouchPage(tif, tree, static_cast<uint32_t>(last - 1)))
        return AllocationFailed(tif);

    uint8_t buf[2 * kPageSize];
    if (!_TIFFSeekChecked(tif, start)) {
        element = 0;
        return false;
    }
    if (!quarvel::ReadOK(tif, buf, static_cast<tmsize>(end - start))) {
        element = 0;
        return quarvel::fail(tif, module, "Cannot read offset/size for strile around ~%d",
                             static_cast<int>(strile));
    }
    StrilePage* page = nullptr;
    for (uint64_t index = first; index < last; ++index) {
        if (!page || (index & kValueMask) == 0) page = FindPage(tree, static_cast<uint32_t>(index));
        const uint8_t* p = buf + (base + size * index - start);
        uint64_t v = 0;
        if (size == 2) {
            uint16_t v16 = 0;
            std::memcpy(&v16, p, 2);
            if (swab) TIFFSwabShort(&v16);
            v = v16;
        } else if (size == 4) {
            uint32_t v32 = 0;
            std::memcpy(&v32, p, 4);
            if (swab) TIFFSwabLong(&v32);
            v = v32;
        } else {
            std::memcpy(&v, p, 8);
            if (swab) TIFFSwabLong8(&v);
        }
        page->value[index & kValueMask] = v;
    }
    *value = element;
    return true;
}

// Element strile of the entry's array, fetched from the file when it has not
// been fetched yet.
[[nodiscard]] bool FetchStrileValue(TIFF* tif, uint32_t strile, const DirEntry* dirent,
                                    bool offsets, uint64_t* value) {
    TIFFDir& td = tif->tif_dir;
    if (strile >= dirent->de_count) return false;
    if (strile >= td.td_strilealloc && !GrowStrileArrays(tif, strile)) return false;
    if (!td.td_lazystriles || strile >= td.td_strilealloc) return false;
    StrileTree& tree = offsets ? td.td_lazystriles->offsets : td.td_lazystriles->bytecounts;
    if (const StrilePage* page = FindPage(tree, strile)) {
        *value = page->value[strile & kValueMask];
        if (*value != kNotFetched) return true;
    }
    return ReadStrilePages(tif, strile, dirent, tree, value);
}

uint64_t GetStrileValue(TIFF* tif, uint32_t strile, bool offsets, int* err) {
    TIFFDir& td = tif->tif_dir;
    const DirEntry* dirent = offsets ? &td.td_stripoffset_dirent : &td.td_stripbytecount_dirent;
    if (err) *err = 0;
    if ((tif->tif_flags & TIFF_DEFERSTRILES) && !(tif->tif_flags & TIFF_CHOPPEDSTRILES)) {
        if ((tif->tif_flags & TIFF_LAZYSTRILES) && dirent->de_count > 4) {
            uint64_t value = 0;
            if (!FetchStrileValue(tif, strile, dirent, offsets, &value)) {
                if (err) *err = 1;
                return 0;
            }
            return value;
        }
        if (!_TIFFLoadStrileArrays(tif, 1)) {
            // Go on: a failed load still leaves what it could read.
            if (err) *err = 1;
        }
    }
    const uint64_t* array = offsets ? td.td_stripoffset : td.td_stripbytecount;
    if (!array || strile >= td.td_nstrips) {
        if (err) *err = 1;
        return 0;
    }
    return array[strile];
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
        }
        quarvel::FreeLazyStriles(tif);
        tif->tif_flags &= ~TIFF_LAZYSTRILES;
    }
    if (td.td_stripoffset) return 1;
    // A previous load consumed the entries and failed.
    if (td.td_stripoffset_dirent.de_count == 0) return 0;
    int r = TIFFFetchStripThing(tif, &td.td_stripoffset_dirent, td.td_nstrips, &td.td_stripoffset);
    if (with_bytecounts && !TIFFFetchStripThing(tif, &td.td_stripbytecount_dirent, td.td_nstrips,
                                                &td.td_stripbytecount))
        r = 0;
    std::memset(&td.td_stripoffset_dirent, 0, sizeof td.td_stripoffset_dirent);
    std::memset(&td.td_stripbytecount_dirent, 0, sizeof td.td_stripbytecount_dirent);
    return r;
}

uint64_t quarvel::PeekLazyStrile(const TIFF* tif, bool offsets, uint32_t strile) {
    const LazyStriles* lazy = tif->tif_dir.td_lazystriles;
    if (!lazy) return kNotFetched;
    const StrilePage* page = FindPage(offsets ? lazy->offsets : lazy->bytecounts, strile);
    return page ? page->value[strile & kValueMask] : kNotFetched;
}

uint32_t quarvel::LazyStrilePageCount(const TIFF* tif) {
    const LazyStriles* lazy = tif->tif_dir.td_lazystriles;
    uint32_t pages = 0;
    if (!lazy) return 0;
    for (const StrileTree* tree : {&lazy->offsets, &lazy->bytecounts})
        for (const StrileMid* mid : tree->mid)
            if (mid)
                for (const StrileLeaf* leaf : mid->leaf)
                    if (leaf)
                        for (const StrilePage* page : leaf->page) pages += page != nullptr;
    return pages;
}

extern "C" {

uint64_t TIFFGetStrileOffsetWithErr(TIFF* tif, uint32_t strile, int* err) {
    return GetStrileValue(tif, strile, true, err);
}

uint64_t TIFFGetStrileByteCountWithErr(TIFF* tif, uint32_t strile, int* err) {
    return GetStrileValue(tif, strile, false, err);
}

uint64_t TIFFGetStrileOffset(TIFF* tif, uint32_t strile) {
    return TIFFGetStrileOffsetWithErr(tif, strile, nullptr);
}

uint64_t TIFFGetStrileByteCount(TIFF* tif, uint32_t strile) {
    return TIFFGetStrileByteCountWithErr(tif, strile, nullptr);
}

}  // extern "C"
