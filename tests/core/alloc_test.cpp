// The accounting allocator, the memory limits of the open options and the
// overflow-safe size operations.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/handle.h"
#include "support/memfile.h"

namespace quarvel::test {
namespace {

// Each test builds a handle with Limited or opens one on a MemFile, then checks both the returned
// pointers and the running total that the Ext allocators keep in tif_cur_cumulated_mem_alloc.
// Every refusal is matched against the exact message captured by MessageLog, with SingleLimit and
// CumulatedLimit rebuilding the expected texts from the numbers involved. kMax is the largest
// tmsize and serves as an overflowing size and as the base for products just past it. Each test
// frees what it allocates so totals return to zero, and the open tests also cover refusal before a
// handle exists and the leak report at cleanup.
constexpr tmsize kMax = std::numeric_limits<tmsize>::max();

// Expected text when one request exceeds the single limit, e.g. SingleLimit(65, 64) for a 65-byte
// request under a 64-byte limit.
std::string SingleLimit(tmsize size, tmsize limit) {
    return "Memory allocation of " + std::to_string(size) + " bytes is beyond the " +
           std::to_string(limit) + " byte limit defined in open options";
}

// Expected text when live bytes plus a request exceed the cumulated limit: 90 live bytes plus an
// 11-byte request against 100 reads "90 + 11".
std::string CumulatedLimit(tmsize total, tmsize size, tmsize limit) {
    return "Cumulated memory allocation of " + std::to_string(total) + " + " +
           std::to_string(size) + " bytes is beyond the " + std::to_string(limit) +
           " cumulated byte limit defined in open options";
}

// A zeroed handle that carries only a name and memory limits, so that the
// totals seen by a test are exactly its own allocations.
class Limited {
  public:
    // make_unique value-initialises the TIFF, so the running total and every field not set here
    // start at zero; the literal name is only read, and becomes the module of checked-allocation
    // errors.
    Limited(tmsize single, tmsize cumulated) : tif_(std::make_unique<TIFF>()) {
        tif_->tif_name = const_cast<char*>("limited.tif");
        tif_->tif_max_single_mem_alloc = single;
        tif_->tif_max_cumulated_mem_alloc = cumulated;
    }
    TIFF* get() const { return tif_.get(); }
    tmsize total() const { return tif_->tif_cur_cumulated_mem_alloc; }

  private:
    std::unique_ptr<TIFF> tif_;
};

// ASSERT_EQ guards the indexing below, but inside a void helper it returns only from here, so the
// calling test carries on.
void ExpectOnlyError(const MessageLog& log, const std::string& module, const std::string& text) {
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].error);
    EXPECT_EQ(log.messages()[0].module, module);
    EXPECT_EQ(log.messages()[0].text, text);
}

// ---- Cumulated limit ---------------------------------------------------------------

