// Files written by this library, read back by independent readers (Java's
// javax.imageio and tifffile) and by the library itself: every sample and
// the main tags must come back as written.  Strips and tiles, scanline,
// strip, raw and tile writers, 1 to 64-bit integer and floating-point
// samples, both planar configurations, both byte orders, classic TIFF and
// BigTIFF, several pages per file.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/handle.h"
#include "support/interop.h"
#include "support/memfile.h"
#include "support/posix_files.h"

namespace fs = std::filesystem;

namespace quarvel::test {
namespace {

static_assert(std::endian::native == std::endian::little,
              "expected layouts are built little-endian");

// Selects the write call WritePage makes for a page: TIFFWriteScanline, TIFFWriteEncodedStrip,
// TIFFWriteRawStrip or TIFFWriteTile. Striles and ExpectStructure separate only kTiles from the
// other three.
enum class Method { kScanlines, kStrips, kRawStrips, kTiles };

// Shape of one page and how it is written. In the kFiles initialisers the eighth value is rps and
// the ninth and tenth are tw and tl, so tiled entries pass 0 for rps.
struct PageLayout {
    uint32_t w, h;
    uint16_t spp, bits;
    uint16_t format;  // SAMPLEFORMAT_UINT, _INT or _IEEEFP
    uint16_t planar;
    Method method;
    // Rows per strip. Every non-tiled method needs a nonzero value: Striles steps through rows by
    // it, and the scanline path divides and takes remainders by it.
    uint32_t rps = 0;         // strips
    // Tile width and length. Striles pads each tile to this full size, so edge tiles carry zero
    // samples beyond the image.
    uint32_t tw = 0, tl = 0;  // tiles
};

struct FileCase {
    const char* name;
    // WriteAll treats a 'b' in the mode as big-endian and the reader test treats an '8' as
    // BigTIFF.
    const char* mode;  // "w", "wb", "w8", "wb8"
    std::vector<PageLayout> pages;
    // When this is false, the Java pass expects an error in the fixture and does not compare
    // samples.
    bool java_reads;  // javax.imageio reads classic files, and of those not 64-bit integers
};

constexpr uint16_t U = SAMPLEFORMAT_UINT, I = SAMPLEFORMAT_INT, F = SAMPLEFORMAT_IEEEFP;
constexpr uint16_t C = PLANARCONFIG_CONTIG, S = PLANARCONFIG_SEPARATE;
constexpr Method kLines = Method::kScanlines, kStrip = Method::kStrips, kRaw = Method::kRawStrips,
                 kTile = Method::kTiles;

// Each file mixes page shapes. For example, the tiled page of gray8_pages is 40×33 with 16×32
// tiles: (40+15)/16 = 3 tiles across and (33+31)/32 = 2 down, so 6 tiles. Its first page has 21
// rows at 5 per strip, giving 5 strips, the last holding one row.
const FileCase kFiles[] = {
    {"gray8_pages",
     "w",
     {{37, 21, 1, 8, U, C, kLines, 5},
      {16, 3, 1, 8, U, C, kStrip, 1},
      {40, 33, 1, 8, U, C, kTile, 0, 16, 32}},
     true},
    {"bilevel_and_nibbles",
     "w",
     {{29, 7, 1, 1, U, C, kLines, 3}, {13, 9, 1, 4, U, C, kStrip, 4}},
     true},
    {"rgb8_planar", "w", {{23, 17, 3, 8, U, C, kStrip, 6}, {23, 17, 3, 8, U, S, kLines, 4}}, true},
    {"rgba16_be",
     "wb",
     {{19, 11, 4, 16, U, C, kLines, 2}, {33, 20, 3, 16, U, S, kTile, 0, 16, 16}},
     true},
    {"gray16_raw", "w", {{21, 10, 1, 16, I, C, kRaw, 3}}, true},
    {"int32_float32_be",
     "wb",
     {{9, 8, 1, 32, I, C, kStrip, 3}, {17, 18, 1, 32, F, C, kTile, 0, 16, 16}},
     true},
    {"float64", "w", {{11, 6, 2, 64, F, S, kStrip, 4}, {7, 5, 1, 64, F, C, kLines, 5}}, true},
    {"uint64_be", "wb", {{6, 5, 1, 64, U, C, kStrip, 2}, {6, 5, 2, 64, I, S, kLines, 3}}, false},
    {"big_mixed",
     "w8",
     {{37, 21, 3, 8, U, C, kLines, 8},
      {20, 17, 1, 16, U, C, kTile, 0, 16, 16},
      {5, 40, 1, 1, U, C, kStrip, 7}},
     false},
    {"big_be_planar_tiles",
     "wb8",
     {{33, 18, 2, 32, F, S, kTile, 0, 32, 16}, {9, 9, 3, 16, I, S, kStrip, 4}},
     false},
};

// One page's samples (bit patterns) and the layouts made from them.
struct PageData {
    PageLayout layout;
    // Row-major bit patterns, one uint64_t per sample. Float samples are stored as their bit_cast,
    // so comparisons are exact.
    std::vector<uint64_t> samples;  // [y][x][s]
    // Index of sample s of pixel (x, y). With w = 23 and spp = 3, pixel (2, 1) sample 1 is at
    // (1·23+2)·3+1 = 76.
    uint64_t at(uint32_t x, uint32_t y, uint16_t s) const {
        return samples[(uint64_t{y} * layout.w + x) * layout.spp + s];
    }
};

// Float values are (0..40000 − 20000)/16, that is multiples of 1/16 in [−1250, 1250]. These are
// exact in a float, so the 32-bit cast loses nothing. Integer samples keep the low `bits` bits of
// a 64-bit draw, for signed formats too. 64 bits takes the draw whole, because a shift by 64 is
// not defined.
uint64_t RandomSample(std::mt19937_64& rng, uint16_t bits, uint16_t format) {
    if (format == SAMPLEFORMAT_IEEEFP) {
        const double v = static_cast<double>(static_cast<int64_t>(rng() % 40001) - 20000) / 16.0;
        if (bits == 32) return std::bit_cast<uint32_t>(static_cast<float>(v));
        return std::bit_cast<uint64_t>(v);
    }
    const uint64_t r = rng();
    return bits == 64 ? r : r & ((uint64_t{1} << bits) - 1);
}

// Appends a sample to a bit stream (MSB first below 8 bits, else host order).
void Put(std::vector<uint8_t>& out, uint64_t& bitpos, uint64_t v, uint16_t bits) {
    // Sub-byte samples are ORed in bit by bit, so the buffer must start zeroed. A 4-bit value 0xA
    // at bitpos 4 sets the masks 0x08 and 0x02 of byte 0.
    if (bits < 8) {
        for (int b = bits - 1; b >= 0; --b, ++bitpos)
            if ((v >> b) & 1)
                out[bitpos / 8] = static_cast<uint8_t>(out[bitpos / 8] | (0x80 >> (bitpos % 8)));
        return;
    }
    // Copies the low bits/8 bytes of v. On the little-endian host that static_assert requires,
    // these are the sample's own bytes. bitpos stays byte-aligned here, since rows start on byte
    // boundaries and each sample is whole bytes.
    std::memcpy(&out[bitpos / 8], &v, bits / 8);
    bitpos += bits;
}

// The interop raw layout: rows of interleaved samples, little-endian,
// below 8 bits packed with each row padded.
std::vector<uint8_t> RawLayout(const PageData& p) {
    const PageLayout& s = p.layout;
    // Row length in bytes, rounded up. A 29-pixel 1-bit row takes (29+7)/8 = 4 bytes, and its last
    // 3 bits stay zero.
    const uint64_t row = (uint64_t{s.w} * s.spp * s.bits + 7) / 8;
    std::vector<uint8_t> out(row * s.h, 0);
    for (uint32_t y = 0; y < s.h; ++y) {
        // Each row restarts at a byte boundary, whatever the previous row ended on.
        uint64_t bit = y * row * 8;
        for (uint32_t x = 0; x < s.w; ++x)
            for (uint16_t c = 0; c < s.spp; ++c) Put(out, bit, p.at(x, y, c), s.bits);
    }
    return out;
}

// Decoded bytes of each strip or tile in host order, as the write and read
// functions exchange them.
std::vector<std::vector<uint8_t>> Striles(const PageData& p) {
    // Builds each strip or tile in the same order the library numbers them: plane first, then
    // block rows, then blocks across. An index into the result is therefore a strip or tile
    // number, and both WritePage and the read-back tests rely on that.
    const PageLayout& s = p.layout;
    const bool contig = s.planar == C;
    // Separate planes give one set of blocks per sample with one sample per pixel. Contiguous data
    // gives a single plane carrying all spp samples per pixel.
    const uint16_t planes = contig ? 1 : s.spp;
    const uint16_t per_pixel = contig ? s.spp : 1;
    std::vector<std::vector<uint8_t>> out;
    const bool tiled = s.method == kTile;
    // Strips span the full image width, while tiles span tw columns.
    const uint32_t bw = tiled ? s.tw : s.w;
    const uint32_t bh = tiled ? s.tl : s.rps;
    const uint64_t row = (uint64_t{bw} * per_pixel * s.bits + 7) / 8;
    for (uint16_t plane = 0; plane < planes; ++plane)
        for (uint32_t y0 = 0; y0 < s.h; y0 += bh)
            for (uint32_t x0 = 0; x0 < s.w; x0 += bw) {
                // Tiles always hold tl rows. The last strip is cut short: 21 rows at 5 per strip
                // leave 21−20 = 1 row.
                const uint32_t rows = tiled ? bh : std::min(bh, s.h - y0);
                std::vector<uint8_t> block(row * rows, 0);
                for (uint32_t y = 0; y < rows; ++y) {
                    uint64_t bit = y * row * 8;
                    for (uint32_t x = 0; x < bw; ++x)
                        for (uint16_t c = 0; c < per_pixel; ++c) {
                            // Tile pixels past the right or bottom edge are written as zero
                            // samples.
                            const bool inside = x0 + x < s.w && y0 + y < s.h;
                            // Contiguous blocks take sample c. A separate plane takes only its own
                            // sample index.
                            Put(block, bit, inside ? p.at(x0 + x, y0 + y, contig ? c : plane) : 0,
                                s.bits);
                        }
                }
                out.push_back(std::move(block));
            }
    return out;
}

// Reverses each bits/8-byte group, turning host-order samples into big-endian file order. Samples
// of 8 bits or fewer have no byte order and are left alone. A trailing partial group is not
// touched.
void SwapSamples(std::vector<uint8_t>& b, uint16_t bits) {
    if (bits <= 8) return;
    const size_t w = bits / 8;
    for (size_t i = 0; i + w <= b.size(); i += w)
        std::reverse(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + w));
}

// tifffile reports this back under tag 305; the check there uses sizeof so that the trailing NUL
// is counted.
constexpr char kSoftware[] = "quarvel write test";

// Writes one page into the current directory and closes the directory.
void WritePage(TIFF* tif, const PageData& p, bool big_endian, uint16_t subifds = 0) {
    const PageLayout& s = p.layout;
    // The SubIFD tag must be set on the parent before its directory is written, so it is set here,
    // before anything else.
    if (subifds > 0) {
        // Their offsets are filled in as the SubIFDs are written next.
        const std::vector<uint64_t> none(subifds, 0);
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SUBIFD, subifds, none.data()));
    }
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.w));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.h));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.spp));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.format));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                             s.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    // Samples beyond the colour channels are marked as unassociated alpha. 4 samples give 1 extra,
    // 3 give 0, 2 give 1 and 1 gives 0.
    const uint16_t extra = s.spp >= 3 ? s.spp - 3 : s.spp - 1;
    if (extra > 0) {
        const std::vector<uint16_t> kinds(extra, EXTRASAMPLE_UNASSALPHA);
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, extra, kinds.data()));
    }
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SOFTWARE, kSoftware));
    if (s.method == kTile) {
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tw));
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tl));
    } else {
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rps));
    }
    // Every write method slices from these blocks, so all methods put identical decoded bytes into
    // the file.
    const std::vector<std::vector<uint8_t>> blocks = Striles(p);
    const uint16_t planes = s.planar == C ? 1 : s.spp;
    switch (s.method) {
        case Method::kScanlines: {
            // Bytes per row. The first strip holds min(rps, h) rows, since rps may exceed the
            // image height. For 37 gray 8-bit pixels with rps 5, that is 185/5 = 37.
            const uint64_t row = blocks[0].size() / std::min(s.rps, s.h);
            const uint32_t per_plane = static_cast<uint32_t>(blocks.size() / planes);
            for (uint16_t plane = 0; plane < planes; ++plane)
                for (uint32_t y = 0; y < s.h; ++y) {
                    // Row y lies in strip y / rps of its plane, at row y % rps inside it.
                    const auto& strip = blocks[plane * per_plane + y / s.rps];
                    const auto first = strip.begin() + static_cast<long>((y % s.rps) * row);
                    std::vector<uint8_t> line(first, first + static_cast<long>(row));
                    ASSERT_EQ(TIFFWriteScanline(tif, line.data(), y, plane), 1) << y;
                }
            break;
        }
        case Method::kStrips:
        case Method::kRawStrips:
            for (uint32_t i = 0; i < blocks.size(); ++i) {
                // Copied each time because the library converts the caller's buffer to file order
                // in place, as the sibling test shows. The shared blocks must stay in host order
                // for later comparisons.
                std::vector<uint8_t> b = blocks[i];
                const tmsize n = static_cast<tmsize>(b.size());
                if (s.method == kStrip) {
                    ASSERT_EQ(TIFFWriteEncodedStrip(tif, i, b.data(), n), n);
                } else {
                    // Raw strips reach the file untouched, so for big-endian files the test swaps
                    // the samples itself. Encoded strips are swapped by the library.
                    if (big_endian) SwapSamples(b, s.bits);
                    ASSERT_EQ(TIFFWriteRawStrip(tif, i, b.data(), n), n);
                }
            }
            break;
        case Method::kTiles: {
            // Tile counts round up. A 33-wide page with 16-wide tiles has 3 across, and 20 rows
            // with 16-row tiles make 2 down.
            const uint32_t across = (s.w + s.tw - 1) / s.tw, down = (s.h + s.tl - 1) / s.tl;
            for (uint16_t plane = 0; plane < planes; ++plane)
                for (uint32_t ty = 0; ty < down; ++ty)
                    for (uint32_t tx = 0; tx < across; ++tx) {
                        // Same plane, row, column order that Striles produced.
                        std::vector<uint8_t> b = blocks[(plane * down + ty) * across + tx];
                        // Any pixel of the tile names it: take its last one inside the image.
                        const uint32_t x = std::min(tx * s.tw + s.tw - 1, s.w - 1);
                        const uint32_t y = std::min(ty * s.tl + s.tl - 1, s.h - 1);
                        ASSERT_EQ(TIFFWriteTile(tif, b.data(), x, y, 0, plane),
                                  static_cast<tmsize>(b.size()));
                    }
            break;
        }
    }
    // Ends this page. The next TIFFSetField calls then describe a new directory.
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
}

