// Walking a long chain of small directories, beside a bare parse of the same
// IFD entries (the floor) and tifffile's walk of the same file; and locating
// one tile of a huge sparse BigTIFF with lazily loaded ('O') tile arrays.
//
// The DirWalk benchmarks run in order: the floor, ours from memory, ours from
// a temporary file, then tifffile (run with /usr/bin/python3 through
// bench/tifffile_walk.py, or the script named by QUARVEL_TIFFFILE_WALK).  The
// last one reports every per-directory time and the ratios side by side.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_memfile.h"
#include "quarvel.h"

extern char** environ;

namespace {

constexpr uint32_t kDirectories = 10000;

void Quiet() {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
}

void Put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& f, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------------------
// A little-endian classic file of kDirectories one-row 8-bit grey images, each
// directory 13 entries (two RATIONALs stored out of line) followed by its
// resolution values.  Widths vary from 1 to 64; all strips share the 64 pixel
// bytes at offset 8.
constexpr uint32_t kEntries = 13;
constexpr uint32_t kDirBytes = 2 + 12 * kEntries + 4 + 16;
constexpr uint32_t kFirstDir = 8 + 64;

std::vector<uint8_t> MakeChain() {
    std::vector<uint8_t> f(kFirstDir + size_t{kDirBytes} * kDirectories);
    f[0] = 'I';
    f[1] = 'I';
    Put16(f, 2, 42);
    Put32(f, 4, kFirstDir);
    for (uint32_t d = 0; d < kDirectories; ++d) {
        const uint32_t at = kFirstDir + d * kDirBytes;
        const uint32_t values = at + 2 + 12 * kEntries + 4;
        const uint32_t width = d % 64 + 1;
        struct E {
            uint16_t tag, type;
            uint32_t count, value;
        };
        const E entries[kEntries] = {
            {256, 4, 1, width},      {257, 4, 1, 1},      {258, 3, 1, 8},     {259, 3, 1, 1},
            {262, 3, 1, 1},          {273, 4, 1, 8},      {277, 3, 1, 1},     {278, 4, 1, 1},
            {279, 4, 1, width},      {282, 5, 1, values}, {283, 5, 1, values + 8},
            {284, 3, 1, 1},          {296, 3, 1, 2},
        };
        Put16(f, at, kEntries);
        size_t e = at + 2;
        for (const E& x : entries) {
            Put16(f, e, x.tag);
            Put16(f, e + 2, x.type);
            Put32(f, e + 4, x.count);
            if (x.type == 3) {
                Put16(f, e + 8, x.value);
            } else {
                Put32(f, e + 8, x.value);
            }
            e += 12;
        }
        Put32(f, e, d + 1 < kDirectories ? at + kDirBytes : 0);
        Put32(f, values, 72 + d % 5);
        Put32(f, values + 4, 1);
        Put32(f, values + 8, 72);
        Put32(f, values + 12, 1);
    }
    return f;
}

const std::vector<uint8_t>& Chain() {
    static const std::vector<uint8_t> file = MakeChain();
    return file;
}

using namespace quarvel::bench;

// Per-directory times in microseconds measured by the benchmarks that ran.
double g_floor_us = 0;
double g_ours_mem_us = 0;
double g_ours_file_us = 0;

using Clock = std::chrono::steady_clock;

double MicrosPerDir(Clock::duration total, benchmark::IterationCount iterations) {
    return std::chrono::duration<double, std::micro>(total).count() /
           (static_cast<double>(iterations) * kDirectories);
}

inline uint32_t Get16(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
inline uint32_t Get32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The floor: walk the chain and decode every entry's tag, type, count and
// value (inline, or the first value at the entry's offset), with bounds checks.
uint64_t BareParse(const uint8_t* f, size_t size, uint32_t* dirs) {
    static constexpr uint8_t kTypeSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    uint64_t sum = 0;
    uint32_t n = 0;
    for (uint64_t off = Get32(f + 4); off != 0 && off + 2 <= size; ++n) {
        const uint32_t count = Get16(f + off);
        const uint64_t end = off + 2 + 12 * uint64_t{count};
        if (end + 4 > size) break;
        for (const uint8_t* e = f + off + 2; e < f + end; e += 12) {
            const uint32_t tag = Get16(e);
            const uint32_t type = Get16(e + 2);
            const uint32_t cnt = Get32(e + 4);
            const uint32_t unit = type < sizeof kTypeSize ? kTypeSize[type] : 0;
            const uint8_t* v = e + 8;
            if (uint64_t{unit} * cnt > 4) {
                const uint32_t at = Get32(e + 8);
                if (uint64_t{at} + unit > size) continue;
                v = f + at;
            }
            uint64_t value = 0;
            switch (unit) {
                case 1: value = v[0]; break;
                case 2: value = Get16(v); break;
                case 4: value = Get32(v); break;
                case 8: value = Get32(v) + (uint64_t{Get32(v + 4)} << 32); break;
                default: break;
            }
            sum += tag ^ (type << 16) ^ cnt ^ value;
        }
        off = Get32(f + end);
    }
    *dirs = n;
    return sum;
}

void BM_DirWalkFloor(benchmark::State& state) {
    const std::vector<uint8_t>& file = Chain();
    Clock::duration total{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        uint32_t dirs = 0;
        benchmark::DoNotOptimize(BareParse(file.data(), file.size(), &dirs));
        total += Clock::now() - t0;
        if (dirs != kDirectories) {
            state.SkipWithError("bare parse lost directories");
            return;
        }
    }
    g_floor_us = MicrosPerDir(total, state.iterations());
    state.counters["us_per_dir"] = g_floor_us;
}

// Opens with `open` (returns the TIFF* or null), then reads every directory.
template <typename Open>
void WalkWith(benchmark::State& state, Open open, double* result) {
    Quiet();
    Clock::duration total{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        TIFF* tif = open();
        if (!tif) {
            state.SkipWithError("open failed");
            return;
        }
        uint32_t dirs = 1;
        while (TIFFReadDirectory(tif)) ++dirs;
        TIFFClose(tif);
        total += Clock::now() - t0;
        if (dirs != kDirectories) {
            state.SkipWithError("directories lost");
            return;
        }
    }
    *result = MicrosPerDir(total, state.iterations());
    state.counters["us_per_dir"] = *result;
    if (g_floor_us > 0) state.counters["x_floor"] = *result / g_floor_us;
}

void BM_DirWalkQuarvelMemory(benchmark::State& state, const char* mode) {
    const std::vector<uint8_t>& file = Chain();
    Mem m{&file, 0};
    WalkWith(
        state,
        [&] {
            m.pos = 0;
            return TIFFClientOpen("chain.tif", mode, &m, MemRead, NoWrite, MemSeek, NoClose, MemSize,
                                  MemMap, NoUnmap);
        },
        &g_ours_mem_us);
}

// Writes the chain to a new temporary file; returns its path or "".
std::string WriteTempChain() {
    char path[] = "/tmp/quarvel_dir_walk_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    const std::vector<uint8_t>& file = Chain();
    const bool ok = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    close(fd);
    if (!ok) {
        unlink(path);
        return {};
    }
    return path;
}

void BM_DirWalkQuarvelFile(benchmark::State& state) {
    const std::string path = WriteTempChain();
    if (path.empty()) {
        state.SkipWithError("cannot write a temporary file");
        return;
    }
    WalkWith(state, [&] { return TIFFOpen(path.c_str(), "r"); }, &g_ours_file_us);
    unlink(path.c_str());
}

std::string WalkScript() {
    if (const char* env = std::getenv("QUARVEL_TIFFFILE_WALK")) return env;
    std::string here = __FILE__;
    const size_t slash = here.rfind('/');
    return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) + "/tifffile_walk.py";
}

// Runs the script on path; fills directories and the best walk in seconds.
bool RunTifffile(const std::string& path, long* directories, double* seconds, std::string* why) {
    const std::string script = WalkScript();
    if (access("/usr/bin/python3", X_OK) != 0 || access(script.c_str(), R_OK) != 0) {
        *why = "no /usr/bin/python3 or no " + script;
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string python = "/usr/bin/python3", repeats = "3";
    char* argv[] = {python.data(), const_cast<char*>(script.c_str()), const_cast<char*>(path.c_str()),
                    repeats.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "tifffile walk failed";
        return false;
    }
    if (std::sscanf(out.c_str(), "%ld %lf", directories, seconds) != 2) {
        *why = "unexpected output: " + out;
        return false;
    }
    return true;
}

void BM_DirWalkTifffile(benchmark::State& state) {
    const std::string path = WriteTempChain();
    if (path.empty()) {
        state.SkipWithError("cannot write a temporary file");
        return;
    }
    double tifffile_us = 0;
    for (auto _ : state) {
        long dirs = 0;
        double seconds = 0;
        std::string why;
        if (!RunTifffile(path, &dirs, &seconds, &why) || dirs != kDirectories) {
            state.SkipWithError(why.empty() ? "tifffile lost directories" : why.c_str());
            break;
        }
        state.SetIterationTime(seconds);
        tifffile_us = seconds * 1e6 / kDirectories;
    }
    unlink(path.c_str());
    if (tifffile_us == 0) return;
    state.counters["us_per_dir"] = tifffile_us;
    if (g_floor_us > 0) state.counters["floor_us"] = g_floor_us;
    if (g_ours_mem_us > 0) {
        state.counters["ours_mem_us"] = g_ours_mem_us;
        state.counters["x_vs_ours_mem"] = tifffile_us / g_ours_mem_us;
    }
    if (g_ours_file_us > 0) {
        state.counters["ours_file_us"] = g_ours_file_us;
        state.counters["x_vs_ours_file"] = tifffile_us / g_ours_file_us;
    }
}

BENCHMARK(BM_DirWalkFloor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirWalkQuarvelMemory, mapped, "r")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirWalkQuarvelMemory, unmapped, "rm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirWalkQuarvelFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirWalkTifffile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A sparse little-endian BigTIFF of side x side 8-bit grey pixels in 256 x 256
// tiles.  Only the header and the directory exist as bytes; the LONG8
// TileOffsets and TileByteCounts arrays are synthesised when read, and no
// tile data is stored.
constexpr uint64_t kTile = 256;
constexpr uint64_t kArrays = 4096;

uint64_t OffsetOf(uint64_t tile) { return 0x100000000ull + 3 * tile; }
uint64_t ByteCountOf(uint64_t tile) { return tile % 7 == 0 ? 0 : 1000 + tile % 1000; }

struct Virtual {
    std::vector<uint8_t> head;
    uint64_t tiles = 0;
    uint64_t size = 0;
    uint64_t pos = 0;
};

Virtual MakeVirtual(uint32_t side) {
    Virtual v;
    const uint64_t across = (side + kTile - 1) / kTile;
    v.tiles = across * across;
    v.size = kArrays + 16 * v.tiles;
    v.head.assign(kArrays, 0);
    std::vector<uint8_t>& f = v.head;
    f[0] = 'I';
    f[1] = 'I';
    Put16(f, 2, 43);
    Put16(f, 4, 8);
    Put64(f, 8, 16);
    struct E {
        uint16_t tag, type;
        uint64_t count, value;
    };
    const E entries[] = {
        {256, 4, 1, side},     {257, 4, 1, side},   {258, 3, 1, 8},
        {259, 3, 1, 1},        {262, 3, 1, 1},      {277, 3, 1, 1},
        {284, 3, 1, 1},        {322, 3, 1, kTile},  {323, 3, 1, kTile},
        {324, 16, v.tiles, kArrays},                {325, 16, v.tiles, kArrays + 8 * v.tiles},
    };
    Put64(f, 16, std::size(entries));
    size_t at = 24;
    for (const E& e : entries) {
        Put16(f, at, e.tag);
        Put16(f, at + 2, e.type);
        Put64(f, at + 4, e.count);
        Put64(f, at + 12, e.value);  // SHORT and LONG values sit in the low bytes
        at += 20;
    }
    Put64(f, at, 0);
    return v;
}

// Copies the bytes of [base, base + 8 * count) that fall in [pos, pos + n).
template <typename Value>
void Synthesise(uint8_t* out, uint64_t pos, uint64_t n, uint64_t base, uint64_t count, Value value) {
    const uint64_t lo = std::max(pos, base), hi = std::min(pos + n, base + 8 * count);
    for (uint64_t e = (lo - base) / 8; lo < hi && base + 8 * e < hi; ++e) {
        uint8_t bytes[8];
        const uint64_t x = value(e);
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(x >> (8 * i));
        const uint64_t from = std::max(lo, base + 8 * e), to = std::min(hi, base + 8 * e + 8);
        std::memcpy(out + (from - pos), bytes + (from - base - 8 * e), to - from);
    }
}

tmsize VirtualRead(thandle h, void* buf, tmsize n) {
    auto* v = static_cast<Virtual*>(h);
    if (n <= 0 || v->pos >= v->size) return 0;
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), v->size - v->pos);
    auto* out = static_cast<uint8_t*>(buf);
    if (v->pos < kArrays) {
        std::memcpy(out, v->head.data() + v->pos, std::min<uint64_t>(count, kArrays - v->pos));
    }
    Synthesise(out, v->pos, count, kArrays, v->tiles, OffsetOf);
    Synthesise(out, v->pos, count, kArrays + 8 * v->tiles, v->tiles, ByteCountOf);
    v->pos += count;
    return static_cast<tmsize>(count);
}
toff VirtualSeek(thandle h, toff off, int whence) {
    auto* v = static_cast<Virtual*>(h);
    v->pos = (whence == SEEK_END ? v->size : whence == SEEK_CUR ? v->pos : 0) + off;
    return v->pos;
}
toff VirtualSize(thandle h) { return static_cast<Virtual*>(h)->size; }

