// Strip and tile offsets and byte counts: deferred full loads ('D') and
// lazy single-value fetches by pages ('O').
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "directory/dir_read.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kAllOnes = ~uint64_t{0};

// A MemFile that counts the bytes its read procedure delivers.
struct CountingFile : MemFile {
    using MemFile::MemFile;
    uint64_t bytes_read = 0;

    static tmsize CountingRead(thandle h, void* buf, tmsize size) {
        const tmsize n = MemFile::Read(h, buf, size);
        if (n > 0)
            static_cast<CountingFile*>(static_cast<MemFile*>(h))->bytes_read +=
                static_cast<uint64_t>(n);
        return n;
    }
    TIFF* OpenCounting(const char* mode, TIFFOpenOptions* opts = nullptr) {
        pos = 0;
        return TIFFClientOpenExt("mem.tif", mode, static_cast<MemFile*>(this), CountingRead, Write,
                                 Seek, Close, Size, Map, Unmap, opts);
    }
};

uint64_t OffsetValue(uint64_t i) { return 100000 + i * 3; }
uint64_t CountValue(uint64_t i) { return 1 + i % 97; }

// An 8-bit image of n strips of one row; the StripOffsets and
// StripByteCounts arrays carry the values above (they point nowhere useful,
// which deferred loading never checks).
TiffBytes StripImage(ByteOrder order, TiffForm form, uint32_t n, uint16_t type,
                     std::optional<uint64_t> offsets_at = std::nullopt) {
    std::vector<Val> offsets, counts;
    for (uint32_t i = 0; i < n; ++i) {
        offsets.emplace_back(OffsetValue(i));
        counts.emplace_back(CountValue(i));
    }
    TiffBytes b(order, form);
    b.ifd()
        .entry(256, kLong, 1, 4)
        .entry(257, kLong, 1, n)
        .entry(258, kShort, 1, 8)
        .entry(259, kShort, 1, 1)
        .entry(262, kShort, 1, 1)
        .entry(273, type, n, offsets);
    if (offsets_at) b.dataAt(*offsets_at);
    b.entry(277, kShort, 1, 1).entry(278, kLong, 1, 1).entry(279, type, n, counts);
    return b;
}

struct LazyCase {
    const char* name;
    ByteOrder order;
    TiffForm form;
    uint16_t type;
    uint64_t size;
};
constexpr LazyCase kLazyCases[] = {
    {"ShortClassicLe", kLittle, kClassic, kShort, 2}, {"LongClassicBe", kBig, kClassic, kLong, 4},
    {"LongBigBe", kBig, kBigTIFF, kLong, 4},          {"Long8BigLe", kLittle, kBigTIFF, kLong8, 8},
    {"SLong8BigBe", kBig, kBigTIFF, kSLong8, 8},
};

class LazyStriles : public ::testing::TestWithParam<LazyCase> {};

