// Reading uncompressed strips, tiles and scanlines, mapped and unmapped, and
// the defences against byte counts the file does not back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "data/image_data.h"
#include "support/interop.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

// An uncompressed image layout; rps applies to strips, tw/tl make it tiled.
struct Layout {
    // Used by the INSTANTIATE_TEST_SUITE_P name generator as each instance's suffix, so every
    // entry in kLayouts needs its own name.
    const char* name;
    uint32_t w, h;
    // bits is per sample. Build uses bits / 8 as the swap width, so 1-bit and 8-bit layouts are
    // never byte-swapped. With PLANARCONFIG_SEPARATE each block carries one sample, and there are
    // spp planes of blocks.
    uint16_t bits, spp, planar;
    // Rows per strip. It is ignored once tw is nonzero, but strip layouts need it nonzero because
    // Build divides by it.
    uint32_t rps;
    // A nonzero tw alone selects tiles. tl is only read on that path.
    uint32_t tw = 0, tl = 0;
    ByteOrder order = kLittle;
    // FILLORDER_LSB2MSB makes Build bit-reverse every stored byte, while the decoded copy keeps
    // the unreversed bytes.
    uint16_t fill = FILLORDER_MSB2LSB;
};

// A built file and, per strip or tile, its decoded bytes in host order and
// its bytes as stored.
struct Image {
    // The complete TIFF as one byte vector, ready to be wrapped by MemFile.
    std::vector<uint8_t> file;
    // Both are indexed by block number, with plane-major order for separate planes. decoded is
    // what TIFFReadEncoded* must return; stored is what TIFFReadRaw* must return.
    std::vector<std::vector<uint8_t>> decoded, stored;
    // Bytes in one row of one plane, rounded up to whole bytes; only the strip checks use it.
    uint64_t scanline = 0;
};

// Mirrors the bit order of one byte, moving bit i to bit 7 - i: 0x01 becomes 0x80 and 0x06 becomes
// 0x60.
uint8_t Reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

// Sizes every strip or tile and fills each with pseudo-random host-order bytes from a fixed seed.
// The stored form is derived by swapping multi-byte samples for big-endian layouts and
// bit-reversing for LSB2MSB fill. The blocks are then written as blobs with one IFD pointing at
// them. The seed is fixed, so equal layouts build identical images.
Image Build(const Layout& l) {
    Image f;
    const bool tiled = l.tw != 0;
    const uint64_t spp_in_row = l.planar == PLANARCONFIG_CONTIG ? l.spp : 1;
    const uint32_t planes = l.planar == PLANARCONFIG_CONTIG ? 1 : l.spp;
    // For example, bilevel gives (21 * 1 + 7) / 8 = 3 bytes and rgb16 gives (7 * 16 * 3 + 7) / 8 =
    // 42 bytes.
    f.scanline = (uint64_t{l.w} * l.bits * spp_in_row + 7) / 8;
    std::vector<uint64_t> sizes;
    if (tiled) {
        // Edge tiles get the full tw x tl size too. tiles8 gives 16 * 16 = 256 bytes; tiles16_big
        // gives 16 * (16 * 16 * 3 / 8) = 16 * 96 = 1536.
        const uint64_t tile = uint64_t{l.tl} * ((uint64_t{l.tw} * l.bits * spp_in_row + 7) / 8);
        // Tiles across times tiles down times planes. tiles8 at 40x35 with 16x16 tiles gives 3 * 3
        // * 1 = 9, the maximum the range-error test expects.
        const uint32_t n = ((l.w + l.tw - 1) / l.tw) * ((l.h + l.tl - 1) / l.tl) * planes;
        sizes.assign(n, tile);
    } else {
        // The last strip of each plane holds only the leftover rows. gray8 (23 rows, rps 10,
        // 13-byte rows) gives strips of 130, 130 and 39 bytes.
        const uint32_t per_plane = (l.h + l.rps - 1) / l.rps;
        for (uint32_t p = 0; p < planes; ++p)
            for (uint32_t s = 0; s < per_plane; ++s)
                sizes.push_back(std::min<uint64_t>(l.rps, l.h - s * l.rps) * f.scanline);
    }
    // The layout's byte order goes to the builder as well as into the sample swap below.
    TiffBytes b(l.order, kClassic);
    std::vector<Val> offsets, counts;
    // A fixed seed keeps fixtures reproducible. The state carries on from block to block, so each
    // strip or tile gets different bytes.
    uint32_t seed = 12345;
    for (uint64_t size : sizes) {
        std::vector<uint8_t> host(size), file(size);
        // One linear congruential step per byte; the value is shifted right by 16 and truncated to
        // a byte.
        for (auto& v : host) v = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
        file = host;
        // Swap width in bytes. It is 0 for 1-bit samples and 1 for 8-bit samples, and the width >
        // 1 test skips both.
        const unsigned width = l.bits / 8;
        // Each row here is a multiple of the sample width, so the loop reverses whole samples only
        // and no partial sample is left at the end.
        if (l.order == kBig && width > 1)
            for (size_t i = 0; i + width <= size; i += width)
                std::reverse(file.begin() + static_cast<long>(i),
                             file.begin() + static_cast<long>(i + width));
        // Bit reversal runs after the swap. Only the 1-bit and 8-bit layouts use this fill, and
        // they are never swapped, so the order does not affect them.
        if (l.fill == FILLORDER_LSB2MSB)
            for (auto& v : file) v = Reversed(v);
        // offsets collects what blob returns for each block, and counts the exact block size, so
        // every byte count matches its data.
        offsets.push_back(b.blob(file));
        counts.push_back(size);
        f.decoded.push_back(std::move(host));
        f.stored.push_back(std::move(file));
    }
    const uint16_t count_type = kLong;
    b.ifd()
        .entry(256, kLong, 1, l.w)
        .entry(257, kLong, 1, l.h)
        .entry(258, kShort, l.spp, std::vector<Val>(l.spp, Val(l.bits)))
        .entry(259, kShort, 1, 1)
        .entry(262, kShort, 1, l.spp >= 3 ? 2 : 1)
        .entry(266, kShort, 1, l.fill)
        .entry(277, kShort, 1, l.spp)
        .entry(284, kShort, 1, l.planar);
    // The count is spp - 3 when spp >= 3, otherwise spp - 1. So 2 samples give 1 value, 4 give 1,
    // and 1 or 3 give none.
    if (l.spp == 2 || l.spp > 3)
        b.entry(338, kShort, l.spp - (l.spp >= 3 ? 3 : 1),
                std::vector<Val>(l.spp - (l.spp >= 3 ? 3 : 1), Val(0)));
    // Only the 32-bit and 64-bit layouts get this entry, with one value of 1 per sample.
    if (l.bits == 32 || l.bits == 64) b.entry(339, kShort, l.spp, std::vector<Val>(l.spp, Val(1)));
    if (tiled) {
        b.entry(322, kLong, 1, l.tw).entry(323, kLong, 1, l.tl);
        // offsets and counts follow the same block order as fx.decoded, which the tests index by
        // block number.
        b.entry(324, kLong, offsets.size(), offsets).entry(325, count_type, counts.size(), counts);
    } else {
        b.entry(278, kLong, 1, l.rps);
        b.entry(273, kLong, offsets.size(), offsets).entry(279, count_type, counts.size(), counts);
    }
    // Runs after every entry has been added, including the conditional ones appended after the
    // chained calls.
    b.sortEntries();
    f.file = b.build();
    return f;
}

