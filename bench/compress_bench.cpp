// Deflate, LZMA and ZSTD on a tiled 8192x8192 8-bit RGB image (512x512
// tiles, horizontal predictor): the library against the raw compression
// library working on the same tiles, with the same predictor arithmetic on
// both sides.
//
//   Decode/Quarvel/<codec>  TIFFReadEncodedTile over every tile (mapped file)
//   Decode/Raw/<codec>      the library's tile payloads through the raw
//                           decoder, then horizontal accumulation
//   Encode/Quarvel/<codec>  TIFFWriteEncodedTile of every tile to memory
//   Encode/Raw/<codec>      horizontal differencing of a copy of each tile,
//                           then the raw streaming encoder at the same level
//
// Bytes processed are the decoded image bytes, so the MB/s figures compare
// directly; the Encode benchmarks also report the compressed size.  Levels:
// Deflate 6 (zlib's default), ZSTD 9 (the codec's default), LZMA preset 1
// (preset 6 would make one encoding pass take minutes).
//
// A library built with libdeflate (QUARVEL_LIBDEFLATE, as `make bench` does)
// decodes whole tiles with it, so Decode/Quarvel/Deflate then runs against
// Decode/Raw/Deflate (zlib) as its baseline and reports the ratio as
// "vs_zlib"; Decode/RawLibdeflate/Deflate is libdeflate alone.  Encode/
// Quarvel/Deflate-libdeflate writes with DeflateCodec 1 at the same level
// and reports its speed and size against Encode/Quarvel/Deflate (zlib).
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#ifdef QUARVEL_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "quarvel.h"
#include "support/memfile.h"

namespace {

constexpr uint32_t kSize = 8192;
constexpr uint32_t kTile = 512;
constexpr uint32_t kSpp = 3;
constexpr size_t kTileBytes = size_t{kTile} * kTile * kSpp;
constexpr size_t kRowBytes = size_t{kTile} * kSpp;
constexpr uint32_t kTiles = (kSize / kTile) * (kSize / kTile);

enum Codec { kDeflate, kLZMA, kZSTD };
constexpr uint16_t kSchemes[] = {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZMA, COMPRESSION_ZSTD};
constexpr const char* kNames[] = {"Deflate", "LZMA", "ZSTD"};
constexpr uint32_t kLevelTags[] = {TIFFTAG_ZIPQUALITY, TIFFTAG_LZMAPRESET, TIFFTAG_ZSTD_LEVEL};
constexpr int kLevels[] = {6, 1, 9};

// The image as tiles, each tile's rows of pixels together: smooth content
// with a little noise, which the predictor turns into small differences.
const std::vector<std::vector<uint8_t>>& Tiles() {
    static const auto tiles = [] {
        std::vector<std::vector<uint8_t>> t(kTiles, std::vector<uint8_t>(kTileBytes));
        uint32_t rng = 12345;
        for (uint32_t i = 0; i < kTiles; ++i) {
            uint32_t level = 128;
            for (size_t b = 0; b < kTileBytes; ++b) {
                rng = rng * 1664525u + 1013904223u;
                level = (level + ((rng >> 24) % 5) - 2) & 0xFF;
                t[i][b] = static_cast<uint8_t>(level + (b % 3) * 40);
            }
        }
        return t;
    }();
    return tiles;
}

using quarvel::test::MemFile;

// CPU seconds of the calling thread, and the figures later benchmarks of the
// same run compare with.
double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
struct Seen {
    double raw_zlib_decode = 0;  // seconds per pass
    double zlib_encode = 0;
    double zlib_bytes = 0;
};
Seen& Figures() {
    static Seen seen;
    return seen;
}

// Writes the whole image with the library into out (emptied first, its
// capacity kept); false on failure.  `libdeflate`: DeflateCodec 1.
bool WriteWithLibrary(Codec c, MemFile& out, bool libdeflate = false) {
    out.data.clear();
    out.mappable = false;
    TIFF* tif = out.Open("w", nullptr, "bench.tif");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSize);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSize);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, kSpp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, kSchemes[c]);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, kLevelTags[c], kLevels[c]);
    bool ok = !libdeflate ||
              TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_LIBDEFLATE) == 1;
    std::vector<uint8_t> buf(kTileBytes);
    for (uint32_t i = 0; ok && i < kTiles; ++i) {
        std::memcpy(buf.data(), Tiles()[i].data(), kTileBytes);
        ok = TIFFWriteEncodedTile(tif, i, buf.data(), static_cast<tmsize>(kTileBytes)) > 0;
    }
    ok = ok && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return ok;
}