// Opens with lazy strile arrays and locates one tile: range(0) is the side in
// pixels, range(1) picks the tile (0 the first, 1 the centre, 2 the last).
void BM_SparseLocateTile(benchmark::State& state) {
    Quiet();
    const auto side = static_cast<uint32_t>(state.range(0));
    Virtual v = MakeVirtual(side);
    const uint32_t at = state.range(1) == 0 ? 0 : state.range(1) == 1 ? side / 2 : side - 1;
    for (auto _ : state) {
        v.pos = 0;
        TIFF* tif = TIFFClientOpen("sparse.tif", "rO", &v, VirtualRead, NoWrite, VirtualSeek, NoClose,
                                   VirtualSize, NoMap, NoUnmap);
        if (!tif) {
            state.SkipWithError("open failed");
            return;
        }
        const uint32_t tile = TIFFComputeTile(tif, at, at, 0, 0);
        const uint64_t offset = TIFFGetStrileOffset(tif, tile);
        const uint64_t bytes = TIFFGetStrileByteCount(tif, tile);
        TIFFClose(tif);
        if (offset != OffsetOf(tile) || bytes != ByteCountOf(tile)) {
            state.SkipWithError("wrong tile located");
            return;
        }
    }
    state.counters["tiles"] = static_cast<double>(v.tiles);
}
BENCHMARK(BM_SparseLocateTile)
    ->ArgNames({"side", "tile"})
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