// Tests index this table by position: 0 gray8, 2 bilevel_lsb2msb, 3 rgb16_big, 5 ga16_big_planar,
// 8 tiles8, 11 tiles8_lsb2msb. Reordering entries breaks those tests. Omitted fields mean strips,
// little-endian and MSB2LSB fill.
const Layout kLayouts[] = {
    {"gray8", 13, 23, 8, 1, PLANARCONFIG_CONTIG, 10},
    {"bilevel", 21, 9, 1, 1, PLANARCONFIG_CONTIG, 4},
    {"bilevel_lsb2msb", 21, 9, 1, 1, PLANARCONFIG_CONTIG, 4, 0, 0, kLittle, FILLORDER_LSB2MSB},
    {"rgb16_big", 7, 11, 16, 3, PLANARCONFIG_CONTIG, 3, 0, 0, kBig},
    {"rgb16_little", 7, 11, 16, 3, PLANARCONFIG_CONTIG, 3},
    {"ga16_big_planar", 9, 10, 16, 2, PLANARCONFIG_SEPARATE, 4, 0, 0, kBig},
    {"gray32_big_strips", 5, 6, 32, 1, PLANARCONFIG_CONTIG, 2, 0, 0, kBig},
    {"gray64_big_strips", 5, 6, 64, 1, PLANARCONFIG_CONTIG, 5, 0, 0, kBig},
    {"tiles8", 40, 35, 8, 1, PLANARCONFIG_CONTIG, 0, 16, 16},
    {"tiles16_big", 20, 17, 16, 3, PLANARCONFIG_CONTIG, 0, 16, 16, kBig},
    {"tiles16_big_planar", 20, 17, 16, 2, PLANARCONFIG_SEPARATE, 0, 16, 16, kBig},
    {"tiles8_lsb2msb", 33, 16, 8, 1, PLANARCONFIG_CONTIG, 0, 16, 16, kLittle, FILLORDER_LSB2MSB},
};

// 'r' maps the file; 'm' does not; 'D' defers and 'O' loads strile arrays on demand.
const char* const kModes[] = {"r", "rm", "rD", "rmO"};

class ReadLayout : public ::testing::TestWithParam<Layout> {};

