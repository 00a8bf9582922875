/*
 * Runs the Java and tifffile TIFF tools as child processes and loads the fixture descriptions they
 * leave behind. Every tool call builds an argv whose first entry is an absolute path and goes
 * through RunProcess, which spawns without a shell and captures standard output and standard error
 * together. Generate writes cases straight into a directory. GenerateCached hashes everything that
 * decides the output into a cache directory name and publishes finished output by renaming a
 * per-process temporary directory. LoadFixture then parses a NAME.txt description into file and
 * page keys and slices each page's samples out of the matching raw file.
 */
#include "support/interop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

extern char** environ;

#ifndef QUARVEL_GENERATORS_DIR
// An empty value leaves the generator paths relative to the working directory.
#define QUARVEL_GENERATORS_DIR ""
#endif
#ifndef QUARVEL_JAVA
// An empty value fails IsExecutable, so FindJava searches PATH instead.
#define QUARVEL_JAVA ""
#endif
#ifndef QUARVEL_JAVA_CLASSES
// An empty value makes JavaUnavailable report that javac was missing at configure time.
#define QUARVEL_JAVA_CLASSES ""
#endif
#ifndef QUARVEL_FIXTURE_CACHE
// An empty value puts the fixture cache under the system temporary directory.
#define QUARVEL_FIXTURE_CACHE ""
#endif

namespace fs = std::filesystem;

