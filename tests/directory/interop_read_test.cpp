// Directories written by independent implementations (Java's javax.imageio
// and tifffile) read back to the structure their writers describe.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/handle.h"
#include "support/interop.h"
#include "support/memfile.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;

// Checks the length first so the start position passed to compare cannot underflow; for "abc" and
// "bc" the comparison starts at position 1.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Division rounded up, with a zero divisor giving 0 instead of a crash: Ceil(10, 4) = (10 + 3) / 4
// = 3.
uint64_t Ceil(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

// Checks the current directory against one page's description.
void ExpectPage(TIFF* tif, const FixturePage& page) {
    // Both scratch outputs are reused for every field; each read is guarded by an ASSERT, so a
    // value is compared only after the getter has filled it.
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    // Width, length and photometric use TIFFGetField and must be present in the directory; the
    // other fields use the Defaulted form, so a writer that omitted them is compared against the
    // library's default.
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &u32), 1);
    EXPECT_EQ(u32, page.num("width"));
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &u32), 1);
    EXPECT_EQ(u32, page.num("height"));
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &u16), 1);
    EXPECT_EQ(u16, page.num("samples"));
    // Java's "bits" describes its decoded raster, "file_bits" the file.
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &u16), 1);
    // Picks "file_bits" when the fixture has that key, and "bits" otherwise.
    EXPECT_EQ(u16, page.keys.count("file_bits") ? page.num("file_bits") : page.num("bits"));
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &u16), 1);
    EXPECT_EQ(u16, page.num("compression"));
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &u16), 1);
    EXPECT_EQ(u16, page.num("photometric"));
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &u16), 1);
    const uint16_t planar = u16;
    EXPECT_EQ(planar, page.num("planar"));

    const uint64_t w = page.num("width"), h = page.num("height");
    // With separate planes each sample has its own set of strips or tiles, so the counts below are
    // multiplied by the number of samples; contiguous data counts once.
    const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? page.num("samples") : 1;
    const bool tiled = page.num("tiled") == 1;
    EXPECT_EQ(TIFFIsTiled(tif), tiled ? 1 : 0);
    if (tiled) {
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_TILEWIDTH, &u32), 1);
        EXPECT_EQ(u32, page.num("tile_width"));
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_TILELENGTH, &u32), 1);
        EXPECT_EQ(u32, page.num("tile_height"));
        // For a 100 x 50 image with 16 x 16 tiles this is Ceil(100, 16) = 7 times Ceil(50, 16) =
        // 4, giving 28 tiles per plane.
        const uint64_t tiles =
            Ceil(w, page.num("tile_width")) * Ceil(h, page.num("tile_height")) * planes;
        // For tiled images td_nstrips holds the tile count.
        EXPECT_EQ(tif->tif_dir.td_nstrips, tiles);
        EXPECT_EQ(TIFFNumberOfTiles(tif), tiles);
    } else if (!(tif->tif_flags & TIFF_CHOPPEDSTRILES)) {
        // Checked only when the handle did not chop the strips, because chopping replaces the
        // file's RowsPerStrip and strip count with its own.
        ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &u32), 1);
        // A RowsPerStrip beyond the image (or absent) means one strip.
        const uint64_t rps = std::min<uint64_t>(u32, h);
        // Clamping both sides to the height makes an oversized RowsPerStrip in the fixture, such
        // as the largest 32-bit value, compare equal to an absent one.
        EXPECT_EQ(rps, std::min<uint64_t>(page.num("rows_per_strip"), h));
        // A height of 10 with 3 rows per strip gives Ceil(10, 3) = 4 strips per plane.
        const uint64_t strips = Ceil(h, rps) * planes;
        EXPECT_EQ(tif->tif_dir.td_nstrips, strips);
        EXPECT_EQ(TIFFNumberOfStrips(tif), strips);
    }
    // Every strip or tile has a place and a size.
    for (uint32_t s = 0; s < tif->tif_dir.td_nstrips; ++s) {
        // A zero offset or byte count would mean that strip or tile has no data located in the
        // file.
        EXPECT_NE(TIFFGetStrileOffset(tif, s), 0u) << "strile " << s;
        EXPECT_NE(TIFFGetStrileByteCount(tif, s), 0u) << "strile " << s;
    }
}

// A generator to run, the mode string passed to TIFFOpenExt, and the name that labels the
// instance.
struct InteropCase {
    Generator generator;
    const char* mode;
    const char* name;
};
// Each writer is read twice: once with plain "r", and once with extra mode letters ("m" turns off
// memory mapping). This puts the same files through more than one read path.
constexpr InteropCase kCases[] = {
    {Generator::kJava, "r", "Java"},
    {Generator::kJava, "rmO", "JavaUnmappedLazy"},
    {Generator::kTifffile, "r", "Tifffile"},
    {Generator::kTifffile, "rmD", "TifffileUnmappedDeferred"},
};
// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

class InteropRead : public ::testing::TestWithParam<InteropCase> {};

TEST_P(InteropRead, DirectoriesMatchTheWritersDescriptions) {
    const InteropCase& c = GetParam();
    // A non-empty string means the external writer cannot run here, so the test is skipped rather
    // than failed.
    const std::string why =
        c.generator == Generator::kJava ? JavaUnavailable() : TifffileUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string err;
    // A fixed seed makes each run produce the same fixture set.
    const auto dir = GenerateCached(c.generator, 20240607, {}, &err);
    ASSERT_TRUE(dir) << err;
    const std::vector<fs::path> fixtures = ListFixtures(*dir);
    // Requires at least ten fixtures, so an empty or truncated generation cannot pass without
    // checking anything.
    ASSERT_GE(fixtures.size(), 10u);

    for (const fs::path& txt : fixtures) {
        SCOPED_TRACE(txt.string());
        Fixture fx;
        ASSERT_TRUE(LoadFixture(txt, &fx, &err)) << err;
        MessageLog log;
        // The open options send every message to the log, which is checked after close.
        TIFF* tif = TIFFOpenExt(fx.tif.c_str(), c.mode, log.Options());
        ASSERT_NE(tif, nullptr);
        // A key missing from the fixture reads as an empty string, which here expects classic TIFF
        // and little-endian order.
        EXPECT_EQ(TIFFIsBigTIFF(tif), fx.keys["bigtiff"] == "1" ? 1 : 0);
        EXPECT_EQ(TIFFIsBigEndian(tif), fx.keys["byte_order"] == "be" ? 1 : 0);
        // The open has already read the first directory. Each TIFFReadDirectory advances to the
        // next one and returns 0 at the end of the chain.
        size_t pages = 0;
        do {
            // Stops before indexing past the description when the file has more directories than
            // pages.
            ASSERT_LT(pages, fx.pages.size());
            // Directory numbers count from 0, matching the page index.
            EXPECT_EQ(TIFFCurrentDirectory(tif), pages);
            ExpectPage(tif, fx.pages[pages]);
            ++pages;
        } while (TIFFReadDirectory(tif));
        // Catches a file with fewer directories than the description lists.
        EXPECT_EQ(pages, fx.pages.size());
        TIFFClose(tif);
        // No complaints, apart from codecs that this build lacks.
        for (const Message& m : log.messages())
            EXPECT_TRUE(!m.error || EndsWith(m.text, "compression support is not configured"))
                << m.module << ": " << m.text;
    }
}

// The lambda names each instance after its case, e.g. ".../Java" or
// ".../TifffileUnmappedDeferred".
INSTANTIATE_TEST_SUITE_P(Writers, InteropRead, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace quarvel::test