// Per mode, each block is read whole, with a larger size, with a partial size and raw. Strip
// layouts then read every scanline and tiled layouts call TIFFReadTile, and finally no error may
// have been logged.
TEST_P(ReadLayout, EveryReadFunctionDeliversTheSamples) {
    const Layout& l = GetParam();
    const Image fx = Build(l);
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        MessageLog log;
        MemFile f(fx.file);
        TIFF* tif = f.Open(mode);
        ASSERT_NE(tif, nullptr);
        // Mapping must be on exactly when the mode lacks 'm', so "r" and "rD" map and "rm" and
        // "rmO" do not.
        EXPECT_EQ(isMapped(tif), std::string(mode).find('m') == std::string::npos);
        const uint32_t n = static_cast<uint32_t>(fx.decoded.size());
        // The later indexing into fx.decoded and fx.stored relies on the file's block count
        // matching Build's.
        ASSERT_EQ(l.tw ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif), n);
        std::vector<uint8_t> buf;
        for (uint32_t s = 0; s < n; ++s) {
            SCOPED_TRACE(s);
            const auto& want = fx.decoded[s];
            const tmsize size = static_cast<tmsize>(want.size());
            // Whole (through the raw buffer or mapping) and with an exact
            // size (read straight into the caller's buffer when unmapped).
            for (tmsize ask : {tmsize{-1}, size + 5}) {
                // Five spare bytes keep the size + 5 request inside the buffer. The result must
                // still equal the block's own size.
                buf.assign(want.size() + 5, 0xEE);
                const tmsize got = l.tw ? TIFFReadEncodedTile(tif, s, buf.data(), ask)
                                        : TIFFReadEncodedStrip(tif, s, buf.data(), ask);
                ASSERT_EQ(got, size);
                EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
            }
            // A smaller size decodes only that many bytes.
            buf.assign(want.size(), 0xEE);
            // Whole samples, so that the byte order can be fixed.
            const tmsize unit = l.bits > 8 ? l.bits / 8 : 1;
            // A little over half the block, rounded to whole samples. A 130-byte gray8 strip with
            // unit 1 gives 66; a 126-byte rgb16 strip with unit 2 gives (126 / 2 / 2 + 1) * 2 =
            // 64.
            const tmsize part = (size / 2 / unit + 1) * unit;
            ASSERT_EQ(l.tw ? TIFFReadEncodedTile(tif, s, buf.data(), part)
                           : TIFFReadEncodedStrip(tif, s, buf.data(), part),
                      part);
            EXPECT_TRUE(std::equal(want.begin(), want.begin() + part, buf.begin()));
            // In these layouts part stays below size. A surviving 0xEE right after it shows that
            // the decode stopped at the requested length.
            EXPECT_EQ(buf[static_cast<size_t>(part)], 0xEE);
            // Raw: the bytes as stored, no swapping and no bit reversal.
            buf.assign(want.size(), 0);
            ASSERT_EQ(l.tw ? TIFFReadRawTile(tif, s, buf.data(), -1)
                           : TIFFReadRawStrip(tif, s, buf.data(), -1),
                      size);
            // Raw reads must return the stored bytes, still swapped for big-endian layouts and
            // bit-reversed for LSB2MSB.
            EXPECT_EQ(buf, fx.stored[s]);
        }
        if (!l.tw) {
            // Scanlines of every plane, in order, crossing strip boundaries.
            const uint32_t planes = l.planar == PLANARCONFIG_CONTIG ? 1 : l.spp;
            ASSERT_EQ(TIFFScanlineSize(tif), static_cast<tmsize>(fx.scanline));
            buf.assign(fx.scanline, 0);
            // Strips are plane-major, so plane p's strips start at index p * per_plane.
            const uint32_t per_plane = n / planes;
            // Each new plane starts again at row 0, so separate-plane layouts also read backwards
            // across strips.
            for (uint16_t p = 0; p < planes; ++p)
                for (uint32_t row = 0; row < l.h; ++row) {
                    ASSERT_EQ(TIFFReadScanline(tif, buf.data(), row, p), 1) << row;
                    // A row lives in strip row / rps of its plane, at offset (row % rps) *
                    // scanline. gray8 row 12 is at byte 26 of strip 1.
                    const auto& strip = fx.decoded[p * per_plane + row / l.rps];
                    const auto at = strip.begin() + static_cast<long>((row % l.rps) * fx.scanline);
                    ASSERT_TRUE(std::equal(buf.begin(), buf.end(), at)) << row;
                }
        } else {
            // TIFFReadTile on the tile holding the bottom-right pixel of the last plane.
            const uint16_t sample =
                l.planar == PLANARCONFIG_CONTIG ? 0 : static_cast<uint16_t>(l.spp - 1);
            // fx.decoded.back() is the highest-numbered tile, the bottom-right tile of the last
            // plane under the row-by-row, plane-major tile numbering.
            buf.assign(fx.decoded.back().size(), 0);
            // (w - 1, h - 1) falls in that tile; for tiles8 this is pixel (39, 34) in tile 8.
            ASSERT_EQ(TIFFReadTile(tif, buf.data(), l.w - 1, l.h - 1, 0, sample),
                      static_cast<tmsize>(buf.size()));
            EXPECT_EQ(buf, fx.decoded.back());
        }
        // The streamed front() is only evaluated when the expectation fails, which means the error
        // list is not empty.
        EXPECT_TRUE(log.errors().empty()) << log.errors().front();
        TIFFClose(tif);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReadLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& c) { return std::string(c.param.name); });

// file is declared before tif, so it exists when Open runs. The destructor body closes tif before
// file is destroyed.
struct Opened {
    MemFile file;
    TIFF* tif = nullptr;
    Opened(std::vector<uint8_t> bytes, const char* mode, TIFFOpenOptions* opts = nullptr)
        : file(std::move(bytes)) {
        // tif stays null when Open fails; tests assert on it, and the destructor then skips
        // TIFFClose.
        tif = file.Open(mode, opts);
    }
    ~Opened() {
        if (tif) TIFFClose(tif);
    }
};