TEST(CumulatedLimit, CountsLiveBlocksAgainstTheLimit) {
    MessageLog log;
    Limited h(0, 100);
    TIFF* tif = h.get();
    // 90 bytes fit under the 100-byte cumulated limit and are counted at once.
    void* a = _TIFFmallocExt(tif, 90);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(h.total(), 90);
    // The requested size is kept in the 16 bytes before the block.
    tmsize stored;
    std::memcpy(&stored, static_cast<uint8_t*>(a) - 16, sizeof stored);
    EXPECT_EQ(stored, 90);

    // 90 + 11 = 101 exceeds 100, so malloc, calloc and realloc from null are each refused under
    // their own module name and the total stays 90.
    EXPECT_EQ(_TIFFmallocExt(tif, 11), nullptr);
    ExpectOnlyError(log, "_TIFFmallocExt", CumulatedLimit(90, 11, 100));
    log.Clear();
    EXPECT_EQ(_TIFFcallocExt(tif, 11, 1), nullptr);
    ExpectOnlyError(log, "_TIFFcallocExt", CumulatedLimit(90, 11, 100));
    log.Clear();
    EXPECT_EQ(_TIFFreallocExt(tif, nullptr, 11), nullptr);
    ExpectOnlyError(log, "_TIFFreallocExt", CumulatedLimit(90, 11, 100));
    log.Clear();
    // Even kMax, whose sum with 90 cannot be represented, is refused with the cumulated message
    // instead of wrapping into an accepted size.
    EXPECT_EQ(_TIFFmallocExt(tif, kMax), nullptr);
    ExpectOnlyError(log, "_TIFFmallocExt", CumulatedLimit(90, kMax, 100));
    log.Clear();
    EXPECT_EQ(h.total(), 90);

    // 10 more brings the total to exactly 100, which passes: only exceeding the limit is refused.
    void* b = _TIFFmallocExt(tif, 10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(h.total(), 100);
    // A block of user size 0 is still a block when sizes are accounted.
    void* empty = _TIFFmallocExt(tif, 0);
    EXPECT_NE(empty, nullptr);
    // The zero-size block adds nothing to the total, yet unlike the plain allocator it returns a
    // non-null pointer.
    EXPECT_EQ(h.total(), 100);
    EXPECT_TRUE(log.messages().empty());

    _TIFFfreeExt(tif, a);
    _TIFFfreeExt(tif, b);
    _TIFFfreeExt(tif, empty);
    // Freeing null is accepted and changes no total.
    _TIFFfreeExt(tif, nullptr);
    // Each free subtracts the size stored in the block's header, returning the total to zero.
    EXPECT_EQ(h.total(), 0);
}

TEST(CumulatedLimit, ReallocAccountsGrowthAndShrinking) {
    MessageLog log;
    Limited h(0, 100);
    TIFF* tif = h.get();
    // Realloc of null behaves as a fresh allocation of 10 bytes.
    auto* p = static_cast<uint8_t*>(_TIFFreallocExt(tif, nullptr, 10));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h.total(), 10);
    for (uint8_t i = 0; i < 10; ++i) p[i] = i;

    // Growing from 10 to 100 adds only the 90-byte difference, and the first bytes survive the
    // move.
    p = static_cast<uint8_t*>(_TIFFreallocExt(tif, p, 100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h.total(), 100);
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(p[i], i);

    // Growing past the limit fails on the growth alone and keeps the block.
    EXPECT_EQ(_TIFFreallocExt(tif, p, 101), nullptr);
    // The message names the growth of 1 byte, not the new size of 101.
    ExpectOnlyError(log, "_TIFFreallocExt", CumulatedLimit(100, 1, 100));
    log.Clear();
    // The failed growth leaves both the total and the old block untouched.
    EXPECT_EQ(h.total(), 100);
    EXPECT_EQ(p[9], 9);

    // Shrinking never meets the limit, even when the total is at it.
    p = static_cast<uint8_t*>(_TIFFreallocExt(tif, p, 4));
    ASSERT_NE(p, nullptr);
    // Shrinking to 4 lowers the total by 96.
    EXPECT_EQ(h.total(), 4);
    EXPECT_EQ(p[3], 3);
    // 32 x 3 = 96 brings the total back to exactly 100.
    void* q = _TIFFcallocExt(tif, 32, 3);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(h.total(), 100);
    // Reallocating to size 0 still returns a block, which now counts 0, so the total drops by 4 to
    // 96.
    p = static_cast<uint8_t*>(_TIFFreallocExt(tif, p, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h.total(), 96);
    EXPECT_TRUE(log.messages().empty());
    _TIFFfreeExt(tif, p);
    _TIFFfreeExt(tif, q);
    EXPECT_EQ(h.total(), 0);
}

// ---- Single limit ----------------------------------------------------------------

TEST(SingleLimit, AppliesToEachAllocatorWithOrWithoutCumulatedLimit) {
    // The single limit is enforced whether the cumulated limit is zero, negative or generous.
    for (const tmsize cumulated : {tmsize{0}, tmsize{-1}, tmsize{1000}}) {
        SCOPED_TRACE("cumulated limit " + std::to_string(cumulated));
        MessageLog log;
        Limited h(64, cumulated);
        TIFF* tif = h.get();
        EXPECT_EQ(_TIFFmallocExt(tif, 65), nullptr);
        ExpectOnlyError(log, "_TIFFmallocExt", SingleLimit(65, 64));
        log.Clear();
        // 13 x 5 = 65, so calloc is checked on the product.
        EXPECT_EQ(_TIFFcallocExt(tif, 13, 5), nullptr);
        ExpectOnlyError(log, "_TIFFcallocExt", SingleLimit(65, 64));
        log.Clear();
        void* p = _TIFFmallocExt(tif, 64);
        ASSERT_NE(p, nullptr);
        // Unlike the cumulated check, realloc tests the whole new size of 65 against the single
        // limit, not the 1-byte growth.
        EXPECT_EQ(_TIFFreallocExt(tif, p, 65), nullptr);
        ExpectOnlyError(log, "_TIFFreallocExt", SingleLimit(65, 64));
        log.Clear();
        // 16 x 4 = 64 sits exactly at the limit and passes.
        void* c = _TIFFcallocExt(tif, 16, 4);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(log.messages().empty());
        _TIFFfreeExt(tif, p);
        _TIFFfreeExt(tif, c);
        EXPECT_EQ(h.total(), 0);
    }
}

// ---- Without limits ----------------------------------------------------------------

TEST(Accounting, ZeroSizeAndCallocEdgesFollowThePlainAllocator) {
    MessageLog log;
    Limited unlimited(0, 0);
    Limited accounted(0, 1000);
    // The plain allocator gives null for a zero size or count, and the Ext variant follows it
    // without a handle or without accounting.
    EXPECT_EQ(_TIFFmalloc(0), nullptr);
    EXPECT_EQ(_TIFFcalloc(0, 4), nullptr);
    EXPECT_EQ(_TIFFcalloc(4, 0), nullptr);
    EXPECT_EQ(_TIFFmallocExt(nullptr, 0), nullptr);
    EXPECT_EQ(_TIFFmallocExt(unlimited.get(), 0), nullptr);

    // The same edge cases run with no handle, with an unlimited handle and with an accounted one.
    for (TIFF* tif : {static_cast<TIFF*>(nullptr), unlimited.get(), accounted.get()}) {
        SCOPED_TRACE(tif ? (tif->tif_max_cumulated_mem_alloc ? "accounted" : "unlimited")
                         : "no handle");
        // Zero, negative and overflowing products give null without a message.
        EXPECT_EQ(_TIFFcallocExt(tif, 0, 5), nullptr);
        EXPECT_EQ(_TIFFcallocExt(tif, 5, 0), nullptr);
        EXPECT_EQ(_TIFFcallocExt(tif, -1, 5), nullptr);
        // (kMax/2 + 1) x 2 and 3 x (kMax/3 + 1) each exceed kMax by at least one.
        EXPECT_EQ(_TIFFcallocExt(tif, kMax / 2 + 1, 2), nullptr);
        EXPECT_EQ(_TIFFcallocExt(tif, 3, kMax / 3 + 1), nullptr);
        EXPECT_TRUE(log.messages().empty());

        auto* z = static_cast<uint8_t*>(_TIFFcallocExt(tif, 7, 3));
        ASSERT_NE(z, nullptr);
        // All 7 x 3 = 21 bytes come back zeroed.
        for (int i = 0; i < 21; ++i) EXPECT_EQ(z[i], 0) << i;
        if (tif) {
            // Only the accounted handle adds the 21 bytes to its total.
            EXPECT_EQ(tif->tif_cur_cumulated_mem_alloc, tif == accounted.get() ? 21 : 0);
        }
        _TIFFfreeExt(tif, z);
    }
    EXPECT_EQ(accounted.total(), 0);
    EXPECT_EQ(unlimited.total(), 0);
}

// ---- Limits given at open ------------------------------------------------------------

TEST(OpenLimits, HandleLargerThanALimitIsRefusedBeforeAllocation) {
    // As the expected message shows, open first requests sizeof(TIFF) plus the name and its
    // terminator as one block.
    const auto handle_size = static_cast<tmsize>(sizeof(TIFF) + std::strlen("mem.tif") + 1);
    struct Case {
        tmsize single, cumulated;
        const char* kind;
    };
    // Single limits below the handle size, a cumulated limit below it, and a negative single limit
    // with a cumulated limit one byte short of it.
    for (const Case c :
         {Case{10, 0, "byte"}, Case{handle_size - 1, 0, "byte"}, Case{0, 10, "cumulated byte"},
          Case{-5, handle_size - 1, "cumulated byte"}}) {
        SCOPED_TRACE(std::to_string(c.single) + "/" + std::to_string(c.cumulated));
        // Options come either from the log, whose messages are then flagged per handle, or
        // straight from TIFFOpenOptionsAlloc.
        for (const bool through_handler : {false, true}) {
            MessageLog log;
            TIFFOpenOptions* opts = through_handler ? log.Options() : TIFFOpenOptionsAlloc();
            TIFFOpenOptionsSetMaxSingleMemAlloc(opts, c.single);
            TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts, c.cumulated);
            MemFile f;
            EXPECT_EQ(f.Open("w", opts), nullptr);
            // The message names the single limit when it is positive and the cumulated one
            // otherwise, so {-5, handle_size - 1} reports handle_size - 1 as a "cumulated byte"
            // limit.
            const tmsize limit = c.single > 0 ? c.single : c.cumulated;
            ExpectOnlyError(log, "TIFFClientOpenExt",
                            "mem.tif: Memory allocation of " + std::to_string(handle_size) +
                                " bytes is beyond the " + std::to_string(limit) + " " + c.kind +
                                " limit defined in open options");
            EXPECT_EQ(log.messages()[0].per_handle, through_handler);
            // A refused open writes nothing to the memory file.
            EXPECT_TRUE(f.data.empty());
            // Only options allocated here are freed; the others were obtained from the log.
            if (!through_handler) TIFFOpenOptionsFree(opts);
        }
    }
}

TEST(OpenLimits, HandleAppliesTheLimitsAndReportsLeaksAtCleanup) {
    MessageLog log;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, 1 << 20);
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts, 1 << 24);
    TIFFOpenOptionsSetWarnAboutUnknownTags(opts, 1);
    MemFile f;
    TIFF* tif = f.Open("w", opts);
    TIFFOpenOptionsFree(opts);
    ASSERT_NE(tif, nullptr);
    // The handle holds its own settings, since opts was already freed before this check.
    EXPECT_EQ(tif->tif_warn_about_unknown_tags, 1);
    // Open's own allocations are already counted, so later totals are checked relative to base.
    const tmsize base = tif->tif_cur_cumulated_mem_alloc;

    // One byte over the single limit is refused while the cumulated limit still has room.
    EXPECT_EQ(_TIFFmallocExt(tif, (1 << 20) + 1), nullptr);
    ExpectOnlyError(log, "_TIFFmallocExt", SingleLimit((1 << 20) + 1, 1 << 20));
    log.Clear();
    void* balanced = _TIFFmallocExt(tif, 100);
    void* leaked = _TIFFmallocExt(tif, 24);
    ASSERT_NE(balanced, nullptr);
    ASSERT_NE(leaked, nullptr);
    EXPECT_EQ(tif->tif_cur_cumulated_mem_alloc, base + 124);
    _TIFFfreeExt(tif, balanced);

    // Close reports the 24 bytes still counted, under the module TIFFCleanup, and still closes the
    // file.
    TIFFClose(tif);
    ExpectOnlyError(log, "TIFFCleanup", "tif_cur_cumulated_mem_alloc = 24 whereas it should be 0");
    EXPECT_TRUE(f.closed);
    // With the handle gone, the leaked block is freed with the plain allocator at its header
    // start, 16 bytes before the user pointer.
    _TIFFfree(static_cast<uint8_t*>(leaked) - 16);
}

