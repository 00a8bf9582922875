// Files written by the independent writers (the JDK's TIFF plugin and
// tifffile), read through the RGBA reader: every pixel equals the samples
// the writer was given, converted by this reader's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarvel.h"
#include "support/interop.h"
#include "support/memfile.h"

namespace quarvel::test {
namespace {

// Packs four 8-bit channels into one raster word, red in the lowest byte and alpha in the highest,
// with alpha opaque by default; for example Pack(1, 2, 3) is 0xFF030201.
uint32_t Pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) {
    return r | g << 8 | b << 16 | a << 24;
}

// The pixel at (x, y) from the writer's samples and the file's tags.
// Java hands a WhiteIsZero image's samples over with 1 for white: the
// levels of a BlackIsZero image.
uint32_t Expected(TIFF* tif, const FixturePage& page, uint32_t x, uint32_t y, bool levels) {
    // If the file has no Photometric tag, photometric stays 0, which equals
    // PHOTOMETRIC_MINISWHITE; the other three values fall back to the library's defaults.
    uint16_t photometric = 0, spp = 1, bits = 1, extra_count = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    int alpha = 0;
    // alpha follows the ExtraSamples code: 0 means none, 1 is associated alpha (copied as is) and
    // 2 is unassociated alpha (premultiplied below). An unspecified extra sample with more than
    // three samples, or a four-sample RGB file without the tag, is also treated as 1.
    if (extra_count && (extra[0] == 1 || extra[0] == 2)) alpha = extra[0];
    if (extra_count && extra[0] == 0 && spp > 3) alpha = 1;
    if (!extra_count && spp == 4 && photometric == PHOTOMETRIC_RGB) alpha = 1;
    auto s = [&](uint16_t i) { return static_cast<uint32_t>(page.sample(x, y, i)); };
    // A 16-bit sample is reduced to 8 bits by rounded division by 257: 65535 gives (65535 + 128) /
    // 257 = 255. Samples of every other depth pass through unchanged.
    auto to8 = [&](uint32_t v) { return bits == 16 ? (v + 128) / 257 : v; };
    if (photometric == PHOTOMETRIC_PALETTE) {
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b);
        // Only the 1 << bits entries that the sample depth can index are checked. If all of them
        // fit in 8 bits, the map is read as 8-bit values; otherwise the high byte of each 16-bit
        // entry is used, so 0xFF00 gives 255.
        const uint32_t n = 1U << bits;
        bool small = true;
        for (uint32_t i = 0; i < n; ++i) small = small && r[i] < 256 && g[i] < 256 && b[i] < 256;
        const uint32_t i = s(0);
        return small ? Pack(r[i] & 0xFFU, g[i] & 0xFFU, b[i] & 0xFFU)
                     : Pack(r[i] >> 8, g[i] >> 8, b[i] >> 8);
    }
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
        // A 16-bit grey sample keeps its high byte over a range of 255. Other depths are scaled by
        // v * 255 / range, so a 4-bit 7 gives 7 * 255 / 15 = 119 and a 1-bit 1 gives 255.
        const uint32_t range = bits == 16 ? 255 : (1U << bits) - 1;
        uint32_t v = bits == 16 ? s(0) >> 8 : s(0);
        // For Java, WhiteIsZero samples already arrive as BlackIsZero levels, so they are not
        // inverted here.
        if (photometric == PHOTOMETRIC_MINISWHITE && !levels) v = range - v;
        const uint32_t c = v * 255 / range;
        if (spp == 1) return Pack(c, c, c);
        // Two or more samples: grey with alpha (8 bits), or the RGB path of
        // separate planes, which reads the one grey plane three times.
        uint16_t planar = PLANARCONFIG_CONTIG;
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        // The separate-plane result uses the raw first sample through to8, without the inversion
        // or depth scaling applied to c.
        const uint32_t g = to8(s(0));
        if (planar == PLANARCONFIG_SEPARATE) {
            if (alpha == 2) {
                const uint32_t a = to8(s(1));
                // Premultiplication rounds to nearest: grey 200 with alpha 128 gives (25600 + 127)
                // / 255 = 100.
                const uint32_t p = (g * a + 127) / 255;
                return Pack(p, p, p, a);
            }
            return alpha ? Pack(g, g, g, to8(s(1))) : Pack(g, g, g);
        }
        // For contiguous grey with alpha, the second sample goes straight into the alpha byte
        // without to8, so this branch is right only for 8-bit samples.
        return alpha ? (Pack(c, c, c) & 0xFFFFFFU) | s(1) << 24 : Pack(c, c, c);
    }
    // RGB
    const uint32_t r = to8(s(0)), g = to8(s(1)), b = to8(s(2));
    if (alpha == 2) {
        const uint32_t a = to8(s(3));
        return Pack((r * a + 127) / 255, (g * a + 127) / 255, (b * a + 127) / 255, a);
    }
    // Associated or unspecified alpha is copied without touching the colours.
    if (alpha == 1) return Pack(r, g, b, to8(s(3)));
    return Pack(r, g, b);
}

