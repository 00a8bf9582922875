// Test support: independent TIFF writers and readers for cross-checks.
//
//   java:     tests/generators/java (TiffGen writes, TiffCheck reads) through
//             the JDK's javax.imageio TIFF plugin; compiled into the build
//             tree by CMake when javac is present.
//   tifffile: tests/generators/gen_tifffile.py run by /usr/bin/python3 with Debian's
//             tifffile and numpy (never with imagecodecs).
//
// Each generated case NAME leaves NAME.tif, NAME.raw (the exact samples
// the writer was given) and NAME.txt (a description); each read leaves
// PREFIX.txt and PREFIX.raw in the same formats.  Load them with
// LoadFixture().  Raw layout: pages one after another; each page row by
// row, the samples of a pixel together whatever the planar configuration;
// samples of 8 bits and more little-endian (floats as bit patterns);
// samples below 8 bits packed MSB first with each row padded to a byte.
//
// Typical use:
//   if (std::string why = JavaUnavailable(); !why.empty()) GTEST_SKIP() << why;
//   TempDir tmp;
//   ProcessResult r = GenerateJava(7, DirOf(tmp), {"u16:bits=16,comp=lzw"});
//   ASSERT_TRUE(r.ok()) << r.output;
//   Fixture fx;
//   std::string err;
//   ASSERT_TRUE(LoadFixture(DirOf(tmp) / "u16.txt", &fx, &err)) << err;
//
// Case specs are "name:key=value,..." with the keys of the generators (see
// the tools' usage texts): w, h, spp, bits, fmt (uint|int|float), planar,
// tile=WxH, rps, comp, pred, order (le|be), big, pages.  A generator exits
// with status 2 for a case its writer cannot produce.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/posix_files.h"

namespace quarvel::test {

struct ProcessResult {
    int status = -1;     // exit status; 128 + signal; -1 when it could not start
    std::string output;  // standard output and standard error together
    bool ok() const { return status == 0; }
};

// Runs argv[0] (an absolute path) with the given arguments directly, with
// no shell in between, standard input from /dev/null.
ProcessResult RunProcess(const std::vector<std::string>& argv);

// The directory of a TempDir (support/posix_files.h).
inline std::filesystem::path DirOf(const TempDir& d) {
    return std::filesystem::path(d.Path("")).parent_path();
}

// Empty when the tool can be used, else why not (for GTEST_SKIP).
std::string JavaUnavailable();
std::string TifffileUnavailable();

// The two independent implementations (each writes and reads).
enum class Generator { kJava, kTifffile };

// Writes the given cases (none: the generator's default list) into dir.
ProcessResult Generate(Generator g, uint64_t seed, const std::filesystem::path& dir,
                       const std::vector<std::string>& cases = {});
inline ProcessResult GenerateJava(uint64_t seed, const std::filesystem::path& dir,
                                  const std::vector<std::string>& cases = {}) {
    return Generate(Generator::kJava, seed, dir, cases);
}
inline ProcessResult GenerateTifffile(uint64_t seed, const std::filesystem::path& dir,
                                      const std::vector<std::string>& cases = {}) {
    return Generate(Generator::kTifffile, seed, dir, cases);
}

// The same, generated once into a cache under the build tree and shared by
// every test process (the key covers the generator's sources, the seed and
// the cases).  Returns the directory, or nullopt with a message.
std::optional<std::filesystem::path> GenerateCached(Generator g, uint64_t seed,
                                                    const std::vector<std::string>& cases,
                                                    std::string* error);

// Decodes `tif` with the independent reader into out_prefix.txt/.raw.
// Java exits 3 when javax.imageio cannot read the file, tifffile when a
// page cannot be decoded; the description is written all the same (with
// an "error" key).  The batch forms read many files in one process.
struct ReadJob {
    std::filesystem::path tif;
    std::filesystem::path out_prefix;
};
ProcessResult ReadWith(Generator reader, const std::vector<ReadJob>& jobs);
inline ProcessResult ReadWithJava(const std::filesystem::path& tif,
                                  const std::filesystem::path& out_prefix) {
    return ReadWith(Generator::kJava, {{tif, out_prefix}});
}
inline ProcessResult ReadWithTifffile(const std::filesystem::path& tif,
                                      const std::filesystem::path& out_prefix) {
    return ReadWith(Generator::kTifffile, {{tif, out_prefix}});
}

// Runs one of the Java tools (a class of tests/generators/java) with args.
ProcessResult RunJavaTool(const char* main_class, const std::vector<std::string>& args);

struct FixturePage {
    std::map<std::string, std::string> keys;  // everything in the page's section
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples = 0;
    uint16_t bits = 0;
    std::string format;  // "uint", "int" or "float"
    std::string error;   // the reader's message when the page could not be decoded
    std::vector<uint8_t> raw;

    // A numeric key, or dflt when absent.
    uint64_t num(const std::string& key, uint64_t dflt = 0) const;
    // Bytes per row of the raw layout.
    uint64_t rowBytes() const;
    // The bit pattern of one sample (zero-extended).
    uint64_t sample(uint32_t x, uint32_t y, uint16_t s) const;
};

struct Fixture {
    std::filesystem::path tif;                // the TIFF file beside the description
    std::map<std::string, std::string> keys;  // file-wide keys
    std::vector<FixturePage> pages;
    std::string error;  // the reader's message when it could not read the file
};

// Loads a description and its raw samples; false with a message when they
// are missing or inconsistent.
bool LoadFixture(const std::filesystem::path& txt, Fixture* out, std::string* error);

// Every description in dir (NAME.txt beside NAME.tif), sorted by name.
std::vector<std::filesystem::path> ListFixtures(const std::filesystem::path& dir);

}  // namespace quarvel::test
