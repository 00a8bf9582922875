// Reading an 8192 x 8192 RGB 8-bit uncompressed image (192 MiB) from a file,
// by 64-row strips and by 256 x 256 tiles, into the caller's buffer:
//
//   ReadImageMemcpy  one memcpy per strip or tile out of a mapping of the
//                    file: the yardstick for mapped reading (mode "r");
//   ReadImagePread   one pread() per strip or tile: the yardstick for
//                    unmapped reading (mode "rm");
//   ReadImage        TIFFReadEncodedStrip / TIFFReadEncodedTile with the
//                    exact size, mapped and unmapped; unmapped also with
//                    size -1 ("whole").
//
// The last pair maps the file anew (and opens it anew) on every pass, as a
// program reading the file once does, so page faults count there.
//
// Every benchmark reports MB/s.  The library's benchmarks also report their
// time per image against the yardstick measured just before in the same run
// (x_memcpy, x_pread; 1.0 is as fast), from the mean and from the best pass.
// Times are thread CPU times (user and system), which the other processes of
// a busy machine disturb least.  The files are written once to $TMPDIR (or
// /tmp) by the minimal writer below and stay in the page cache, so the
// figures are memory speeds, not disk speeds; each benchmark makes one
// untimed pass first.  On a busy machine, compare the medians of
// interleaved runs (--benchmark_filter=ReadImage --benchmark_repetitions=6
// --benchmark_enable_random_interleaving=true).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarvel.h"
#include "support/tiff_builder.h"

namespace {

constexpr uint32_t kSide = 8192;
constexpr uint32_t kSamples = 3;
constexpr uint32_t kRowsPerStrip = 64;
constexpr uint32_t kTileSide = 256;
constexpr uint64_t kRowBytes = uint64_t{kSide} * kSamples;
constexpr uint64_t kImageBytes = kRowBytes * kSide;
constexpr uint64_t kDataOffset = 8;  // right after the header, as most writers do

enum Layout : int { kStrips = 0, kTiles = 1 };

// Bytes of one strip or tile, and how many of them.
uint64_t BlockBytes(int layout) {
    return layout == kStrips ? kRowBytes * kRowsPerStrip
                             : uint64_t{kTileSide} * kTileSide * kSamples;
}
uint32_t BlockCount(int layout) { return static_cast<uint32_t>(kImageBytes / BlockBytes(layout)); }

// Deterministic, not constant, pixel bytes of block b.
void FillBlock(std::vector<uint8_t>& buf, uint32_t b) {
    uint32_t x = 0x9E3779B9u * (b + 1);
    for (size_t i = 0; i < buf.size(); i += 4) {
        x = x * 1664525u + 1013904223u;
        const size_t n = std::min<size_t>(4, buf.size() - i);
        std::memcpy(buf.data() + i, &x, n);
    }
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A little-endian classic file: header, the blocks one after the other from
// offset 8, then the IFD with its out-of-line values, written piece by piece.  Returns the path, or
// "" when it could not be written.
std::string WriteImage(int layout) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarvel_read_bench_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) return {};
    const uint64_t block = BlockBytes(layout);
    const uint32_t blocks = BlockCount(layout);

    using namespace quarvel::test;
    const bool tiled = layout == kTiles;
    const uint64_t ifd = kDataOffset + kImageBytes;
    const uint32_t nentries = tiled ? 11 : 10;
    const uint64_t values = ifd + 2 + 12 * nentries + 4;  // BitsPerSample, offsets, counts
    const uint64_t offsets = values + 6 + 2;
    const uint64_t counts = offsets + 4 * uint64_t{blocks};
    std::vector<Val> block_offsets, block_counts;
    for (uint32_t b = 0; b < blocks; ++b) {
        block_offsets.emplace_back(kDataOffset + b * block);
        block_counts.emplace_back(block);
    }
    TiffBytes tiff(kLittle, kClassic);
    tiff.ifd(ifd)
        .entry(256, kLong, 1, kSide)
        .entry(257, kLong, 1, kSide)
        .entry(258, kShort, 3, 8, 8, 8)
        .dataAt(values)
        .entry(259, kShort, 1, 1)
        .entry(262, kShort, 1, 2);
    if (tiled) {
        tiff.entry(277, kShort, 1, kSamples)
            .entry(284, kShort, 1, 1)
            .entry(322, kLong, 1, kTileSide)
            .entry(323, kLong, 1, kTileSide)
            .entry(324, kLong, blocks, block_offsets)
            .dataAt(offsets)
            .entry(325, kLong, blocks, block_counts)
            .dataAt(counts);
    } else {
        tiff.entry(273, kLong, blocks, block_offsets)
            .dataAt(offsets)
            .entry(277, kShort, 1, kSamples)
            .entry(278, kLong, 1, kRowsPerStrip)
            .entry(279, kLong, blocks, block_counts)
            .dataAt(counts)
            .entry(284, kShort, 1, 1);
    }