// One file per codec, written once, and its tile payloads.
struct Encoded {
    std::vector<uint8_t> file;
    std::vector<std::vector<uint8_t>> payloads;
};

const Encoded& EncodedImage(Codec c) {
    static std::unique_ptr<Encoded> cache[3];
    if (!cache[c]) {
        auto e = std::make_unique<Encoded>();
        MemFile out;
        if (WriteWithLibrary(c, out)) e->file = std::move(out.data);
        MemFile m = MemFile::View(e->file);
        if (TIFF* tif = m.Open("r", nullptr, "bench.tif")) {
            for (uint32_t i = 0; i < kTiles; ++i) {
                std::vector<uint8_t> p(TIFFGetStrileByteCount(tif, i));
                TIFFReadRawTile(tif, i, p.data(), static_cast<tmsize>(p.size()));
                e->payloads.push_back(std::move(p));
            }
            TIFFClose(tif);
        }
        cache[c] = std::move(e);
    }
    return *cache[c];
}

// The predictor arithmetic of the raw side, row by row.
void Accumulate(uint8_t* tile) {
    for (size_t r = 0; r < kTile; ++r) {
        uint8_t* row = tile + r * kRowBytes;
        for (size_t i = kSpp; i < kRowBytes; ++i)
            row[i] = static_cast<uint8_t>(row[i] + row[i - kSpp]);
    }
}

void Difference(uint8_t* tile) {
    for (size_t r = 0; r < kTile; ++r) {
        uint8_t* row = tile + r * kRowBytes;
        for (size_t i = kRowBytes - 1; i >= kSpp; --i)
            row[i] = static_cast<uint8_t>(row[i] - row[i - kSpp]);
    }
}

bool Verify(benchmark::State& state, const uint8_t* got, uint32_t tile) {
    if (std::memcmp(got, Tiles()[tile].data(), kTileBytes) == 0) return true;
    state.SkipWithError("decoded tile differs");
    return false;
}

// ---- Decoding --------------------------------------------------------------

void DecodeQuarvel(benchmark::State& state, Codec c) {
    const Encoded& e = EncodedImage(c);
    if (e.payloads.size() != kTiles) return state.SkipWithError("writing failed");
    std::vector<uint8_t> buf(kTileBytes);
    double cpu = 1e300;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        MemFile m = MemFile::View(e.file);
        TIFF* tif = m.Open("r", nullptr, "bench.tif");
        for (uint32_t i = 0; i < kTiles; ++i)
            if (TIFFReadEncodedTile(tif, i, buf.data(), static_cast<tmsize>(kTileBytes)) !=
                static_cast<tmsize>(kTileBytes))
                state.SkipWithError("read failed");
        TIFFClose(tif);
        cpu = std::min(cpu, ThreadSeconds() - t0);
    }
    if (c == kDeflate && Figures().raw_zlib_decode > 0)
        state.counters["vs_zlib"] = Figures().raw_zlib_decode / cpu;
    Verify(state, buf.data(), kTiles - 1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles *
                            static_cast<int64_t>(kTileBytes));
}