TEST_P(LazyStriles, FetchOnlyThePageThatHoldsTheElement) {
    const LazyCase& c = GetParam();
    MessageLog log;
    constexpr uint32_t kStrips = 10000;
    // Offsets stay below 65536 for SHORT arrays.
    const TiffBytes b = StripImage(c.order, c.form, kStrips, c.type);
    CountingFile file(b.build());
    TIFF* tif = file.OpenCounting("rO");
    ASSERT_NE(tif, nullptr);
    const TIFFDir& td = tif->tif_dir;
    EXPECT_EQ(td.td_stripoffset, nullptr);
    const uint64_t before = file.bytes_read;

    int err = -1;
    const uint64_t expected =
        c.type == kShort ? static_cast<uint16_t>(OffsetValue(5000)) : OffsetValue(5000);
    EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 5000, &err), expected);
    EXPECT_EQ(err, 0);
    EXPECT_LE(file.bytes_read - before, 4096u);
    // The values live in the sparse lazy storage, not in the dense arrays.
    EXPECT_EQ(td.td_stripoffset, nullptr);
    EXPECT_EQ(td.td_strilealloc, kStrips);
    // Storage for the window's elements only: 4096 / size values.
    EXPECT_LE(LazyStrilePageCount(tif), 4096 / c.size / 512 + 1);

    // Every element of that page is there, the others are still unfetched.
    Bytes raw = file.data;
    const uint64_t base = [&] {
        uint64_t v = 0;
        if (c.form == kBigTIFF) {
            std::memcpy(&v, &td.td_stripoffset_dirent.de_value.toff_long8, 8);
            if (c.order == kBig) v = __builtin_bswap64(v);
        } else {
            uint32_t v32 = td.td_stripoffset_dirent.de_value.toff_long;
            if (c.order == kBig) v32 = __builtin_bswap32(v32);
            v = v32;
        }
        return v;
    }();
    const uint64_t page = (base + c.size * 5000) / 4096 * 4096;
    for (uint32_t i = 0; i < kStrips; ++i) {
        const uint64_t pos = base + c.size * i;
        const bool in_page = pos >= page && pos + c.size <= page + 4096;
        const uint64_t want =
            c.type == kShort ? static_cast<uint16_t>(OffsetValue(i)) : OffsetValue(i);
        ASSERT_EQ(PeekLazyStrile(tif, true, i), in_page ? want : kAllOnes) << i;
        ASSERT_EQ(PeekLazyStrile(tif, false, i), kAllOnes) << i;
    }

    // Neighbours on the same page cost nothing more.  Sequential reading
    // reads every page at most twice (an element that straddles a page
    // boundary is fetched with both pages).
    const uint64_t after_first = file.bytes_read;
    EXPECT_EQ(TIFFGetStrileOffset(tif, 5001),
              c.type == kShort ? static_cast<uint16_t>(OffsetValue(5001)) : OffsetValue(5001));
    EXPECT_EQ(file.bytes_read, after_first);
    for (uint32_t i = 0; i < kStrips; ++i)
        ASSERT_EQ(TIFFGetStrileByteCount(tif, i), CountValue(i)) << i;
    EXPECT_LE(file.bytes_read - after_first, 2 * c.size * kStrips + 8192);
    EXPECT_TRUE(log.errors().empty());

    // Past the end.
    EXPECT_EQ(TIFFGetStrileByteCountWithErr(tif, kStrips, &err), 0u);
    EXPECT_EQ(err, 1);

    // A full load replaces the partial arrays and ends lazy mode.
    uint64_t* full = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &full), 1);
    ASSERT_NE(full, nullptr);
    for (uint32_t i = 0; i < kStrips; ++i)
        ASSERT_EQ(full[i],
                  c.type == kShort ? static_cast<uint16_t>(OffsetValue(i)) : OffsetValue(i));
    EXPECT_EQ(tif->tif_flags & TIFF_LAZYSTRILES, 0u);
    EXPECT_EQ(td.td_stripoffset_dirent.de_count, 0u);
    EXPECT_EQ(td.td_lazystriles, nullptr);
    EXPECT_EQ(td.td_strilealloc, 0u);
    EXPECT_EQ(td.td_stripoffset, full);
    EXPECT_EQ(TIFFGetStrileByteCount(tif, kStrips - 1), CountValue(kStrips - 1));
    TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Types, LazyStriles, ::testing::ValuesIn(kLazyCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(LazyStrileFetch, ElementAcrossAPageBoundaryReadsTwoPages) {
    MessageLog log;
    // LONG8 offsets starting 4 bytes before a page boundary: element 0
    // straddles it.
    const TiffBytes b = StripImage(kLittle, kBigTIFF, 2000, kLong8, 3 * 4096 - 4);
    CountingFile file(b.build());
    TIFF* tif = file.OpenCounting("rO");
    ASSERT_NE(tif, nullptr);
    const uint64_t before = file.bytes_read;
    EXPECT_EQ(TIFFGetStrileOffset(tif, 0), OffsetValue(0));
    EXPECT_EQ(file.bytes_read - before, 8192u);
    // Element 0 and the 511 whole elements of the second page are kept.
    EXPECT_EQ(PeekLazyStrile(tif, true, 511), OffsetValue(511));
    EXPECT_EQ(PeekLazyStrile(tif, true, 512), kAllOnes);
    EXPECT_TRUE(log.errors().empty());
    TIFFClose(tif);
}

TEST(LazyStrileFetch, FewStrilesAreLoadedInFull) {
    MessageLog log;
    MemFile file(StripImage(kLittle, kClassic, 3, kLong).build());
    TIFF* tif = file.Open("rO");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(tif->tif_dir.td_stripoffset, nullptr);
    EXPECT_EQ(TIFFGetStrileOffset(tif, 2), OffsetValue(2));
    EXPECT_EQ(tif->tif_dir.td_stripbytecount[0], CountValue(0));
    EXPECT_EQ(tif->tif_dir.td_stripoffset_dirent.de_count, 0u);
    EXPECT_EQ(tif->tif_flags & TIFF_LAZYSTRILES, 0u);
    EXPECT_TRUE(log.errors().empty());
    TIFFClose(tif);
}

TEST(LazyStrileFetch, InvalidTypeReadsAsZeroOnce) {
    MessageLog log;
    MemFile file(StripImage(kLittle, kClassic, 100, kSShort).build());
    TIFF* tif = file.Open("rO");
    ASSERT_NE(tif, nullptr);
    log.Clear();
    int err = 0;
    EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 7, &err), 0u);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(log.errors(),
              std::vector<std::string>{"Invalid type for [Strip|Tile][Offset/ByteCount] tag"});
    // The element now holds 0, so the failure is not repeated.
    log.Clear();
    EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 7, &err), 0u);
    EXPECT_TRUE(log.errors().empty());
    TIFFClose(tif);
}

