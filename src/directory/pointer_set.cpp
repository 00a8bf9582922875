// A hash set of pointers with chained buckets and prime bucket counts.
#include "directory/pointer_set.h"

#include <array>
#include <cstring>

namespace {

struct PointerSetNode {
    void* elt;
    PointerSetNode* next;
};

constexpr std::array<int, 26> kPrimes = {
    53,       97,       193,      389,       769,       1543,      3079,      6151,      12289,
    24593,    49157,    98317,    196613,    393241,    786433,    1572869,   3145739,   6291469,
    12582917, 25165843, 50331653, 100663319, 201326611, 402653189, 805306457, 1610612741};

constexpr int kMaxSpareNodes = 128;

// A bucket holds the head of its node list: the pointer's size is meant.
// NOLINTNEXTLINE(bugprone-sizeof-expression)
constexpr auto kBucketBytes = static_cast<tmsize>(sizeof(PointerSetNode*));

// Folds the high 32 bits of the address into the low 32, so pointers that differ only above bit 31
// still tend to land in different buckets.
uint32_t HashPointer(const void* elt) {
    const auto v = reinterpret_cast<uintptr_t>(elt);
    return static_cast<uint32_t>(v) ^ static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
}

bool EqualPointer(const void* a, const void* b) { return a == b; }

}  // namespace

// size_index selects the entry of kPrimes that bucket_count holds after a successful rehash. spare
// links unlinked nodes kept for reuse, and spare_count never exceeds kMaxSpareNodes. count is the
// number of stored elements.
struct TIFFPointerSet {
    TIFF* tif;
    quarvel::PointerSetHashFunc hash;
    quarvel::PointerSetEqualFunc equal;
    quarvel::PointerSetFreeFunc free_elt;
    int count;
    int size_index;
    int bucket_count;
    PointerSetNode** buckets;
    PointerSetNode* spare;
    int spare_count;
};

namespace {

// The bucket depends on the current bucket_count, so any bucket index found before a rehash is
// stale after it.
size_t BucketOf(const TIFFPointerSet* set, const void* elt) {
    return set->hash(elt) % static_cast<uint32_t>(set->bucket_count);
}

// Moves every node into a new bucket array of the size that size_index
// selects; on allocation failure the set is left as it was.
[[nodiscard]] bool Rehash(TIFFPointerSet* set) {
    // The caller moves size_index first and undoes the move if this returns false. Only the bucket
    // array is allocated; nodes are relinked, not copied, and each chain's order is reversed as it
    // moves.
    const int new_count = kPrimes[static_cast<size_t>(set->size_index)];
    auto** buckets =
        static_cast<PointerSetNode**>(_TIFFcallocExt(set->tif, new_count, kBucketBytes));
    if (!buckets) return false;
    for (int i = 0; i < set->bucket_count; ++i) {
        PointerSetNode* node = set->buckets[i];
        while (node) {
            PointerSetNode* next = node->next;
            const size_t b = set->hash(node->elt) % static_cast<uint32_t>(new_count);
            node->next = buckets[b];
            buckets[b] = node;
            node = next;
        }
    }
    // The old array is freed only after every node has been moved out of it.
    _TIFFfreeExt(set->tif, set->buckets);
    set->buckets = buckets;
    set->bucket_count = new_count;
    return true;
}

void FreeElt(TIFFPointerSet* set, void* elt) {
    if (set->free_elt) set->free_elt(set->tif, elt);
}

}  // namespace

