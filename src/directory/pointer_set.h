// A hash set of pointers with chained buckets, used for the directory maps.
//
// Bucket counts are primes from a fixed table; the set grows when the load
// reaches two thirds and shrinks when it falls to one half.  Unlinked nodes
// are kept on a spare list (up to 128) for reuse.  All memory goes through
// the accounting allocator of the handle given at creation.
#pragma once

#include <cstdint>

#include "core/handle.h"

namespace quarvel {

using PointerSetHashFunc = uint32_t (*)(const void* elt);
using PointerSetEqualFunc = bool (*)(const void* a, const void* b);
using PointerSetFreeFunc = void (*)(TIFF* tif, void* elt);

// A new empty set of 53 buckets, or null when memory is short.  Null hash
// and equality functions mean the pointer value and pointer identity;
// free_elt may be null (the set then owns nothing).
[[nodiscard]] TIFFPointerSet* PointerSetNew(TIFF* tif, PointerSetHashFunc hash,
                                            PointerSetEqualFunc equal, PointerSetFreeFunc free_elt);
// Frees every element (through free_elt), every node and the set.
void PointerSetDestroy(TIFFPointerSet* set);
int PointerSetCount(const TIFFPointerSet* set);
// The stored element equal to elt, or null.
void* PointerSetSearch(const TIFFPointerSet* set, const void* elt);
// Stores elt, replacing (and freeing) an equal element; false after freeing
// elt when memory is short.
[[nodiscard]] bool PointerSetInsert(TIFFPointerSet* set, void* elt);
// Removes (and frees) the element equal to elt; false when there is none or
// when the shrinking rehash could not allocate.
bool PointerSetRemove(TIFFPointerSet* set, const void* elt);
// The current bucket count (for tests of the growth rules).
int PointerSetBucketCount(const TIFFPointerSet* set);

}  // namespace quarvel
