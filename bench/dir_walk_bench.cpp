// Walking a long chain of small directories: the library from memory and
// through a real file, beside a baseline parser of the same IFD entries and
// tifffile's walk of the same file.
//
// The benchmarks run in order: the baseline, the library from memory ("r"
// maps the buffer, "rm" reads it through the read procedure), the library
// from a temporary file ("r" maps it, "rm" reads it), then tifffile (run with
// /usr/bin/python3 through bench/tifffile_walk.py, or the script named by
// QUARVEL_TIFFFILE_WALK).  The last one reports every per-directory time and
// the ratios side by side.  Times are CPU times of the walking thread (the
// tifffile script reports its process CPU time likewise), which other load
// on the machine disturbs far less than wall-clock times.
//
// The baseline (BareParse) is an independent, minimal reader of the same
// entries, which any reader of the file has to match at least:
// - it walks the chain from the in-memory bytes, with bounds checks and loop
//   detection (an open-addressing set of the offsets seen);
// - for every directory it allocates an entry table, and for every entry a
//   typed array of the entry's values, decoded from the file's byte order
//   (inline values from the entry, out-of-line values from their offset,
//   ASCII with a terminating NUL);
// - it frees the directory before reading the next one.
// It knows nothing of tags: no registry, no directory model, no defaults, no
// checks of the image's consistency and no strip arrays, which the library
// does on top.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_process.h"
#include "quarvel.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace {

constexpr uint32_t kDirectories = 10000;

void Quiet() {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
}

// ---------------------------------------------------------------------------
// A little-endian classic file of kDirectories one-row 8-bit grey images, each
// directory 13 entries (two RATIONALs stored out of line) followed by its
// resolution values.  Widths vary from 1 to 64; all strips share the 64 pixel
// bytes at offset 8.
std::vector<uint8_t> MakeChain() {
    using namespace quarvel::test;
    TiffBytes b(kLittle, kClassic);
    const Ref pixels = b.blob(std::vector<uint8_t>(64, 0));
    for (uint32_t d = 0; d < kDirectories; ++d) {
        const uint32_t width = d % 64 + 1;
        b.ifd()
            .entry(256, kLong, 1, width)
            .entry(257, kLong, 1, 1)
            .entry(258, kShort, 1, 8)
            .entry(259, kShort, 1, 1)
            .entry(262, kShort, 1, 1)
            .entry(273, kLong, 1, pixels)
            .entry(277, kShort, 1, 1)
            .entry(278, kLong, 1, 1)
            .entry(279, kLong, 1, width)
            .entry(282, kRational, 1, 72 + d % 5, 1)
            .entry(283, kRational, 1, 72, 1)
            .entry(284, kShort, 1, 1)
            .entry(296, kShort, 1, 2);
    }
    return b.build();
}

const std::vector<uint8_t>& Chain() {
    static const std::vector<uint8_t> file = MakeChain();
    return file;
}

using quarvel::test::MemFile;

// Per-directory CPU times in microseconds measured by the benchmarks that ran.
double g_floor_us = 0;
double g_ours_mem_us = 0;
double g_ours_mem_unmapped_us = 0;
double g_ours_file_us = 0;
double g_ours_file_unmapped_us = 0;

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double MicrosPerDir(double seconds, benchmark::IterationCount iterations) {
    return seconds * 1e6 / (static_cast<double>(iterations) * kDirectories);
}

// ---------------------------------------------------------------------------
// The baseline reader (see the top of the file).

struct BareEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    void* values;  // count values of the type's width (ASCII: plus a NUL)
};

// Value width by TIFF type (classic types only); 0 for an unknown type.
constexpr uint8_t kTypeWidth[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};

struct Reader {
    const uint8_t* f;
    size_t size;
    bool swap;  // the file's byte order is not the host's

    uint16_t U16(const uint8_t* p) const {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return swap ? __builtin_bswap16(v) : v;
    }
    uint32_t U32(const uint8_t* p) const {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return swap ? __builtin_bswap32(v) : v;
    }
    uint64_t U64(const uint8_t* p) const {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return swap ? __builtin_bswap64(v) : v;
    }

