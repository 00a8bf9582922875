// The independent writers and readers used by cross-checks work: their
// files start with a valid header and a plausible first directory, their
// raw dumps agree with the other implementation's reading, and their
// readers decode a file made by the byte builder.
#include <gtest/gtest.h>

#include <string>

#include "support/interop.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;

// Checks the two external fixture tools. Each writes files whose header and first directory pass a
// small independent parser, refuses a recipe it cannot write with status 2 and "unsupported", and
// dumps raw samples that the other tool's reader reproduces. The Java reader also decodes images
// built by TiffBytes and reports BigTIFF as a failure with status 3. Unavailable picks the
// availability check for a generator, and every test skips with the returned reason when it is
// non-empty. RunProcess is checked to pass each argument verbatim and to return -1 for a missing
// or relative program path.
std::string Unavailable(Generator g) {
    return g == Generator::kJava ? JavaUnavailable() : TifffileUnavailable();
}

// Just enough of the format to check a header and the first directory
// independently of the library: returns "" or what is wrong, and the
// values of ImageWidth and ImageLength.
std::string CheckHeaderAndFirstIfd(const std::vector<uint8_t>& f, uint64_t* width,
                                   uint64_t* height) {
    // Eight bytes is the classic header size; the BigTIFF fields beyond it are range-checked
    // through get.
    if (f.size() < 8) return "shorter than a header";
    bool big_endian;
    if (f[0] == 'I' && f[1] == 'I') {
        big_endian = false;
    } else if (f[0] == 'M' && f[1] == 'M') {
        big_endian = true;
    } else {
        return "bad byte-order mark";
    }
    // get assembles n bytes at offset `at` in the file's byte order, or returns nullopt if any
    // byte lies outside the file. Testing at > size first keeps size - at from wrapping. In a
    // big-endian file, bytes 00 2A at offset 2 give 42.
    const auto get = [&](uint64_t at, unsigned n) -> std::optional<uint64_t> {
        if (at > f.size() || n > f.size() - at) return std::nullopt;
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 8) | f[at + (big_endian ? i : n - 1 - i)];
        return v;
    };
    // Since the size is at least 8, bytes 2 and 3 exist and the optional is always engaged.
    const uint64_t version = *get(2, 2);
    if (version != 42 && version != 43) return "bad version " + std::to_string(version);
    const bool big = version == 43;
    // A BigTIFF header must give an offset size of 8 and a reserved field of 0.
    if (big && (get(4, 2) != 8u || get(6, 2) != 0u))
        return "bad BigTIFF offset size or reserved field";
    // The first directory offset is 4 bytes at offset 4 (classic) or 8 bytes at offset 8
    // (BigTIFF), and it must point past the header.
    const auto first = get(big ? 8 : 4, big ? 8 : 4);
    if (!first || *first < (big ? 16u : 8u)) return "bad first IFD offset";
    // The entry count is 2 bytes in classic and 8 in BigTIFF; a count of 0 or above 4096 is
    // rejected.
    const auto count = get(*first, big ? 8 : 2);
    if (!count || *count == 0 || *count > 4096) return "bad entry count";
    const uint64_t entry_size = big ? 20 : 12;
    // This requires the next-directory offset after the last entry to be in the file, which puts
    // every entry in range for the unchecked reads below. In classic with the directory at 8 and
    // 10 entries: 8 + 2 + 120 = 130, so bytes 130 to 133 must exist.
    if (!get(*first + (big ? 8 : 2) + *count * entry_size, big ? 8 : 4))
        return "IFD runs past the end";
    for (uint64_t i = 0; i < *count; ++i) {
        const uint64_t e = *first + (big ? 8 : 2) + i * entry_size;
        const uint64_t tag = *get(e, 2), type = *get(e + 2, 2);
        // The value field starts after tag (2), type (2) and count (4 in classic, 8 in BigTIFF).
        const uint64_t value_at = e + (big ? 12 : 8);
        // Tags 256 and 257 are ImageWidth and ImageLength. Only SHORT (3, read as 2 bytes) and
        // LONG (4, read as 4 bytes) are accepted, and a missing tag leaves its output untouched.
        if (tag != 256 && tag != 257) continue;
        if (type != 3 && type != 4)
            return "ImageWidth or ImageLength of type " + std::to_string(type);
        (tag == 256 ? *width : *height) = *get(value_at, type == 3 ? 2 : 4);
    }
    return "";
}

