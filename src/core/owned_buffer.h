// A block from the handle's accounting allocator, freed on every way out
// unless release() hands it on.  Up to kInline elements live inside the
// object instead: no allocation, so nothing is accounted and no limit of the
// open options applies to them.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "core/handle.h"

namespace quarvel {

template <typename T, size_t kInline = 0>
class OwnedBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "the bytes are copied and freed raw");

  public:
    explicit OwnedBuffer(TIFF* tif) : tif_(tif) {}
    ~OwnedBuffer() { _TIFFfreeExt(tif_, heap_); }
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;
    OwnedBuffer(OwnedBuffer&& other) noexcept { take(other); }
    OwnedBuffer& operator=(OwnedBuffer&& other) noexcept {
        if (this != &other) {
            _TIFFfreeExt(tif_, heap_);
            take(other);
        }
        return *this;
    }

    // n elements, uninitialised; false when the allocator refused (it has
    // reported).  The caller has checked that n * sizeof(T) fits tmsize.
    [[nodiscard]] bool allocate(size_t n) {
        if (fits_inline(n)) return true;
        return adopt(_TIFFmallocExt(tif_, static_cast<tmsize>(n * sizeof(T))), n);
    }
    // n zeroed elements; n == 0 still allocates one element.
    [[nodiscard]] bool allocate_zeroed(size_t n) {
        if (fits_inline(n)) {
            std::memset(inline_, 0, sizeof inline_);
            return true;
        }
        return adopt(_TIFFcallocExt(tif_, static_cast<tmsize>(n == 0 ? 1 : n),
                                    static_cast<tmsize>(sizeof(T))),
                     n);
    }
    // nmemb * elem_size bytes with the overflow check and the message that
    // names what the memory is for.
    [[nodiscard]] bool allocate_checked(tmsize nmemb, tmsize elem_size, const char* what) {
        static_assert(sizeof(T) == 1, "the size is counted in bytes");
        clear();
        return adopt(_TIFFCheckMalloc(tif_, nmemb, elem_size, what),
                     static_cast<size_t>(nmemb) * static_cast<size_t>(elem_size));
    }

    // Takes p, a block of n elements from this handle's accounting allocator
    // (or null), freeing what was held before.
    void reset(T* p = nullptr, size_t n = 0) {
        clear();
        heap_ = p;
        size_ = p ? n : 0;
    }
    // For a reader that hands back a block it allocated: the slot it fills.
    // The reader knows the count, so size() stays 0.
    T** slot() {
        static_assert(kInline == 0, "a reader fills only a heap pointer");
        clear();
        return &heap_;
    }
    // Ownership passes to the caller (the handle); only heap blocks move.
    T* release() {
        assert(!inline_used_);
        size_ = 0;
        return std::exchange(heap_, nullptr);
    }

    [[nodiscard]] T* data() { return inline_used_ ? inline_ : heap_; }
    [[nodiscard]] const T* data() const { return inline_used_ ? inline_ : heap_; }
    [[nodiscard]] size_t size() const { return size_; }
    explicit operator bool() const { return data() != nullptr; }
    [[nodiscard]] std::span<T> span() { return {data(), size_}; }
    [[nodiscard]] std::span<const T> span() const { return {data(), size_}; }

  private:
    bool fits_inline(size_t n) {
        clear();
        if (kInline == 0 || n > kInline) return false;
        inline_used_ = true;
        size_ = n;
        return true;
    }
    bool adopt(void* p, size_t n) {
        heap_ = static_cast<T*>(p);
        size_ = heap_ ? n : 0;
        return heap_ != nullptr;
    }
    void clear() {
        _TIFFfreeExt(tif_, heap_);
        heap_ = nullptr;
        size_ = 0;
        inline_used_ = false;
    }
    void take(OwnedBuffer& other) {
        tif_ = other.tif_;
        heap_ = std::exchange(other.heap_, nullptr);
        size_ = std::exchange(other.size_, 0);
        inline_used_ = std::exchange(other.inline_used_, false);
        if (inline_used_) std::memcpy(inline_, other.inline_, sizeof inline_);
    }

    TIFF* tif_ = nullptr;
    T* heap_ = nullptr;
    size_t size_ = 0;
    bool inline_used_ = false;
    T inline_[kInline == 0 ? 1 : kInline]{};
};

// Scratch for converting values: small ones stay inside the object.
using ScratchBuffer = OwnedBuffer<uint8_t, 64>;

}  // namespace quarvel
