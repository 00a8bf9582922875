// The test kit's own guarantees that fuzz targets and benchmarks rely on: a
// view never copies or writes its bytes, and a range of a built file is that
// part of the whole file.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MemFileView, ReadsAndMapsTheBytesThemselves) {
    const Bytes input = {1, 2, 3, 4, 5};
    MemFile f = MemFile::View(input);
    void* base = nullptr;
    toff size = 0;
    ASSERT_EQ(MemFile::Map(&f, &base, &size), 1);
    // The mapped base is the caller's vector storage itself and data stays empty, so viewing
    // copies nothing.
    EXPECT_EQ(base, input.data());
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(f.data.empty());

    uint8_t buf[8] = {};
    EXPECT_EQ(MemFile::Seek(&f, 3, SEEK_SET), 3u);
    // From position 3 only two of the five bytes remain, so the read is short and the next read
    // returns 0 at end of file.
    EXPECT_EQ(MemFile::Read(&f, buf, 8), 2);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(MemFile::Read(&f, buf, 8), 0);
}

TEST(MemFileView, FirstWriteCopiesAndStopsMapping) {
    const Bytes input = {1, 2, 3, 4};
    MemFile f = MemFile::View(input);
    uint8_t patch[] = {9, 9, 9};
    MemFile::Seek(&f, 2, SEEK_SET);
    ASSERT_EQ(MemFile::Write(&f, patch, 3), 3);
    // The write landed on a copy: the input is unchanged, and data holds the original four bytes
    // patched from offset 2 and grown to five.
    EXPECT_EQ(input, (Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(f.isView());
    EXPECT_EQ(f.data, (Bytes{1, 2, 9, 9, 9}));
    EXPECT_EQ(MemFile::Size(&f), 5u);
    void* base = nullptr;
    toff size = 0;
    // After the copy the file is no longer mappable, so Map returns 0.
    EXPECT_EQ(MemFile::Map(&f, &base, &size), 0);
}

TEST(MemFile, LimitsOnWritesAndSeeks) {
    MemFile f;
    f.max_size = 10;
    uint8_t buf[8] = {};
    EXPECT_EQ(MemFile::Write(&f, buf, 8), 8);
    // With 8 of 10 bytes used, 3 more would pass max_size and the whole write fails, while 2 fit
    // exactly.
    EXPECT_EQ(MemFile::Write(&f, buf, 3), -1);  // would end at 11
    EXPECT_EQ(MemFile::Write(&f, buf, 2), 2);
    // Seek's limit is inclusive: exactly 1 TiB succeeds, while one byte more fails, as does the
    // unknown whence 7.
    EXPECT_EQ(MemFile::Seek(&f, uint64_t{1} << 40, SEEK_SET), uint64_t{1} << 40);
    EXPECT_EQ(MemFile::Seek(&f, (uint64_t{1} << 40) + 1, SEEK_SET), static_cast<toff>(-1));
    EXPECT_EQ(MemFile::Seek(&f, 0, 7), static_cast<toff>(-1));
    MemFile::Seek(&f, 4, SEEK_SET);
    // A negative offset wraps in the unsigned addition, so 4 - 3 gives 1, while 1 - 3 wraps to a
    // target above the 1 TiB limit and fails.
    EXPECT_EQ(MemFile::Seek(&f, static_cast<toff>(-3), SEEK_CUR), 1u);  // backwards
    EXPECT_EQ(MemFile::Seek(&f, static_cast<toff>(-3), SEEK_CUR), static_cast<toff>(-1));
}

TEST(TiffBytesRange, IsThatSliceOfTheWholeFile) {
    TiffBytes b(kBig, kBigTIFF);
    const Ref strip = b.blob({1, 2, 3, 4, 5, 6, 7});
    b.ifd().entry(273, kLong8, 1, strip).entry(258, kShort, 5, 8, 8, 8, 8, 8);
    // The second IFD forced to offset 300 takes 56 bytes in BigTIFF with two entries and would end
    // at 356. Its three longs forced to 280 are explicit data, so truncate(320) cuts the IFD
    // short.
    b.ifd(300).entry(256, kLong, 1, 7).entry(279, kLong, 3, 1, 2, 3).dataAt(280);
    b.truncate(320);
    const Bytes whole = b.build();
    ASSERT_EQ(whole.size(), 320u);
    const struct {
        uint64_t begin, end;
    } kRanges[] = {{0, 0},   {0, 8},      {5, 17},    {16, 300}, {279, 301},
                   {0, 320}, {310, 1000}, {320, 400}, {500, 600}};
    for (const auto& r : kRanges) {
        SCOPED_TRACE(testing::Message() << r.begin << ".." << r.end);
        // The expected slice clips its end to the file size and is empty when begin is not below
        // the clipped end; for example, {500, 600} clips to 320 and yields nothing.
        const uint64_t end = std::min<uint64_t>(r.end, whole.size());
        const Bytes want = r.begin < end
                               ? Bytes(whole.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                       whole.begin() + static_cast<std::ptrdiff_t>(end))
                               : Bytes{};
        EXPECT_EQ(b.buildRange(r.begin, r.end), want);
    }
}

}  // namespace
}  // namespace quarvel::test