TEST(LazyStrileFetch, ArrayBeyondTheFileIsReported) {
    MessageLog log;
    MemFile file(StripImage(kLittle, kClassic, 100, kLong).build());
    TIFF* tif = file.Open("rO");
    ASSERT_NE(tif, nullptr);
    // Point the offsets entry past the end of the file.
    const auto past = static_cast<uint32_t>(file.data.size() + 10000);
    tif->tif_dir.td_stripoffset_dirent.de_value.toff_long = past;
    int err = 0;
    EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 3, &err), 0u);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(log.errors(),
              std::vector<std::string>{"Cannot read offset/size for strile around ~3"});
    TIFFClose(tif);
}

TEST(DeferredStriles, FirstUseLoadsBothArrays) {
    MessageLog log;
    MemFile file(StripImage(kBig, kClassic, 50, kLong).build());
    TIFF* tif = file.Open("rD");
    ASSERT_NE(tif, nullptr);
    const TIFFDir& td = tif->tif_dir;
    EXPECT_EQ(td.td_stripoffset, nullptr);
    EXPECT_EQ(td.td_stripoffset_dirent.de_count, 50u);
    uint64_t* offsets = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets), 1);
    ASSERT_NE(offsets, nullptr);
    EXPECT_EQ(offsets[49], OffsetValue(49));
    ASSERT_NE(td.td_stripbytecount, nullptr);
    EXPECT_EQ(td.td_stripbytecount[49], CountValue(49));
    EXPECT_EQ(td.td_stripoffset_dirent.de_count, 0u);
    EXPECT_EQ(td.td_strilealloc, 0u);
    EXPECT_EQ(_TIFFLoadStrileArrays(tif, 1), 1);  // nothing left to load
    EXPECT_EQ(TIFFGetStrileByteCount(tif, 10), CountValue(10));
    int err = 0;
    EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 50, &err), 0u);
    EXPECT_EQ(err, 1);
    EXPECT_TRUE(log.errors().empty());
    TIFFClose(tif);
}

// ---- A tiled BigTIFF of ten million tiles ----
//
// The file is virtual: a real header and IFD, then TileOffsets and
// TileByteCounts arrays (LONG8, 80 MB each) whose bytes are computed when
// read.  A lazy open may read only the pages it needs and must not allocate
// the full arrays.
struct HugeTiledFile {
    static constexpr uint32_t kTilesAcross = 4000;
    static constexpr uint32_t kTilesDown = 2500;
    static constexpr uint64_t kTiles = uint64_t{kTilesAcross} * kTilesDown;
    static constexpr uint64_t kOffsetsAt = 1 << 20;
    static constexpr uint64_t kCountsAt = kOffsetsAt + kTiles * 8;
    static constexpr uint64_t kSize = kCountsAt + kTiles * 8;

    Bytes head;
    uint64_t pos = 0;
    uint64_t bytes_read = 0;

    HugeTiledFile() {
        TiffBytes b(kLittle, kBigTIFF);
        b.ifd()
            .entry(256, kLong, 1, kTilesAcross * 16)
            .entry(257, kLong, 1, kTilesDown * 16)
            .entry(258, kShort, 1, 8)
            .entry(259, kShort, 1, 1)
            .entry(262, kShort, 1, 1)
            .entry(277, kShort, 1, 1)
            .entry(322, kShort, 1, 16)
            .entry(323, kShort, 1, 16)
            .entry(324, kLong8, kTiles)
            .field(kOffsetsAt)
            .entry(325, kLong8, kTiles)
            .field(kCountsAt);
        head = b.build();
    }

    static uint8_t ByteAt(const HugeTiledFile& f, uint64_t p) {
        if (p < f.head.size()) return f.head[p];
        if (p >= kOffsetsAt && p < kCountsAt) {
            const uint64_t v = OffsetValue((p - kOffsetsAt) / 8);
            return static_cast<uint8_t>(v >> (8 * ((p - kOffsetsAt) % 8)));
        }
        if (p >= kCountsAt && p < kSize) {
            const uint64_t v = 256 + (p - kCountsAt) / 8 % 1000;
            return static_cast<uint8_t>(v >> (8 * ((p - kCountsAt) % 8)));
        }
        return 0;
    }
    static HugeTiledFile* Self(thandle h) { return static_cast<HugeTiledFile*>(h); }
    static tmsize Read(thandle h, void* buf, tmsize size) {
        HugeTiledFile* f = Self(h);
        if (size <= 0 || f->pos >= kSize) return 0;
        const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), kSize - f->pos);
        auto* out = static_cast<uint8_t*>(buf);
        for (uint64_t i = 0; i < n; ++i) out[i] = ByteAt(*f, f->pos + i);
        f->pos += n;
        f->bytes_read += n;
        return static_cast<tmsize>(n);
    }
    static tmsize Write(thandle, void*, tmsize) { return -1; }
    static toff Seek(thandle h, toff off, int whence) {
        HugeTiledFile* f = Self(h);
        const uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? kSize : 0;
        f->pos = base + off;
        return f->pos;
    }
    static int Close(thandle) { return 0; }
    static toff Size(thandle) { return kSize; }
    static int NoMap(thandle, void**, toff*) { return 0; }
    static void NoUnmap(thandle, void*, toff) {}

    TIFF* Open(const char* mode, TIFFOpenOptions* opts) {
        return TIFFClientOpenExt("huge.tif", mode, this, Read, Write, Seek, Close, Size, NoMap,
                                 NoUnmap, opts);
    }
};