// tifffile without imagecodecs unpacks only 1-bit samples below 8 bits.
bool TifffileReads(const PageLayout& s) { return s.bits == 1 || s.bits % 8 == 0; }

// One output file: its table entry, its path in the suite's temporary directory, and the generated
// samples of each page.
struct Written {
    const FileCase* file;
    fs::path path;
    std::vector<PageData> pages;
};

class WriteInterop : public ::testing::Test {
  protected:
    // Runs once for the suite. It draws every page's samples from one fixed-seed generator in
    // kFiles order, so both tests that call WriteAll see identical data. Files are only written
    // later, by WriteAll.
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        std::mt19937_64 rng(20240611);
        for (const FileCase& f : kFiles) {
            Written w{&f, DirOf(*tmp_) / (std::string(f.name) + ".tif"), {}};
            for (const PageLayout& s : f.pages) {
                PageData p{s, {}};
                p.samples.resize(uint64_t{s.w} * s.h * s.spp);
                for (uint64_t& v : p.samples) v = RandomSample(rng, s.bits, s.format);
                w.pages.push_back(std::move(p));
            }
            // written_ is a heap vector held through a const pointer. It is only cleared at
            // teardown, never deleted.
            written_->push_back(std::move(w));
        }
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
        written_->clear();
    }
    // Writes every file (once per test, the data fixed by the seed).
    void WriteAll() {
        for (const Written& w : *written_) {
            SCOPED_TRACE(w.file->name);
            // The mode string from the table selects byte order and classic or BigTIFF.
            TIFF* tif = TIFFOpen(w.path.c_str(), w.file->mode);
            ASSERT_NE(tif, nullptr);
            for (const PageData& p : w.pages) {
                WritePage(tif, p, std::string(w.file->mode).find('b') != std::string::npos);
                // An ASSERT inside WritePage returns only from WritePage. The failure is detected
                // here, and no further pages are written into a broken file.
                if (HasFatalFailure()) break;
            }
            // The handle is closed even after a failed page.
            TIFFClose(tif);
        }
    }
    static TempDir* tmp_;
    static std::vector<Written>* const written_;
};