// For each writer, the fixtures are generated, each first page is read through
// TIFFReadRGBAImageOriented with top-left orientation, and every pixel is compared with Expected.
TEST(RGBAInterop, IndependentlyWrittenFilesGiveTheirSamples) {
    struct Writer {
        const char* name;
        Generator generator;
        std::vector<std::string> cases;
    } const writers[] = {
        {"java",
         Generator::kJava,
         {"j_u8:bits=8,rps=5", "j_u8_rgb:bits=8,spp=3,comp=lzw,pred=2",
          "j_u8_ga:bits=8,spp=2,comp=deflate",
          "j_u8_rgba_tiles:bits=8,spp=4,tile=16x16,comp=deflate", "j_u16:bits=16,comp=packbits",
          "j_u16_rgb_tiles:bits=16,spp=3,tile=32x16,comp=lzw", "j_u16_rgba:bits=16,spp=4",
          "j_bit1:bits=1,w=45,comp=packbits", "j_bit1_g4:bits=1,w=45,comp=g4",
          "j_bit4:bits=4,w=41,comp=lzw"}},
        {"tifffile",
         Generator::kTifffile,
         {"t_u8:bits=8,rps=4", "t_u8_planar_tiles:bits=8,spp=3,planar=2,tile=16x32",
          "t_u16_rgba:bits=16,spp=4,comp=deflate", "t_u16_planar:bits=16,spp=3,planar=2,rps=5",
          "t_u8_rgba_planar:bits=8,spp=4,planar=2", "t_u8_ga:bits=8,spp=2"}},
    };
    for (const Writer& wr : writers) {
        // If a writer's tool is missing, that writer is skipped with a printed reason instead of
        // failing the test, and the other writer still runs.
        SCOPED_TRACE(wr.name);
        const std::string why =
            wr.generator == Generator::kJava ? JavaUnavailable() : TifffileUnavailable();
        if (!why.empty()) {
            std::printf("skipping %s: %s\n", wr.name, why.c_str());
            continue;
        }
        std::string err;
        const auto dir = GenerateCached(wr.generator, 1607, wr.cases, &err);
        ASSERT_TRUE(dir) << err;
        const auto fixtures = ListFixtures(*dir);
        // There must be exactly one fixture per requested case.
        ASSERT_EQ(fixtures.size(), wr.cases.size());
        for (const auto& txt : fixtures) {
            SCOPED_TRACE(txt.string());
            Fixture fx;
            ASSERT_TRUE(LoadFixture(txt, &fx, &err)) << err;
            ASSERT_FALSE(fx.pages.empty());
            const FixturePage& page = fx.pages[0];
            MessageLog log;
            TIFF* tif = TIFFOpenExt(fx.tif.c_str(), "r", log.Options());
            ASSERT_NE(tif, nullptr);
            // The pixel count is computed in size_t so that width times height cannot wrap in 32
            // bits.
            std::vector<uint32_t> raster(static_cast<size_t>(page.width) * page.height);
            // The final argument 1 stops the read at the first error, and the first logged error
            // message explains the failure.
            ASSERT_EQ(TIFFReadRGBAImageOriented(tif, page.width, page.height, raster.data(),
                                                ORIENTATION_TOPLEFT, 1),
                      1)
                << (log.errors().empty() ? "" : log.errors().front());
            for (uint32_t y = 0; y < page.height; ++y)
                for (uint32_t x = 0; x < page.width; ++x)
                    ASSERT_EQ(raster[y * page.width + x],
                              Expected(tif, page, x, y, wr.generator == Generator::kJava))
                        << x << "," << y;
            TIFFClose(tif);
        }
    }
}