TEST(ReadScanline, SeeksForwardAndBackInsideAStrip) {
    const Image fx = Build(kLayouts[0]);  // 13 bytes a row, 10 rows a strip
    for (const char* mode : {"r", "rm"}) {
        Opened o(fx.file, mode);
        ASSERT_NE(o.tif, nullptr);
        std::vector<uint8_t> buf(13);
        // Rows 3 and 4 move forward in strip 0, then 1 goes back and 9 goes forward. Row 0 goes
        // back to the start, 22 jumps to the 3-row last strip, and 12 returns to strip 1.
        for (uint32_t row : {3u, 4u, 1u, 9u, 0u, 22u, 12u}) {
            ASSERT_EQ(TIFFReadScanline(o.tif, buf.data(), row, 0), 1) << row;
            EXPECT_EQ(0, std::memcmp(buf.data(), fx.decoded[row / 10].data() + (row % 10) * 13, 13))
                << row;
            // After each read, tif_row must be one past the row just delivered, whichever
            // direction the previous step took.
            EXPECT_EQ(o.tif->tif_row, row + 1);
        }
    }
}

TEST(ReadScanline, SurvivesOtherUsesOfTheLoadedStrip) {
    const Image fx = Build(kLayouts[0]);
    for (const char* mode : {"r", "rm"}) {
        MessageLog log;
        Opened o(fx.file, mode);
        ASSERT_NE(o.tif, nullptr);
        std::vector<uint8_t> strip(130), line(13);
        ASSERT_EQ(TIFFReadEncodedStrip(o.tif, 1, strip.data(), -1), 130);
        // Row 12 is row 2 of strip 1, bytes 26 to 38, read right after the whole strip went
        // through TIFFReadEncodedStrip.
        ASSERT_EQ(TIFFReadScanline(o.tif, line.data(), 12, 0), 1) << log.errors().front();
        EXPECT_EQ(0, std::memcmp(line.data(), fx.decoded[1].data() + 2 * 13, 13));
        // Replacing the raw buffer drops what was loaded in it.
        ASSERT_EQ(TIFFReadBufferSetup(o.tif, nullptr, 4096), 1);
        // Row 13 is row 3 of strip 1. It is read after the buffer swap, so it must come from a
        // fresh load.
        ASSERT_EQ(TIFFReadScanline(o.tif, line.data(), 13, 0), 1);
        EXPECT_EQ(0, std::memcmp(line.data(), fx.decoded[1].data() + 3 * 13, 13));
    }
}

TEST(ReadScanline, RangeAndLayoutErrors) {
    MessageLog log;
    // ga16_big_planar is 9x10 with rps 4, so each plane has 3 strips (6 in all) and each
    // single-plane row is 9 * 2 = 18 bytes.
    Opened o(Build(kLayouts[5]).file, "r");  // planar, 2 samples, 10 rows
    ASSERT_NE(o.tif, nullptr);
    std::vector<uint8_t> buf(18, 0xEE);
    // Row 10 equals the image length, one past the last valid row.
    EXPECT_EQ(TIFFReadScanline(o.tif, buf.data(), 10, 0), -1);
    EXPECT_TRUE(log.HasError("10: Row out of range, max 10"));
    // The failed read zeroes the caller's buffer rather than leaving the 0xEE fill.
    EXPECT_EQ(buf, std::vector<uint8_t>(18, 0));
    EXPECT_EQ(TIFFReadScanline(o.tif, buf.data(), 0, 2), -1);
    EXPECT_TRUE(log.HasError("2: Sample out of range, max 2"));
    EXPECT_EQ(TIFFReadTile(o.tif, buf.data(), 0, 0, 0, 0), -1);
    EXPECT_TRUE(log.HasError("Can not read tiles from a striped image"));
    EXPECT_EQ(TIFFReadEncodedStrip(o.tif, 6, buf.data(), -1), -1);
    EXPECT_TRUE(log.HasError("6: Strip out of range, max 6"));
    // The raw strip read applies the same range check; only its -1 return is checked here.
    EXPECT_EQ(TIFFReadRawStrip(o.tif, 6, buf.data(), -1), -1);

    Opened t(Build(kLayouts[8]).file, "r");
    ASSERT_NE(t.tif, nullptr);
    EXPECT_EQ(TIFFReadScanline(t.tif, buf.data(), 0, 0), -1);
    EXPECT_TRUE(log.HasError("Can not read scanlines from a tiled image"));
    EXPECT_EQ(TIFFReadEncodedTile(t.tif, 9, buf.data(), -1), -1);
    EXPECT_TRUE(log.HasError("9: Tile out of range, max 9"));
    // x = 40 equals the image width, so no tile holds it.
    EXPECT_EQ(TIFFReadTile(t.tif, buf.data(), 40, 0, 0, 0), -1);
}

// One 2-sample planar strip (never chopped) of `width` x 1000 8-bit pixels,
// whose first plane claims `count` bytes but has only `present` in the file.
std::vector<uint8_t> ClaimingStrip(uint32_t width, uint64_t count, size_t present) {
    // Both planes point at the same blob. The second plane claims only 1 byte, so only the first
    // plane's count is under test.
    TiffBytes b(kLittle, kClassic);
    const Ref data = b.blob(std::vector<uint8_t>(present, 7));
    b.ifd()
        .entry(256, kLong, 1, width)
        .entry(257, kLong, 1, 1000)
        .entry(258, kShort, 2, 8, 8)
        .entry(259, kShort, 1, 1)
        .entry(262, kShort, 1, 1)
        .entry(273, kLong, 2, data, data)
        .entry(277, kShort, 1, 2)
        .entry(278, kLong, 1, 1000)
        .entry(279, kLong, 2, count, 1)
        .entry(284, kShort, 1, 2)
        .entry(338, kShort, 1, 0);
    return b.build();
}