TempDir* WriteInterop::tmp_ = nullptr;
std::vector<Written>* const WriteInterop::written_ = new std::vector<Written>;

// Checks what a reader reports against the layout the page was written with. The reader name is
// added to the failure trace.
void ExpectStructure(const FixturePage& got, const PageLayout& s, const std::string& reader) {
    SCOPED_TRACE(reader);
    EXPECT_EQ(got.width, s.w);
    EXPECT_EQ(got.height, s.h);
    EXPECT_EQ(got.samples, s.spp);
    EXPECT_EQ(got.num("compression"), uint64_t{COMPRESSION_NONE});
    EXPECT_EQ(got.num("planar"), s.planar);
    EXPECT_EQ(got.num("photometric"),
              s.spp >= 3 ? uint64_t{PHOTOMETRIC_RGB} : uint64_t{PHOTOMETRIC_MINISBLACK});
    // Readers report tiling as the number 1 or 0.
    EXPECT_EQ(got.num("tiled"), s.method == kTile ? 1u : 0u);
    if (s.method == kTile) {
        EXPECT_EQ(got.num("tile_width"), s.tw);
        EXPECT_EQ(got.num("tile_height"), s.tl);
    } else {
        EXPECT_EQ(got.num("rows_per_strip"), s.rps);
    }
}

