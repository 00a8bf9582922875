// Writing an uncompressed 8192 x 8192 RGB 8-bit image (192 MiB) to a real
// file by strips and by tiles, beside plain write() calls of the same bytes
// in the same chunks: the library's cost over the system's is the placement
// of each strip or tile and the directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarvel.h"

namespace {

// kImageBytes comes to 8192 * 8192 * 3 = 201326592 bytes.
constexpr uint32_t kSide = 8192;
constexpr uint32_t kRowsPerStrip = 64;  // 1.5 MiB strips
constexpr uint32_t kTileSide = 256;     // 192 KiB tiles
// Every benchmark reports this many bytes per iteration, whatever its chunk size.
constexpr int64_t kImageBytes = int64_t{kSide} * kSide * 3;

// A scratch file in $TMPDIR (or /tmp), removed after each iteration.
std::string ScratchPath(const char* name) {
    // An unset or empty TMPDIR falls back to /tmp. The process id in the name keeps concurrent
    // runs from sharing a file.
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/quarvel-write-bench-" +
           std::to_string(getpid()) + "-" + name;
}

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // Byte i is (i * 31 + i / 4096) mod 256, so the data varies and is not all zeros.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    return v;
}

// These are the fields both TIFF benchmarks share; each caller adds its own strip or tile layout
// afterwards.
void SetRGB(TIFF* tif) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
}

// The same bytes in the same chunks through write() alone.
void PlainWrite(benchmark::State& state, size_t chunk) {
    const std::string path = ScratchPath("plain.raw");
    const std::vector<uint8_t> data = Pattern(chunk);
    // Both chunk sizes divide the image exactly: 201326592 / 1572864 = 128 strips and 201326592 /
    // 196608 = 1024 tiles.
    const int64_t chunks = kImageBytes / static_cast<int64_t>(chunk);
    for (auto _ : state) {
        // O_TRUNC starts each iteration from an empty file, just as TIFFOpen with "w" does.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            state.SkipWithError("cannot create the scratch file");
            // break leaves the timed loop once the error has been recorded.
            break;
        }
        // A short write is recorded as an error, but the remaining chunks are still written.
        for (int64_t i = 0; i < chunks; ++i)
            if (write(fd, data.data(), chunk) != static_cast<ssize_t>(chunk))
                state.SkipWithError("write failed");
        close(fd);
        // Removing the file falls inside the timed loop here, as it does in the TIFF benchmarks.
        unlink(path.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void BM_PlainWriteStripChunks(benchmark::State& state) {
    // One strip's worth of bytes: 8192 * 3 * 64 = 1572864.
    PlainWrite(state, size_t{kSide} * 3 * kRowsPerStrip);
}
// Wall-clock time is reported because most of the work happens in the kernel rather than in this
// thread.
BENCHMARK(BM_PlainWriteStripChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWriteTileChunks(benchmark::State& state) {
    // One tile's worth of bytes: 256 * 256 * 3 = 196608.
    PlainWrite(state, size_t{kTileSide} * kTileSide * 3);
}
BENCHMARK(BM_PlainWriteTileChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteEncodedStrips(benchmark::State& state) {
    const std::string path = ScratchPath("strips.tif");
    std::vector<uint8_t> strip = Pattern(size_t{kSide} * 3 * kRowsPerStrip);
    for (auto _ : state) {
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        if (!tif) {
            state.SkipWithError("cannot create the scratch file");
            break;
        }
        SetRGB(tif);
        // 64 rows per strip over 8192 rows gives 128 strips.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
        const tmsize n = static_cast<tmsize>(strip.size());
        for (uint32_t s = 0; s < kSide / kRowsPerStrip; ++s)
            if (TIFFWriteEncodedStrip(tif, s, strip.data(), n) != n)
                state.SkipWithError("strip write failed");
        // No TIFFWriteDirectory call appears here, so the directory is written by TIFFClose,
        // inside the timed loop.
        TIFFClose(tif);
        unlink(path.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_WriteEncodedStrips)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteEncodedTiles(benchmark::State& state) {
    const std::string path = ScratchPath("tiles.tif");
    std::vector<uint8_t> tile = Pattern(size_t{kTileSide} * kTileSide * 3);
    for (auto _ : state) {
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        if (!tif) {
            state.SkipWithError("cannot create the scratch file");
            break;
        }
        SetRGB(tif);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTileSide);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, kTileSide);
        const tmsize n = static_cast<tmsize>(tile.size());
        // 8192 / 256 = 32 tiles each way, 1024 in all, passed by index in row order.
        const uint32_t tiles = (kSide / kTileSide) * (kSide / kTileSide);
        for (uint32_t t = 0; t < tiles; ++t)
            if (TIFFWriteEncodedTile(tif, t, tile.data(), n) != n)
                state.SkipWithError("tile write failed");
        TIFFClose(tif);
        unlink(path.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_WriteEncodedTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
