// Reading a 4096 x 4096 RGB 8-bit image in 256 x 256 Deflate tiles into an
// RGBA raster:
//
//   RgbaByHand   TIFFReadEncodedTile of every tile, then packing each pixel
//                into the raster by hand (bottom row first, as the reader
//                delivers it): the yardstick;
//   RgbaReader   TIFFReadRGBAImage over the same file.
//
// The reader should stay within 1.25 times the yardstick.  The file is
// written once into memory by the library itself.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quarvel.h"
#include "support/memfile.h"

namespace {

constexpr uint32_t kSide = 4096;
constexpr uint32_t kTile = 256;

const std::vector<uint8_t>& File() {
    static const std::vector<uint8_t> file = [] {
        quarvel::test::MemFile mf;
        TIFF* tif = mf.Open("w");
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
        std::vector<uint8_t> tile(size_t{kTile} * kTile * 3);
        uint32_t n = 0;
        for (uint32_t ty = 0; ty < kSide; ty += kTile) {
            for (uint32_t tx = 0; tx < kSide; tx += kTile) {
                // A gradient with some texture: compressible, not trivially.
                for (uint32_t y = 0; y < kTile; ++y)
                    for (uint32_t x = 0; x < kTile; ++x)
                        for (uint32_t s = 0; s < 3; ++s)
                            tile[(size_t{y} * kTile + x) * 3 + s] = static_cast<uint8_t>(
                                (tx + x) * (s + 1) + (ty + y) + ((x * y) >> (s + 3)));
                TIFFWriteEncodedTile(tif, n++, tile.data(), static_cast<tmsize>(tile.size()));
            }
        }
        TIFFClose(tif);
        return mf.data;
    }();
    return file;
}

void RgbaByHand(benchmark::State& state) {
    std::vector<uint32_t> raster(size_t{kSide} * kSide);
    std::vector<uint8_t> tile(size_t{kTile} * kTile * 3);
    (void)File();  // written before the timing starts
    for (auto _ : state) {
        quarvel::test::MemFile mf = quarvel::test::MemFile::View(File());
        TIFF* tif = mf.Open("r");
        uint32_t n = 0;
        for (uint32_t ty = 0; ty < kSide; ty += kTile) {
            for (uint32_t tx = 0; tx < kSide; tx += kTile) {
                TIFFReadEncodedTile(tif, n++, tile.data(), static_cast<tmsize>(tile.size()));
                for (uint32_t y = 0; y < kTile; ++y) {
                    uint32_t* out = raster.data() + size_t{kSide - 1 - (ty + y)} * kSide + tx;
                    const uint8_t* p = tile.data() + size_t{y} * kTile * 3;
                    for (uint32_t x = 0; x < kTile; ++x, p += 3)
                        out[x] = p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | 0xFF000000U;
                }
            }
        }
        TIFFClose(tif);
        benchmark::DoNotOptimize(raster.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(RgbaByHand)->Unit(benchmark::kMillisecond);

void RgbaReader(benchmark::State& state) {
    std::vector<uint32_t> raster(size_t{kSide} * kSide);
    (void)File();
    for (auto _ : state) {
        quarvel::test::MemFile mf = quarvel::test::MemFile::View(File());
        TIFF* tif = mf.Open("r");
        if (!TIFFReadRGBAImage(tif, kSide, kSide, raster.data(), 1))
            state.SkipWithError("read failed");
        TIFFClose(tif);
        benchmark::DoNotOptimize(raster.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(RgbaReader)->Unit(benchmark::kMillisecond);

}  // namespace