TEST(ReadStrip, ByteCountBeyondTheFileReadsWhatExistsWithoutAllocatingIt) {
    // 100000-byte strip claiming 50000000 bytes: clamped to 100000 * 10 + 4096.
    for (const char* mode : {"r", "rm"}) {
        SCOPED_TRACE(mode);
        MessageLog log;
        // 4 << 20 is 4 MiB. The clamped 1004096-byte request fits under this cap, the claimed
        // 50000000 does not.
        TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), 4 << 20);
        // 100 pixels by 1000 rows of one 8-bit plane decode to 100000 bytes, while the file holds
        // only 3000.
        Opened o(ClaimingStrip(100, 50000000, 3000), mode, log.Options());
        ASSERT_NE(o.tif, nullptr);
        std::vector<uint8_t> buf(100000, 0xEE);
        EXPECT_EQ(TIFFReadEncodedStrip(o.tif, 0, buf.data(), -1), -1);
        EXPECT_TRUE(
            log.HasError("Too large strip byte count 50000000, strip 0. Limiting to 1004096"));
        // These are the bytes actually left from the strip's offset to the end of the in-memory
        // file, which is what the error must report.
        const uint64_t have = o.file.data.size() - TIFFGetStrileOffset(o.tif, 0);
        // No row has been delivered yet: the row is the "none" value.
        if (mode[1] == 'm')
            EXPECT_TRUE(log.HasError("Read error at scanline 4294967295; got " +
                                     std::to_string(have) + " bytes, expected 1004096"));
        else
            EXPECT_TRUE(log.HasError("Read error on strip 0; got " + std::to_string(have) +
                                     " bytes, expected 1004096"));
        // On failure the whole caller buffer is zeroed, not just the part the strip would cover.
        EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
        // 0xFFFFFFFF marks that no strip is loaded, so the partial data cannot be reused by a
        // later read.
        EXPECT_EQ(o.tif->tif_curstrip, 0xFFFFFFFFu);
        // The raw buffer stays below 2 MiB, far under the claimed 50000000 bytes.
        EXPECT_LT(o.tif->tif_rawdatasize, tmsize{2} << 20);
    }
    // Not clamped (decoded 200 MB): the growing read stops at the data.
    MessageLog log;
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), 4 << 20);
    // 200000 x 1000 decodes to 200000000 bytes, so the clamp limit would be 2000004096. That is
    // above the 250000000 claim, so no clamp applies.
    Opened o(ClaimingStrip(200000, 250000000, 3000), "rm", log.Options());
    ASSERT_NE(o.tif, nullptr);
    std::vector<uint8_t> buf(16, 0xEE);
    // Asks for only 16 bytes, yet the load of the claimed count still fails at the end of the
    // data.
    EXPECT_EQ(TIFFReadEncodedStrip(o.tif, 0, buf.data(), 16), -1);
    EXPECT_FALSE(
        log.HasError("Too large strip byte count 250000000, strip 0. Limiting to 2000004096"));
    const uint64_t have = o.file.data.size() - TIFFGetStrileOffset(o.tif, 0);
    EXPECT_TRUE(log.HasError("Read error at scanline 4294967295; got " + std::to_string(have) +
                             " bytes, expected 250000000"))
        << ::testing::PrintToString(log.errors());
    // The only error is the read error; the 4 MiB cap produces no allocation failure despite the
    // 250000000 claim.
    EXPECT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(buf, std::vector<uint8_t>(16, 0));
}

TEST(ReadStrip, ZeroByteCountAndTooSmallCallerBuffer) {
    MessageLog log;
    Opened z(ClaimingStrip(10, 0, 100), "rm");
    ASSERT_NE(z.tif, nullptr);
    std::vector<uint8_t> buf(10000);
    // A zero byte count is rejected before any read, even though 100 bytes exist at the offset.
    EXPECT_EQ(TIFFReadEncodedStrip(z.tif, 0, buf.data(), -1), -1);
    EXPECT_TRUE(log.HasError("Invalid strip byte count 0, strip 0"));

    // 2 pixels by 1000 rows make a 2000-byte first plane, all of it present in the file.
    Opened o(ClaimingStrip(2, 2000, 2000), "rm");
    ASSERT_NE(o.tif, nullptr);
    std::vector<uint8_t> raw(1000);
    // A 1000-byte caller-owned raw buffer, half the size of the 2000-byte strip it must hold.
    ASSERT_EQ(TIFFReadBufferSetup(o.tif, raw.data(), 1000), 1);
    EXPECT_EQ(TIFFReadEncodedStrip(o.tif, 0, buf.data(), -1), -1);
    EXPECT_TRUE(log.HasError("Data buffer too small to hold strip 0"));
    // The 1-byte second plane fits the caller's buffer.
    ASSERT_EQ(TIFFReadBufferSetup(o.tif, raw.data(), 1000), 1);
    EXPECT_EQ(TIFFReadRawStrip(o.tif, 1, buf.data(), -1), 1);

    // A 1-byte request yields an owned buffer of 1024 bytes.
    ASSERT_EQ(TIFFReadBufferSetup(o.tif, nullptr, 1), 1);
    EXPECT_EQ(o.tif->tif_rawdatasize, 1024);
    EXPECT_TRUE(o.tif->tif_flags & TIFF_OWNRAWBUF);
    // A size of 0 is refused with a logged error and returns 0.
    EXPECT_EQ(TIFFReadBufferSetup(o.tif, nullptr, 0), 0);
    EXPECT_TRUE(log.HasError("Invalid buffer size"));
    // A fresh owned buffer grows to hold the strip.
    EXPECT_EQ(TIFFReadEncodedStrip(o.tif, 0, buf.data(), -1), 2000);
}