TEST(HugeTiledImage, LazyOpenReadsOnlyThePagesItNeeds) {
    MessageLog log;
    TIFFOpenOptions* opts = log.Options();
    // The full arrays would take 160 MB.
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts, 80 << 20);
    HugeTiledFile file;
    TIFF* tif = file.Open("rO", opts);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfTiles(tif), HugeTiledFile::kTiles);
    const uint64_t at_open = file.bytes_read;
    EXPECT_LT(at_open, 4096u);

    const uint32_t probes[] = {0, 1, 4095, 600000, 2000000, 1999999};
    for (uint32_t t : probes) {
        int err = 1;
        EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, t, &err), OffsetValue(t)) << t;
        EXPECT_EQ(err, 0);
        EXPECT_EQ(TIFFGetStrileByteCountWithErr(tif, t, &err), 256 + t % 1000) << t;
        EXPECT_EQ(err, 0);
    }
    // Two arrays, four distinct pages each (0/1, 4095, 600000, 1999999/2000000).
    EXPECT_LE(file.bytes_read - at_open, 2u * 4 * 4096);
    EXPECT_EQ(tif->tif_dir.td_strilealloc, 4000002u);  // (2000000 + 1) x 2
    // Storage follows the windows read, not the tile count: a window of 512
    // LONG8 values covers at most two pages of storage.
    EXPECT_LE(LazyStrilePageCount(tif), 2u * 4 * 2);
    EXPECT_LT(tif->tif_cur_cumulated_mem_alloc, 1 << 20);

    // Far beyond the extent so far, and the very last tile.
    for (const uint32_t t : {9000000u, static_cast<uint32_t>(HugeTiledFile::kTiles - 1)}) {
        int err = 1;
        EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, t, &err), OffsetValue(t)) << t;
        EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(tif->tif_dir.td_strilealloc, HugeTiledFile::kTiles);
    EXPECT_LT(tif->tif_cur_cumulated_mem_alloc, 1 << 20);
    EXPECT_TRUE(log.errors().empty());
    TIFFClose(tif);
}

TEST(HugeTiledImage, StorageThatCannotBeAllocatedIsReportedAndNotSticky) {
    MessageLog log;
    TIFFOpenOptions* opts = log.Options();
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts, 80 << 20);
    HugeTiledFile file;
    TIFF* tif = file.Open("rO", opts);
    ASSERT_NE(tif, nullptr);
    int err = 1;
    EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 7, &err), OffsetValue(7));
    EXPECT_EQ(err, 0);
    // Leave no room for another table or page.
    const tmsize limit = tif->tif_max_cumulated_mem_alloc;
    tif->tif_max_cumulated_mem_alloc = tif->tif_cur_cumulated_mem_alloc + 64;
    EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 5000000, &err), 0u);
    EXPECT_EQ(err, 1);
    EXPECT_TRUE(log.HasError("Cannot allocate strip offset and bytecount arrays"));
    // Everything fetched so far was dropped with the storage.
    EXPECT_EQ(tif->tif_dir.td_lazystriles, nullptr);
    EXPECT_EQ(tif->tif_dir.td_strilealloc, 0u);
    // With room again, the value is fetched: the failure was not stored.
    tif->tif_max_cumulated_mem_alloc = limit;
    EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 5000000, &err), OffsetValue(5000000));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 7, &err), OffsetValue(7));
    TIFFClose(tif);
}

TEST(HugeTiledImage, IndexBeyondWhatTheFileCanHoldIsRefused) {
    MessageLog log;
    HugeTiledFile file;
    TIFF* tif = file.Open("rO", log.Options());
    ASSERT_NE(tif, nullptr);
    // Pretend the file is small: every element needs at least 4 bytes.
    tif->tif_sizeproc = [](thandle) -> toff { return 4000000; };
    int err = 0;
    EXPECT_EQ(TIFFGetStrileOffsetWithErr(tif, 1000001, &err), 0u);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"File too short"});
    TIFFClose(tif);
}

}  // namespace
}  // namespace quarvel::test
