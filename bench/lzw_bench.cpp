// LZW with the horizontal predictor on a 4096 x 4096 RGB photo-like image in
// strips of 16 rows: the library's decoder and encoder beside the JDK's
// javax.imageio TIFF reader and writer on the same file.
//
// The image is encoded once by the library; the Java side (LzwJavaBench,
// started here with QUARVEL_BENCH_JAVA, compiled into QUARVEL_BENCH_JAVA_CLASSES)
// reads that file and writes the decoded image back to memory with the same
// settings, a few times for the JIT to warm up, then reports its best times.
// The library's benchmarks report their own best iteration beside them: wall
// times ("best_ms", "java_best_ms", ratio "speedup_wall") and CPU times of the
// working thread ("best_cpu_ms", "java_best_cpu_ms", ratio "speedup").  The
// ratio of CPU times is the one to read on a shared machine, where other load
// stretches wall times unevenly; Java's JIT compiler and collector threads
// are not counted, which can only favour Java.  Java's checksum of the
// samples it decoded must match the image.
//
// BM_LzwDecodePlain is the floor for decoding: a straightforward
// table-driven decoder written for this benchmark (prefix, suffix and length
// per code, each string written backwards into place) over the same strip
// payloads, with the same predictor arithmetic.  The library's decoding
// benchmark, which runs after it, reports its CPU time over the floor's as
// "vs_plain".
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_process.h"
#include "quarvel.h"
#include "support/memfile.h"

namespace {

constexpr uint32_t kSide = 4096;
constexpr uint32_t kRowsPerStrip = 16;
constexpr size_t kRowBytes = size_t{kSide} * 3;
constexpr size_t kImageBytes = kRowBytes * kSide;

using quarvel::test::MemFile;

// ---- The image -----------------------------------------------------------------

// Smooth colour gradients with a little sensor-like noise.
std::vector<uint8_t> PhotoImage() {
    std::vector<uint8_t> img(kImageBytes);
    uint32_t rng = 12345;
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            const int noise = static_cast<int>(rng % 7) - 3;
            const int r = static_cast<int>((x * 3 + y) / 64 % 256);
            const int g = static_cast<int>((x + 2 * y) / 48 % 256);
            const int b = static_cast<int>(((x ^ y) / 128 * 37 + y / 16) % 256);
            uint8_t* p = img.data() + y * kRowBytes + size_t{x} * 3;
            p[0] = static_cast<uint8_t>(std::clamp(r + noise, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(g + noise / 2, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(b - noise, 0, 255));
        }
    }
    return img;
}

// The checksum LzwJavaBench prints: sum of sample * (position % 65521 + 1)
// modulo 2^32.
uint64_t Checksum(const std::vector<uint8_t>& img) {
    uint64_t sum = 0;
    for (size_t i = 0; i < img.size(); ++i) sum = (sum + img[i] * (i % 65521 + 1)) & 0xFFFFFFFFu;
    return sum;
}

bool Encode(const std::vector<uint8_t>& img, MemFile* out) {
    out->data.clear();
    TIFF* tif = out->Open("w", nullptr, "lzw_bench.tif");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    constexpr tmsize kStripBytes = static_cast<tmsize>(kRowBytes * kRowsPerStrip);
    bool ok = true;
    for (uint32_t s = 0; ok && s < kSide / kRowsPerStrip; ++s)
        ok = TIFFWriteEncodedStrip(tif, s, const_cast<uint8_t*>(img.data()) + s * kStripBytes,
                                   kStripBytes) == kStripBytes;
    TIFFClose(tif);
    return ok;
}

bool Decode(MemFile* file, std::vector<uint8_t>* img) {
    TIFF* tif = file->Open("r", nullptr, "lzw_bench.tif");
    if (!tif) return false;
    constexpr tmsize kStripBytes = static_cast<tmsize>(kRowBytes * kRowsPerStrip);
    bool ok = TIFFNumberOfStrips(tif) == kSide / kRowsPerStrip;
    for (uint32_t s = 0; ok && s < kSide / kRowsPerStrip; ++s)
        ok =
            TIFFReadEncodedStrip(tif, s, img->data() + s * kStripBytes, kStripBytes) == kStripBytes;
    TIFFClose(tif);
    return ok;
}

// ---- The Java side -------------------------------------------------------------

struct JavaFigures {
    bool ok = false;
    std::string why;
    double read_ms = 0, read_cpu_ms = 0, write_ms = 0, write_cpu_ms = 0;
    unsigned long long checksum = 0, written = 0;
};

JavaFigures RunJava(const std::vector<uint8_t>& file) {
    JavaFigures j;
#if defined(QUARVEL_BENCH_JAVA) && defined(QUARVEL_BENCH_JAVA_CLASSES)
    char path[] = "/tmp/quarvel-lzw-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        j.why = "no temporary file";
        return j;
    }
    const bool written = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    close(fd);
    if (!written) {
        unlink(path);
        j.why = "cannot hand the file to Java";
        return j;
    }
    std::string out;
    const bool exited = quarvel::bench::RunCapture(
        {QUARVEL_BENCH_JAVA, "-cp", QUARVEL_BENCH_JAVA_CLASSES, "LzwJavaBench", path, "6", "6"},
        &out);
    unlink(path);
    if (!exited) {
        j.why = "LzwJavaBench failed";
        return j;
    }
    if (std::sscanf(out.c_str(),
                    "read_best_ms %lf read_best_cpu_ms %lf write_best_ms %lf write_best_cpu_ms %lf "
                    "checksum %llu "
                    "written_bytes %llu",
                    &j.read_ms, &j.read_cpu_ms, &j.write_ms, &j.write_cpu_ms, &j.checksum,
                    &j.written) != 6) {
        j.why = "unexpected output from LzwJavaBench: " + out;
        return j;
    }
    j.ok = true;
#else
    (void)file;
    j.why = "built without Java";
#endif
    return j;
}

