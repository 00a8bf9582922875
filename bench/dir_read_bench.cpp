// Reading directories from memory: a typical small directory, and one whose
// strip arrays hold many values (read in full, deferred, or lazily).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_memfile.h"
#include "quarvel.h"

namespace {

using quarvel::bench::Mem;

void Put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A little-endian classic file: an 8-bit grey image of `strips` one-row
// strips of 64 bytes whose data is not stored (the arrays are what counts).
std::vector<uint8_t> MakeFile(uint32_t strips) {
    struct E {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const uint32_t arrays = 8;  // StripOffsets array, then StripByteCounts
    std::vector<uint8_t> f(arrays + 8 * strips + 2 + 12 * 10 + 4);
    f[0] = 'I';
    f[1] = 'I';
    Put16(f, 2, 42);
    const uint32_t ifd = arrays + 8 * strips;
    Put32(f, 4, ifd);
    for (uint32_t s = 0; s < strips; ++s) {
        Put32(f, arrays + 4 * s, 8 + 64 * s);
        Put32(f, arrays + 4 * strips + 4 * s, 64);
    }
    const E entries[] = {
        {256, 4, 1, 64},           {257, 4, 1, strips}, {258, 3, 1, 8},
        {259, 3, 1, 1},            {262, 3, 1, 1},      {273, 4, strips, arrays},
        {277, 3, 1, 1},            {278, 4, 1, 1},      {279, 4, strips, arrays + 4 * strips},
        {284, 3, 1, 1},
    };
    Put16(f, ifd, 10);
    size_t at = ifd + 2;
    for (const E& e : entries) {
        Put16(f, at, e.tag);
        Put16(f, at + 2, e.type);
        Put32(f, at + 4, e.count);
        if (e.count == 1 && e.type == 3) {
            Put16(f, at + 8, e.value);
        } else {
            Put32(f, at + 8, e.value);
        }
        at += 12;
    }
    return f;
}

void Swallowing() {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
}

void BM_OpenAndReadDirectory(benchmark::State& state, const char* mode) {
    Swallowing();
    const std::vector<uint8_t> file = MakeFile(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        Mem m{&file, 0};
        TIFF* tif = quarvel::bench::OpenMem(&m, "bench.tif", mode);
        if (!tif) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(TIFFGetStrileOffset(tif, static_cast<uint32_t>(state.range(0) / 2)));
        TIFFClose(tif);
    }
}
BENCHMARK_CAPTURE(BM_OpenAndReadDirectory, full, "r")->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK_CAPTURE(BM_OpenAndReadDirectory, deferred, "rD")->Arg(100000);
BENCHMARK_CAPTURE(BM_OpenAndReadDirectory, lazy, "rO")->Arg(100000);

}  // namespace