void DecodeRaw(benchmark::State& state, Codec c) {
    const Encoded& e = EncodedImage(c);
    if (e.payloads.size() != kTiles) return state.SkipWithError("writing failed");
    std::vector<uint8_t> buf(kTileBytes);
    z_stream zs{};
    inflateInit(&zs);
    lzma_stream xs = LZMA_STREAM_INIT;
    ZSTD_DStream* ds = ZSTD_createDStream();
    double cpu = 1e300;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        for (uint32_t i = 0; i < kTiles; ++i) {
            const auto& p = e.payloads[i];
            bool ok = false;
            if (c == kDeflate) {
                inflateReset(&zs);
                zs.next_in = const_cast<uint8_t*>(p.data());
                zs.avail_in = static_cast<uInt>(p.size());
                zs.next_out = buf.data();
                zs.avail_out = static_cast<uInt>(kTileBytes);
                ok = inflate(&zs, Z_FINISH) == Z_STREAM_END;
            } else if (c == kLZMA) {
                if (lzma_stream_decoder(&xs, UINT64_MAX, 0) != LZMA_OK)
                    state.SkipWithError("lzma init");
                xs.next_in = p.data();
                xs.avail_in = p.size();
                xs.next_out = buf.data();
                xs.avail_out = kTileBytes;
                ok = lzma_code(&xs, LZMA_RUN) == LZMA_STREAM_END;
            } else {
                ZSTD_initDStream(ds);
                ZSTD_inBuffer in{p.data(), p.size(), 0};
                ZSTD_outBuffer out{buf.data(), kTileBytes, 0};
                ok = ZSTD_decompressStream(ds, &out, &in) == 0;
            }
            if (!ok) state.SkipWithError("raw decode failed");
            Accumulate(buf.data());
        }
        cpu = std::min(cpu, ThreadSeconds() - t0);
    }
    if (c == kDeflate) Figures().raw_zlib_decode = cpu;
    inflateEnd(&zs);
    lzma_end(&xs);
    ZSTD_freeDStream(ds);
    Verify(state, buf.data(), kTiles - 1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles *
                            static_cast<int64_t>(kTileBytes));
}

#ifdef QUARVEL_BENCH_LIBDEFLATE
// libdeflate alone on the same payloads, with the same accumulation.
void DecodeRawLibdeflate(benchmark::State& state, Codec c) {
    const Encoded& e = EncodedImage(c);
    if (e.payloads.size() != kTiles) return state.SkipWithError("writing failed");
    std::vector<uint8_t> buf(kTileBytes);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    double cpu = 1e300;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        for (uint32_t i = 0; i < kTiles; ++i) {
            const auto& p = e.payloads[i];
            if (libdeflate_zlib_decompress(d, p.data(), p.size(), buf.data(), kTileBytes,
                                           nullptr) != LIBDEFLATE_SUCCESS)
                state.SkipWithError("raw decode failed");
            Accumulate(buf.data());
        }
        cpu = std::min(cpu, ThreadSeconds() - t0);
    }
    libdeflate_free_decompressor(d);
    if (Figures().raw_zlib_decode > 0) state.counters["vs_zlib"] = Figures().raw_zlib_decode / cpu;
    Verify(state, buf.data(), kTiles - 1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles *
                            static_cast<int64_t>(kTileBytes));
}
#endif

// ---- Encoding --------------------------------------------------------------

void EncodeQuarvel(benchmark::State& state, Codec c, bool libdeflate) {
    Tiles();
    // The file's memory is faulted in before timing, as the raw side's
    // output buffer is: only the encoding and the library's work count.
    MemFile out;
    out.data.resize(size_t{200} << 20);
    size_t bytes = 0;
    double cpu = 1e300;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        if (!WriteWithLibrary(c, out, libdeflate)) return state.SkipWithError("writing failed");
        cpu = std::min(cpu, ThreadSeconds() - t0);
        bytes = out.data.size();
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
    if (c == kDeflate && !libdeflate) {
        Figures().zlib_encode = cpu;
        Figures().zlib_bytes = static_cast<double>(bytes);
    } else if (libdeflate && Figures().zlib_encode > 0) {
        state.counters["vs_zlib"] = Figures().zlib_encode / cpu;
        state.counters["size_vs_zlib"] = static_cast<double>(bytes) / Figures().zlib_bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles *
                            static_cast<int64_t>(kTileBytes));
}

