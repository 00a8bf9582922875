// The accounting allocator and the overflow-safe size operations.
//
// With a cumulated limit every block carries a 16-byte prefix whose first
// 8 bytes hold the size the caller asked for, so a free can take it off the
// running total.  The limit is fixed at open, so a block is always freed
// under the rule it was made with.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/handle.h"

namespace {

// Callers only see the address 16 bytes past the real block start. Every helper below converts
// between the two by this offset, and it applies only while a cumulated limit is set.
constexpr tmsize kPrefix = 16;
constexpr tmsize kSSizeMax = std::numeric_limits<tmsize>::max();

uint8_t* AllocBlockStart(void* p) { return static_cast<uint8_t*>(p) - kPrefix; }

// Reads the size recorded in the prefix with memcpy, so the prefix needs no alignment for tmsize.
tmsize AllocBlockSize(void* p) {
    tmsize size;
    std::memcpy(&size, AllocBlockStart(p), sizeof size);
    return size;
}

// Records the new size and moves the running total by the difference. A block reallocated from 100
// to 40 bytes lowers the total by 60; fresh blocks pass old_size 0.
void* AllocFinishBlock(TIFF* tif, void* block, tmsize size, tmsize old_size) {
    auto* start = static_cast<uint8_t*>(block);
    std::memcpy(start, &size, sizeof size);
    tif->tif_cur_cumulated_mem_alloc += size - old_size;
    return start + kPrefix;
}

// A limit of zero or below means no per-call limit. The test uses the caller's size, without the
// prefix.
[[nodiscard]] bool AllocWithinSingleLimit(TIFF* tif, tmsize size, const char* module) {
    if (tif->tif_max_single_mem_alloc > 0 && size > tif->tif_max_single_mem_alloc) {
        return quarvel::failWith(
            false, tif, module,
            "Memory allocation of %lu bytes is beyond the %lu byte limit defined in open "
            "options",
            static_cast<unsigned long>(size),
            static_cast<unsigned long>(tif->tif_max_single_mem_alloc));
    }
    return true;
}

// Checking size against the maximum minus the prefix keeps size + 16 from overflowing. Growth is
// compared with the remaining headroom rather than added to the total, so the test cannot overflow
// either. With limit 1000 and total 900, a growth of 150 exceeds 100 and is refused.
[[nodiscard]] bool AllocWithinCumulatedLimit(TIFF* tif, tmsize size, tmsize growth,
                                             const char* module) {
    const tmsize limit = tif->tif_max_cumulated_mem_alloc;
    if (size > kSSizeMax - kPrefix || growth > limit - tif->tif_cur_cumulated_mem_alloc) {
        return quarvel::failWith(
            false, tif, module,
            "Cumulated memory allocation of %lu + %lu bytes is beyond the %lu cumulated "
            "byte limit defined in open options",
            static_cast<unsigned long>(tif->tif_cur_cumulated_mem_alloc),
            static_cast<unsigned long>(growth), static_cast<unsigned long>(limit));
    }
    return true;
}

}  // namespace

void* _TIFFmallocExt(TIFF* tif, tmsize s) {
    static const char module[] = "_TIFFmallocExt";
    // Without a handle there is no limit and no prefix, so such a block must also be freed without
    // a handle.
    if (!tif) return _TIFFmalloc(s);
    if (!AllocWithinSingleLimit(tif, s, module)) return nullptr;
    if (tif->tif_max_cumulated_mem_alloc > 0) {
        // Negative sizes are refused here; with no cumulated limit they reach _TIFFmalloc
        // unchanged.
        if (s < 0 || !AllocWithinCumulatedLimit(tif, s, s, module)) return nullptr;
        void* block = _TIFFmalloc(s + kPrefix);
        return block ? AllocFinishBlock(tif, block, s, 0) : nullptr;
    }
    return _TIFFmalloc(s);
}

void* _TIFFcallocExt(TIFF* tif, tmsize nmemb, tmsize siz) {
    static const char module[] = "_TIFFcallocExt";
    // Zero, negative or overflowing counts return null without a message, before any handle is
    // consulted.
    if (nmemb < 1 || siz < 1 || nmemb > kSSizeMax / siz) return nullptr;
    if (!tif) return _TIFFcalloc(nmemb, siz);
    const tmsize size = nmemb * siz;
    if (!AllocWithinSingleLimit(tif, size, module)) return nullptr;
    if (tif->tif_max_cumulated_mem_alloc > 0) {
        if (!AllocWithinCumulatedLimit(tif, size, size, module)) return nullptr;
        // One element of the full size plus the prefix, so the prefix is zeroed as well and then
        // overwritten with the size.
        void* block = _TIFFcalloc(1, size + kPrefix);
        return block ? AllocFinishBlock(tif, block, size, 0) : nullptr;
    }
    return _TIFFcalloc(nmemb, siz);
}