struct SmokeCase {
    Generator generator;
    const char* recipe;
    const char* name;
};
// The name before the colon becomes the fixture stem, which is why the test expects smoke.txt and
// smoke.tif.
constexpr SmokeCase kSmoke[] = {
    {Generator::kJava, "smoke:bits=16,spp=3,comp=packbits,pages=2", "Java"},
    {Generator::kTifffile, "smoke:bits=16,order=be,big=1,tile=16x16,comp=zlib", "Tifffile"},
};

// Gives the parameterized tests a readable label in failure output.
void PrintTo(const SmokeCase& c, std::ostream* os) { *os << c.name; }

class InteropGenerator : public ::testing::TestWithParam<SmokeCase> {};

TEST_P(InteropGenerator, WritesFileWithValidHeader) {
    const SmokeCase c = GetParam();
    if (const std::string why = Unavailable(c.generator); !why.empty()) GTEST_SKIP() << why;
    TempDir tmp;
    const fs::path dir = DirOf(tmp);
    const ProcessResult r = Generate(c.generator, 11, dir, {c.recipe});
    ASSERT_TRUE(r.ok()) << r.output;
    Fixture fx;
    std::string err;
    ASSERT_TRUE(LoadFixture(dir / "smoke.txt", &fx, &err)) << err;
    ASSERT_FALSE(fx.pages.empty());
    EXPECT_EQ(fx.tif, dir / "smoke.tif");
    // The recipe produces exactly one fixture description.
    EXPECT_EQ(ListFixtures(dir), std::vector<fs::path>{dir / "smoke.txt"});

    const std::vector<uint8_t> file = ReadFileBytes(fx.tif.string());
    uint64_t width = 0, height = 0;
    EXPECT_EQ(CheckHeaderAndFirstIfd(file, &width, &height), "");
    // The byte_order key must match the byte-order mark. For bigtiff, byte 2 or byte 3 equal to 43
    // covers both byte orders.
    EXPECT_EQ(fx.keys["byte_order"], file.at(0) == 'M' ? "be" : "le");
    EXPECT_EQ(fx.keys["bigtiff"], file.at(2) == 43 || file.at(3) == 43 ? "1" : "0");
    EXPECT_EQ(width, fx.pages[0].width);
    EXPECT_EQ(height, fx.pages[0].height);
    EXPECT_EQ(fx.pages[0].bits, 16u);
    // The raw dump holds rows back to back: rowBytes times the height.
    EXPECT_EQ(fx.pages[0].raw.size(), fx.pages[0].rowBytes() * height);
}

