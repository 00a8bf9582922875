// The owning buffer over the accounting allocator: what it accounts, when it
// frees, and how ownership moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "core/handle.h"
#include "core/owned_buffer.h"
#include "support/memfile.h"

namespace quarvel::test {
namespace {

// A zeroed handle with a cumulated limit, so every accounted byte is ours.
class Accounted {
  public:
    // make_unique<TIFF>() value-initializes every field, so only the name and the cap are set
    // here. The cap bounds the running total that total() reads: Accounted(100) refuses a 101-byte
    // request while Accounted(1000) admits all the sizes used below.
    explicit Accounted(tmsize cumulated) : tif_(std::make_unique<TIFF>()) {
        tif_->tif_name = const_cast<char*>("owned.tif");
        tif_->tif_max_cumulated_mem_alloc = cumulated;
    }
    TIFF* get() const { return tif_.get(); }
    // Counted in bytes, not elements, and only for heap blocks taken through the handle.
    tmsize total() const { return tif_->tif_cur_cumulated_mem_alloc; }

  private:
    std::unique_ptr<TIFF> tif_;
};

// The second template argument is an inline capacity in elements. A request of 64 or fewer bytes
// stays inline and leaves the total at 0; 65 goes to the heap and adds 65. Shrinking to 10 returns
// the heap block and brings the total back to 0.
TEST(OwnedBuffer, InlineSizesAccountNothingLargerOnesUntilScopeEnds) {
    Accounted h(1000);
    {
        OwnedBuffer<uint8_t, 64> small(h.get());
        ASSERT_TRUE(small.allocate(64));
        EXPECT_EQ(small.span().size(), 64u);
        EXPECT_EQ(h.total(), 0);
        OwnedBuffer<uint8_t, 64> empty(h.get());
        ASSERT_TRUE(empty.allocate(0));
        EXPECT_TRUE(empty);  // zero bytes is still a usable buffer
        OwnedBuffer<uint8_t, 64> large(h.get());
        ASSERT_TRUE(large.allocate(65));
        EXPECT_EQ(h.total(), 65);
        ASSERT_TRUE(large.allocate(10));  // back inside: the heap block goes
        EXPECT_EQ(h.total(), 0);
        OwnedBuffer<uint32_t> words(h.get());
        ASSERT_TRUE(words.allocate_zeroed(5));
        // Five uint32_t words are accounted as 5 * 4 = 20 bytes.
        EXPECT_EQ(h.total(), 20);
        for (const uint32_t w : words.span()) EXPECT_EQ(w, 0u);
    }
    // Every heap block taken inside the scope is given back by the destructors.
    EXPECT_EQ(h.total(), 0);
}

TEST(OwnedBuffer, RefusalIsReportedByTheAllocatorAndLeavesItEmpty) {
    MessageLog log;
    Accounted h(100);
    OwnedBuffer<uint8_t> b(h.get());
    // With a cap of 100, one byte over is refused. The failure leaves the buffer false with size
    // 0, logs exactly one error and charges nothing.
    EXPECT_FALSE(b.allocate(101));
    EXPECT_FALSE(b);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(h.total(), 0);

    log.Clear();
    // The largest tmsize times a width of 2 cannot be represented, so the call fails. The message
    // carries the raw count and width together with the caller's description.
    EXPECT_FALSE(b.allocate_checked(std::numeric_limits<tmsize>::max(), 2, "a test value"));
    EXPECT_TRUE(log.HasError(
        "Failed to allocate memory for a test value (9223372036854775807 elements of 2 bytes "
        "each)"));
}

// A move leaves the source false and the total unchanged. After release() the 30 bytes stay
// charged until some buffer adopts the block with reset() and frees it.
TEST(OwnedBuffer, ReleaseMoveAndAdoptPassOwnershipOnce) {
    Accounted h(1000);
    OwnedBuffer<uint8_t> a(h.get());
    ASSERT_TRUE(a.allocate(30));
    OwnedBuffer<uint8_t> b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.size(), 30u);
    EXPECT_EQ(h.total(), 30);

    uint8_t* p = b.release();
    EXPECT_FALSE(b);
    EXPECT_EQ(h.total(), 30);
    {
        OwnedBuffer<uint8_t> c(h.get());
        c.reset(p, 30);
    }
    EXPECT_EQ(h.total(), 0);

    OwnedBuffer<uint8_t, 8> in(h.get());
    ASSERT_TRUE(in.allocate(3));
    in.data()[2] = 7;
    OwnedBuffer<uint8_t, 8> moved(h.get());
    ASSERT_TRUE(moved.allocate(100));
    // The three bytes that lived inline are carried over, so the 7 written at index 2 survives the
    // move.
    moved = std::move(in);  // frees the heap block it held
    EXPECT_EQ(h.total(), 0);
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved.data()[2], 7);
}

}  // namespace
}  // namespace quarvel::test