    // The header, the blocks, then the directory and its values.
    bool ok = WriteAll(fd, tiff.buildRange(0, kDataOffset));
    std::vector<uint8_t> data(block);
    for (uint32_t b = 0; ok && b < blocks; ++b) {
        FillBlock(data, b);
        ok = WriteAll(fd, data);
    }
    const std::vector<uint8_t> tail = tiff.buildRange(ifd, ~uint64_t{0});
    ok = ok && WriteAll(fd, tail);
    close(fd);
    if (!ok) {
        unlink(path.c_str());
        return {};
    }
    return path;
}

// The two files, written on first use and removed at exit.
struct Files {
    std::string path[2];
    Files() {
        path[kStrips] = WriteImage(kStrips);
        path[kTiles] = WriteImage(kTiles);
    }
    ~Files() {
        for (const std::string& p : path)
            if (!p.empty()) unlink(p.c_str());
    }
};

const std::string& PathOf(int layout) {
    static const Files files;
    return files.path[layout];
}

// Mean and best seconds per pass over the whole image, by benchmark kind.
struct Figures {
    double mean = 0, best = 0;
};
Figures g_memcpy[2][2], g_pread[2];  // g_memcpy[layout][fresh]

double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs pass() once untimed, then once per iteration; reports MB/s and, when
// the yardstick has been measured, the ratios against it.
template <typename Pass>
Figures Measure(benchmark::State& state, Pass pass, const Figures* yardstick,
                const char* ratio_name) {
    if (!pass()) {
        state.SkipWithError("read failed");
        return {};
    }
    double total = 0, best = 1e300;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        if (!pass()) {
            state.SkipWithError("read failed");
            return {};
        }
        const double s = ThreadSeconds() - t0;
        total += s;
        best = std::min(best, s);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageBytes));
    const Figures f{total / static_cast<double>(state.iterations()), best};
    state.counters["best_MBps"] = static_cast<double>(kImageBytes) / 1e6 / best;
    if (yardstick && yardstick->mean > 0) {
        state.counters[ratio_name] = f.mean / yardstick->mean;
        state.counters[std::string(ratio_name) + "_best"] = f.best / yardstick->best;
    }
    return f;
}

// The file mapped read-only, as the library maps it.
struct Mapping {
    int fd = -1;
    void* base = MAP_FAILED;
    size_t size = 0;
    explicit Mapping(const std::string& path) {
        fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        size = static_cast<size_t>(lseek(fd, 0, SEEK_END));
        base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    }
    ~Mapping() {
        if (base != MAP_FAILED) munmap(base, size);
        if (fd >= 0) close(fd);
    }
};

// With `fresh`, every pass maps the file anew, so that it pays the page
// faults of first touches as a program reading the file once does.
void BM_ReadImageMemcpy(benchmark::State& state, int layout, bool fresh) {
    const uint64_t block = BlockBytes(layout);
    std::vector<uint8_t> buf(block);
    const auto copy_all = [&](const Mapping& m) {
        if (m.base == MAP_FAILED) return false;
        const auto* base = static_cast<const uint8_t*>(m.base) + kDataOffset;
        for (uint32_t b = 0; b < BlockCount(layout); ++b) {
            std::memcpy(buf.data(), base + b * block, block);
            benchmark::ClobberMemory();
        }
        return true;
    };
    const Mapping kept(PathOf(layout));
    g_memcpy[layout][fresh] = Measure(
        state, [&] { return fresh ? copy_all(Mapping(PathOf(layout))) : copy_all(kept); }, nullptr,
        "");
}