void EncodeRaw(benchmark::State& state, Codec c) {
    Tiles();
    std::vector<uint8_t> work(kTileBytes);
    // The library's output buffer: the tile size plus a tenth.
    std::vector<uint8_t> out(kTileBytes + kTileBytes / 10);
    z_stream zs{};
    deflateInit(&zs, kLevels[kDeflate]);
    lzma_stream xs = LZMA_STREAM_INIT;
    lzma_options_delta delta{};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = 1;
    lzma_options_lzma lz{};
    lzma_lzma_preset(&lz, static_cast<uint32_t>(kLevels[kLZMA]));
    lzma_filter filters[] = {
        {LZMA_FILTER_DELTA, &delta}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    ZSTD_CStream* cs = ZSTD_createCStream();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (uint32_t i = 0; i < kTiles; ++i) {
            std::memcpy(work.data(), Tiles()[i].data(), kTileBytes);
            Difference(work.data());
            if (c == kDeflate) {
                deflateReset(&zs);
                zs.next_in = work.data();
                zs.avail_in = static_cast<uInt>(kTileBytes);
                int r;
                do {
                    zs.next_out = out.data();
                    zs.avail_out = static_cast<uInt>(out.size());
                    r = deflate(&zs, Z_FINISH);
                    bytes += out.size() - zs.avail_out;
                } while (r == Z_OK);
            } else if (c == kLZMA) {
                if (lzma_stream_encoder(&xs, filters, LZMA_CHECK_NONE) != LZMA_OK)
                    state.SkipWithError("lzma init");
                xs.next_in = work.data();
                xs.avail_in = kTileBytes;
                lzma_ret r;
                do {
                    xs.next_out = out.data();
                    xs.avail_out = out.size();
                    r = lzma_code(&xs, LZMA_FINISH);
                    bytes += out.size() - xs.avail_out;
                } while (r == LZMA_OK);
            } else {
                ZSTD_initCStream(cs, kLevels[kZSTD]);
                ZSTD_inBuffer in{work.data(), kTileBytes, 0};
                ZSTD_outBuffer o{out.data(), out.size(), 0};
                while (in.pos < in.size) {
                    ZSTD_compressStream(cs, &o, &in);
                    if (o.pos == o.size) {
                        bytes += o.pos;
                        o.pos = 0;
                    }
                }
                size_t left;
                do {
                    left = ZSTD_endStream(cs, &o);
                    bytes += o.pos;
                    o.pos = 0;
                } while (left != 0 && !ZSTD_isError(left));
            }
        }
    }
    deflateEnd(&zs);
    lzma_end(&xs);
    ZSTD_freeCStream(cs);
    state.counters["payload_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles *
                            static_cast<int64_t>(kTileBytes));
}

// Baselines before the rows that compare with them: raw zlib before the
// library's Deflate decoding, the zlib encoder before libdeflate's.
void Register() {
    for (const Codec c : {kDeflate, kLZMA, kZSTD}) {
        const std::string name = kNames[c];
        const int decode_iterations = c == kLZMA ? 2 : 5;
        benchmark::RegisterBenchmark(("Decode/Raw/" + name).c_str(), DecodeRaw, c)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(decode_iterations);
        benchmark::RegisterBenchmark(("Decode/Quarvel/" + name).c_str(), DecodeQuarvel, c)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(decode_iterations);
#ifdef QUARVEL_BENCH_LIBDEFLATE
        if (c == kDeflate)
            benchmark::RegisterBenchmark("Decode/RawLibdeflate/Deflate", DecodeRawLibdeflate, c)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(decode_iterations);
#endif
        benchmark::RegisterBenchmark(("Encode/Quarvel/" + name).c_str(), EncodeQuarvel, c, false)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
#ifdef QUARVEL_BENCH_LIBDEFLATE
        if (c == kDeflate)
            benchmark::RegisterBenchmark("Encode/Quarvel/Deflate-libdeflate", EncodeQuarvel, c,
                                         true)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
#endif
        benchmark::RegisterBenchmark(("Encode/Raw/" + name).c_str(), EncodeRaw, c)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
}

const int kRegistered = (Register(), 0);

}  // namespace