// Java's getRGB beside our raster, for the files (JDK- and tifffile-written) whose
// conversion Java does by the same rules: bilevel and palette exactly, RGB 8
// exactly, RGB 16 within a level (Java rounds its own way), and unassociated
// alpha after premultiplying Java's colours as we do.  Greyscale is left out:
// Java applies an sRGB gamma to it.
TEST(RGBAInterop, JavaGetRgbAgrees) {
    // Without Java there is nothing to compare against, so the whole test is skipped.
    if (std::string why = JavaUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::vector<std::string> cases = {"j_u8_rgb:bits=8,spp=3,comp=lzw,pred=2",
                                            "j_u8_rgba_tiles:bits=8,spp=4,tile=16x16,comp=deflate",
                                            "j_u16_rgb_tiles:bits=16,spp=3,tile=32x16,comp=lzw",
                                            "j_u16_rgba:bits=16,spp=4",
                                            "j_bit1:bits=1,w=45,comp=packbits",
                                            "j_bit1_g4:bits=1,w=45,comp=g4",
                                            "j_bit4:bits=4,w=41,comp=lzw"};
    std::string err;
    const auto dir = GenerateCached(Generator::kJava, 1607, cases, &err);
    ASSERT_TRUE(dir) << err;
    TempDir tmp;
    auto fixtures = ListFixtures(*dir);
    // tifffile's RGB files too (separate planes, unassociated alpha), when it is there.
    if (TifffileUnavailable().empty()) {
        const auto tdir = GenerateCached(
            Generator::kTifffile, 1607,
            {"t_u8_planar_tiles:bits=8,spp=3,planar=2,tile=16x32",
             "t_u16_rgba:bits=16,spp=4,comp=deflate", "t_u16_planar:bits=16,spp=3,planar=2,rps=5",
             "t_u8_rgba_planar:bits=8,spp=4,planar=2"},
            &err);
        ASSERT_TRUE(tdir) << err;
        for (const auto& txt : ListFixtures(*tdir)) fixtures.push_back(txt);
    }
    // Every output goes into the one temporary directory, named after the fixture's stem. Stems
    // from the two writers must therefore differ, or one writer's output would overwrite the
    // other's.
    auto argb_of = [&](const std::filesystem::path& txt) {
        return DirOf(tmp) / (txt.stem().string() + ".argb");
    };
    // The arguments are pairs: the TIFF beside each fixture's text file, then the .argb path where
    // the tool's words for that file go.
    std::vector<std::string> args;  // one Java run for all files
    for (const auto& txt : fixtures) {
        args.push_back((txt.parent_path() / (txt.stem().string() + ".tif")).string());
        args.push_back(argb_of(txt).string());
    }
    const ProcessResult r = RunJavaTool("TiffRgb", args);
    ASSERT_TRUE(r.ok()) << r.output;
    for (const auto& txt : fixtures) {
        SCOPED_TRACE(txt.string());
        Fixture fx;
        ASSERT_TRUE(LoadFixture(txt, &fx, &err)) << err;
        const FixturePage& page = fx.pages[0];
        const auto argb = argb_of(txt);
        std::FILE* f = std::fopen(argb.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<uint32_t> java(static_cast<size_t>(page.width) * page.height);
        // The file must hold exactly width * height four-byte words, read in host byte order.
        ASSERT_EQ(std::fread(java.data(), 4, java.size(), f), java.size());
        std::fclose(f);

        TIFF* tif = TIFFOpen(fx.tif.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint32_t> ours(java.size());
        ASSERT_EQ(TIFFReadRGBAImageOriented(tif, page.width, page.height, ours.data(),
                                            ORIENTATION_TOPLEFT, 1),
                  1);
        // The bit depth and extra-sample kind are read before the handle is closed, because they
        // choose the tolerance and the premultiplication.
        uint16_t bits = 0, extra_count = 0;
        uint16_t* extra = nullptr;
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
        const bool unassociated = extra_count && extra[0] == EXTRASAMPLE_UNASSALPHA;
        TIFFClose(tif);
        const int tolerance = bits == 16 ? 1 : 0;
        for (size_t i = 0; i < java.size(); ++i) {
            const uint32_t j = java[i];
            // Java's word is ARGB with blue in the lowest byte, so it is reordered to match our
            // byte order. For example, 0x80FF0000 becomes {255, 0, 0, 128}; with unassociated
            // alpha, red then becomes (255 * 128 + 127) / 255 = 128.
            const uint32_t a = j >> 24;
            uint32_t want[4] = {(j >> 16) & 0xFF, (j >> 8) & 0xFF, j & 0xFF, a};
            if (unassociated)
                for (int c = 0; c < 3; ++c) want[c] = (want[c] * a + 127) / 255;
            for (int c = 0; c < 4; ++c) {
                // Channel c sits in byte c of our word: red lowest, alpha highest.
                const int got = static_cast<int>((ours[i] >> (8 * c)) & 0xFF);
                // Premultiplying Java's already rounded colours adds a level.
                const int slack = tolerance + (unassociated && c < 3 && bits == 16 ? 1 : 0);
                ASSERT_LE(std::abs(got - static_cast<int>(want[c])), slack)
                    << "pixel " << i % page.width << "," << i / page.width << " channel " << c;
            }
        }
    }
}

}  // namespace
}  // namespace quarvel::test
