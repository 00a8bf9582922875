// The sparse storage of lazily fetched strile values.
#include "tags/strile_tree.h"

#include <cstring>

namespace quarvel {

namespace {

// Frees pages, then their leaf, then the mid table. Only the root slots are reset to null.
void FreeTree(TIFF* tif, StrileTree& tree) {
    for (StrileMid*& mid : tree.mid) {
        if (!mid) continue;
        for (StrileLeaf*& leaf : mid->leaf) {
            if (!leaf) continue;
            for (StrilePage*& page : leaf->page) _TIFFfreeExt(tif, page);
            _TIFFfreeExt(tif, leaf);
        }
        _TIFFfreeExt(tif, mid);
        mid = nullptr;
    }
}

}  // namespace

StrilePage* TouchPage(TIFF* tif, StrileTree& tree, uint32_t i) {
    StrileMid*& mid = tree.mid[RootIndex(i)];
    // Tables come zeroed, so their pointers start null. A failed allocation returns null and
    // leaves the tables made so far attached, for FreeLazyStriles to free. Example: i 0x123456
    // walks root 0, mid 4, leaf 282, value 86.
    if (!mid) mid = static_cast<StrileMid*>(_TIFFcallocExt(tif, 1, sizeof(StrileMid)));
    if (!mid) return nullptr;
    StrileLeaf*& leaf = mid->leaf[MidIndex(i)];
    if (!leaf) leaf = static_cast<StrileLeaf*>(_TIFFcallocExt(tif, 1, sizeof(StrileLeaf)));
    if (!leaf) return nullptr;
    StrilePage*& page = leaf->page[LeafIndex(i)];
    if (!page) {
        page = static_cast<StrilePage*>(_TIFFmallocExt(tif, sizeof(StrilePage)));
        // All-ones bytes make every value kNotFetched.
        if (page) std::memset(page, 0xFF, sizeof(StrilePage));
    }
    return page;
}

void FreeLazyStriles(TIFF* tif) {
    TIFFDir& td = tif->tif_dir;
    if (td.td_lazystriles) {
        FreeTree(tif, td.td_lazystriles->offsets);
        FreeTree(tif, td.td_lazystriles->bytecounts);
        _TIFFfreeExt(tif, td.td_lazystriles);
        td.td_lazystriles = nullptr;
    }
    // Reset even when no tree exists.
    td.td_strilealloc = 0;
}

}  // namespace quarvel
