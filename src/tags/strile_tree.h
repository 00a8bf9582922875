// The sparse storage of strip and tile values fetched one at a time (lazy
// mode), which the directory owns and the deferred strile loading fills.
//
// Lazy values are not kept in dense arrays: an image may have billions of
// tiles of which a reader touches a few.  Each of the two arrays is a radix
// tree over the 32-bit strile index (32 x 512 x 512 tables down to pages of
// 512 values), whose tables and pages are allocated on first touch, so that
// opening and locating one tile cost the same for any tile count.  Inside a
// page an all-ones value means "not fetched yet".
#pragma once

#include <cstdint>

#include "core/handle.h"

namespace quarvel {

inline constexpr uint64_t kNotFetched = ~uint64_t{0};

inline constexpr unsigned kValueBits = 9;  // values per page: 512 (4 KB)
inline constexpr unsigned kTableBits = 9;  // pointers per inner table: 512 (4 KB)
inline constexpr unsigned kRootBits = 32 - kValueBits - 2 * kTableBits;
inline constexpr uint32_t kValueMask = (1u << kValueBits) - 1;
inline constexpr uint32_t kTableMask = (1u << kTableBits) - 1;

struct StrilePage {
    uint64_t value[1u << kValueBits];
};
struct StrileLeaf {
    StrilePage* page[1u << kTableBits];
};
struct StrileMid {
    StrileLeaf* leaf[1u << kTableBits];
};
struct StrileTree {
    StrileMid* mid[1u << kRootBits];
};

struct LazyStriles {
    StrileTree offsets;
    StrileTree bytecounts;
};

constexpr uint32_t RootIndex(uint32_t i) { return i >> (kValueBits + 2 * kTableBits); }
constexpr uint32_t MidIndex(uint32_t i) { return (i >> (kValueBits + kTableBits)) & kTableMask; }
constexpr uint32_t LeafIndex(uint32_t i) { return (i >> kValueBits) & kTableMask; }

// The page that holds element i, or null when nothing of it was fetched.
// Inline: every lazily read strip or tile location walks it.
inline StrilePage* FindPage(const StrileTree& tree, uint32_t i) {
    const StrileMid* mid = tree.mid[RootIndex(i)];
    if (!mid) return nullptr;
    const StrileLeaf* leaf = mid->leaf[MidIndex(i)];
    return leaf ? leaf->page[LeafIndex(i)] : nullptr;
}
// The page that holds element i, allocated (all ones) when missing; null
// when an allocation fails.
StrilePage* TouchPage(TIFF* tif, StrileTree& tree, uint32_t i);
// Frees the storage; td_strilealloc := 0.
void FreeLazyStriles(TIFF* tif);

}  // namespace quarvel