TEST(OpenLimits, BalancedHandleClosesSilently) {
    MessageLog log;
    TIFFOpenOptions* opts = log.Options();
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts, 1 << 20);
    MemFile f;
    TIFF* tif = f.Open("w", opts);
    ASSERT_NE(tif, nullptr);
    // Allocating 10, growing to 50 and freeing leaves the total balanced, so close stays silent.
    _TIFFfreeExt(tif, _TIFFreallocExt(tif, _TIFFmallocExt(tif, 10), 50));
    TIFFClose(tif);
    EXPECT_TRUE(log.messages().empty());
}

// ---- Checked allocation ----------------------------------------------------------

TEST(CheckMalloc, RefusesBadCountsWithTheFileNameAsModule) {
    struct Case {
        tmsize count, size;
    };
    MessageLog log;
    Limited h(0, 0);
    // Zero or negative counts, a zero size, and products that overflow tmsize.
    for (const Case c :
         {Case{0, 4}, Case{-3, 4}, Case{4, 0}, Case{kMax, 2}, Case{kMax / 8 + 1, 8}}) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
        log.Clear();
        EXPECT_EQ(_TIFFCheckMalloc(h.get(), c.count, c.size, "strip array"), nullptr);
        // The module is the handle's name, not the function name.
        ExpectOnlyError(log, "limited.tif",
                        "Failed to allocate memory for strip array (" + std::to_string(c.count) +
                            " elements of " + std::to_string(c.size) + " bytes each)");
    }
}