TEST(ReadWhole, UnmappedUncompressedSkipsTheRawBuffer) {
    // Whole strips and tiles whose byte count is their size go straight
    // into the caller's buffer, bit-reversed and swapped as decoded.
    for (const Layout* l : {&kLayouts[2], &kLayouts[3], &kLayouts[11]}) {
        SCOPED_TRACE(l->name);
        const Image fx = Build(*l);
        Opened o(fx.file, "rm");
        ASSERT_NE(o.tif, nullptr);
        // Block 1 is 12 bytes for bilevel, 126 for rgb16_big and 256 for tiles8_lsb2msb.
        std::vector<uint8_t> buf(fx.decoded[1].size());
        ASSERT_EQ(l->tw ? TIFFReadEncodedTile(o.tif, 1, buf.data(), -1)
                        : TIFFReadEncodedStrip(o.tif, 1, buf.data(), -1),
                  static_cast<tmsize>(buf.size()));
        EXPECT_EQ(buf, fx.decoded[1]);
        // A null tif_rawdata shows that no raw buffer was set up for the read.
        EXPECT_EQ(o.tif->tif_rawdata, nullptr);
    }
    // Failing, they fail as the buffered load does: 10000 bytes claimed and
    // expected, fewer left in the file.
    MessageLog log;
    // 10 pixels by 1000 rows make a 10000-byte strip, matching its claim, but only 100 bytes
    // exist.
    Opened o(ClaimingStrip(10, 10000, 100), "rm");
    ASSERT_NE(o.tif, nullptr);
    std::vector<uint8_t> buf(10000, 0xEE);
    EXPECT_EQ(TIFFReadEncodedStrip(o.tif, 0, buf.data(), -1), -1);
    // Exactly this one message must appear, reported under TIFFFillStrip like the buffered path.
    ASSERT_EQ(log.errors(), std::vector<std::string>{
                                "Read error at scanline 4294967295; got " +
                                std::to_string(o.file.data.size() - TIFFGetStrileOffset(o.tif, 0)) +
                                " bytes, expected 10000"});
    EXPECT_EQ(log.messages().back().module, "TIFFFillStrip");
    EXPECT_EQ(buf, std::vector<uint8_t>(10000, 0));
}

TEST(ReadTile, PastTheMappingFailsWithoutMessage) {
    TiffBytes b(kLittle, kClassic);
    b.ifd()
        .entry(256, kLong, 1, 16)
        .entry(257, kLong, 1, 16)
        .entry(258, kShort, 1, 8)
        .entry(259, kShort, 1, 1)
        .entry(262, kShort, 1, 1)
        .entry(322, kLong, 1, 16)
        .entry(323, kLong, 1, 16)
        .entry(324, kLong, 1, kPastEof - 100)
        .entry(325, kLong, 1, 256);
    MessageLog log;
    // Mode "r" maps the file. The tile's offset is kPastEof - 100 with 256 bytes claimed, and the
    // raw read reports 100 available.
    Opened o(b.build(), "r");
    ASSERT_NE(o.tif, nullptr);
    std::vector<uint8_t> buf(256, 0xEE);
    EXPECT_EQ(TIFFReadEncodedTile(o.tif, 0, buf.data(), -1), -1);
    // A failed decode leaves no tile marked as loaded.
    EXPECT_EQ(o.tif->tif_curtile, 0xFFFFFFFFu);
    EXPECT_EQ(buf, std::vector<uint8_t>(256, 0));
    EXPECT_TRUE(log.errors().empty());
    // The raw read of the same tile does log an error, with row and column at 4294967295.
    EXPECT_EQ(TIFFReadRawTile(o.tif, 0, buf.data(), -1), -1);
    EXPECT_TRUE(log.HasError(
        "Read error at row 4294967295, col 4294967295, tile 0; got 100 bytes, expected 256"))
        << ::testing::PrintToString(log.errors());
}