void* _TIFFreallocExt(TIFF* tif, void* p, tmsize s) {
    static const char module[] = "_TIFFreallocExt";
    if (!tif) return _TIFFrealloc(p, s);
    if (!AllocWithinSingleLimit(tif, s, module)) return nullptr;
    if (tif->tif_max_cumulated_mem_alloc > 0) {
        // The old size comes from the prefix, so p must come from this allocator under the same
        // limit. A null p acts as a fresh allocation.
        const tmsize old_size = p ? AllocBlockSize(p) : 0;
        // Shrinking skips the cumulated check and only lowers the total in AllocFinishBlock.
        if (s > old_size && !AllocWithinCumulatedLimit(tif, s, s - old_size, module))
            return nullptr;
        if (s < 0 || s > kSSizeMax - kPrefix) return nullptr;
        void* block = _TIFFrealloc(p ? AllocBlockStart(p) : nullptr, s + kPrefix);
        return block ? AllocFinishBlock(tif, block, s, old_size) : nullptr;
    }
    return _TIFFrealloc(p, s);
}

void _TIFFfreeExt(TIFF* tif, void* p) {
    // A null p skips the bookkeeping and goes straight to _TIFFfree.
    if (tif && p && tif->tif_max_cumulated_mem_alloc > 0) {
        tif->tif_cur_cumulated_mem_alloc -= AllocBlockSize(p);
        p = AllocBlockStart(p);
    }
    _TIFFfree(p);
}

// Zero doubles as the error result. A message is issued only when both the handle and where are
// given.
tmsize _TIFFMultiplySSize(TIFF* tif, tmsize first, tmsize second, const char* where) {
    if (first <= 0 || second <= 0) {
        if (tif && where)
            TIFFErrorExtR(tif, where, "Invalid argument to _TIFFMultiplySSize() in %s", where);
        return 0;
    }
    if (first > kSSizeMax / second) {
        if (tif && where) TIFFErrorExtR(tif, where, "Integer overflow in %s", where);
        return 0;
    }
    return first * second;
}

tmsize _TIFFUInt64ToSSize(TIFF* tif, uint64_t val, const char* module) {
    if (val > static_cast<uint64_t>(kSSizeMax)) {
        if (tif && module) TIFFErrorExtR(tif, module, "Integer overflow");
        return 0;
    }
    return static_cast<tmsize>(val);
}

// Out-of-range values clamp to ±FLT_MAX instead of becoming infinity. NaN fails both comparisons
// and is converted unchanged.
float _TIFFClampDoubleToFloat(double val) {
    if (val > FLT_MAX) return FLT_MAX;
    if (val < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(val);
}

extern "C" {

void* _TIFFCheckRealloc(TIFF* tif, void* buffer, tmsize nmemb, tmsize elem_size, const char* what) {
    // The product is checked before it is formed. A failed check and a failed allocation both fall
    // through to the same message.
    if (nmemb >= 1 && elem_size >= 1 && nmemb <= kSSizeMax / elem_size) {
        if (void* p = _TIFFreallocExt(tif, buffer, nmemb * elem_size)) return p;
    }
    return quarvel::failWith(nullptr, tif, tif ? tif->tif_name : nullptr,
                             "Failed to allocate memory for %s (%ld elements of %ld bytes each)",
                             what, static_cast<long>(nmemb), static_cast<long>(elem_size));
}

void* _TIFFCheckMalloc(TIFF* tif, tmsize nmemb, tmsize elem_size, const char* what) {
    return _TIFFCheckRealloc(tif, nullptr, nmemb, elem_size, what);
}

uint32_t _TIFFMultiply32(TIFF* tif, uint32_t first, uint32_t second, const char* where) {
    uint32_t product;
    // A zero second factor needs no check. On overflow the result is 0, which cannot be told apart
    // from a genuine zero product.
    if (second && __builtin_mul_overflow(first, second, &product)) {
        return quarvel::failWith(uint32_t{0}, tif, where, "Integer overflow in %s", where);
    }
    return first * second;
}

uint64_t _TIFFMultiply64(TIFF* tif, uint64_t first, uint64_t second, const char* where) {
    uint64_t product;
    if (second && __builtin_mul_overflow(first, second, &product)) {
        return quarvel::failWith(uint64_t{0}, tif, where, "Integer overflow in %s", where);
    }
    return first * second;
}

uint32_t _TIFFClampDoubleToUInt32(double val) {
    if (val < 0) return 0;
    // NaN maps to the maximum and negatives to 0. In-range values truncate, so 3.9 becomes 3.
    if (val > 4294967295.0 || std::isnan(val)) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(val);
}

}  // extern "C"