    // Decodes the entry at e into out; false for an entry whose values do
    // not fit in the file (the entry is then left without values).
    bool DecodeEntry(const uint8_t* e, BareEntry* out) const {
        out->tag = U16(e);
        out->type = U16(e + 2);
        out->count = U32(e + 4);
        out->values = nullptr;
        const uint32_t width = out->type < sizeof kTypeWidth ? kTypeWidth[out->type] : 0;
        if (width == 0 || out->count == 0) return width != 0;
        const uint64_t bytes = uint64_t{width} * out->count;
        const uint8_t* src = e + 8;
        if (bytes > 4) {
            const uint32_t at = U32(e + 8);
            if (bytes > size || at > size - bytes) return false;
            src = f + at;
        }
        const bool ascii = out->type == 2;
        void* values = std::malloc(bytes + (ascii ? 1 : 0));
        if (!values) return false;
        switch (out->type == 5 || out->type == 10 ? 4 : width) {  // rationals: pairs of LONGs
            case 1:
                std::memcpy(values, src, bytes);
                if (ascii) static_cast<char*>(values)[bytes] = '\0';
                break;
            case 2:
                for (uint64_t i = 0; i < bytes / 2; ++i)
                    static_cast<uint16_t*>(values)[i] = U16(src + 2 * i);
                break;
            case 4:
                for (uint64_t i = 0; i < bytes / 4; ++i)
                    static_cast<uint32_t*>(values)[i] = U32(src + 4 * i);
                break;
            default:
                for (uint64_t i = 0; i < bytes / 8; ++i)
                    static_cast<uint64_t*>(values)[i] = U64(src + 8 * i);
                break;
        }
        out->values = values;
        return true;
    }
};

// The directory offsets seen so far.
class OffsetSet {
  public:
    // False when off was there already.
    bool Insert(uint64_t off) {
        if (2 * (used_ + 1) > slots_.size()) Grow();
        const size_t mask = slots_.size() - 1;
        for (size_t i = Hash(off) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == off) return false;
            if (slots_[i] == 0) {
                slots_[i] = off;
                ++used_;
                return true;
            }
        }
    }

  private:
    static size_t Hash(uint64_t off) {
        return static_cast<size_t>((off * 0x9E3779B97F4A7C15ull) >> 20);
    }
    void Grow() {
        std::vector<uint64_t> old(slots_.empty() ? 64 : 2 * slots_.size(), 0);
        old.swap(slots_);
        used_ = 0;
        for (uint64_t off : old)
            if (off) Insert(off);
    }
    std::vector<uint64_t> slots_;  // 0: empty (no directory starts at 0)
    size_t used_ = 0;
};

// Reads every directory of the classic TIFF f; returns a checksum of the
// values, with the number of directories in *dirs.
uint64_t BareParse(const uint8_t* f, size_t size, uint32_t* dirs) {
    *dirs = 0;
    if (size < 8 || (f[0] != f[1]) || (f[0] != 'I' && f[0] != 'M')) return 0;
    const Reader r{f, size, (f[0] == 'I') != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)};
    if (r.U16(f + 2) != 42) return 0;
    OffsetSet seen;
    uint64_t sum = 0;
    for (uint64_t off = r.U32(f + 4); off != 0 && seen.Insert(off); ++*dirs) {
        if (off > size - 2) break;
        const uint32_t count = r.U16(f + off);
        const uint64_t end = off + 2 + 12 * uint64_t{count};
        if (count == 0 || end + 4 > size) break;
        auto* entries = static_cast<BareEntry*>(std::malloc(count * sizeof(BareEntry)));
        if (!entries) break;
        for (uint32_t i = 0; i < count; ++i) {
            BareEntry& e = entries[i];
            if (r.DecodeEntry(f + off + 2 + 12 * i, &e) && e.values) {
                uint64_t first = 0;
                std::memcpy(&first, e.values, std::min<uint64_t>(8, kTypeWidth[e.type]));
                sum += e.tag ^ (uint64_t{e.type} << 16) ^ e.count ^ first;
            }
        }
        for (uint32_t i = 0; i < count; ++i) std::free(entries[i].values);
        std::free(entries);
        off = r.U32(f + end);
    }
    return sum;
}

void BM_DirWalkFloor(benchmark::State& state) {
    const std::vector<uint8_t>& file = Chain();
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = CpuSeconds();
        uint32_t dirs = 0;
        benchmark::DoNotOptimize(BareParse(file.data(), file.size(), &dirs));
        cpu += CpuSeconds() - t0;
        if (dirs != kDirectories) {
            state.SkipWithError("bare parse lost directories");
            return;
        }
    }
    g_floor_us = MicrosPerDir(cpu, state.iterations());
    state.counters["us_per_dir"] = g_floor_us;
}

// ---------------------------------------------------------------------------
// The library.

