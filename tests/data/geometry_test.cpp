// Strip and tile geometry over directories filled member by member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/handle.h"
#include "support/memfile.h"

namespace quarvel::test {
namespace {

// All 32 bits set. As RowsPerStrip, the default in Dir, it makes a single strip of the whole
// image; as a row count it sizes the same as the image length.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// The directory values the geometry reads, with the defaults of a new
// directory.
struct Dir {
    // h and v are the YCbCr subsampling across and down, 2 x 2 unless set. Tile width and length
    // of 0 leave the directory striped.
    uint32_t width = 0, length = 0, depth = 1;
    uint16_t bps = 1, spp = 1, planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t h = 2, v = 2;
    uint32_t rps = kAll;
    uint32_t tw = 0, tl = 0, td = 1;
    bool upsampled = false;
};

// Writes the values straight into the directory and marks their field bits as set, without going
// through any setter. This is how the tests reach zero, huge and mismatched values.
void Apply(TIFF* tif, const Dir& d) {
    TIFFDir& td = tif->tif_dir;
    td.td_imagewidth = d.width;
    td.td_imagelength = d.length;
    td.td_imagedepth = d.depth;
    td.td_bitspersample = d.bps;
    td.td_samplesperpixel = d.spp;
    td.td_planarconfig = d.planar;
    td.td_photometric = d.photometric;
    td.td_ycbcrsubsampling[0] = d.h;
    td.td_ycbcrsubsampling[1] = d.v;
    td.td_rowsperstrip = d.rps;
    td.td_tilewidth = d.tw;
    td.td_tilelength = d.tl;
    td.td_tiledepth = d.td;
    for (unsigned bit :
         {FIELD_IMAGEDIMENSIONS, FIELD_BITSPERSAMPLE, FIELD_SAMPLESPERPIXEL, FIELD_PLANARCONFIG,
          FIELD_PHOTOMETRIC, FIELD_ROWSPERSTRIP, FIELD_YCBCRSUBSAMPLING, FIELD_IMAGEDEPTH})
        TIFFSetFieldBit(tif, bit);
    // A nonzero tile width or length marks the image tiled and sets its tile fields; striped cases
    // leave both at 0.
    if (d.tw || d.tl) {
        TIFFSetFieldBit(tif, FIELD_TILEDIMENSIONS);
        TIFFSetFieldBit(tif, FIELD_TILEDEPTH);
        tif->tif_flags |= TIFF_TILED;
    }
    // Set or cleared on every call, so one case's upsampling does not carry into the next case.
    if (d.upsampled)
        tif->tif_flags |= TIFF_UPSAMPLED;
    else
        tif->tif_flags &= ~TIFF_UPSAMPLED;
    // Must follow the field writes above, because the strip count reads them. For separate planes
    // TIFFNumberOfStrips counts every plane, so dividing by spp gives strips per plane: length 20
    // with rps 8 gives 9 strips over 3 planes, 3 per plane. The spp test avoids dividing by zero.
    td.td_stripsperimage = TIFFNumberOfStrips(tif);
    if (d.planar == PLANARCONFIG_SEPARATE && d.spp) td.td_stripsperimage /= d.spp;
}

// Each test gets one in-memory file opened for writing. Use() loads a Dir into it and returns the
// same handle every time; TearDown() closes it.
class Geometry : public ::testing::Test {
  protected:
    void SetUp() override {
        tif_ = file_.Open("w");
        ASSERT_NE(tif_, nullptr);
    }
    void TearDown() override { TIFFClose(tif_); }
    TIFF* Use(const Dir& d) {
        Apply(tif_, d);
        // Apply() itself calls TIFFNumberOfStrips, which can report (RowsPerStrip 0 warns).
        // Clearing afterwards leaves only the messages of the calls under test.
        log_.Clear();
        return tif_;
    }
    // The one message reported, as "module: text".
    std::string Only() const {
        if (log_.messages().size() != 1)
            return "<" + std::to_string(log_.messages().size()) + " messages>";
        return log_.messages()[0].module + ": " + log_.messages()[0].text;
    }