TEST_F(WriteInterop, IndependentReadersSeeEverySampleAndTag) {
    // Each call returns an empty string when its reader can run, or otherwise the reason it
    // cannot.
    const std::string no_java = JavaUnavailable(), no_tifffile = TifffileUnavailable();
    // The test is skipped only when neither reader is available. Otherwise each missing reader is
    // simply passed over.
    if (!no_java.empty() && !no_tifffile.empty()) GTEST_SKIP() << no_java << "; " << no_tifffile;
    WriteAll();
    if (HasFatalFailure()) return;
    TempDir out_tmp;
    const fs::path out = DirOf(out_tmp);
    struct Reader {
        Generator g;
        const char* name;
        bool available;
    };
    // Each available reader processes all files in a single ReadWith call, then every file's
    // fixture is checked.
    for (const Reader r : {Reader{Generator::kTifffile, "tifffile", no_tifffile.empty()},
                           Reader{Generator::kJava, "java", no_java.empty()}}) {
        if (!r.available) continue;
        SCOPED_TRACE(r.name);
        const bool java = r.g == Generator::kJava;
        std::vector<ReadJob> jobs;
        for (const Written& w : *written_)
            jobs.push_back({w.path, out / (std::string(r.name) + "_" + w.file->name)});
        const ProcessResult result = ReadWith(r.g, jobs);
        // Any other exit status fails the whole pass. Failures of single files or pages are
        // checked below through the fixtures' error fields.
        ASSERT_TRUE(result.status == 0 || result.status == 3) << result.output;
        for (const Written& w : *written_) {
            SCOPED_TRACE(w.file->name);
            Fixture fx;
            std::string err;
            ASSERT_TRUE(
                LoadFixture(out / (std::string(r.name) + "_" + w.file->name + ".txt"), &fx, &err))
                << err;
            // Files the Java reader is not expected to handle must still report an error. Once the
            // reader succeeds, this check fails so the file can be moved to full comparison.
            if (java && !w.file->java_reads) {
                // Kept honest: a file the reader learns to read must be compared.
                EXPECT_FALSE(fx.error.empty()) << "javax.imageio reads this file now";
                continue;
            }
            ASSERT_TRUE(fx.error.empty()) << fx.error;
            ASSERT_EQ(fx.pages.size(), w.pages.size());
            // Only tifffile reports byte order and BigTIFF, so only its results are checked for
            // them.
            if (!java) {
                const std::string mode = w.file->mode;
                EXPECT_EQ(fx.keys["byte_order"], mode.find('b') != std::string::npos ? "be" : "le");
                EXPECT_EQ(fx.keys["bigtiff"], mode.find('8') != std::string::npos ? "1" : "0");
            }
            for (size_t i = 0; i < w.pages.size(); ++i) {
                SCOPED_TRACE("page " + std::to_string(i));
                const FixturePage& got = fx.pages[i];
                const PageLayout& s = w.pages[i].layout;
                // 4-bit pages are expected to fail in tifffile, as TifffileReads decides. They too
                // must keep failing.
                if (!java && !TifffileReads(s)) {
                    EXPECT_FALSE(got.error.empty()) << "tifffile decodes this page now";
                    continue;
                }
                ASSERT_TRUE(got.error.empty()) << got.error;
                ExpectStructure(got, s, r.name);
                if (!java) {
                    EXPECT_EQ(got.bits, s.bits);
                    EXPECT_EQ(got.format, s.format == U ? "uint" : s.format == I ? "int" : "float");
                    // Tag 305 is reported as type:count:text. Type 2 is ASCII, and the count
                    // includes the NUL, which is why sizeof is used.
                    EXPECT_EQ(got.keys.at("tag.305"),
                              "2:" + std::to_string(sizeof kSoftware) + ":" + kSoftware);
                }
                // Readers return samples as interleaved little-endian rows whatever the file's
                // byte order and planar configuration, so one RawLayout serves every page.
                EXPECT_TRUE(got.raw == RawLayout(w.pages[i])) << "samples differ";
            }
        }
    }
}

