// The schedule of reads for a byte count that comes from the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/chunked_read.h"

namespace quarvel::test {
namespace {

// Drives ReadInGrowingChunks with a size callback that always reports `held` bytes already in the
// destination, and records the offset and size of each step it requests. The tests check three
// things: steps grow tenfold from 1 MiB while the destination is short, a small or already-held
// total is read in one step, and a step that returns false stops the read and makes the call fail.
constexpr tmsize kMiB = 1048576;

struct Steps {
    std::vector<tmsize> offsets, sizes;
};

// The step callback returns false only for the step whose index equals fail_at, so the default
// SIZE_MAX never fails a step.
Steps Schedule(tmsize size, tmsize held, size_t fail_at = SIZE_MAX, bool* ok = nullptr) {
    Steps s;
    const bool result = ReadInGrowingChunks(
        size, [held] { return held; },
        [&](tmsize done, tmsize n) {
            s.offsets.push_back(done);
            s.sizes.push_back(n);
            return s.sizes.size() - 1 != fail_at;
        });
    if (ok) *ok = result;
    return s;
}

TEST(ReadInGrowingChunks, GrowsTenfoldWhileTheDestinationIsShort) {
    const Steps s = Schedule(120 * kMiB, 0);
    // Tracing 120 MiB with nothing held: 1 + 10 + 100 = 111 MiB, which leaves 9 MiB for the last
    // step. Each offset is the running sum of the earlier sizes.
    EXPECT_EQ(s.sizes, (std::vector<tmsize>{kMiB, 10 * kMiB, 100 * kMiB, 9 * kMiB}));
    EXPECT_EQ(s.offsets, (std::vector<tmsize>{0, kMiB, 11 * kMiB, 111 * kMiB}));
    // After the 100 MiB step the rest comes in one read.
    EXPECT_EQ(Schedule(3000 * kMiB, 0).sizes,
              (std::vector<tmsize>{kMiB, 10 * kMiB, 100 * kMiB, 2889 * kMiB}));
}

TEST(ReadInGrowingChunks, OneReadWhenSmallOrAlreadyHeld) {
    EXPECT_EQ(Schedule(kMiB - 1, 0).sizes, (std::vector<tmsize>{kMiB - 1}));
    EXPECT_EQ(Schedule(50 * kMiB, 50 * kMiB).sizes, (std::vector<tmsize>{50 * kMiB}));
    EXPECT_TRUE(Schedule(0, 0).sizes.empty());
}

TEST(ReadInGrowingChunks, AFailedStepEndsTheRead) {
    bool ok = true;
    // Failing step index 1, the 10 MiB read, leaves exactly two recorded steps and no third.
    const Steps s = Schedule(120 * kMiB, 0, 1, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.sizes.size(), 2u);
}

}  // namespace
}  // namespace quarvel::test