// Opens with `open` (returns the TIFF* or null), then reads every directory.
template <typename Open>
void WalkWith(benchmark::State& state, Open open, double* result) {
    Quiet();
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = CpuSeconds();
        TIFF* tif = open();
        if (!tif) {
            state.SkipWithError("open failed");
            return;
        }
        uint32_t dirs = 1;
        while (TIFFReadDirectory(tif)) ++dirs;
        TIFFClose(tif);
        cpu += CpuSeconds() - t0;
        if (dirs != kDirectories) {
            state.SkipWithError("directories lost");
            return;
        }
    }
    *result = MicrosPerDir(cpu, state.iterations());
    state.counters["us_per_dir"] = *result;
    if (g_floor_us > 0) state.counters["x_floor"] = *result / g_floor_us;
}

void BM_DirWalkQuarvelMemory(benchmark::State& state, const char* mode) {
    const std::vector<uint8_t>& file = Chain();
    MemFile m = MemFile::View(file);
    WalkWith(
        state, [&] { return m.Open(mode, nullptr, "chain.tif"); },
        mode[1] == 'm' ? &g_ours_mem_unmapped_us : &g_ours_mem_us);
    if (mode[1] == 'm' && g_ours_mem_us > 0)
        state.counters["x_mapped"] = g_ours_mem_unmapped_us / g_ours_mem_us;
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

void BM_DirWalkQuarvelFile(benchmark::State& state, const char* mode) {
    const std::string path = WriteTempChain();
    if (path.empty()) {
        state.SkipWithError("cannot write a temporary file");
        return;
    }
    WalkWith(
        state, [&] { return TIFFOpen(path.c_str(), mode); },
        mode[1] == 'm' ? &g_ours_file_unmapped_us : &g_ours_file_us);
    unlink(path.c_str());
    // The unmapped walk against the mapped one of the same file.
    if (mode[1] == 'm' && g_ours_file_us > 0)
        state.counters["x_mapped"] = g_ours_file_unmapped_us / g_ours_file_us;
}

// ---------------------------------------------------------------------------
// tifffile.

std::string WalkScript() {
    if (const char* env = std::getenv("QUARVEL_TIFFFILE_WALK")) return env;
    std::string here = __FILE__;
    const size_t slash = here.rfind('/');
    return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) +
           "/tifffile_walk.py";
}

// Runs the script on path; fills directories and the best walk's wall and
// CPU seconds.
bool RunTifffile(const std::string& path, long* directories, double* wall, double* cpu,
                 std::string* why) {
    const std::string script = WalkScript();
    if (access("/usr/bin/python3", X_OK) != 0 || access(script.c_str(), R_OK) != 0) {
        *why = "no /usr/bin/python3 or no " + script;
        return false;
    }
    std::string out;
    if (!quarvel::bench::RunCapture({"/usr/bin/python3", script, path, "3"}, &out)) {
        *why = "tifffile walk failed";
        return false;
    }
    if (std::sscanf(out.c_str(), "%ld %lf %lf", directories, wall, cpu) != 3) {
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
        double wall = 0, cpu = 0;
        std::string why;
        if (!RunTifffile(path, &dirs, &wall, &cpu, &why) || dirs != kDirectories) {
            state.SkipWithError(why.empty() ? "tifffile lost directories" : why.c_str());
            break;
        }
        state.SetIterationTime(cpu);
        tifffile_us = cpu * 1e6 / kDirectories;
    }
    unlink(path.c_str());
    if (tifffile_us == 0) return;
    state.counters["us_per_dir"] = tifffile_us;
    if (g_floor_us > 0) state.counters["floor_us"] = g_floor_us;
    const struct {
        const char* name;
        double us;
    } ours[] = {{"mem_r", g_ours_mem_us},
                {"mem_rm", g_ours_mem_unmapped_us},
                {"file_r", g_ours_file_us},
                {"file_rm", g_ours_file_unmapped_us}};
    for (const auto& o : ours) {
        if (o.us <= 0) continue;
        const std::string name = o.name;
        state.counters[name + "_us"] = o.us;
        state.counters["tifffile_x_" + name] = tifffile_us / o.us;
        if (g_floor_us > 0) state.counters[name + "_x_floor"] = o.us / g_floor_us;
    }
}

BENCHMARK(BM_DirWalkFloor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirWalkQuarvelMemory, mapped, "r")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirWalkQuarvelMemory, unmapped, "rm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirWalkQuarvelFile, mapped, "r")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirWalkQuarvelFile, unmapped, "rm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirWalkTifffile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
