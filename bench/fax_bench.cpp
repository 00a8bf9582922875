// Group 4 and two-dimensional Group 3 on a 1728 x 2200 page of text-like
// runs (a fine-resolution fax page), one strip: the library's decoder and
// encoder beside the JDK's javax.imageio TIFF reader and writer on the same
// files.
//
// Each file is encoded once by the library; FaxJavaBench (started here with
// QUARVEL_BENCH_JAVA, compiled into QUARVEL_BENCH_JAVA_CLASSES) reads it and
// writes the decoded page back to memory with the same scheme, a few times
// for the JIT to warm up, then reports its best times.  The counters are
// those of lzw_bench.cpp: best wall and working-thread CPU times on both
// sides, "speedup" being the ratio of CPU times.  Java's checksum of the bits
// it decoded must match the page.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_process.h"
#include "quarvel.h"
#include "support/memfile.h"

namespace {

constexpr uint32_t kWidth = 1728;
constexpr uint32_t kHeight = 2200;
constexpr size_t kRowBytes = kWidth / 8;
constexpr size_t kPageBytes = kRowBytes * kHeight;

using quarvel::test::MemFile;

// ---- The page --------------------------------------------------------------------

// Lines of text: glyph-sized strokes 1 to 4 pixels wide with gaps between
// words, 32-row lines of which 20 carry ink, margins, a few rules and a
// heading in thicker strokes.
std::vector<uint8_t> TextPage() {
    std::vector<uint8_t> page(kPageBytes, 0);
    uint32_t rng = 2024;
    auto next = [&rng]() {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    };
    auto set = [&page](uint32_t x, uint32_t y) {
        page[y * kRowBytes + x / 8] =
            static_cast<uint8_t>(page[y * kRowBytes + x / 8] | (0x80 >> (x % 8)));
    };
    // Word positions per text line stay put from row to row, as glyphs do.
    for (uint32_t line = 0; line * 32 + 150 < kHeight - 150; ++line) {
        const uint32_t top = 150 + line * 32;
        const bool heading = line % 23 == 0;
        std::vector<std::pair<uint32_t, uint32_t>> strokes;  // x, width
        for (uint32_t x = 120 + next() % 40; x < kWidth - 120;) {
            const uint32_t letters = 2 + next() % 8;
            for (uint32_t l = 0; l < letters && x < kWidth - 120; ++l) {
                const uint32_t n = 1 + next() % 3;
                for (uint32_t s = 0; s < n; ++s) {
                    const uint32_t w = heading ? 3 + next() % 4 : 1 + next() % 3;
                    strokes.emplace_back(x, w);
                    x += w + 1 + next() % 4;
                }
                x += 2 + next() % 3;
            }
            x += 10 + next() % 14;
        }
        for (uint32_t dy = 0; dy < 20; ++dy) {
            for (const auto& [x, w] : strokes) {
                // Strokes start and end at different rows, like letter shapes.
                const uint32_t h = (x * 7 + w) % 5;
                if (dy < h || dy >= 20 - (x % 3)) continue;
                const uint32_t shift = (dy > 10 && (x & 4)) ? 1 : 0;
                for (uint32_t i = 0; i < w && x + shift + i < kWidth; ++i)
                    set(x + shift + i, top + dy);
            }
        }
        if (line % 17 == 16)
            for (uint32_t x = 120; x < kWidth - 120; ++x) set(x, top + 26);
    }
    return page;
}

// The checksum FaxJavaBench prints: sum of byte * (position % 65521 + 1)
// modulo 2^32.
uint64_t Checksum(const std::vector<uint8_t>& page) {
    uint64_t sum = 0;
    for (size_t i = 0; i < page.size(); ++i) sum = (sum + page[i] * (i % 65521 + 1)) & 0xFFFFFFFFu;
    return sum;
}

struct Scheme {
    const char* name;
    uint16_t compression;
    uint32_t group3options;
};
constexpr Scheme kG4{"g4", COMPRESSION_CCITTFAX4, 0};
constexpr Scheme kG3{"g3_2d", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING};

bool Encode(const Scheme& s, const std::vector<uint8_t>& page, MemFile* out) {
    out->data.clear();
    TIFF* tif = out->Open("w", nullptr, "fax_bench.tif");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
    if (s.group3options) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, s.group3options);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kHeight);
    constexpr auto kBytes = static_cast<tmsize>(kPageBytes);
    bool ok = TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t*>(page.data()), kBytes) == kBytes;
    TIFFClose(tif);
    return ok;
}

