// Reading directories from memory: a typical small directory, and one whose
// strip arrays hold many values (read in full, deferred, or lazily).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "quarvel.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace {

using quarvel::test::MemFile;

// A little-endian classic file: an 8-bit grey image of `strips` one-row
// strips of 64 bytes whose data is not stored (the arrays are what counts):
// the StripOffsets array at 8, then StripByteCounts, then the IFD.
std::vector<uint8_t> MakeFile(uint32_t strips) {
    using namespace quarvel::test;
    std::vector<Val> offsets, counts;
    for (uint32_t s = 0; s < strips; ++s) {
        offsets.emplace_back(8 + 64 * s);
        counts.emplace_back(64);
    }
    TiffBytes b(kLittle, kClassic);
    b.ifd(8 + uint64_t{8} * strips)
        .entry(256, kLong, 1, 64)
        .entry(257, kLong, 1, strips)
        .entry(258, kShort, 1, 8)
        .entry(259, kShort, 1, 1)
        .entry(262, kShort, 1, 1)
        .entry(273, kLong, strips, offsets)
        .dataAt(8)
        .entry(277, kShort, 1, 1)
        .entry(278, kLong, 1, 1)
        .entry(279, kLong, strips, counts)
        .dataAt(8 + uint64_t{4} * strips)
        .entry(284, kShort, 1, 1);
    return b.build();
}

void Swallowing() {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
}

void BM_OpenAndReadDirectory(benchmark::State& state, const char* mode) {
    Swallowing();
    const std::vector<uint8_t> file = MakeFile(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        MemFile m = MemFile::View(file);
        TIFF* tif = m.Open(mode, nullptr, "bench.tif");
        if (!tif) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(
            TIFFGetStrileOffset(tif, static_cast<uint32_t>(state.range(0) / 2)));
        TIFFClose(tif);
    }
}
BENCHMARK_CAPTURE(BM_OpenAndReadDirectory, full, "r")->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK_CAPTURE(BM_OpenAndReadDirectory, deferred, "rD")->Arg(100000);
BENCHMARK_CAPTURE(BM_OpenAndReadDirectory, lazy, "rO")->Arg(100000);

}  // namespace
