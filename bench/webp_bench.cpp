// WebP on a tiled 2048x2048 8-bit RGB image (256x256 tiles, lossy at the
// default quality 75): the library's tile reader against libwebp decoding
// the same tile streams.
//
//   WebP/Decode/Quarvel  TIFFReadEncodedTile over every tile (mapped file)
//   WebP/Decode/Raw      WebPDecodeRGBInto over the file's tile streams
//
// Bytes processed are the decoded image bytes, so the MB/s figures compare
// directly.
#include <benchmark/benchmark.h>
#include <webp/decode.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "quarvel.h"
#include "support/memfile.h"

namespace {

constexpr uint32_t kSize = 2048;
constexpr uint32_t kTile = 256;
constexpr uint32_t kSpp = 3;
// One decoded tile is 256 * 256 * 3 = 196608 bytes. This is the size each tile write takes and
// each decode fills, and it is computed in size_t.
constexpr size_t kTileBytes = size_t{kTile} * kTile * kSpp;
// 8 tiles across by 8 down gives 64 tiles, numbered row by row. TileContent relies on that order
// through index % 8 and index / 8.
constexpr uint32_t kTiles = (kSize / kTile) * (kSize / kTile);

using quarvel::test::MemFile;

// A photograph-like tile: gradients, a few edges and a little noise.
std::vector<uint8_t> TileContent(uint32_t index) {
    std::vector<uint8_t> t(kTileBytes);
    // Seeding from the tile index gives each tile different noise, yet the same content on every
    // run.
    uint32_t rng = 12345 + index;
    for (uint32_t y = 0; y < kTile; ++y)
        for (uint32_t x = 0; x < kTile; ++x) {
            // A linear congruential step; the top byte taken modulo 9 gives noise from 0 to 8.
            rng = rng * 1664525u + 1013904223u;
            const uint32_t noise = (rng >> 24) % 9;
            uint8_t* p = t.data() + (size_t{y} * kTile + x) * kSpp;
            // gx and gy are the pixel's position in the whole image: tile 9 is column 1, row 1, so
            // its pixel (0, 0) lands at (256, 256).
            const uint32_t gx = x + (index % 8) * kTile, gy = y + (index / 8) * kTile;
            // At most 2047 / 9 + 8 = 235, so red never wraps.
            p[0] = static_cast<uint8_t>(gx / 9 + noise);
            // Alternate 64-pixel squares add 60 to green, which gives the edges; the largest
            // value, 227 + 8 + 60 = 295, wraps modulo 256 in the cast.
            p[1] = static_cast<uint8_t>(gy / 9 + noise + ((gx / 64 + gy / 64) % 2) * 60);
            // At most 4094 / 17 + 8 = 248.
            p[2] = static_cast<uint8_t>((gx + gy) / 17 + noise);
        }
    return t;
}

// The file, written once by the library, and its tile streams.
struct Encoded {
    // The complete TIFF as the library wrote it.
    std::vector<uint8_t> file;
    // streams[i] holds tile i's stored bytes, read back raw, which is the input the libwebp
    // benchmark decodes.
    std::vector<std::vector<uint8_t>> streams;
};

// Builds the image once, on the first call, through a function-local static, and every benchmark
// shares it. Any failure leaves streams empty, and callers detect that by checking for fewer than
// kTiles entries.
const Encoded& EncodedImage() {
    static const std::unique_ptr<Encoded> cache = [] {
        auto e = std::make_unique<Encoded>();
        MemFile out;
        out.mappable = false;
        TIFF* tif = out.Open("w", nullptr, "bench.tif");
        if (!tif) return e;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSize);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSize);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, kSpp);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_WEBP);
        bool ok = true;
        // Stops at the first tile that is not written with a positive byte count.
        for (uint32_t i = 0; ok && i < kTiles; ++i) {
            std::vector<uint8_t> t = TileContent(i);
            ok = TIFFWriteEncodedTile(tif, i, t.data(), static_cast<tmsize>(kTileBytes)) > 0;
        }
        // The directory is written only when every tile went through.
        ok = ok && TIFFWriteDirectory(tif);
        TIFFClose(tif);
        if (!ok) return e;
        e->file = std::move(out.data);
        MemFile m = MemFile::View(e->file);
        if (TIFF* in = m.Open("r", nullptr, "bench.tif")) {
            for (uint32_t i = 0; i < kTiles; ++i) {
                // Each tile's stored byte count sizes its buffer, and TIFFReadRawTile copies the
                // stream without decoding it.
                std::vector<uint8_t> s(TIFFGetStrileByteCount(in, i));
                TIFFReadRawTile(in, i, s.data(), static_cast<tmsize>(s.size()));
                e->streams.push_back(std::move(s));
            }
            TIFFClose(in);
        }
        return e;
    }();
    return *cache;
}

void WebPDecodeQuarvel(benchmark::State& state) {
    const Encoded& e = EncodedImage();
    // Without all 64 streams the benchmark reports an error rather than timing anything.
    if (e.streams.size() != kTiles) return state.SkipWithError("writing failed");
    std::vector<uint8_t> buf(kTileBytes);
    for (auto _ : state) {
        // Each iteration opens the file afresh, so the time covers opening and reading the
        // directory as well as the 64 decodes.
        MemFile m = MemFile::View(e.file);
        TIFF* tif = m.Open("r", nullptr, "bench.tif");
        // Every tile decodes into the same buffer, so after the loop buf holds tile 63.
        for (uint32_t i = 0; i < kTiles; ++i)
            if (TIFFReadEncodedTile(tif, i, buf.data(), static_cast<tmsize>(kTileBytes)) !=
                static_cast<tmsize>(kTileBytes))
                state.SkipWithError("read failed");
        TIFFClose(tif);
        benchmark::DoNotOptimize(buf.data());
    }
    // The last tile is libwebp's decoding of its stream.
    std::vector<uint8_t> raw(kTileBytes);
    // Runs once, outside the timed loop. The row stride passed to libwebp is 256 * 3 = 768 bytes,
    // so rows pack exactly like the tile reader's output.
    if (!WebPDecodeRGBInto(e.streams.back().data(), e.streams.back().size(), raw.data(), kTileBytes,
                           kTile * kSpp) ||
        raw != buf)
        state.SkipWithError("decoded tile differs");
    // Each iteration counts 64 * 196608 = 12582912 bytes (12 MiB).
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles *
                            static_cast<int64_t>(kTileBytes));
}

void WebPDecodeRaw(benchmark::State& state) {
    const Encoded& e = EncodedImage();
    if (e.streams.size() != kTiles) return state.SkipWithError("writing failed");
    std::vector<uint8_t> buf(kTileBytes);
    for (auto _ : state) {
        // Decodes straight from memory with no TIFF layer in between.
        for (const auto& s : e.streams)
            if (!WebPDecodeRGBInto(s.data(), s.size(), buf.data(), kTileBytes, kTile * kSpp))
                state.SkipWithError("raw decode failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles *
                            static_cast<int64_t>(kTileBytes));
}

BENCHMARK(WebPDecodeQuarvel)->Name("WebP/Decode/Quarvel")->Unit(benchmark::kMillisecond);
BENCHMARK(WebPDecodeRaw)->Name("WebP/Decode/Raw")->Unit(benchmark::kMillisecond);

}  // namespace