// ---- The plain decoder ------------------------------------------------------------

// One strip's codes into out (exactly `size` bytes expected); false on any
// fault.  Codes are 9 to 12 bits, most significant bit first, widening one
// code early; 256 clears, 257 ends.
bool PlainLzwDecode(const uint8_t* in, size_t in_size, uint8_t* out, size_t size) {
    static uint16_t prefix[4096];
    static uint8_t suffix[4096];
    static uint8_t first[4096];
    static uint16_t length[4096];
    for (unsigned i = 0; i < 256; ++i) {
        suffix[i] = first[i] = static_cast<uint8_t>(i);
        length[i] = 1;
    }
    size_t bitpos = 0;
    const size_t bits_total = in_size * 8;
    unsigned width = 9, next = 258;
    int prev = -1;
    size_t o = 0;
    for (;;) {
        if (bitpos + width > bits_total) return false;
        // Three bytes hold any code of up to 12 bits at any bit offset.
        const size_t byte = bitpos >> 3;
        uint32_t window = uint32_t{in[byte]} << 16;
        if (byte + 1 < in_size) window |= uint32_t{in[byte + 1]} << 8;
        if (byte + 2 < in_size) window |= in[byte + 2];
        const unsigned code = (window >> (24 - (bitpos & 7) - width)) & ((1u << width) - 1);
        bitpos += width;
        if (code == 257) break;
        if (code == 256) {
            width = 9;
            next = 258;
            prev = -1;
            continue;
        }
        if (prev < 0) {
            if (code > 255 || o >= size) return false;
            out[o++] = static_cast<uint8_t>(code);
            prev = static_cast<int>(code);
            continue;
        }
        if (code > next || next >= 4096) return false;
        const uint8_t head = code == next ? first[prev] : first[code];
        prefix[next] = static_cast<uint16_t>(prev);
        suffix[next] = head;
        first[next] = first[prev];
        length[next] = static_cast<uint16_t>(length[prev] + 1);
        ++next;
        if (next + 1 >= (1u << width) && width < 12) ++width;
        const size_t len = length[code];
        if (o + len > size) return false;
        unsigned c = code;
        for (size_t i = len; i-- > 0;) {
            out[o + i] = suffix[c];
            c = prefix[c];
        }
        o += len;
        prev = static_cast<int>(code);
    }
    return o == size;
}

struct Shared {
    std::vector<uint8_t> image;
    uint64_t checksum = 0;
    MemFile file;
    bool encoded = false;
    JavaFigures java;
    std::vector<std::vector<uint8_t>> payloads;  // the strips as written
    double plain_cpu_ms = 0;                     // the plain decoder's best
};

// Built on first use and kept for the process.
Shared& Data() {
    static Shared* shared = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        auto* s = new Shared;
        s->image = PhotoImage();
        s->checksum = Checksum(s->image);
        s->encoded = Encode(s->image, &s->file);
        if (TIFF* tif = s->file.Open("r", nullptr, "lzw_bench.tif")) {
            for (uint32_t i = 0; i < TIFFNumberOfStrips(tif); ++i) {
                std::vector<uint8_t> p(TIFFGetStrileByteCount(tif, i));
                TIFFReadRawStrip(tif, i, p.data(), static_cast<tmsize>(p.size()));
                s->payloads.push_back(std::move(p));
            }
            TIFFClose(tif);
        }
        if (s->encoded) s->java = RunJava(s->file.data);
        return s;
    }();
    return *shared;
}