TEST(ReadFromUserBuffer, DecodesAndLeavesTheInputAndHandleBufferAlone) {
    for (const Layout* l : {&kLayouts[2], &kLayouts[11], &kLayouts[3]}) {
        SCOPED_TRACE(l->name);
        const Image fx = Build(*l);
        Opened o(fx.file, "rm");
        ASSERT_NE(o.tif, nullptr);
        // An owned 4096-byte raw buffer is set up first, so the test can check that it is kept.
        ASSERT_EQ(TIFFReadBufferSetup(o.tif, nullptr, 4096), 1);
        uint8_t* const own = o.tif->tif_rawdata;
        // in is a copy of the stored bytes. Comparing it afterwards shows decoding did not swap or
        // reverse the caller's input in place.
        std::vector<uint8_t> in = fx.stored[1], out(fx.decoded[1].size());
        ASSERT_EQ(TIFFReadFromUserBuffer(o.tif, 1, in.data(), static_cast<tmsize>(in.size()),
                                         out.data(), static_cast<tmsize>(out.size())),
                  1);
        EXPECT_EQ(out, fx.decoded[1]);
        EXPECT_EQ(in, fx.stored[1]);
        EXPECT_EQ(o.tif->tif_rawdata, own);
        EXPECT_EQ(o.tif->tif_rawdatasize, 4096);
        // The flags must show the buffer still owned and not mapped.
        EXPECT_EQ(o.tif->tif_flags & (TIFF_OWNRAWBUF | TIFF_RAWBUFMAPPED), TIFF_OWNRAWBUF);
        // The handle still reads normally afterwards.
        out.assign(fx.decoded[0].size(), 0);
        // A normal read after TIFFReadFromUserBuffer confirms the handle state was not disturbed.
        EXPECT_EQ(l->tw ? TIFFReadEncodedTile(o.tif, 0, out.data(), -1)
                        : TIFFReadEncodedStrip(o.tif, 0, out.data(), -1),
                  static_cast<tmsize>(out.size()));
        EXPECT_EQ(out, fx.decoded[0]);
    }
}

TEST(ReadAllocating, TileAndStripVariants) {
    const Image tiles = Build(kLayouts[8]);
    for (const char* mode : {"r", "rm"}) {
        Opened o(tiles.file, mode);
        ASSERT_NE(o.tif, nullptr);
        void* buf = nullptr;
        // x = 17 at y = 0 lies in columns 16 to 31, which is tile 1 of tiles8. The 256-byte limit
        // equals the tile size.
        ASSERT_EQ(_TIFFReadTileAndAllocBuffer(o.tif, &buf, 256, 17, 0, 0, 0), 256);
        EXPECT_EQ(0, std::memcmp(buf, tiles.decoded[1].data(), 256));
        _TIFFfreeExt(o.tif, buf);
    }
    const Image strips = Build(kLayouts[0]);
    Opened o(strips.file, "rm");
    ASSERT_NE(o.tif, nullptr);
    void* buf = nullptr;
    // Strip 2 of gray8 holds the last 3 rows, 39 bytes, below the 130-byte limit passed.
    ASSERT_EQ(_TIFFReadEncodedStripAndAllocBuffer(o.tif, 2, &buf, 130, -1), 39);
    EXPECT_EQ(0, std::memcmp(buf, strips.decoded[2].data(), 39));
    _TIFFfreeExt(o.tif, buf);
}

// Decodes the current directory with TIFFReadEncodedStrip/Tile into the
// interop raw layout: rows of pixels with their samples together.  Samples
// below 8 bits only in strips (rows are whole bytes).
bool Assemble(TIFF* tif, std::vector<uint8_t>* out, std::string* err) {
    const TIFFDir& td = tif->tif_dir;
    // Bytes per sample. It is 0 below 8 bits and is only used on the planar paths, which the
    // strip-only rule keeps to whole bytes.
    const uint64_t bytes = td.td_bitspersample / 8;
    const bool planar = td.td_planarconfig == PLANARCONFIG_SEPARATE && td.td_samplesperpixel > 1;
    const uint64_t spp = td.td_samplesperpixel, w = td.td_imagewidth, h = td.td_imagelength;
    const uint64_t row = (w * spp * td.td_bitspersample + 7) / 8;
    out->assign(row * h, 0);
    const bool tiled = isTiled(tif);
    const uint32_t bw = tiled ? td.td_tilewidth : td.td_imagewidth;
    // rows per strip may exceed the image length, so bh is capped to keep down at 1 for
    // single-strip images.
    const uint32_t bh = tiled ? td.td_tilelength : std::min(td.td_rowsperstrip, td.td_imagelength);
    // Strips are one block across. tiles8 at 40x35 with 16x16 tiles gives 3 across and 3 down.
    const uint64_t across = tiled ? (w + bw - 1) / bw : 1, down = (h + bh - 1) / bh;
    const tmsize bsize = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    std::vector<uint8_t> buf(static_cast<size_t>(bsize));
    const uint64_t planes = planar ? spp : 1;
    // With separate planes a block pixel is one sample; otherwise it is all samples of the pixel,
    // rounded up to bytes.
    const uint64_t px =
        planar ? bytes : (spp * td.td_bitspersample + 7) / 8;  // bytes a block pixel
    // Tile rows span the full tile width even at the right edge. Separate-plane strip rows hold
    // one sample per pixel, and contiguous strips match the output row.
    const uint64_t brow = tiled ? bw * px : (planar ? w * bytes : row);
    for (uint64_t p = 0; p < planes; ++p)
        for (uint64_t by = 0; by < down; ++by)
            for (uint64_t bx = 0; bx < across; ++bx) {
                // Blocks are numbered plane-major, then down, then across. Plane 1, by 0, bx 2
                // with 3x3 blocks gives (1 * 3 + 0) * 3 + 2 = 11.
                const uint32_t n = static_cast<uint32_t>((p * down + by) * across + bx);
                const tmsize got = tiled ? TIFFReadEncodedTile(tif, n, buf.data(), bsize)
                                         : TIFFReadEncodedStrip(tif, n, buf.data(), bsize);
                // Both 0 and -1 count as failure, and the block number goes into err.
                if (got <= 0) {
                    *err = "block " + std::to_string(n) + " failed";
                    return false;
                }
                // Stops at the image bottom, so the unused rows of the last row of blocks are
                // skipped.
                for (uint64_t y = by * bh; y < std::min<uint64_t>(h, (by + 1) * bh); ++y) {
                    const uint8_t* src = buf.data() + (y - by * bh) * brow;
                    uint8_t* dst = out->data() + y * row;
                    // Contiguous strips already have the output layout, so each row is copied
                    // whole.
                    if (!tiled && !planar) {
                        std::memcpy(dst, src, row);
                        continue;
                    }
                    // Clips at the right edge and, for separate planes, places sample p in its
                    // slot. With spp 3, 2-byte samples, p 1 and x 5 the offset is (5 * 3 + 1) * 2
                    // = 32.
                    for (uint64_t x = bx * bw; x < std::min<uint64_t>(w, (bx + 1) * bw); ++x)
                        std::memcpy(dst + (planar ? (x * spp + p) * bytes : x * px),
                                    src + (x - bx * bw) * px, px);
                }
            }
    return true;
}