bool Decode(MemFile* file, std::vector<uint8_t>* page) {
    TIFF* tif = file->Open("r", nullptr, "fax_bench.tif");
    if (!tif) return false;
    constexpr auto kBytes = static_cast<tmsize>(kPageBytes);
    const bool ok = TIFFReadEncodedStrip(tif, 0, page->data(), kBytes) == kBytes;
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
    char path[] = "/tmp/quarvel-fax-bench-XXXXXX";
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
        {QUARVEL_BENCH_JAVA, "-cp", QUARVEL_BENCH_JAVA_CLASSES, "FaxJavaBench", path, "15", "10"},
        &out);
    unlink(path);
    if (!exited) {
        j.why = "FaxJavaBench failed";
        return j;
    }
    if (std::sscanf(out.c_str(),
                    "read_best_ms %lf read_best_cpu_ms %lf write_best_ms %lf write_best_cpu_ms %lf "
                    "checksum %llu written_bytes %llu",
                    &j.read_ms, &j.read_cpu_ms, &j.write_ms, &j.write_cpu_ms, &j.checksum,
                    &j.written) != 6) {
        j.why = "unexpected output from FaxJavaBench: " + out;
        return j;
    }
    j.ok = true;
#else
    (void)file;
    j.why = "built without Java";
#endif
    return j;
}

struct Shared {
    MemFile file;
    bool encoded = false;
    JavaFigures java;
};

const std::vector<uint8_t>& Page() {
    static const auto* page = new std::vector<uint8_t>(TextPage());
    return *page;
}

// Built on first use and kept for the process.
Shared& Data(const Scheme& s) {
    static Shared* g4 = nullptr;
    static Shared* g3 = nullptr;
    Shared*& slot = s.compression == COMPRESSION_CCITTFAX4 ? g4 : g3;
    if (!slot) {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        slot = new Shared;
        slot->encoded = Encode(s, Page(), &slot->file);
        if (slot->encoded) slot->java = RunJava(slot->file.data);
    }
    return *slot;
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

void Report(benchmark::State& state, const Shared& d, const BestTimes& best, double java_ms,
            double java_cpu_ms, size_t file_bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageBytes));
    state.counters["best_ms"] = best.wall;
    state.counters["best_cpu_ms"] = best.cpu;
    state.counters["file_kB"] = static_cast<double>(file_bytes) / 1e3;
    if (d.java.ok) {
        state.counters["java_best_ms"] = java_ms;
        state.counters["java_best_cpu_ms"] = java_cpu_ms;
        state.counters["speedup_wall"] = java_ms / best.wall;
        state.counters["speedup"] = java_cpu_ms / best.cpu;
    } else {
        state.SetLabel("no Java figures: " + d.java.why);
    }
}

void FaxDecode(benchmark::State& state, const Scheme& s) {
    Shared& d = Data(s);
    if (!d.encoded) {
        state.SkipWithError("the library could not encode the page");
        return;
    }
    if (d.java.ok && d.java.checksum != Checksum(Page())) {
        state.SkipWithError("Java decoded other bits");
        return;
    }
    std::vector<uint8_t> page(kPageBytes);
    BestTimes best;
    for (auto _ : state) {
        best.Start();
        const bool ok = Decode(&d.file, &page);
        best.Stop();
        if (!ok) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(page.data());
    }
    if (page != Page()) {
        state.SkipWithError("decoded bits differ");
        return;
    }
    Report(state, d, best, d.java.read_ms, d.java.read_cpu_ms, d.file.data.size());
}

void FaxEncode(benchmark::State& state, const Scheme& s) {
    Shared& d = Data(s);
    MemFile out;
    out.data.reserve(d.file.data.size() + (1 << 16));
    BestTimes best;
    for (auto _ : state) {
        best.Start();
        const bool ok = Encode(s, Page(), &out);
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
    if (d.java.ok) state.counters["java_file_kB"] = static_cast<double>(d.java.written) / 1e3;
    Report(state, d, best, d.java.write_ms, d.java.write_cpu_ms, out.data.size());
}

void BM_FaxDecodeG4(benchmark::State& state) { FaxDecode(state, kG4); }
void BM_FaxEncodeG4(benchmark::State& state) { FaxEncode(state, kG4); }
void BM_FaxDecodeG3_2D(benchmark::State& state) { FaxDecode(state, kG3); }
void BM_FaxEncodeG3_2D(benchmark::State& state) { FaxEncode(state, kG3); }

}  // namespace

BENCHMARK(BM_FaxDecodeG4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FaxEncodeG4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FaxDecodeG3_2D)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FaxEncodeG3_2D)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