// Reads back through the library itself and compares the stored strip or tile count, the tags, and
// each decoded block with what Striles built.
TEST_F(WriteInterop, LibraryReadsBackWhatItWrote) {
    WriteAll();
    if (HasFatalFailure()) return;
    for (const Written& w : *written_) {
        SCOPED_TRACE(w.file->name);
        MessageLog log;
        TIFF* tif = TIFFOpen(w.path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        // One directory per page written. A mismatch would shift every later page, so the test
        // stops here.
        ASSERT_EQ(TIFFNumberOfDirectories(tif), w.pages.size());
        for (uint32_t i = 0; i < w.pages.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i));
            ASSERT_EQ(TIFFSetDirectory(tif, i), 1);
            const PageLayout& s = w.pages[i].layout;
            uint32_t width = 0, length = 0;
            uint16_t bits = 0, spp = 0, format = 0, planar = 0;
            ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) &&
                        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length));
            ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits) &&
                        TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp));
            ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format) &&
                        TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar));
            EXPECT_EQ(width, s.w);
            EXPECT_EQ(length, s.h);
            EXPECT_EQ(bits, s.bits);
            EXPECT_EQ(spp, s.spp);
            EXPECT_EQ(format, s.format);
            EXPECT_EQ(planar, s.planar);
            const std::vector<std::vector<uint8_t>> want = Striles(w.pages[i]);
            const bool tiled = s.method == kTile;
            ASSERT_EQ(TIFFIsTiled(tif), tiled ? 1 : 0);
            // Striles yields one block per strip or tile, so its count must equal the library's.
            ASSERT_EQ(tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif), want.size());
            for (uint32_t n = 0; n < want.size(); ++n) {
                // The buffer is 16 bytes longer than expected and filled with 0xEE. Passing −1
                // asks for the whole block, so an overlong read shows up as a wrong returned size.
                std::vector<uint8_t> buf(want[n].size() + 16, 0xEE);
                const tmsize got = tiled ? TIFFReadEncodedTile(tif, n, buf.data(), -1)
                                         : TIFFReadEncodedStrip(tif, n, buf.data(), -1);
                ASSERT_EQ(got, static_cast<tmsize>(want[n].size())) << n;
                buf.resize(want[n].size());
                EXPECT_EQ(buf, want[n]) << n;
                // Without compression, the stored byte count equals the decoded size.
                EXPECT_EQ(TIFFGetStrileByteCount(tif, n), want[n].size()) << n;
            }
        }
        TIFFClose(tif);
        // The streamed message is evaluated only when the check fails, so front() runs only when
        // there is an error.
        EXPECT_TRUE(log.errors().empty()) << log.errors().front();
    }
}