namespace quarvel::test {
namespace {

// An absolute path, as RunProcess requires; Python is never looked up on PATH.
constexpr const char kPython[] = "/usr/bin/python3";

fs::path TifffileScript() { return fs::path(QUARVEL_GENERATORS_DIR) / "gen_tifffile.py"; }
fs::path JavaSourceDir() { return fs::path(QUARVEL_GENERATORS_DIR) / "java"; }

// An empty path counts as not executable, which is how an unconfigured QUARVEL_JAVA falls through
// to the PATH search.
bool IsExecutable(const fs::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

// The java launcher found by CMake, else the first one on PATH.
std::string FindJava() {
    if (IsExecutable(QUARVEL_JAVA)) return QUARVEL_JAVA;
    const char* path = std::getenv("PATH");
    // A missing PATH is treated as empty and yields no candidates; empty entries are skipped below
    // rather than read as the current directory.
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / "java";
        if (IsExecutable(candidate)) return candidate.string();
    }
    return {};
}

std::vector<std::string> JavaCommand(const char* main_class) {
    // Headless AWT keeps javax.imageio from needing a display, and tier-1 compilation with the
    // serial collector keeps a short-lived JVM light.
    return {FindJava(),
            "-Djava.awt.headless=true",
            "-XX:TieredStopAtLevel=1",
            "-XX:+UseSerialGC",
            "-cp",
            QUARVEL_JAVA_CLASSES,
            main_class};
}

std::vector<std::string> PythonCommand() {
    // -I: no user site, no PYTHON* variables, so the system tifffile is used.
    return {kPython, "-I", TifffileScript().string()};
}

// Strips spaces, tabs and line endings from both ends; a string made only of these yields an empty
// one.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// One FNV-1a round per byte: xor the byte in, then multiply by the 64-bit FNV prime; passing the
// previous result as h chains several strings into one key.
uint64_t Fnv1a(uint64_t h, const std::string& s) {
    for (const char c : s) {
        // The cast to unsigned char stops bytes above 0x7f from being sign-extended into the high
        // bits.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string FileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Accepts only a non-empty plain decimal number that fits in 64 bits; out is written only on
// success.
bool ParseUnsigned(const std::string& s, uint64_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // errno catches overflow, *end rejects trailing characters such as "12x", and the '-' test
    // rejects negatives, which strtoull would otherwise wrap to huge values.
    if (errno != 0 || *end != '\0' || s[0] == '-') return false;
    *out = v;
    return true;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv) {
    ProcessResult result;
    // The program is run by path, not looked up on PATH, so a relative name is refused with status
    // -1.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        result.output = "RunProcess: needs an absolute program path";
        return result;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The strings of argv stay alive until the spawn returns, and the list ends with the null
    // pointer exec needs.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except where dup2 installs the write end as
    // descriptors 1 and 2, since a dup2 copy does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Child standard input is /dev/null, so a tool that reads input sees end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent drops its write end right after spawning; otherwise read below would never see
    // end of file once the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        // posix_spawn returns the error number itself rather than setting errno.
        result.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    char buf[4096];
    // Reads until end of file, retrying only on EINTR; any other read error ends the loop with
    // whatever was collected.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    // Retries waitpid on EINTR; any other failure returns with status still -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Shell convention: a child killed by signal 9 reports 137.
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

// The reasons are computed once per process (starting Python costs time)
// and deliberately never destroyed.
std::string JavaUnavailable() {
    // The lambda runs once, on first call; the checks go from missing launcher to missing
    // configuration to missing compiled class, so the first missing piece is the one reported.
    static const std::string& reason = *new std::string([] {
        if (FindJava().empty())
            return std::string("java is not installed (scripts/install-deps.sh installs it)");
        if (std::string(QUARVEL_JAVA_CLASSES).empty()) {
            return std::string(
                "javac was not found when the build was configured; re-run cmake after installing "
                "it");
        }
        if (!fs::exists(fs::path(QUARVEL_JAVA_CLASSES) / "TiffGen.class")) {
            return std::string("the Java TIFF tools are not compiled in " QUARVEL_JAVA_CLASSES);
        }
        // Empty means usable.
        return std::string();
    }());
    return reason;
}

std::string TifffileUnavailable() {
    // The import test runs with -I like the real tool, so it sees the same modules; its trimmed
    // output is attached to the reason.
    static const std::string& reason = *new std::string([] {
        if (!IsExecutable(kPython)) return std::string("/usr/bin/python3 is missing");
        const ProcessResult r = RunProcess({kPython, "-I", "-c", "import numpy, tifffile"});
        if (!r.ok()) {
            return "/usr/bin/python3 cannot import tifffile and numpy (install python3-tifffile "
                   "python3-numpy): " +
                   Trim(r.output);
        }
        if (!fs::exists(TifffileScript())) return "missing " + TifffileScript().string();
        return std::string();
    }());
    return reason;
}

ProcessResult Generate(Generator g, uint64_t seed, const fs::path& dir,
                       const std::vector<std::string>& cases) {
    // Argument layout: the tool command, a "gen" subcommand for Python only, then seed, output
    // directory and the case specs in order.
    std::vector<std::string> argv;
    if (g == Generator::kJava) {
        argv = JavaCommand("TiffGen");
    } else {
        argv = PythonCommand();
        argv.push_back("gen");
    }
    argv.push_back(std::to_string(seed));
    argv.push_back(dir.string());
    argv.insert(argv.end(), cases.begin(), cases.end());
    return RunProcess(argv);
}

std::optional<fs::path> GenerateCached(Generator g, uint64_t seed,
                                       const std::vector<std::string>& cases, std::string* error) {
    // The key covers everything that decides the output.
    uint64_t key = 0xcbf29ce484222325ULL;
    // The generator name goes in first, so the two generators feed different bytes for the same
    // seed and cases.
    key = Fnv1a(key, g == Generator::kJava ? "java" : "tifffile");
    key = Fnv1a(key, std::to_string(seed));
    // The newline after each case separates them, so {"ab"} and {"a","b"} feed different bytes.
    for (const std::string& c : cases) key = Fnv1a(key, c + '\n');
    if (g == Generator::kJava) {
        std::error_code ec;
        // Every file in the Java source directory feeds the key, so editing a generator source
        // yields a new cache directory; if the directory cannot be listed, ec is set and nothing
        // is added.
        for (const auto& e : fs::directory_iterator(JavaSourceDir(), ec))
            key = Fnv1a(key, FileText(e.path()));
    } else {
        key = Fnv1a(key, FileText(TifffileScript()));
    }
    char name[64];
    // Name example: "java-" followed by the key as 16 zero-padded lowercase hex digits.
    std::snprintf(name, sizeof name, "%s-%016llx", g == Generator::kJava ? "java" : "tifffile",
                  static_cast<unsigned long long>(key));
    const fs::path cache = fs::path(QUARVEL_FIXTURE_CACHE).empty()
                               ? fs::temp_directory_path() / "quarvel-fixtures"
                               : fs::path(QUARVEL_FIXTURE_CACHE);
    const fs::path dir = cache / name;
    std::error_code ec;
    // The complete marker is written only after a successful run, so its presence means the
    // directory is finished.
    if (fs::exists(dir / "complete", ec)) return dir;

    // Generate beside the final place and rename: concurrent test processes
    // either win the rename or use the winner's copy.
    fs::create_directories(cache, ec);
    // The pid suffix gives each process its own scratch directory; anything left there under the
    // same name is cleared first.
    const fs::path tmp = cache / (std::string(name) + ".tmp." + std::to_string(::getpid()));
    fs::remove_all(tmp, ec);
    fs::create_directories(tmp, ec);
    const ProcessResult r = Generate(g, seed, tmp, cases);
    if (!r.ok()) {
        fs::remove_all(tmp, ec);
        if (error)
            *error = "generator failed (status " + std::to_string(r.status) + "): " + r.output;
        return std::nullopt;
    }
    // The marker goes in before the rename, so the directory appears under its final name already
    // complete.
    std::ofstream(tmp / "complete") << "ok\n";
    fs::rename(tmp, dir, ec);
    // When the rename fails, for example because another process already published dir, this copy
    // is discarded and the check below decides from whatever dir now holds.
    if (ec) fs::remove_all(tmp, ec);
    if (!fs::exists(dir / "complete", ec)) {
        if (error) *error = "cannot create " + dir.string();
        return std::nullopt;
    }
    return dir;
}

ProcessResult RunJavaTool(const char* main_class, const std::vector<std::string>& args) {
    std::vector<std::string> argv = JavaCommand(main_class);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
}

ProcessResult ReadWith(Generator reader, const std::vector<ReadJob>& jobs) {
    std::vector<std::string> argv;
    if (reader == Generator::kJava) {
        argv = JavaCommand("TiffCheck");
    } else {
        argv = PythonCommand();
        argv.push_back("read");
    }
    // Each job adds a TIFF path followed by its output prefix, so one process reads the whole
    // batch.
    for (const ReadJob& j : jobs) {
        argv.push_back(j.tif.string());
        argv.push_back(j.out_prefix.string());
    }
    return RunProcess(argv);
}

uint64_t FixturePage::num(const std::string& key, uint64_t dflt) const {
    const auto it = keys.find(key);
    uint64_t v = 0;
    // Absent keys and values that are not plain decimal unsigned numbers both yield dflt.
    return it != keys.end() && ParseUnsigned(it->second, &v) ? v : dflt;
}

uint64_t FixturePage::rowBytes() const {
    const uint64_t per_row = uint64_t{width} * samples;
    // Whole-byte samples multiply out; sub-byte samples are packed and the row rounds up to a
    // byte, e.g. width 3, 1 sample, 4 bits gives (12 + 7) / 8 = 2 bytes.
    return bits >= 8 ? per_row * (bits / 8) : (per_row * bits + 7) / 8;
}

uint64_t FixturePage::sample(uint32_t x, uint32_t y, uint16_t s) const {
    const uint64_t index = uint64_t{x} * samples + s;
    // The row offset is computed in 64 bits because rowBytes returns uint64_t; no bounds are
    // checked against raw.
    const uint8_t* row = raw.data() + y * rowBytes();
    if (bits < 8) {
        const uint64_t bit = index * bits;
        // MSB-first packing: with 4 bits, index 0 sits at bit 0 and shifts by 8 - 4 - 0 = 4 (high
        // nibble), index 1 sits at bit 4 and shifts by 0 (low nibble); the mask keeps just the
        // sample's bits.
        return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
    }
    const uint64_t n = bits / 8;
    uint64_t v = 0;
    // Little-endian assembly: byte i of the sample lands at bit 8i, e.g. bytes 0x34 0x12 give
    // 0x1234.
    for (uint64_t i = 0; i < n; ++i) v |= uint64_t{row[index * n + i]} << (8 * i);
    return v;
}

bool LoadFixture(const fs::path& txt, Fixture* out, std::string* error) {
    // Prefixes every message with the description path; out is untouched on every failure because
    // fx is moved into it only at the end.
    const auto fail = [&](const std::string& why) {
        if (error) *error = txt.string() + ": " + why;
        return false;
    };
    std::ifstream in(txt);
    if (!in) return fail("cannot open");
    Fixture fx;
    // Lines before the first [page header fill the file-wide keys; each header starts a new page
    // and later lines go to it.
    std::map<std::string, std::string>* section = &fx.keys;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.rfind("[page ", 0) == 0) {
            fx.pages.emplace_back();
            section = &fx.pages.back().keys;
            continue;
        }
        // Splits at the first '=', so values may contain '='; a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("bad line: " + line);
        (*section)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The file and raw keys name files relative to the description's directory.
    fx.tif = txt.parent_path() / fx.keys["file"];
    const std::vector<uint8_t> raw = ReadFileBytes((txt.parent_path() / fx.keys["raw"]).string());
    for (size_t i = 0; i < fx.pages.size(); ++i) {
        FixturePage& p = fx.pages[i];
        // A page the reader could not decode carries only its message; its layout fields stay zero
        // and raw stays empty.
        if (const auto it = p.keys.find("error"); it != p.keys.end()) {
            p.error = it->second;
            continue;
        }
        p.width = static_cast<uint32_t>(p.num("width"));
        p.height = static_cast<uint32_t>(p.num("height"));
        p.samples = static_cast<uint16_t>(p.num("samples"));
        p.bits = static_cast<uint16_t>(p.num("bits"));
        p.format = p.keys["format"];
        // The UINT64_MAX defaults make an absent raw_offset or raw_size fail the checks below.
        const uint64_t offset = p.num("raw_offset", UINT64_MAX);
        const uint64_t size = p.num("raw_size", UINT64_MAX);
        // sample() handles sub-byte sizes and whole bytes only, so zero bits, sizes like 12 and
        // zero samples are rejected before rowBytes is relied on.
        if (p.bits == 0 || (p.bits >= 8 && p.bits % 8 != 0) || p.samples == 0) {
            return fail("page " + std::to_string(i) + ": unusable sample layout");
        }
        if (size != p.rowBytes() * p.height)
            return fail("page " + std::to_string(i) + ": raw_size does not match");
        // Comparing size with the bytes left after offset means offset + size is never computed
        // where it could overflow.
        if (offset > raw.size() || size > raw.size() - offset) {
            return fail("page " + std::to_string(i) + ": raw data missing");
        }
        p.raw.assign(raw.begin() + static_cast<std::ptrdiff_t>(offset),
                     raw.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    if (const auto it = fx.keys.find("error"); it != fx.keys.end()) fx.error = it->second;
    *out = std::move(fx);
    return true;
}

std::vector<fs::path> ListFixtures(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    // An unreadable directory sets ec and yields an empty list instead of throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const fs::path& p = e.path();
        // Only descriptions with a matching .tif count, which leaves out text files with no TIFF
        // beside them, such as read outputs.
        if (p.extension() == ".txt" && fs::exists(fs::path(p).replace_extension(".tif")))
            found.push_back(p);
    }
    // Sorting makes the order independent of the directory's listing order.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace quarvel::test