TEST_P(InteropGenerator, RefusesWhatItsWriterCannotDo) {
    const SmokeCase c = GetParam();
    if (const std::string why = Unavailable(c.generator); !why.empty()) GTEST_SKIP() << why;
    TempDir tmp;
    const fs::path dir = DirOf(tmp);
    // Neither writes the floating-point predictor (tifffile needs imagecodecs for it).
    const ProcessResult r =
        Generate(c.generator, 1, dir, {"x:bits=32,fmt=float,comp=deflate,pred=3"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("unsupported"), std::string::npos) << r.output;
}

// Each generator's raw dump matches what the other implementation decodes
// from its file, wherever the other can read it.
TEST_P(InteropGenerator, OtherImplementationAgreesWithRawDumps) {
    const SmokeCase c = GetParam();
    const Generator other =
        c.generator == Generator::kJava ? Generator::kTifffile : Generator::kJava;
    if (const std::string why = Unavailable(c.generator); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = Unavailable(other); !why.empty()) GTEST_SKIP() << why;
    std::string err;
    const auto dir = GenerateCached(c.generator, 20240607, {}, &err);
    ASSERT_TRUE(dir) << err;
    const std::vector<fs::path> fixtures = ListFixtures(*dir);
    ASSERT_GE(fixtures.size(), 10u);
    TempDir out_tmp;
    const fs::path out = DirOf(out_tmp);
    std::vector<ReadJob> jobs;
    for (const fs::path& f : fixtures)
        jobs.push_back({fs::path(f).replace_extension(".tif"), out / f.stem()});
    const ProcessResult r = ReadWith(other, jobs);
    // Status 3 is accepted because, as with the Java BigTIFF case, it accompanies a read failure
    // that is reported in the dump.
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.output;

    int compared = 0;
    std::string unreadable;
    for (const fs::path& f : fixtures) {
        SCOPED_TRACE(f.string());
        Fixture written, read;
        ASSERT_TRUE(LoadFixture(f, &written, &err)) << err;
        ASSERT_TRUE(LoadFixture(out / (f.stem().string() + ".txt"), &read, &err)) << err;
        // File-level and page-level read errors are collected rather than failed. They are shown
        // only if too few pages get compared.
        if (!read.error.empty()) {
            unreadable += f.stem().string() + " (" + read.error + ")\n";
            continue;
        }
        ASSERT_EQ(read.pages.size(), written.pages.size());
        for (size_t i = 0; i < read.pages.size(); ++i) {
            const FixturePage& a = written.pages[i];
            const FixturePage& b = read.pages[i];
            if (!b.error.empty()) {
                unreadable += f.stem().string() + " (" + b.error + ")\n";
                continue;
            }
            EXPECT_EQ(b.width, a.width);
            EXPECT_EQ(b.height, a.height);
            EXPECT_EQ(b.samples, a.samples);
            EXPECT_EQ(b.num("compression"), a.num("compression"));
            EXPECT_EQ(b.num("planar"), a.num("planar"));
            EXPECT_TRUE(b.raw == a.raw) << "page " << i;
            ++compared;
        }
    }
    // At least 8 pages must have been compared across all fixtures.
    EXPECT_GE(compared, 8) << "could not read:\n" << unreadable;
}

INSTANTIATE_TEST_SUITE_P(Tools, InteropGenerator, ::testing::ValuesIn(kSmoke),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(InteropReaders, JavaReadsBuilderImage) {
    if (const std::string why = JavaUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::vector<uint8_t> rgb;
    // A 4x3 image with 3 samples is 36 bytes. Their values are i * 7, which stay at most 245 and
    // so never wrap.
    for (int i = 0; i < 4 * 3 * 3; ++i) rgb.push_back(static_cast<uint8_t>(i * 7));
    TempDir tmp;
    const fs::path dir = DirOf(tmp);
    for (const ByteOrder order : {kLittle, kBig}) {
        SCOPED_TRACE(order == kBig ? "big-endian" : "little-endian");
        // The same image is built once in each byte order, in classic form.
        TiffBytes b(order, kClassic);
        b.image(4, 3, rgb, 3);
        tmp.Write("b.tif", b.build());
        const ProcessResult r = ReadWithJava(dir / "b.tif", dir / "dump");
        ASSERT_TRUE(r.ok()) << r.output;
        Fixture fx;
        std::string err;
        ASSERT_TRUE(LoadFixture(dir / "dump.txt", &fx, &err)) << err;
        ASSERT_EQ(fx.pages.size(), 1u);
        EXPECT_EQ(fx.pages[0].width, 4u);
        EXPECT_EQ(fx.pages[0].height, 3u);
        EXPECT_EQ(fx.pages[0].samples, 3u);
        EXPECT_EQ(fx.pages[0].keys["photometric"], "2");
        EXPECT_EQ(fx.pages[0].raw, rgb);
        // Indices 3, 2, 2 are the last column, row and sample for a 4x3x3 image, so they map to
        // the final byte.
        EXPECT_EQ(fx.pages[0].sample(3, 2, 2), rgb.back());
    }

    // javax.imageio does not read BigTIFF: the failure is reported, not hidden.
    TiffBytes big(kLittle, kBigTIFF);
    big.image(4, 3, rgb, 3);
    tmp.Write("big.tif", big.build());
    // BigTIFF input yields status 3 and a dump that carries the error.
    const ProcessResult r = ReadWithJava(dir / "big.tif", dir / "big");
    EXPECT_EQ(r.status, 3) << r.output;
    Fixture fx;
    std::string err;
    ASSERT_TRUE(LoadFixture(dir / "big.txt", &fx, &err)) << err;
    EXPECT_FALSE(fx.error.empty());
}

TEST(InteropReaders, RunProcessPassesArgumentsVerbatim) {
    if (!fs::exists("/bin/echo")) GTEST_SKIP() << "no /bin/echo";
    // The output repeats spaces, $(x), quotes and * unexpanded, so no shell interprets the
    // arguments.
    const ProcessResult r = RunProcess({"/bin/echo", "a b", "$(x)", "'; rm -rf /'", "*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "a b $(x) '; rm -rf /' *\n");
    // A program that does not exist and a relative path both give status -1.
    EXPECT_EQ(RunProcess({"/nonexistent/tool"}).status, -1);
    EXPECT_EQ(RunProcess({"relative"}).status, -1);
}

}  // namespace
}  // namespace quarvel::test