void BM_ReadImagePread(benchmark::State& state, int layout) {
    const int fd = open(PathOf(layout).c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("cannot open the image file");
        return;
    }
    const uint64_t block = BlockBytes(layout);
    std::vector<uint8_t> buf(block);
    g_pread[layout] = Measure(
        state,
        [&] {
            for (uint32_t b = 0; b < BlockCount(layout); ++b) {
                const auto at = static_cast<off_t>(kDataOffset + b * block);
                if (pread(fd, buf.data(), block, at) != static_cast<ssize_t>(block)) return false;
                benchmark::ClobberMemory();
            }
            return true;
        },
        nullptr, "");
    close(fd);
}

// Reads every strip or tile with the exact size, or with `whole` with size
// -1 (the whole strip or tile, as most callers ask).  With `fresh`, every
// pass opens (and maps) the file anew.
void BM_ReadImage(benchmark::State& state, int layout, const char* mode, bool fresh,
                  bool whole = false) {
    const bool mapped = std::strchr(mode, 'm') == nullptr;
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    const tmsize block = static_cast<tmsize>(BlockBytes(layout));
    const uint32_t blocks = BlockCount(layout);
    std::vector<uint8_t> buf(static_cast<size_t>(block)), want(buf.size());
    const tmsize size = whole ? -1 : block;
    const auto read = [&](TIFF* tif, uint32_t b) {
        return layout == kTiles ? TIFFReadEncodedTile(tif, b, buf.data(), size)
                                : TIFFReadEncodedStrip(tif, b, buf.data(), size);
    };
    const auto open = [&] { return TIFFOpen(PathOf(layout).c_str(), mode); };
    TIFF* tif = open();
    if (!tif) {
        state.SkipWithError("cannot open the image file");
        return;
    }
    // The layout and the bytes must be right before their speed counts.
    bool right = (layout == kTiles ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif)) == blocks;
    for (uint32_t b : {0u, blocks / 2, blocks - 1}) {
        FillBlock(want, b);
        right = right && read(tif, b) == block && buf == want;
    }
    if (!right) {
        state.SkipWithError("wrong layout or pixels");
        TIFFClose(tif);
        return;
    }
    const auto read_all = [&](TIFF* t) {
        for (uint32_t b = 0; b < blocks; ++b) {
            if (read(t, b) != block) return false;
            benchmark::ClobberMemory();
        }
        return true;
    };
    Measure(
        state,
        [&] {
            if (!fresh) return read_all(tif);
            TIFF* t = open();
            const bool ok = t && read_all(t);
            if (t) TIFFClose(t);
            return ok;
        },
        mapped ? &g_memcpy[layout][fresh] : &g_pread[layout], mapped ? "x_memcpy" : "x_pread");
    TIFFClose(tif);
}

// Registration order is run order: each yardstick right before its reader.
#define QUARVEL_READ_BENCH(name, ...) \
    BENCHMARK_CAPTURE(name, __VA_ARGS__)->Unit(benchmark::kMillisecond)
QUARVEL_READ_BENCH(BM_ReadImageMemcpy, strips, kStrips, false);
QUARVEL_READ_BENCH(BM_ReadImage, strips_mapped, kStrips, "r", false);
QUARVEL_READ_BENCH(BM_ReadImagePread, strips, kStrips);
QUARVEL_READ_BENCH(BM_ReadImage, strips_unmapped, kStrips, "rm", false);
QUARVEL_READ_BENCH(BM_ReadImage, strips_unmapped_whole, kStrips, "rm", false, true);
QUARVEL_READ_BENCH(BM_ReadImageMemcpy, tiles, kTiles, false);
QUARVEL_READ_BENCH(BM_ReadImage, tiles_mapped, kTiles, "r", false);
QUARVEL_READ_BENCH(BM_ReadImagePread, tiles, kTiles);
QUARVEL_READ_BENCH(BM_ReadImage, tiles_unmapped, kTiles, "rm", false);
QUARVEL_READ_BENCH(BM_ReadImage, tiles_unmapped_whole, kTiles, "rm", false, true);
// Reading the file once: a fresh mapping (and handle) every pass.
QUARVEL_READ_BENCH(BM_ReadImageMemcpy, strips_fresh_mapping, kStrips, true);
QUARVEL_READ_BENCH(BM_ReadImage, strips_mapped_fresh_open, kStrips, "r", true);
#undef QUARVEL_READ_BENCH

}  // namespace