TEST(CheckMalloc, AllocatesThroughTheAccountingAndKeepsTheOldBlockOnFailure) {
    MessageLog log;
    Limited h(0, 100);
    TIFF* tif = h.get();
    // 5 x 4 = 20 bytes are counted through the accounting allocator.
    auto* p = static_cast<uint32_t*>(_TIFFCheckMalloc(tif, 5, 4, "offsets"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h.total(), 20);
    p[4] = 0xCAFE;
    // 10 x 4 = 40, so the growth of 20 takes the total to 40 and the contents move along.
    p = static_cast<uint32_t*>(_TIFFCheckRealloc(tif, p, 10, 4, "offsets"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h.total(), 40);
    EXPECT_EQ(p[4], 0xCAFEu);

    // A refusal by the allocator is reported by it, then by the checked call.
    EXPECT_EQ(_TIFFCheckRealloc(tif, p, 40, 4, "offsets"), nullptr);
    ASSERT_EQ(log.errors().size(), 2u);
    // 40 x 4 = 160 means a growth of 120 on 40 live bytes; the allocator logs that first, then the
    // checked call adds its own error.
    EXPECT_EQ(log.messages()[0].text, CumulatedLimit(40, 120, 100));
    EXPECT_EQ(log.messages()[1].module, "limited.tif");
    EXPECT_EQ(log.messages()[1].text,
              "Failed to allocate memory for offsets (40 elements of 4 bytes each)");
    // The refused realloc leaves the old block in place and readable.
    EXPECT_EQ(p[4], 0xCAFEu);
    _TIFFfreeExt(tif, p);
    EXPECT_EQ(h.total(), 0);
}

// ---- Overflow-safe arithmetic ----------------------------------------------------

TEST(Multiply, ReportsOverflowAndReturnsZero) {
    MessageLog log;
    Limited h(0, 0);
    TIFF* tif = h.get();
    // 65535 x 65537 = 4294967295 fits exactly, and a zero operand gives 0 silently here.
    EXPECT_EQ(_TIFFMultiply32(tif, 65535, 65537, "w32"), 0xFFFFFFFFu);
    EXPECT_EQ(_TIFFMultiply32(tif, 0, 0xFFFFFFFF, "w32"), 0u);
    EXPECT_EQ(_TIFFMultiply32(tif, 0xFFFFFFFF, 0, "w32"), 0u);
    EXPECT_EQ(_TIFFMultiply64(tif, UINT64_MAX, 1, "w64"), UINT64_MAX);
    // 2^32 x (2^32 - 1) = 2^64 - 2^32 still fits in 64 bits.
    EXPECT_EQ(_TIFFMultiply64(tif, 0x100000000u, 0xFFFFFFFFu, "w64"), 0xFFFFFFFF00000000u);
    EXPECT_EQ(_TIFFMultiplySSize(tif, 3, kMax / 3, "ws"), kMax / 3 * 3);
    EXPECT_EQ(_TIFFUInt64ToSSize(tif, static_cast<uint64_t>(kMax), "wu"), kMax);
    EXPECT_TRUE(log.messages().empty());

    // 65536 x 65536 = 2^32 overflows, so 0 is returned and the where-string serves as both module
    // and text.
    EXPECT_EQ(_TIFFMultiply32(tif, 65536, 65536, "w32"), 0u);
    ExpectOnlyError(log, "w32", "Integer overflow in w32");
    log.Clear();
    EXPECT_EQ(_TIFFMultiply64(tif, 0x100000000u, 0x100000000u, "w64"), 0u);
    ExpectOnlyError(log, "w64", "Integer overflow in w64");
    log.Clear();
    EXPECT_EQ(_TIFFMultiplySSize(tif, kMax / 2 + 1, 2, "ws"), 0);
    ExpectOnlyError(log, "ws", "Integer overflow in ws");
    log.Clear();
    // kMax + 1 does not fit a tmsize; this message omits the where-string.
    EXPECT_EQ(_TIFFUInt64ToSSize(tif, static_cast<uint64_t>(kMax) + 1, "wu"), 0);
    ExpectOnlyError(log, "wu", "Integer overflow");
    log.Clear();
    // Unlike the unsigned helpers, the signed multiply treats a zero or negative operand as
    // invalid and reports it.
    for (const auto& [a, b] : {std::pair<tmsize, tmsize>{0, 5}, {5, 0}, {-1, 5}, {5, -1}}) {
        SCOPED_TRACE(std::to_string(a) + " x " + std::to_string(b));
        EXPECT_EQ(_TIFFMultiplySSize(tif, a, b, "ws"), 0);
        ExpectOnlyError(log, "ws", "Invalid argument to _TIFFMultiplySSize() in ws");
        log.Clear();
    }

    // Without a handle or a where-string the signed helpers stay silent.
    EXPECT_EQ(_TIFFMultiplySSize(nullptr, 0, 5, "ws"), 0);
    EXPECT_EQ(_TIFFMultiplySSize(tif, 0, 5, nullptr), 0);
    // Even an overflow stays silent when the where-string is null.
    EXPECT_EQ(_TIFFMultiplySSize(tif, kMax, 2, nullptr), 0);
    EXPECT_EQ(_TIFFUInt64ToSSize(nullptr, UINT64_MAX, "wu"), 0);
    EXPECT_EQ(_TIFFUInt64ToSSize(tif, UINT64_MAX, nullptr), 0);
    EXPECT_TRUE(log.messages().empty());
}

// Negatives and -0 give 0, fractions truncate, values from 4294967295 up and NaN give the maximum.
TEST(Clamp, DoubleToUInt32) {
    const struct {
        double in;
        uint32_t out;
    } cases[] = {
        {-1.0, 0},
        {-1e300, 0},
        {-0.0, 0},
        {3.7, 3},
        {0.999, 0},
        {4294967295.0, 4294967295u},
        {4294967295.5, 4294967295u},
        {1e10, 4294967295u},
        {INFINITY, 4294967295u},
        {-INFINITY, 0},
        {NAN, 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(_TIFFClampDoubleToUInt32(c.in), c.out) << c.in;
}

// Out-of-range and infinite inputs clamp to plus or minus FLT_MAX, tiny values underflow to zero,
// and NaN stays NaN.
TEST(Clamp, DoubleToFloat) {
    const struct {
        double in;
        float out;
    } cases[] = {
        {1e39, FLT_MAX},
        {-1e39, -FLT_MAX},
        {INFINITY, FLT_MAX},
        {-INFINITY, -FLT_MAX},
        {static_cast<double>(FLT_MAX), FLT_MAX},
        {1.5, 1.5f},
        {-0.25, -0.25f},
        {1e-50, 0.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(_TIFFClampDoubleToFloat(c.in), c.out) << c.in;
    EXPECT_TRUE(std::isnan(_TIFFClampDoubleToFloat(NAN)));
}

}  // namespace
}  // namespace quarvel::test