// A page with two reduced-resolution SubIFDs written right after it, then a
// second page: the main chain holds two pages, the SubIFDs hang off the first.
TEST_F(WriteInterop, SubIFDsFollowTheirPage) {
    TempDir tmp;
    const fs::path path = DirOf(tmp) / "subifds.tif";
    std::mt19937_64 rng(7);
    // Every page draws from the same rng in call order, so its data is fixed by seed 7 and by the
    // order of the make calls below.
    const auto make = [&](PageLayout s) {
        PageData p{s, std::vector<uint64_t>(uint64_t{s.w} * s.h * s.spp)};
        for (uint64_t& v : p.samples) v = RandomSample(rng, s.bits, s.format);
        return p;
    };
    const PageData main0 = make({40, 30, 1, 8, U, C, kStrip, 8});
    const PageData sub[2] = {make({20, 15, 1, 8, U, C, kLines, 4}),
                             make({10, 8, 1, 8, U, C, kTile, 0, 16, 16})};
    const PageData main1 = make({12, 9, 3, 16, U, C, kStrip, 9});
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    // The 2 here makes the next two directories SubIFDs of this page.
    WritePage(tif, main0, false, 2);
    for (const PageData& p : sub) {
        // Marks each SubIFD as a reduced-resolution image before its fields are set.
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t{FILETYPE_REDUCEDIMAGE}));
        WritePage(tif, p, false);
    }
    // Written after both SubIFDs, this page continues the main chain as page 1.
    WritePage(tif, main1, false);
    TIFFClose(tif);
    // Failures inside WritePage stop only that call, so they are checked here before reading back.
    ASSERT_FALSE(HasFatalFailure());

    // The library: two pages, then each SubIFD through its offset.
    MessageLog log;
    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // SubIFDs are not counted among the main chain's directories.
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2u);
    uint16_t count = 0;
    uint64_t* offsets = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets));
    ASSERT_EQ(count, 2);
    // The offsets array belongs to the directory just read, so it is copied before
    // TIFFSetSubDirectory switches directories.
    const std::vector<uint64_t> subifd(offsets, offsets + count);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(TIFFSetSubDirectory(tif, subifd[i]), 1);
        const std::vector<std::vector<uint8_t>> want = Striles(sub[i]);
        const bool tiled = sub[i].layout.method == kTile;
        for (uint32_t n = 0; n < want.size(); ++n) {
            std::vector<uint8_t> buf(want[n].size());
            const tmsize size = static_cast<tmsize>(buf.size());
            // Reads exactly the expected size, so a short or long block shows up as a size
            // mismatch.
            ASSERT_EQ(tiled ? TIFFReadEncodedTile(tif, n, buf.data(), size)
                            : TIFFReadEncodedStrip(tif, n, buf.data(), size),
                      size);
            EXPECT_EQ(buf, want[n]);
        }
    }
    TIFFClose(tif);
    EXPECT_TRUE(log.errors().empty()) << log.errors().front();

    // tifffile: the main chain and the SubIFD tag.
    if (const std::string why = TifffileUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const ProcessResult r = ReadWithTifffile(path, DirOf(tmp) / "read");
    ASSERT_TRUE(r.ok()) << r.output;
    Fixture fx;
    std::string err;
    ASSERT_TRUE(LoadFixture(DirOf(tmp) / "read.txt", &fx, &err)) << err;
    ASSERT_EQ(fx.pages.size(), 2u);
    EXPECT_TRUE(fx.pages[0].raw == RawLayout(main0));
    EXPECT_TRUE(fx.pages[1].raw == RawLayout(main1));
    // Tag 330 reported as type 13, count 2, and the two offsets separated by a space. They must
    // equal the offsets the library read.
    EXPECT_EQ(fx.pages[0].keys.at("tag.330"),
              "13:2:" + std::to_string(subifd[0]) + " " + std::to_string(subifd[1]));
}

}  // namespace
}  // namespace quarvel::test