namespace quarvel {

TIFFPointerSet* PointerSetNew(TIFF* tif, PointerSetHashFunc hash, PointerSetEqualFunc equal,
                              PointerSetFreeFunc free_elt) {
    // calloc leaves count, size_index, spare and spare_count at zero, so the set starts at
    // kPrimes[0] with an empty spare list.
    auto* set = static_cast<TIFFPointerSet*>(_TIFFcallocExt(tif, 1, sizeof(TIFFPointerSet)));
    if (!set) return nullptr;
    set->tif = tif;
    set->hash = hash ? hash : HashPointer;
    set->equal = equal ? equal : EqualPointer;
    set->free_elt = free_elt;
    set->bucket_count = kPrimes[0];
    set->buckets =
        static_cast<PointerSetNode**>(_TIFFcallocExt(tif, set->bucket_count, kBucketBytes));
    if (!set->buckets) {
        _TIFFfreeExt(tif, set);
        return nullptr;
    }
    return set;
}

void PointerSetDestroy(TIFFPointerSet* set) {
    if (!set) return;
    TIFF* tif = set->tif;
    for (int i = 0; i < set->bucket_count; ++i) {
        PointerSetNode* node = set->buckets[i];
        while (node) {
            PointerSetNode* next = node->next;
            FreeElt(set, node->elt);
            _TIFFfreeExt(tif, node);
            node = next;
        }
    }
    _TIFFfreeExt(tif, set->buckets);
    // Spare nodes hold no element, so they are freed without free_elt.
    while (PointerSetNode* node = set->spare) {
        set->spare = node->next;
        _TIFFfreeExt(tif, node);
    }
    _TIFFfreeExt(tif, set);
}

int PointerSetCount(const TIFFPointerSet* set) { return set->count; }
int PointerSetBucketCount(const TIFFPointerSet* set) { return set->bucket_count; }

void* PointerSetSearch(const TIFFPointerSet* set, const void* elt) {
    for (PointerSetNode* node = set->buckets[BucketOf(set, elt)]; node; node = node->next)
        if (set->equal(node->elt, elt)) return node->elt;
    return nullptr;
}

bool PointerSetInsert(TIFFPointerSet* set, void* elt) {
    for (PointerSetNode* node = set->buckets[BucketOf(set, elt)]; node; node = node->next) {
        if (set->equal(node->elt, elt)) {
            // An equal but distinct element is freed and replaced. The very same pointer is kept
            // and not freed. count does not change.
            if (node->elt != elt) FreeElt(set, node->elt);
            node->elt = elt;
            return true;
        }
    }
    // The last prime is never outgrown: an int count cannot reach 2/3 of it
    // without the node allocations failing first, but guard the index anyway.
    if (set->count >= 2 * set->bucket_count / 3 &&
        set->size_index + 1 < static_cast<int>(kPrimes.size())) {
        ++set->size_index;
        if (!Rehash(set)) {
            --set->size_index;
            // On every false return elt has already been passed to free_elt, so the caller must
            // not use it afterwards.
            FreeElt(set, elt);
            return false;
        }
    }
    // A spare node is reused before a new one is allocated.
    PointerSetNode* node = set->spare;
    if (node) {
        set->spare = node->next;
        --set->spare_count;
    } else {
        node = static_cast<PointerSetNode*>(_TIFFmallocExt(set->tif, sizeof(PointerSetNode)));
        if (!node) {
            FreeElt(set, elt);
            return false;
        }
    }
    // The bucket is recomputed because the rehash above may have changed bucket_count.
    PointerSetNode** head = &set->buckets[BucketOf(set, elt)];
    node->elt = elt;
    node->next = *head;
    *head = node;
    ++set->count;
    return true;
}

bool PointerSetRemove(TIFFPointerSet* set, const void* elt) {
    // Shrinking is checked before the search, so it can happen even when elt is not stored. With
    // 97 buckets and count at most 48, the set drops back to 53.
    if (set->size_index > 0 && set->count <= set->bucket_count / 2) {
        --set->size_index;
        if (!Rehash(set)) {
            ++set->size_index;
            return false;
        }
    }
    PointerSetNode** link = &set->buckets[BucketOf(set, elt)];
    while (PointerSetNode* node = *link) {
        if (set->equal(node->elt, elt)) {
            *link = node->next;
            FreeElt(set, node->elt);
            // The element is freed now. Only the bare node is kept, up to kMaxSpareNodes.
            if (set->spare_count < kMaxSpareNodes) {
                node->next = set->spare;
                set->spare = node;
                ++set->spare_count;
            } else {
                _TIFFfreeExt(set->tif, node);
            }
            --set->count;
            return true;
        }
        link = &node->next;
    }
    return false;
}

}  // namespace quarvel
