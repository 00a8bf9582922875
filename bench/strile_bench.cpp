// Locating one tile of a huge sparse BigTIFF with lazily loaded ('O') tile
// arrays: the cost must not depend on the tile count.
//
// The files are little-endian BigTIFFs of side x side 8-bit grey pixels in
// 256 x 256 tiles, for side 10^5 (152,881 tiles) and 10^6 (15,264,649 tiles).
// Only the header and the directory exist as bytes; the LONG8 TileOffsets
// and TileByteCounts arrays (244 MB for 10^6) are synthesised from the file
// position by the client read procedure, and no tile data exists: the
// offsets point past the end of the file, which locating never checks.
//
// One iteration: open with "rO", TIFFGetStrileOffset and
// TIFFGetStrileByteCount of the first, middle or last tile, close.  The last
// benchmark, BM_LazyLocateTileSideBySide, lists the per-iteration CPU times
// of both sizes and their ratio (10^6 over 10^5) for each tile.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "quarvel.h"
#include "support/tiff_builder.h"

namespace {

constexpr uint64_t kTile = 256;
constexpr uint64_t kArrays = 4096;  // the TileOffsets array starts here

uint64_t OffsetOf(uint64_t tile) { return 0x100000000ull + 3 * tile; }
uint64_t ByteCountOf(uint64_t tile) { return tile % 7 == 0 ? 0 : 1000 + tile % 1000; }

struct Virtual {
    std::vector<uint8_t> head;  // header and directory, kArrays bytes
    uint64_t tiles = 0;
    uint64_t size = 0;
    uint64_t pos = 0;
};

Virtual MakeVirtual(uint32_t side) {
    Virtual v;
    const uint64_t across = (side + kTile - 1) / kTile;
    v.tiles = across * across;
    v.size = kArrays + 16 * v.tiles;
    using namespace quarvel::test;
    TiffBytes b(kLittle, kBigTIFF);
    b.ifd()
        .entry(256, kLong, 1, side)
        .entry(257, kLong, 1, side)
        .entry(258, kShort, 1, 8)
        .entry(259, kShort, 1, 1)
        .entry(262, kShort, 1, 1)
        .entry(277, kShort, 1, 1)
        .entry(284, kShort, 1, 1)
        .entry(322, kShort, 1, kTile)
        .entry(323, kShort, 1, kTile)
        .entry(324, kLong8, v.tiles)
        .field(kArrays)
        .entry(325, kLong8, v.tiles)
        .field(kArrays + 8 * v.tiles);
    v.head = b.build();
    v.head.resize(kArrays, 0);
    return v;
}

// Writes the bytes of the LONG8 array at base (count values) that fall in
// [pos, pos + n) to out.
template <typename Value>
void Synthesise(uint8_t* out, uint64_t pos, uint64_t n, uint64_t base, uint64_t count,
                Value value) {
    const uint64_t lo = std::max(pos, base), hi = std::min(pos + n, base + 8 * count);
    for (uint64_t e = lo < hi ? (lo - base) / 8 : count; e < count && base + 8 * e < hi; ++e) {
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
    if (v->pos < kArrays)
        std::memcpy(out, v->head.data() + v->pos, std::min<uint64_t>(count, kArrays - v->pos));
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
tmsize NoWrite(thandle, void*, tmsize) { return -1; }
int NoClose(thandle) { return 0; }
int NoMap(thandle, void**, toff*) { return 0; }
void NoUnmap(thandle, void*, toff) {}

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int64_t kSides[] = {100000, 1000000};
constexpr const char* kTileNames[] = {"first", "middle", "last"};
// Microseconds of CPU per iteration, by side and tile; 0 when not measured.
double g_us[2][3] = {};

// range(0) is the tile (0 first, 1 middle, 2 last), range(1) the side in pixels.
void BM_LazyLocateTile(benchmark::State& state) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    const auto which = static_cast<int>(state.range(0));
    const auto side = static_cast<uint32_t>(state.range(1));
    Virtual v = MakeVirtual(side);
    const uint32_t at = which == 0 ? 0 : which == 1 ? side / 2 : side - 1;
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = CpuSeconds();
        v.pos = 0;
        TIFF* tif = TIFFClientOpen("sparse.tif", "rO", &v, VirtualRead, NoWrite, VirtualSeek,
                                   NoClose, VirtualSize, NoMap, NoUnmap);
        if (!tif) {
            state.SkipWithError("open failed");
            return;
        }
        const uint32_t tile = TIFFComputeTile(tif, at, at, 0, 0);
        const uint64_t offset = TIFFGetStrileOffset(tif, tile);
        const uint64_t bytes = TIFFGetStrileByteCount(tif, tile);
        TIFFClose(tif);
        cpu += CpuSeconds() - t0;
        if (offset != OffsetOf(tile) || bytes != ByteCountOf(tile) ||
            (which == 2 && tile + 1 != v.tiles)) {
            state.SkipWithError("wrong tile located");
            return;
        }
    }
    const double us = cpu * 1e6 / static_cast<double>(state.iterations());
    g_us[side == kSides[0] ? 0 : 1][which] = us;
    state.counters["tiles"] = static_cast<double>(v.tiles);
    state.counters["cpu_us"] = us;
}
BENCHMARK(BM_LazyLocateTile)
    ->ArgNames({"tile", "side"})
    ->ArgsProduct({{0, 1, 2}, {kSides[0], kSides[1]}})
    ->Unit(benchmark::kMicrosecond);

void BM_LazyLocateTileSideBySide(benchmark::State& state) {
    for (auto _ : state) {
    }
    for (int t = 0; t < 3; ++t) {
        if (g_us[0][t] <= 0 || g_us[1][t] <= 0) continue;
        const std::string name = kTileNames[t];
        state.counters[name + "_1e5_us"] = g_us[0][t];
        state.counters[name + "_1e6_us"] = g_us[1][t];
        state.counters[name + "_ratio"] = g_us[1][t] / g_us[0][t];
    }
}
BENCHMARK(BM_LazyLocateTileSideBySide)->Iterations(1);

}  // namespace