struct WriterCases {
    Generator generator;
    const char* name;
    std::vector<std::string> cases;
};

TEST(ReadInterop, SamplesMatchTheIndependentWriters) {
    const WriterCases kWriters[] = {
        {Generator::kJava,
         "java",
         {"j_u8:bits=8,rps=5", "j_u16_rgb:bits=16,spp=3,rps=4", "j_bit1:bits=1,w=45,rps=6",
          "j_u8_tiles:bits=8,spp=2,tile=16x16,pages=2", "j_f32:bits=32,fmt=float,spp=3",
          "j_f64_tiles:bits=64,fmt=float,tile=16x16", "j_s32:bits=32,fmt=int,rps=3,pages=3"}},
        {Generator::kTifffile,
         "tifffile",
         {"t_u8:bits=8,rps=5", "t_u16_be:bits=16,spp=3,order=be,rps=4", "t_bit1:bits=1,rps=7",
          "t_f32_be:bits=32,fmt=float,order=be", "t_f64_be:bits=64,fmt=float,order=be,rps=3",
          "t_u16_planar_be:bits=16,spp=3,planar=2,order=be,rps=8",
          "t_tiles_be:bits=16,spp=2,tile=16x16,order=be",
          "t_tiles_planar:bits=8,spp=3,planar=2,tile=16x32",
          "t_big_be:bits=32,fmt=int,big=1,order=be,tile=16x16,pages=2",
          "t_pages:bits=8,pages=3,rps=4"}},
    };
    for (const WriterCases& wc : kWriters) {
        SCOPED_TRACE(wc.name);
        const std::string why =
            wc.generator == Generator::kJava ? JavaUnavailable() : TifffileUnavailable();
        // A missing generator skips its cases with a printed reason instead of failing the test.
        if (!why.empty()) {
            std::printf("skipping %s: %s\n", wc.name, why.c_str());
            continue;
        }
        std::string err;
        const auto dir = GenerateCached(wc.generator, 4242, wc.cases, &err);
        // dir is tested before ListFixtures dereferences it; err carries the reason for a failure.
        ASSERT_TRUE(dir) << err;
        const auto fixtures = ListFixtures(*dir);
        // One fixture per requested case; more or fewer means the generator output does not match
        // the list.
        ASSERT_EQ(fixtures.size(), wc.cases.size());
        for (const auto& txt : fixtures) {
            SCOPED_TRACE(txt.string());
            Fixture fx;
            ASSERT_TRUE(LoadFixture(txt, &fx, &err)) << err;
            for (const char* mode : {"r", "rm"}) {
                SCOPED_TRACE(mode);
                MessageLog log;
                // Opens the generated file by path, so these checks go through real file I/O
                // rather than MemFile.
                TIFF* tif = TIFFOpenExt(fx.tif.c_str(), mode, log.Options());
                ASSERT_NE(tif, nullptr);
                size_t page = 0;
                // The current directory is assembled before advancing, so page 0 needs no
                // TIFFReadDirectory call. The loop ends when no further directory is read.
                do {
                    // Guards fx.pages[page] against the file having more directories than the
                    // fixture lists.
                    ASSERT_LT(page, fx.pages.size());
                    std::vector<uint8_t> got;
                    ASSERT_TRUE(Assemble(tif, &got, &err)) << err;
                    EXPECT_EQ(got, fx.pages[page].raw) << "page " << page;
                    ++page;
                } while (TIFFReadDirectory(tif));
                // A page count below the fixture's means a directory was missed.
                EXPECT_EQ(page, fx.pages.size());
                TIFFClose(tif);
                EXPECT_TRUE(log.errors().empty()) << log.errors().front();
            }
        }
    }
}

}  // namespace
}  // namespace quarvel::test