    MessageLog log_;
    MemFile file_;
    TIFF* tif_ = nullptr;
};

// ---- Strips ----------------------------------------------------------------

struct StripCase {
    const char* name;
    Dir dir;
    // Expected scanline, strip and raster scanline sizes in bytes, and the strip count over all
    // planes.
    uint64_t scanline, strip, raster;
    uint32_t strips;
};

// Sizes round each row's bits up to whole bytes. Bilevel: 17 one-bit pixels make 3 bytes, 8 rows
// make 24, and 20 rows need 3 strips. Planar16: one 16-bit plane row is 20 bytes and 4 rows are
// 80; the raster row holds all 3 samples (60); 3 strips per plane make 9. YCbCr12Bit: 2 blocks of
// six 12-bit samples make 18 bytes per block row, a scanline is half of that (9), and the raster
// row is 108 bits, or 14 bytes.
const StripCase kStripCases[] = {
    {"Bilevel", {.width = 17, .length = 20, .rps = 8}, 3, 24, 3, 3},
    {"Gray12", {.width = 5, .length = 10, .bps = 12, .rps = 4}, 8, 32, 8, 3},
    {"Rgb12", {.width = 3, .length = 2, .bps = 12, .spp = 3, .rps = 1}, 14, 14, 14, 2},
    {"Planar16",
     {.width = 10, .length = 9, .bps = 16, .spp = 3, .planar = PLANARCONFIG_SEPARATE, .rps = 4},
     20,
     80,
     60,
     9},
    // Each plane's row is rounded to whole bytes: 3 x 2 bytes, not 27 bits.
    {"PlanarBilevel",
     {.width = 9, .length = 1, .spp = 3, .planar = PLANARCONFIG_SEPARATE},
     2,
     2,
     6,
     3},
    {"OneStripPerPlane",
     {.width = 4, .length = 1000, .bps = 8, .spp = 2, .planar = PLANARCONFIG_SEPARATE},
     4,
     4000,
     8,
     2},
    {"RowsBeyondLength", {.width = 4, .length = 3, .bps = 8, .rps = 100}, 4, 12, 4, 1},
    {"NoRows", {.width = 4, .length = 0, .bps = 8, .rps = 16}, 4, 0, 4, 0},
    // 4:2:0, width 7: 4 blocks of 6 samples make a 24-byte block row over two
    // image rows; 5 rows need 3 block rows.
    {"YCbCr420Odd",
     {.width = 7, .length = 9, .bps = 8, .spp = 3, .photometric = PHOTOMETRIC_YCBCR, .rps = 5},
     12,
     72,
     21,
     2},
    {"YCbCr422",
     {.width = 5,
      .length = 2,
      .bps = 8,
      .spp = 3,
      .photometric = PHOTOMETRIC_YCBCR,
      .h = 2,
      .v = 1,
      .rps = 2},
     12,
     24,
     15,
     1},
    {"YCbCr411",
     {.width = 9,
      .length = 4,
      .bps = 8,
      .spp = 3,
      .photometric = PHOTOMETRIC_YCBCR,
      .h = 4,
      .v = 1},
     18,
     72,
     27,
     1},
    {"YCbCr444",
     {.width = 3,
      .length = 3,
      .bps = 8,
      .spp = 3,
      .photometric = PHOTOMETRIC_YCBCR,
      .h = 1,
      .v = 1},
     9,
     27,
     9,
     1},
    {"YCbCr12Bit",
     {.width = 3, .length = 1, .bps = 12, .spp = 3, .photometric = PHOTOMETRIC_YCBCR},
     9,
     18,
     14,
     1},
    // Decoded by a codec into interleaved RGB: ordinary samples.
    {"YCbCrUpsampled",
     {.width = 7,
      .length = 5,
      .bps = 8,
      .spp = 3,
      .photometric = PHOTOMETRIC_YCBCR,
      .upsampled = true},
     21,
     105,
     21,
     1},
    {"YCbCrSeparate",
     {.width = 7,
      .length = 5,
      .bps = 8,
      .spp = 3,
      .planar = PLANARCONFIG_SEPARATE,
      .photometric = PHOTOMETRIC_YCBCR},
     7,
     35,
     21,
     3},
};

class StripGeometry : public Geometry, public ::testing::WithParamInterface<StripCase> {};

TEST_P(StripGeometry, Sizes) {
    const StripCase& c = GetParam();
    TIFF* tif = Use(c.dir);
    EXPECT_EQ(TIFFScanlineSize64(tif), c.scanline);
    EXPECT_EQ(TIFFScanlineSize(tif), static_cast<tmsize>(c.scanline));
    EXPECT_EQ(TIFFStripSize64(tif), c.strip);
    EXPECT_EQ(TIFFStripSize(tif), static_cast<tmsize>(c.strip));
    // A row count of kAll sizes the same as the full image length.
    EXPECT_EQ(TIFFVStripSize64(tif, kAll), TIFFVStripSize64(tif, c.dir.length));
    EXPECT_EQ(TIFFRasterScanlineSize64(tif), c.raster);
    EXPECT_EQ(TIFFRasterScanlineSize(tif), static_cast<tmsize>(c.raster));
    EXPECT_EQ(TIFFNumberOfStrips(tif), c.strips);
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

INSTANTIATE_TEST_SUITE_P(Shapes, StripGeometry, ::testing::ValuesIn(kStripCases),
                         [](const auto& c) { return std::string(c.param.name); });

// Width 7 in 4:2:0 makes 24-byte block rows, each covering two image rows. A partial block row
// counts whole, so 1 row needs one block row (24) and 4 rows need two (48).
TEST_F(Geometry, YCbCrStripOfPartialBlockRows) {
    TIFF* tif = Use(
        {.width = 7, .length = 9, .bps = 8, .spp = 3, .photometric = PHOTOMETRIC_YCBCR, .rps = 5});
    EXPECT_EQ(TIFFVStripSize64(tif, 1), 24u);
    EXPECT_EQ(TIFFVStripSize64(tif, 4), 48u);
    EXPECT_EQ(TIFFVStripSize64(tif, 0), 0u);
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

// Each pair is an unsupported subsampling. Every size returns 0 with one message, and the strip
// and tile messages name the pair. The tile dimensions are set so that VTileSize has a tile width
// to use.
TEST_F(Geometry, InvalidSubsamplingIsRejectedByEverySize) {
    for (const auto& [h, v] : {std::pair<uint16_t, uint16_t>{3, 2}, {2, 3}, {0, 1}, {8, 1}}) {
        TIFF* tif = Use({.width = 8,
                         .length = 8,
                         .bps = 8,
                         .spp = 3,
                         .photometric = PHOTOMETRIC_YCBCR,
                         .h = h,
                         .v = v,
                         .tw = 16,
                         .tl = 16});
        const std::string pair = std::to_string(h) + "x" + std::to_string(v);
        EXPECT_EQ(TIFFScanlineSize64(tif), 0u);
        EXPECT_EQ(Only(), "TIFFScanlineSize64: Invalid YCbCr subsampling");
        log_.Clear();
        EXPECT_EQ(TIFFVStripSize64(tif, 4), 0u);
        EXPECT_EQ(Only(), "TIFFVStripSize64: Invalid YCbCr subsampling (" + pair + ")");
        log_.Clear();
        EXPECT_EQ(TIFFVTileSize64(tif, 4), 0u);
        EXPECT_EQ(Only(), "TIFFVTileSize64: Invalid YCbCr subsampling (" + pair + ")");

        // Upsampled data has no sampling blocks.
        tif->tif_flags |= TIFF_UPSAMPLED;
        log_.Clear();
        // Upsampled, the same directory sizes as plain samples: 8 x 3 = 24 bytes a row, 4 rows
        // make 96, and 4 rows of a 16-pixel tile make 16 x 3 x 4 = 192.
        EXPECT_EQ(TIFFScanlineSize64(tif), 24u);
        EXPECT_EQ(TIFFVStripSize64(tif, 4), 96u);
        EXPECT_EQ(TIFFVTileSize64(tif, 4), 192u);
        EXPECT_TRUE(log_.messages().empty()) << Only();
    }
}

// With one sample, the scanline silently falls back to plain samples, while the strip size rejects
// it.
TEST_F(Geometry, YCbCrWithOneSample) {
    TIFF* tif =
        Use({.width = 7, .length = 4, .bps = 8, .spp = 1, .photometric = PHOTOMETRIC_YCBCR});
    EXPECT_EQ(TIFFScanlineSize64(tif), 7u);
    EXPECT_TRUE(log_.messages().empty()) << Only();
    EXPECT_EQ(TIFFVStripSize64(tif, 4), 0u);
    EXPECT_EQ(Only(), "TIFFVStripSize64: Invalid td_samplesperpixel value");
}

// The 32-bit call reports under TIFFScanlineSize64's name.
TEST_F(Geometry, ZeroScanlineIsReported) {
    TIFF* tif = Use({.width = 0, .length = 4, .bps = 8});
    EXPECT_EQ(TIFFScanlineSize(tif), 0);
    EXPECT_EQ(Only(), "TIFFScanlineSize64: Computed scanline size is zero");
}

// A RowsPerStrip of 0 is a warning (error false) when counting strips, but an error when computing
// a strip.
TEST_F(Geometry, RowsPerStripZero) {
    TIFF* tif = Use({.width = 4, .length = 4, .bps = 8, .rps = 0});
    EXPECT_EQ(TIFFNumberOfStrips(tif), 0u);
    ASSERT_EQ(log_.messages().size(), 1u);
    EXPECT_FALSE(log_.messages()[0].error);
    EXPECT_EQ(Only(), "TIFFNumberOfStrips: RowsPerStrip is zero");
    log_.Clear();
    EXPECT_EQ(TIFFComputeStrip(tif, 3, 0), 0u);
    EXPECT_TRUE(log_.messages()[0].error);
    EXPECT_EQ(Only(), "TIFFComputeStrip: Cannot compute strip: RowsPerStrip is zero");
}

TEST_F(Geometry, StripCountOfLengthNear4G) {
    // ImageLength + RowsPerStrip - 1 does not fit 32 bits: the count is 0.
    TIFF* tif = Use({.width = 1, .length = 0xFFFFFFF0u, .bps = 8, .rps = 0x20});
    EXPECT_EQ(TIFFNumberOfStrips(tif), 0u);
    // 0xFFFFFFF0 + 0x1F wraps and gives 0 without a message. 0xFFFFFFC0 + 0x1F = 0xFFFFFFDF fits,
    // and divided by 0x20 it gives 0x7FFFFFE.
    Use({.width = 1, .length = 0xFFFFFFC0u, .bps = 8, .rps = 0x20});
    EXPECT_EQ(TIFFNumberOfStrips(tif), 0x7FFFFFEu);
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

TEST_F(Geometry, ComputeStrip) {
    TIFF* tif = Use({.width = 4, .length = 20, .bps = 8, .spp = 3, .rps = 8});
    EXPECT_EQ(TIFFComputeStrip(tif, 0, 0), 0u);
    EXPECT_EQ(TIFFComputeStrip(tif, 17, 2), 2u);  // contiguous: the sample does not count
    EXPECT_TRUE(log_.messages().empty()) << Only();

    Use({.width = 4, .length = 20, .bps = 8, .spp = 3, .planar = PLANARCONFIG_SEPARATE, .rps = 8});
    ASSERT_EQ(tif->tif_dir.td_stripsperimage, 3u);
    // With separate planes the index is sample x strips per plane + row / rps. So (17, 2) gives 2
    // x 3 + 17 / 8 = 8, and (8, 1) gives 1 x 3 + 1 = 4.
    EXPECT_EQ(TIFFComputeStrip(tif, 17, 2), 8u);
    EXPECT_EQ(TIFFComputeStrip(tif, 8, 1), 4u);
    EXPECT_TRUE(log_.messages().empty()) << Only();
    // The maximum printed is SamplesPerPixel itself (TIFFCheckTile prints it minus one).
    EXPECT_EQ(TIFFComputeStrip(tif, 0, 3), 0u);
    EXPECT_EQ(Only(), "TIFFComputeStrip: 3: Sample out of range, max 3");
}

TEST_F(Geometry, RawStripSize) {
    TIFF* tif = Use({.width = 4, .length = 8, .bps = 8, .rps = 4});
    // Points the directory at a local array of byte counts. A count of 0 is invalid, and so is a
    // strip past td_nstrips; both give all ones from the 64-bit call and -1 from the signed one.
    uint64_t counts[2] = {100, 0};
    TIFFDir& td = tif->tif_dir;
    td.td_stripbytecount = counts;
    td.td_nstrips = 2;
    EXPECT_EQ(TIFFRawStripSize64(tif, 0), 100u);
    EXPECT_EQ(TIFFRawStripSize(tif, 0), 100);
    EXPECT_TRUE(log_.messages().empty()) << Only();
    EXPECT_EQ(TIFFRawStripSize64(tif, 1), ~uint64_t{0});
    EXPECT_EQ(Only(), "TIFFRawStripSize64: 0: Invalid strip byte count, strip 1");
    log_.Clear();
    EXPECT_EQ(TIFFRawStripSize(tif, 1), -1);
    EXPECT_EQ(Only(), "TIFFRawStripSize64: 0: Invalid strip byte count, strip 1");
    log_.Clear();
    EXPECT_EQ(TIFFRawStripSize(tif, 2), -1);  // beyond the array: no count
    EXPECT_EQ(Only(), "TIFFRawStripSize64: 0: Invalid strip byte count, strip 2");
    // Detached before the local array goes out of scope, so TearDown()'s TIFFClose does not find a
    // pointer to it.
    td.td_stripbytecount = nullptr;
    td.td_nstrips = 0;
}

// ---- Overflow --------------------------------------------------------------

// 65535 samples of 65535 bits across 2^32-1 pixels: a scanline of about 2^61
// bytes, which still fits; a few rows of it do not.
constexpr Dir kHuge = {
    .width = 0xFFFFFFFFu, .length = 0xFFFFFFFFu, .bps = 65535, .spp = 65535, .rps = 9};
// The bit count is 0xFFFFFFFF x 65535 x 65535 = 2^64 - 2^49 + 2^17 - 1, just under 2^64, so adding
// 7 to round up to bytes does not wrap. Dividing by 8 gives about 2^61.
constexpr uint64_t kHugeScanline = (uint64_t{0xFFFFFFFFu} * 65535 * 65535 + 7) / 8;

TEST_F(Geometry, StripOverflowGivesZeroNeverAWrappedSize) {
    TIFF* tif = Use(kHuge);
    EXPECT_EQ(TIFFScanlineSize64(tif), kHugeScanline);
    EXPECT_EQ(TIFFScanlineSize(tif), static_cast<tmsize>(kHugeScanline));
    EXPECT_EQ(TIFFRasterScanlineSize64(tif), kHugeScanline);
    EXPECT_TRUE(log_.messages().empty()) << Only();

    // 9 rows overflow 64 bits.
    EXPECT_EQ(TIFFStripSize64(tif), 0u);
    // TIFFStripSize64 reports through TIFFVStripSize64. Nine rows of just under 2^61 bytes pass
    // 2^64, while eight would still fit.
    EXPECT_EQ(Only(), "TIFFVStripSize64: Integer overflow in TIFFVStripSize64");
    log_.Clear();
    EXPECT_EQ(TIFFStripSize(tif), 0);
    EXPECT_EQ(Only(), "TIFFVStripSize64: Integer overflow in TIFFVStripSize64");

    // 5 rows fit 64 bits unsigned but not a signed memory size.
    log_.Clear();
    // 5 x 2^61 is under 2^64 but over 2^63, so only the signed wrapper fails.
    EXPECT_EQ(TIFFVStripSize64(tif, 5), 5 * kHugeScanline);
    EXPECT_TRUE(log_.messages().empty()) << Only();
    EXPECT_EQ(TIFFVStripSize(tif, 5), 0);
    EXPECT_EQ(Only(), "TIFFVStripSize: Integer overflow");

    // Separate planes: 2^32 - 16 strips per plane times 2 planes overflow 32 bits.
    Use({.width = 1,
         .length = 0xFFFFFFF0u,
         .bps = 8,
         .spp = 2,
         .planar = PLANARCONFIG_SEPARATE,
         .rps = 1});
    log_.Clear();
    EXPECT_EQ(TIFFNumberOfStrips(tif), 0u);
    EXPECT_EQ(Only(), "TIFFNumberOfStrips: Integer overflow in TIFFNumberOfStrips");
}

// ---- Default strip size ----------------------------------------------------

TEST_F(Geometry, DefaultStripSize) {
    struct Case {
        uint32_t width, request, expected;
    };
    // One byte per pixel, so the width is the scanline size.
    for (const Case& c :
         {Case{8193, 0, 1}, Case{8192, 0, 1}, Case{4096, 0, 2}, Case{1000, 0, 8}, Case{1, 0, 8192},
          Case{4096, 16, 16}, Case{4096, 0x7FFFFFFFu, 0x7FFFFFFFu}, Case{4096, 0x80000000u, 2},
          Case{4096, kAll, 2}}) {
        // The default is 8192 / scanline bytes, at least 1: widths 8193 and 8192 give 1, 4096
        // gives 2, 1000 gives 8 and 1 gives 8192. A nonzero request below 2^31 is returned
        // unchanged; 0x80000000 and kAll fall back to the default.
        TIFF* tif = Use({.width = c.width, .length = 1, .bps = 8});
        EXPECT_EQ(TIFFDefaultStripSize(tif, c.request), c.expected) << c.width << " " << c.request;
    }
    EXPECT_TRUE(log_.messages().empty()) << Only();

    // Width 0 makes the scanline 0; the default is then 8192, and the zero-size message is
    // reported.
    TIFF* tif = Use({.width = 0, .length = 1, .bps = 8});
    EXPECT_EQ(TIFFDefaultStripSize(tif, 0), 8192u);
    EXPECT_EQ(Only(), "TIFFScanlineSize64: Computed scanline size is zero");
}

// ---- Tiles -----------------------------------------------------------------

// 100 x 50 image in 16 x 16 tiles: 7 across, 4 down.
constexpr Dir kTiled = {.width = 100, .length = 50, .bps = 8, .spp = 3, .tw = 16, .tl = 16};
// The same tiles over three separate planes, 28 tiles in each.
constexpr Dir kTiledPlanar = {.width = 100,
                              .length = 50,
                              .bps = 8,
                              .spp = 3,
                              .planar = PLANARCONFIG_SEPARATE,
                              .tw = 16,
                              .tl = 16};
// Depth 10 in slices of 4 makes 3 slices of 28 tiles.
constexpr Dir kTiled3D = {
    .width = 100, .length = 50, .depth = 10, .bps = 8, .spp = 3, .tw = 16, .tl = 16, .td = 4};

TEST_F(Geometry, ComputeTile) {
    struct Case {
        Dir dir;
        uint32_t x, y, z;
        uint16_t sample;
        uint32_t expected;
    };
    // The expected indices follow ((sample x slices + z / td) x rows + y / tl) x across + x / tw.
    // The sample counts only with separate planes, and z only when ImageDepth is above 1. (40, 20)
    // is column 2 of row 1: 9. Planar sample 2 adds 2 x 4 tile rows, giving 65. In 3D, z = 9 is
    // slice 2, so 2 x 28 + column 1 = 57.
    const Case cases[] = {
        {kTiled, 0, 0, 0, 0, 0},
        {kTiled, 40, 20, 0, 0, 7 * 1 + 2},
        {kTiled, 99, 49, 0, 2, 7 * 3 + 6},  // contiguous: the sample does not count
        {kTiled, 40, 20, 5, 0, 9},          // ImageDepth 1: any z is slice 0
        {kTiledPlanar, 40, 20, 0, 2, 7 * (4 * 2 + 1) + 2},
        {kTiledPlanar, 40, 20, 0, 3, 7 * (4 * 3 + 1) + 2},  // not range-checked
        {kTiled3D, 0, 0, 5, 0, 7 * 4 * 1},
        {kTiled3D, 17, 0, 9, 0, 7 * 4 * 2 + 1},
        {[] {
             Dir d = kTiled;
             d.tw = kAll;
             return d;
         }(),
         99, 20, 0, 0, 1},  // whole width
        {[] {
             Dir d = kTiled;
             d.tl = kAll;
             return d;
         }(),
         20, 49, 0, 0, 1},  // whole length
        {[] {
             Dir d = kTiled;
             // A zero tile width with tile length 1 still yields index 1 at (5, 5), and so does
             // TileDepth 0 below; neither one reports.
             d.tw = 0;
             d.tl = 1;
             return d;
         }(),
         5, 5, 0, 0, 1},
        {[] {
             Dir d = kTiled3D;
             d.td = 0;
             return d;
         }(),
         5, 5, 0, 0, 1},
    };
    for (const Case& c : cases) {
        TIFF* tif = Use(c.dir);
        EXPECT_EQ(TIFFComputeTile(tif, c.x, c.y, c.z, c.sample), c.expected)
            << c.x << "," << c.y << "," << c.z << " sample " << c.sample;
    }
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

// Messages name the file as the module and give the last valid value as max, so the sample's max
// is SamplesPerPixel minus one. With all four values out of range, only the column is reported.
TEST_F(Geometry, CheckTile) {
    TIFF* tif = Use(kTiledPlanar);
    EXPECT_EQ(TIFFCheckTile(tif, 99, 49, 0, 2), 1);
    EXPECT_TRUE(log_.messages().empty()) << Only();
    struct Case {
        uint32_t x, y, z;
        uint16_t sample;
        const char* message;
    };
    for (const Case& c : {Case{100, 0, 0, 0, "mem.tif: 100: Col out of range, max 99"},
                          Case{0, 50, 0, 0, "mem.tif: 50: Row out of range, max 49"},
                          Case{0, 0, 1, 0, "mem.tif: 1: Depth out of range, max 0"},
                          Case{0, 0, 0, 3, "mem.tif: 3: Sample out of range, max 2"},
                          Case{100, 50, 1, 3, "mem.tif: 100: Col out of range, max 99"}}) {
        log_.Clear();
        EXPECT_EQ(TIFFCheckTile(tif, c.x, c.y, c.z, c.sample), 0);
        EXPECT_EQ(Only(), c.message);
    }
    // Contiguous images ignore the sample.
    Use(kTiled);
    EXPECT_EQ(TIFFCheckTile(tif, 0, 0, 0, 7), 1);
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

TEST_F(Geometry, NumberOfTiles) {
    struct Case {
        Dir dir;
        uint32_t expected;
    };
    // Tiles = across x down x slices x planes. 7 x 4 = 28; three planes or three slices give 84; a
    // single tile across gives 4. A zero tile width, tile depth or image width gives 0 without a
    // message.
    const Case cases[] = {
        {kTiled, 28},
        {kTiledPlanar, 84},
        {kTiled3D, 84},
        {[] {
             Dir d = kTiled;
             d.tw = kAll;
             return d;
         }(),
         4},
        {[] {
             Dir d = kTiled;
             d.tw = 0;
             return d;
         }(),
         0},
        {[] {
             Dir d = kTiledPlanar;
             d.td = 0;
             return d;
         }(),
         0},
        {[] {
             Dir d = kTiled;
             d.width = 0;
             return d;
         }(),
         0},
    };
    for (const Case& c : cases) EXPECT_EQ(TIFFNumberOfTiles(Use(c.dir)), c.expected);
    EXPECT_TRUE(log_.messages().empty()) << Only();

    // 2^27 x 2^27 tiles overflow 32 bits.
    TIFF* tif = Use({.width = 0x80000000u, .length = 0x80000000u, .bps = 8, .tw = 16, .tl = 16});
    EXPECT_EQ(TIFFNumberOfTiles(tif), 0u);
    EXPECT_EQ(Only(), "TIFFNumberOfTiles: Integer overflow in TIFFNumberOfTiles");
}

struct TileCase {
    const char* name;
    Dir dir;
    uint64_t row, tile;
};

// A row is tile width x samples x bits, rounded up to bytes; a tile is that times the tile length.
// Gray12: 16 x 12 = 192 bits, 24 bytes, x 32 rows = 768. Planar16: 32 x 2 = 64 bytes per plane, x
// 16 = 1024. For 4:2:0 the row is one 48-byte block row, and 8 block rows make 384.
// WholeWidthTile's row is 0xFFFFFFFF bytes, and that single row is the whole tile.
const TileCase kTileCases[] = {
    {"Rgb8", kTiled, 48, 768},
    {"Planar8", kTiledPlanar, 16, 256},
    {"Bilevel", {.width = 100, .length = 50, .tw = 16, .tl = 16}, 2, 32},
    {"Gray12", {.width = 100, .length = 50, .bps = 12, .tw = 16, .tl = 32}, 24, 768},
    {"Planar16",
     {.width = 100,
      .length = 50,
      .bps = 16,
      .spp = 4,
      .planar = PLANARCONFIG_SEPARATE,
      .tw = 32,
      .tl = 16},
     64,
     1024},
    // 4:2:0 in a 16 x 16 tile: 8 blocks of 6 samples per block row, 8 block rows.
    {"YCbCr420",
     {.width = 100,
      .length = 50,
      .bps = 8,
      .spp = 3,
      .photometric = PHOTOMETRIC_YCBCR,
      .tw = 16,
      .tl = 16},
     48,
     384},
    {"YCbCrUpsampled",
     {.width = 100,
      .length = 50,
      .bps = 8,
      .spp = 3,
      .photometric = PHOTOMETRIC_YCBCR,
      .tw = 16,
      .tl = 16,
      .upsampled = true},
     48,
     768},
    // The size functions take all ones as a size, not as the image extent.
    {"WholeWidthTile",
     {.width = 100, .length = 50, .bps = 8, .tw = kAll, .tl = 1},
     0xFFFFFFFFu,
     0xFFFFFFFFu},
};

class TileGeometry : public Geometry, public ::testing::WithParamInterface<TileCase> {};

TEST_P(TileGeometry, Sizes) {
    const TileCase& c = GetParam();
    TIFF* tif = Use(c.dir);
    EXPECT_EQ(TIFFTileRowSize64(tif), c.row);
    EXPECT_EQ(TIFFTileRowSize(tif), static_cast<tmsize>(c.row));
    EXPECT_EQ(TIFFTileSize64(tif), c.tile);
    EXPECT_EQ(TIFFTileSize(tif), static_cast<tmsize>(c.tile));
    // VTileSize64 over TileLength rows equals the whole tile size.
    EXPECT_EQ(TIFFVTileSize64(tif, c.dir.tl), c.tile);
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

INSTANTIATE_TEST_SUITE_P(Shapes, TileGeometry, ::testing::ValuesIn(kTileCases),
                         [](const auto& c) { return std::string(c.param.name); });

// The row size names each zero input it meets: tile length, tile width or samples per pixel, or a
// zero product when BitsPerSample is 0. TileSize64 with a zero tile length returns 0 without a
// message.
TEST_F(Geometry, TileSizeErrors) {
    Dir d = kTiled;
    d.tl = 0;
    TIFF* tif = Use(d);
    EXPECT_EQ(TIFFTileRowSize64(tif), 0u);
    EXPECT_EQ(Only(), "TIFFTileRowSize64: Tile length is zero");
    log_.Clear();
    EXPECT_EQ(TIFFTileSize64(tif), 0u);  // silently
    EXPECT_TRUE(log_.messages().empty()) << Only();

    d = kTiled;
    d.tw = 0;
    // Use() reloads the same handle, so tif still refers to it.
    Use(d);
    EXPECT_EQ(TIFFTileRowSize(tif), 0);
    EXPECT_EQ(Only(), "TIFFTileRowSize64: Tile width is zero");

    d = kTiled;
    d.spp = 0;
    Use(d);
    EXPECT_EQ(TIFFTileRowSize64(tif), 0u);
    EXPECT_EQ(Only(), "TIFFTileRowSize64: Samples per pixel is zero");

    d = kTiled;
    d.bps = 0;
    Use(d);
    EXPECT_EQ(TIFFTileRowSize64(tif), 0u);
    EXPECT_EQ(Only(), "TIFFTileRowSize64: Computed tile row size is zero");

    // TileDepth 0 empties the tile without a message; the row size ignores it.
    d = kTiled;
    d.td = 0;
    Use(d);
    EXPECT_EQ(TIFFTileSize64(tif), 0u);
    EXPECT_EQ(TIFFVTileSize64(tif, 4), 0u);
    // The row size does not involve depth: 16 x 3 = 48.
    EXPECT_EQ(TIFFTileRowSize64(tif), 48u);
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

TEST_F(Geometry, TileOverflowGivesZero) {
    // A tile row of about 2^61 bytes: 16 rows overflow 64 bits, 5 rows only a
    // signed memory size.
    TIFF* tif =
        Use({.width = 1, .length = 1, .bps = 65535, .spp = 65535, .tw = 0xFFFFFFFFu, .tl = 16});
    // A tile width of 0xFFFFFFFF with the same samples and bits as kHuge gives the same bit count,
    // so the tile row equals kHugeScanline.
    EXPECT_EQ(TIFFTileRowSize64(tif), kHugeScanline);
    EXPECT_TRUE(log_.messages().empty()) << Only();
    EXPECT_EQ(TIFFTileSize64(tif), 0u);
    EXPECT_EQ(Only(), "TIFFVTileSize64: Integer overflow in TIFFVTileSize64");
    log_.Clear();
    EXPECT_EQ(TIFFVTileSize(tif, 5), 0);
    EXPECT_EQ(Only(), "TIFFVTileSize: Integer overflow");
}

TEST_F(Geometry, DefaultTileSize) {
    struct Case {
        uint32_t w, l, ew, el;
    };
    TIFF* tif = Use(kTiled);
    // Requests round up to a multiple of 16, while 0 and values of 2^31 or more take 256. So 17 x
    // 100 becomes 32 x 112 and 16 x 1 becomes 16 x 16; 0x7FFFFFFF rounds up to 0x80000000, and
    // 0x7FFFFFF0 is already a multiple of 16.
    for (const Case& c : {Case{0, 0, 256, 256}, Case{17, 100, 32, 112}, Case{16, 1, 16, 16},
                          Case{0x80000000u, kAll, 256, 256},
                          Case{0x7FFFFFFFu, 0x7FFFFFF0u, 0x80000000u, 0x7FFFFFF0u}}) {
        uint32_t w = c.w, l = c.l;
        TIFFDefaultTileSize(tif, &w, &l);
        EXPECT_EQ(w, c.ew) << c.w;
        EXPECT_EQ(l, c.el) << c.l;
    }
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

}  // namespace
}  // namespace quarvel::test