// Best wall and thread CPU times of the iterations, in milliseconds.
class BestTimes {
  public:
    void Start() {
        wall0_ = std::chrono::steady_clock::now();
        cpu0_ = ThreadCpuMs();
    }
    void Stop() {
        wall = std::min(wall, std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - wall0_)
                                  .count());
        cpu = std::min(cpu, ThreadCpuMs() - cpu0_);
    }
    double wall = 1e300, cpu = 1e300;

  private:
    static double ThreadCpuMs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
    std::chrono::steady_clock::time_point wall0_;
    double cpu0_ = 0;
};

void Report(benchmark::State& state, const BestTimes& best, double java_ms, double java_cpu_ms,
            size_t file_bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
    state.counters["best_ms"] = best.wall;
    state.counters["best_cpu_ms"] = best.cpu;
    state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
    const Shared& d = Data();
    if (d.java.ok) {
        state.counters["java_best_ms"] = java_ms;
        state.counters["java_best_cpu_ms"] = java_cpu_ms;
        state.counters["speedup_wall"] = java_ms / best.wall;
        state.counters["speedup"] = java_cpu_ms / best.cpu;
    } else {
        state.SetLabel("no Java figures: " + d.java.why);
    }
}

void BM_LzwDecodePlain(benchmark::State& state) {
    Shared& d = Data();
    if (d.payloads.size() != kSide / kRowsPerStrip) {
        state.SkipWithError("no strips to decode");
        return;
    }
    constexpr size_t kStripBytes = kRowBytes * kRowsPerStrip;
    std::vector<uint8_t> img(kImageBytes);
    BestTimes best;
    for (auto _ : state) {
        best.Start();
        bool ok = true;
        for (size_t s = 0; ok && s < d.payloads.size(); ++s) {
            uint8_t* strip = img.data() + s * kStripBytes;
            ok = PlainLzwDecode(d.payloads[s].data(), d.payloads[s].size(), strip, kStripBytes);
            for (size_t r = 0; r < kRowsPerStrip; ++r) {
                uint8_t* row = strip + r * kRowBytes;
                for (size_t i = 3; i < kRowBytes; ++i)
                    row[i] = static_cast<uint8_t>(row[i] + row[i - 3]);
            }
        }
        best.Stop();
        if (!ok) {
            state.SkipWithError("plain decoding failed");
            return;
        }
        benchmark::DoNotOptimize(img.data());
    }
    if (img != d.image) {
        state.SkipWithError("plain decoder's samples differ");
        return;
    }
    d.plain_cpu_ms = best.cpu;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
    state.counters["best_ms"] = best.wall;
    state.counters["best_cpu_ms"] = best.cpu;
}

void BM_LzwDecodePredictor2(benchmark::State& state) {
    Shared& d = Data();
    if (!d.encoded) {
        state.SkipWithError("the library could not encode the image");
        return;
    }
    if (d.java.ok && d.java.checksum != d.checksum) {
        state.SkipWithError("Java decoded other samples");
        return;
    }
    std::vector<uint8_t> img(kImageBytes);
    BestTimes best;
    for (auto _ : state) {
        best.Start();
        const bool ok = Decode(&d.file, &img);
        best.Stop();
        if (!ok) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(img.data());
    }
    if (img != d.image) {
        state.SkipWithError("decoded samples differ");
        return;
    }
    Report(state, best, d.java.read_ms, d.java.read_cpu_ms, d.file.data.size());
    if (d.plain_cpu_ms > 0) state.counters["vs_plain"] = best.cpu / d.plain_cpu_ms;
}

void BM_LzwEncodePredictor2(benchmark::State& state) {
    Shared& d = Data();
    MemFile out;
    out.data.reserve(d.file.data.size() + (1 << 20));
    BestTimes best;
    for (auto _ : state) {
        best.Start();
        const bool ok = Encode(d.image, &out);
        best.Stop();
        if (!ok) {
            state.SkipWithError("encoding failed");
            return;
        }
    }
    if (out.data != d.file.data) {
        state.SkipWithError("encoding is not repeatable");
        return;
    }
    if (d.java.ok) state.counters["java_file_MB"] = static_cast<double>(d.java.written) / 1e6;
    Report(state, best, d.java.write_ms, d.java.write_cpu_ms, out.data.size());
}

}  // namespace

BENCHMARK(BM_LzwDecodePlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LzwDecodePredictor2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LzwEncodePredictor2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
