// Old-style JPEG (scheme 6): files built around streams that libjpeg made in
// the test, once with the stream in "JpegInterchangeFormat" and once split
// into bare table tags and strips, in both byte orders; the strips read back
// must equal libjpeg's own decoding of the stream.  Also the sampling repairs
// and the refusals.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/interop.h"
#include "support/memfile.h"
#include "support/posix_files.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

// Holds libjpeg's error manager as the first member, so the `cinfo->err` pointer libjpeg passes
// back can be cast to the whole struct; `back` is the `setjmp` point that `TestJpegExit` returns
// to.
struct TestJpegError {
    jpeg_error_mgr mgr;
    jmp_buf back;
};

// Takes the place of libjpeg's default `error_exit`, which would end the process. It jumps back
// into `Encode` or `Reference`, whose `setjmp` branch cleans up and returns an empty vector; the
// tests then fail on that with `ASSERT_FALSE(... .empty())`.
[[noreturn]] void TestJpegExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TestJpegError*>(cinfo->err)->back, 1);
}

// A baseline stream of smooth samples, fed as stored (no colour conversion),
// with one restart interval per rows_per_strip rows.
std::vector<uint8_t> Encode(uint32_t w, uint32_t h, int components, int hs, int vs,
                            uint32_t rows_per_strip) {
    jpeg_compress_struct c{};
    TestJpegError err{};
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = TestJpegExit;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // Reached a second time only after `TestJpegExit`. It destroys the compressor and frees any
    // buffer `jpeg_mem_dest` had allocated; an empty result means encoding failed.
    if (setjmp(err.back)) {
        jpeg_destroy_compress(&c);
        std::free(mem);
        return {};
    }
    jpeg_create_compress(&c);
    // libjpeg allocates the output buffer itself and sets `mem` and `size`; the final `size` is
    // known only after `jpeg_finish_compress`.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    // Input and stored colour space are the same (grey or YCbCr), so libjpeg stores the pattern
    // below unconverted. `Reference` undoes nothing either, which lets the two be compared byte
    // for byte.
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, components == 1 ? JCS_GRAYSCALE : JCS_YCbCr);
    // Only component 0 is raised. The chroma components keep the 1x1 default, so (hs, vs) is
    // luma's sampling relative to chroma and also the MCU size in blocks.
    c.comp_info[0].h_samp_factor = hs;
    c.comp_info[0].v_samp_factor = vs;
    // Leaves out the JFIF APP0 segment, so the header carries only the tables, frame and scan
    // segments that `Split` looks for.
    c.write_JFIF_header = FALSE;
    // The restart interval counts MCUs: MCU rows per strip times MCUs per row. For 40 wide with
    // 2x2 and 16-row strips this is (16/16)*((40+15)/16) = 1*3 = 3. For grey with 8-row strips it
    // is (8/8)*((40+7)/8) = 5. Each strip then matches exactly one entropy segment. When one strip
    // covers the image, no restart markers are written. `rows_per_strip` must be a multiple of
    // 8*vs, or the division cuts an interval short.
    if (rows_per_strip < h)
        c.restart_interval = (rows_per_strip / (8u * static_cast<unsigned>(vs))) *
                             ((w + 8u * static_cast<unsigned>(hs) - 1) / (8u * hs));
    // `force_baseline` TRUE keeps quantisation values at 8 bits. Each DQT entry is then the 65
    // bytes that `Split` and the planar test step over.
    jpeg_set_quality(&c, 85, TRUE);
    jpeg_start_compress(&c, TRUE);
    // One row holds `w * components` interleaved samples.
    std::vector<uint8_t> row(size_t{w} * static_cast<size_t>(components));
    while (c.next_scanline < c.image_height) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<uint8_t>((i * 7 + c.next_scanline * 5 + (i % 3) * 60) & 0xFF);
        JSAMPROW p = row.data();
        (void)jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // libjpeg allocated the buffer with malloc, so it is copied out and released with `free`.
    std::vector<uint8_t> out(mem, mem + size);
    std::free(mem);
    return out;
}

// libjpeg's decoding of the stream as the TIFF stores it: interleaved
// samples without colour conversion when upsampled, else the subsampled
// YCbCr block layout (per block: h x v luma samples, Cb, Cr).
std::vector<uint8_t> Reference(const std::vector<uint8_t>& stream, bool blocks) {
    jpeg_decompress_struct d{};
    TestJpegError err{};
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = TestJpegExit;
    if (setjmp(err.back)) {
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, stream.data(), static_cast<unsigned long>(stream.size()));
    (void)jpeg_read_header(&d, TRUE);
    // Setting both colour spaces to unknown turns off YCbCr-to-RGB conversion. The output is the
    // stored component values, as a TIFF reader hands them back.
    d.jpeg_color_space = JCS_UNKNOWN;
    d.out_color_space = JCS_UNKNOWN;
    std::vector<uint8_t> out;
    // In the normal path libjpeg upsamples chroma to full size, and each output row is width *
    // components interleaved samples.
    if (!blocks) {
        (void)jpeg_start_decompress(&d);
        const size_t row = size_t{d.output_width} * static_cast<size_t>(d.output_components);
        out.resize(row * d.output_height);
        while (d.output_scanline < d.output_height) {
            JSAMPROW p = out.data() + row * d.output_scanline;
            (void)jpeg_read_scanlines(&d, &p, 1);
        }
    } else {
        // Raw output hands back each component at its own sampled size, one iMCU row per call,
        // with no upsampling. Only three-component streams take this path.
        d.raw_data_out = TRUE;
        (void)jpeg_start_decompress(&d);
        // These equal component 0's factors, because `Encode` raised only luma's sampling.
        const unsigned h = static_cast<unsigned>(d.max_h_samp_factor);
        const unsigned v = static_cast<unsigned>(d.max_v_samp_factor);
        std::vector<std::vector<uint8_t>> plane(3);
        std::vector<unsigned> stride(3);
        for (int c = 0; c < 3; ++c) {
            stride[c] = d.comp_info[c].width_in_blocks * 8;
            // Each plane is `width_in_blocks * 8` samples wide. The 64 extra rows are slack, so
            // row pointers for a last iMCU row past the block rows still point inside the buffer.
            plane[c].resize(size_t{stride[c]} * (d.comp_info[c].height_in_blocks * 8 + 64));
        }
        // Each pass hands libjpeg one iMCU row: 8*v luma rows starting at y, and 8 chroma rows
        // starting at y/v. With v = 2 and y = 16 that is luma rows 16..31 and chroma rows 8..15.
        for (unsigned y = 0; d.output_scanline < d.output_height; y += 8 * v) {
            std::vector<JSAMPROW> rows[3];
            for (int c = 0; c < 3; ++c) {
                const unsigned n = c == 0 ? 8 * v : 8;
                const unsigned first = c == 0 ? y : y / v;
                for (unsigned r = 0; r < n; ++r)
                    rows[c].push_back(plane[c].data() + size_t{stride[c]} * (first + r));
            }
            JSAMPARRAY arrays[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
            (void)jpeg_read_raw_data(&d, arrays, 8 * v);
        }
        // Number of subsampling blocks across and down, rounded up. At 40x48 with 2x2 this gives
        // 20x24 blocks of 4 luma samples plus Cb and Cr, which is 2880 bytes.
        const unsigned bw = (d.image_width + h - 1) / h, bh = (d.image_height + v - 1) / v;
        for (unsigned by = 0; by < bh; ++by)
            for (unsigned bx = 0; bx < bw; ++bx) {
                for (unsigned y = 0; y < v; ++y)
                    for (unsigned x = 0; x < h; ++x)
                        out.push_back(plane[0][size_t{stride[0]} * (by * v + y) + bx * h + x]);
                // The chroma planes are at block resolution, so block (bx, by) reads chroma sample
                // (bx, by) directly.
                out.push_back(plane[1][size_t{stride[1]} * by + bx]);
                out.push_back(plane[2][size_t{stride[2]} * by + bx]);
            }
    }
    (void)jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// The parts of a stream: header up to and including SOS, the entropy-coded
// segments between restart markers (EOI left out), and the bare tables.
struct StreamParts {
    std::vector<uint8_t> header;
    std::vector<std::vector<uint8_t>> segments;
    std::vector<std::vector<uint8_t>> qtables, dctables, actables;  // by table number
};

// Expects the stream to start with SOI, so scanning starts at offset 2. Every marker segment is
// FF, a marker byte, then a big-endian length that counts itself but not the marker, so `end` is
// the next marker's offset.
StreamParts Split(const std::vector<uint8_t>& s) {
    StreamParts p;
    p.qtables.resize(4);
    p.dctables.resize(4);
    p.actables.resize(4);
    size_t i = 2;
    while (i + 4 <= s.size()) {
        const uint8_t m = s[i + 1];
        const size_t len = size_t{s[i + 2]} << 8 | s[i + 3];
        const size_t body = i + 4, end = i + 2 + len;
        // DQT: each 65-byte entry is an id byte, whose low two bits give the table number,
        // followed by 64 values. Only the 64 values are kept: the bare table that the quantisation
        // table tag points at.
        if (m == 0xDB) {
            for (size_t k = body; k + 65 <= end; k += 65)
                p.qtables[s[k] & 3].assign(s.begin() + static_cast<long>(k + 1),
                                           s.begin() + static_cast<long>(k + 65));
        } else if (m == 0xC4) {
            // DHT: each table is an id byte, 16 code-length counts, then as many symbol bytes as
            // the counts add up to (n). The counts and symbols are kept without the id byte. Bit
            // 0x10 of the id chooses AC over DC.
            for (size_t k = body; k < end;) {
                size_t n = 0;
                for (size_t j = 1; j <= 16; ++j) n += s[k + j];
                auto& t = (s[k] & 0x10) ? p.actables[s[k] & 3] : p.dctables[s[k] & 3];
                t.assign(s.begin() + static_cast<long>(k + 1),
                         s.begin() + static_cast<long>(k + 17 + n));
                k += 17 + n;
            }
        }
        i = end;
        // The header ends right after the SOS segment, so `header` holds everything up to the
        // first byte of entropy-coded data.
        if (m == 0xDA) break;
    }
    p.header.assign(s.begin(), s.begin() + static_cast<long>(i));
    std::vector<uint8_t> seg;
    // Entropy data is cut at each RSTn and at EOI. Stuffed FF 00 pairs stay in place because 00 is
    // outside D0..D9. The segment in front of EOI is the last one pushed, and bytes after EOI are
    // dropped. A stream without restarts gives one segment.
    for (size_t k = i; k + 1 < s.size(); ++k) {
        if (s[k] == 0xFF && s[k + 1] >= 0xD0 && s[k + 1] <= 0xD9) {
            p.segments.push_back(seg);
            seg.clear();
            ++k;
            continue;
        }
        seg.push_back(s[k]);
    }
    return p;
}

// `kWhole`: the interchange-format tag points at the whole stream, and one strip covers its
// entropy data. `kHeaderAndStrips`: that tag points at the header only, and each restart segment
// is a strip. `kTableTags`: no interchange format; JPEGProc and the three table tags carry the
// bare tables.
enum class Form { kWhole, kHeaderAndStrips, kTableTags };

struct ImageCase {
    const char* name;
    Form form;
    ByteOrder order;
    int components;
    int h, v;             // sampling inside the stream
    int tag_h, tag_v;     // "YCbCrSubsampling"; 0: not written
    uint32_t rows;        // RowsPerStrip
    // When false for a YCbCr case, the reader is expected to upsample and report 1x1 subsampling
    // (checked in the test).
    bool blocks;          // delivered in the subsampled block layout
    const char* warning;  // expected, or null
};

constexpr uint32_t kWidth = 40, kHeight = 48;

// Bent pointers and geometry for the damaged files.
struct Bend {
    bool if_past_end = false;      // "JpegInterchangeFormat" beyond the file
    bool if_length_zero = false;   // "JpegInterchangeFormatLength" 0
    bool tables_past_end = false;  // table tags beyond the file
    bool strip_over_header = false;
    uint32_t image_length = 0;  // instead of the stream's
    uint16_t samples = 0;       // SamplesPerPixel instead of the stream's
    uint32_t width = 0;         // of the stream, when not kWidth
    bool tiled = false;         // tiles of width (or tile_width) x rows
    uint32_t tile_width = 0;
};

std::vector<uint8_t> BuildFile(const ImageCase& c, const std::vector<uint8_t>& stream,
                               const Bend& bend = {}) {
    // Data blobs are placed through `b.blob`, and the returned `Ref` is used as a tag value.
    const StreamParts parts = Split(stream);
    TiffBytes b(c.order, kClassic);
    // The tile width defaults to the bent image width. When not tiled, `across` is 1.
    const uint32_t tile_width = bend.tile_width ? bend.tile_width : bend.width;
    const uint32_t across = bend.tiled ? (bend.width + tile_width - 1) / tile_width : 1;
    // Strip or tile count is columns times ceil(kHeight / rows). For 16 rows that is 3; 32-wide
    // tiles of width 16 give 2*3 = 6.
    const uint32_t strips = across * ((kHeight + c.rows - 1) / c.rows);
    std::vector<Val> offsets, counts;
    if (c.form == Form::kWhole) {
        const Ref whole = b.blob(stream);
        // The single strip starts right after the SOS header inside the whole-stream blob and runs
        // to the end of the stream, EOI included.
        offsets.emplace_back(whole + static_cast<int64_t>(parts.header.size()));
        counts.emplace_back(stream.size() - parts.header.size());
        // Tag 513 is JpegInterchangeFormat (offset) and 514 is its length. The bent offset
        // 0x7FFFFFF0 lies far past the end of this small file.
        b.ifd()
            .entry(513, kLong, 1, bend.if_past_end ? Val(0x7FFFFFF0u) : Val(whole))
            .entry(514, kLong, 1, bend.if_length_zero ? 0 : stream.size());
    } else {
        for (uint32_t s = 0; s < strips; ++s) {
            // A geometry bent away from the stream's reuses its last segment.
            const auto& seg = parts.segments.at(std::min<size_t>(s, parts.segments.size() - 1));
            offsets.emplace_back(b.blob(seg));
            counts.emplace_back(seg.size());
        }
        if (c.form == Form::kHeaderAndStrips) {
            const Ref header = b.blob(parts.header);
            // Strip 0 then points at the header bytes, so markers and tables are fed to the
            // decoder as entropy data.
            if (bend.strip_over_header) offsets[0] = header;
            b.ifd().entry(513, kLong, 1, header).entry(514, kLong, 1, parts.header.size());
        } else {
            std::vector<Val> q, dc, ac;
            const int n = bend.samples ? bend.samples : c.components;
            // Components 1 and 2 share table 1: the third offset repeats the second.
            for (int i = 0; i < n; ++i) {
                // `jpeg_set_defaults` gives luma table 0 and both chroma components table 1. Grey
                // files write only the table-0 entries.
                const size_t t = i == 0 ? 0 : 1;
                // Only the quantisation offsets are bent, each one past the file end and different
                // per component.
                q.emplace_back(i == 2                 ? q[1]
                               : bend.tables_past_end ? Val(0x7FFFFFF0u + static_cast<unsigned>(i))
                                                      : Val(b.blob(parts.qtables[t])));
                dc.emplace_back(i == 2 ? dc[1] : Val(b.blob(parts.dctables[t])));
                ac.emplace_back(i == 2 ? ac[1] : Val(b.blob(parts.actables[t])));
            }
            // 512 is JPEGProc (1, baseline); 519, 520 and 521 hold one quantisation, DC and AC
            // table offset per component.
            b.ifd()
                .entry(512, kShort, 1, 1)
                .entry(519, kLong, static_cast<uint64_t>(n), q)
                .entry(520, kLong, static_cast<uint64_t>(n), dc)
                .entry(521, kLong, static_cast<uint64_t>(n), ac);
        }
    }
    // `bend.samples` also changes BitsPerSample's count, so SamplesPerPixel and BitsPerSample stay
    // consistent while differing from the stream.
    const int n = bend.samples ? bend.samples : c.components;
    b.entry(256, kLong, 1, bend.width ? bend.width : kWidth)
        .entry(257, kLong, 1, bend.image_length ? bend.image_length : kHeight)
        .entry(258, kShort, static_cast<uint64_t>(n),
               std::vector<Val>(static_cast<size_t>(n), Val(8)))
        .entry(259, kShort, 1, 6)
        .entry(262, kShort, 1, c.components == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_YCBCR)
        .entry(277, kShort, 1, n);
    // Tiles are `tile_width` by `rows`, using TileWidth, TileLength, TileOffsets and
    // TileByteCounts (322–325) in place of StripOffsets, RowsPerStrip and StripByteCounts (273,
    // 278, 279).
    if (bend.tiled) {
        b.entry(322, kLong, 1, tile_width)
            .entry(323, kLong, 1, c.rows)
            .entry(324, kLong, strips, offsets)
            .entry(325, kLong, strips, counts);
    } else {
        b.entry(273, kLong, strips, offsets)
            .entry(278, kLong, 1, c.rows)
            .entry(279, kLong, strips, counts);
    }
    // YCbCrSubsampling (530) is written only when the case gives a horizontal value, so "missing
    // tag" cases can leave it out.
    if (c.tag_h) b.entry(530, kShort, 2, c.tag_h, c.tag_v);
    // Entries were added out of tag order (513 before 256), and a TIFF directory must be sorted by
    // tag.
    b.sortEntries();
    return b.build();
}

constexpr ByteOrder kBE = ByteOrder::kBig;
constexpr ByteOrder kLE = ByteOrder::kLittle;

// `kWhole` cases use `kHeight` rows: one strip and a stream without restart markers. The other
// cases' row counts are multiples of 8*v, so every strip is one restart interval.
const ImageCase kImages[] = {
    {"WholeGreyLE", Form::kWhole, kLE, 1, 1, 1, 0, 0, kHeight, false, nullptr},
    {"WholeYCbCr22BE", Form::kWhole, kBE, 3, 2, 2, 2, 2, kHeight, true, nullptr},
    {"HeaderStripsGreyBE", Form::kHeaderAndStrips, kBE, 1, 1, 1, 0, 0, 16, false, nullptr},
    {"HeaderStripsYCbCr22LE", Form::kHeaderAndStrips, kLE, 3, 2, 2, 2, 2, 16, true, nullptr},
    {"HeaderStripsYCbCr11BE", Form::kHeaderAndStrips, kBE, 3, 1, 1, 1, 1, 8, true, nullptr},
    {"TagsGreyLE", Form::kTableTags, kLE, 1, 1, 1, 0, 0, 8, false, nullptr},
    {"TagsYCbCr22LE", Form::kTableTags, kLE, 3, 2, 2, 2, 2, 16, true, nullptr},
    {"TagsYCbCr21BE", Form::kTableTags, kBE, 3, 2, 1, 2, 1, 8, true, nullptr},
    // Repairs: the stream's sampling wins over a wrong or missing tag.
    {"WrongTag21", Form::kHeaderAndStrips, kLE, 3, 2, 1, 2, 2, 16, true,
     "does not match subsampling tag values [2,2]"},
    {"MissingTag21", Form::kHeaderAndStrips, kBE, 3, 2, 1, 0, 0, 16, true,
     "Subsampling tag is not set, yet subsampling inside JPEG data [2,1]"},
    {"GreyWithSamplingTag", Form::kHeaderAndStrips, kLE, 1, 1, 1, 2, 2, 16, false,
     "Subsampling tag not appropriate for this Photometric and/or SamplesPerPixel"},
    {"Sampling12", Form::kHeaderAndStrips, kBE, 3, 1, 2, 1, 2, 16, true,
     "Subsampling values [1,2] are not allowed in TIFF"},
    {"NoTiffEquivalent31", Form::kWhole, kLE, 3, 3, 1, 2, 2, kHeight, false,
     "desubsampling inside JPEG decompression"},
};

class OJpegImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(OJpegImage, StripsEqualLibjpegDecoding) {
    const ImageCase& c = GetParam();
    const std::vector<uint8_t> stream = Encode(kWidth, kHeight, c.components, c.h, c.v, c.rows);
    ASSERT_FALSE(stream.empty());
    const std::vector<uint8_t> want = Reference(stream, c.blocks);
    ASSERT_FALSE(want.empty());
    MessageLog log;
    MemFile f(BuildFile(c, stream));
    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> got;
    const uint32_t strips = TIFFNumberOfStrips(tif);
    for (uint32_t s = 0; s < strips; ++s) {
        // All strips here are `TIFFStripSize` bytes, since 48 is a multiple of every row count
        // used. Only the `n` bytes returned are appended.
        std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(tif)));
        const tmsize n = TIFFReadEncodedStrip(tif, s, buf.data(), -1);
        ASSERT_GT(n, 0) << "strip " << s;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    // Subsampling read back must be the stream's when the data comes in block layout, even where
    // the tag said otherwise, and 1x1 when the reader upsampled. `NoTiffEquivalent31` has 3x1
    // sampling, which TIFF cannot express, so it is the upsampled case.
    if (c.components == 3) {
        uint16_t h = 0, v = 0;
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v), 1);
        EXPECT_EQ(h, c.blocks ? c.h : 1);
        EXPECT_EQ(v, c.blocks ? c.v : 1);
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(log.errors().empty()) << log.errors().front();
    // A warning counts as seen when any logged warning contains the expected text as a substring.
    if (c.warning) {
        bool seen = false;
        for (const std::string& w : log.warnings()) seen |= w.find(c.warning) != std::string::npos;
        EXPECT_TRUE(seen) << c.warning;
    }
    TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Files, OJpegImage, ::testing::ValuesIn(kImages),
                         [](const auto& p) { return std::string(p.param.name); });

struct Damage {
    const char* name;
    ImageCase image;
    Bend bend;
    // When false, strip 0 must come back at its full size.
    bool fails;           // strip 0 cannot be read
    const char* module;   // of the message expected
    // An empty message matches any text from that module. A null module instead means no errors,
    // and strip 0 must equal the reference.
    const char* message;  // expected as a part of it
};

// `StripOverTables` expects some message from the LibJpeg module but still a full-sized strip 0.
// `InterchangeLengthZero` expects a clean, correct read despite the zero length.
const Damage kDamages[] = {
    {"InterchangeLengthZero",
     {"", Form::kWhole, kLE, 3, 2, 2, 2, 2, kHeight, true, nullptr},
     {.if_length_zero = true},
     false,
     nullptr,
     nullptr},
    {"InterchangePastEnd",
     {"", Form::kWhole, kLE, 1, 1, 1, 0, 0, kHeight, false, nullptr},
     {.if_past_end = true},
     true,
     "OJPEGReadHeaderInfoSecTablesQTable",
     "Missing JPEG tables"},
    {"TablesPastEnd",
     {"", Form::kTableTags, kBE, 3, 2, 2, 2, 2, 16, true, nullptr},
     {.tables_past_end = true},
     true,
     "OJPEGReadHeaderInfoSecTablesQTable",
     "Corrupt JpegQTables tag value"},
    {"StripOverTables",
     {"", Form::kHeaderAndStrips, kLE, 3, 2, 2, 2, 2, 16, true, nullptr},
     {.strip_over_header = true},
     false,
     "LibJpeg",
     ""},
    {"TallerThanStream",
     {"", Form::kHeaderAndStrips, kLE, 1, 1, 1, 0, 0, kHeight, false, nullptr},
     {.image_length = kHeight + 8},
     true,
     "OJPEGReadHeaderInfoSecStreamSof",
     "JPEG compressed data indicates unexpected height"},
    {"TwoSamples",
     {"", Form::kWhole, kLE, 1, 1, 1, 0, 0, kHeight, false, nullptr},
     {.samples = 2},
     true,
     "OJPEGReadHeaderInfo",
     "SamplesPerPixel 2 not supported for this compression scheme"},
    {"StripNotWholeBlockRows",
     {"", Form::kTableTags, kLE, 3, 2, 2, 2, 2, 12, true, nullptr},
     {},
     true,
     "OJPEGReadHeaderInfo",
     "Incompatible vertical subsampling and image strip/tile length"},
};

class OJpegDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(OJpegDamage, FailsOrRepairsWithAMessage) {
    const Damage& d = GetParam();
    const ImageCase& c = d.image;
    const std::vector<uint8_t> stream =
        Encode(kWidth, kHeight, c.components, c.h, c.v, c.rows % 8 ? 16 : c.rows);
    MessageLog log;
    MemFile f(BuildFile(c, stream, d.bend));
    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(tif)));
    const tmsize n = TIFFReadEncodedStrip(tif, 0, buf.data(), -1);
    if (d.fails) {
        EXPECT_EQ(n, -1);
    } else {
        EXPECT_EQ(n, static_cast<tmsize>(buf.size()));
    }
    if (!d.module) {
        EXPECT_TRUE(log.errors().empty());
        const std::vector<uint8_t> want = Reference(stream, c.blocks);
        // The reference image is larger than one strip, so the comparison covers only its first
        // `buf.size()` bytes: strip 0's share.
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin()));
    } else {
        bool seen = false;
        for (const Message& m : log.messages())
            seen |= m.module == d.module && m.text.find(d.message) != std::string::npos;
        EXPECT_TRUE(seen) << d.module << ": " << d.message;
    }
    TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Files, OJpegDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& p) { return std::string(p.param.name); });

// Strips asked for out of order: the stream restarts and skips forward.
TEST(OJpeg, StripsOutOfOrder) {
    // 40 wide, 2x2, 16-row strips: each strip is 20*8 blocks of 6 bytes, 960 bytes.
    const ImageCase c{"", Form::kTableTags, kLE, 3, 2, 2, 2, 2, 16, true, nullptr};
    const std::vector<uint8_t> stream = Encode(kWidth, kHeight, 3, 2, 2, 16);
    const std::vector<uint8_t> want = Reference(stream, true);
    MessageLog log;
    MemFile f(BuildFile(c, stream));
    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    const size_t strip = static_cast<size_t>(TIFFStripSize(tif));
    std::vector<uint8_t> buf(strip);
    // Going back from 2 to 0 makes the decoder restart the stream; 0 to 1 continues; asking for 1
    // again restarts and skips forward. Strip s must equal bytes s*strip onward of the reference.
    for (uint32_t s : {2u, 0u, 1u, 1u}) {
        ASSERT_EQ(TIFFReadEncodedStrip(tif, s, buf.data(), -1), static_cast<tmsize>(strip));
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + static_cast<long>(s * strip)))
            << "strip " << s;
    }
    TIFFClose(tif);
}

// Separate planes: a stream of one scan per component (1x1 sampling), its
// tables in the table tags and each scan's restart intervals as the strips of
// its plane.
TEST(OJpeg, SeparatePlanesFromTableTags) {
    jpeg_compress_struct c{};
    TestJpegError err{};
    c.err = jpeg_std_error(&err.mgr);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    // With 1x1 for luma too, every component is full size, and each plane's strip is width*16
    // single samples.
    c.comp_info[0].h_samp_factor = 1;
    c.comp_info[0].v_samp_factor = 1;
    c.write_JFIF_header = FALSE;
    // Three scans of one component each (comps_in_scan 1, component index, Ss 0, Se 63, Ah and Al
    // 0) give a sequential stream with one non-interleaved scan per plane.
    const jpeg_scan_info scans[3] = {
        {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    c.scan_info = scans;
    c.num_scans = 3;
    // In a non-interleaved scan an MCU is one block: 2 block rows * 5 blocks = 10 MCUs per 16
    // rows. Each 48-row scan then has 3 intervals, 9 in all.
    c.restart_interval = (16 / 8) * (kWidth / 8);  // one per strip of 16 rows
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t{kWidth} * 3);
    while (c.next_scanline < c.image_height) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<uint8_t>((i * 5 + c.next_scanline * 3) & 0xFF);
        JSAMPROW p = row.data();
        (void)jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    const std::vector<uint8_t> stream(mem, mem + size);
    std::free(mem);
    // The reference has Y, Cb and Cr interleaved per pixel, so plane p of pixel k is at k*3+p.
    const std::vector<uint8_t> want = Reference(stream, false);  // pixels interleaved

    // Tables and entropy-coded segments of every scan.
    std::vector<std::vector<uint8_t>> q(4), dc(4), ac(4), segments;
    std::vector<uint8_t> seg;
    bool in_scan = false;
    for (size_t i = 2; i + 1 < stream.size();) {
        // Inside a scan every byte is entropy data unless it is FF followed by a non-zero byte.
        // For a stuffed FF 00, FF is copied here and 00 on the next pass.
        if (in_scan && !(stream[i] == 0xFF && stream[i + 1] != 0x00)) {
            seg.push_back(stream[i++]);
            continue;
        }
        // A restart marker closes a segment; the marker's two bytes are dropped.
        if (in_scan && stream[i + 1] >= 0xD0 && stream[i + 1] <= 0xD7) {
            segments.push_back(seg);
            seg.clear();
            i += 2;
            continue;
        }
        // Any other marker (DHT, the next SOS, or EOI) ends the scan, and its last segment is
        // closed before that marker is parsed.
        if (in_scan) {
            segments.push_back(seg);
            seg.clear();
            in_scan = false;
        }
        const uint8_t m = stream[i + 1];
        if (m == 0xD9) break;
        const size_t len = size_t{stream[i + 2]} << 8 | stream[i + 3];
        const size_t body = i + 4, end = i + 2 + len;
        if (m == 0xDB)
            for (size_t k = body; k + 65 <= end; k += 65)
                q[stream[k] & 3].assign(stream.begin() + static_cast<long>(k + 1),
                                        stream.begin() + static_cast<long>(k + 65));
        if (m == 0xC4)
            for (size_t k = body; k < end;) {
                size_t n = 0;
                for (size_t j = 1; j <= 16; ++j) n += stream[k + j];
                auto& t = (stream[k] & 0x10) ? ac[stream[k] & 3] : dc[stream[k] & 3];
                t.assign(stream.begin() + static_cast<long>(k + 1),
                         stream.begin() + static_cast<long>(k + 17 + n));
                k += 17 + n;
            }
        // After the SOS segment's own header, `i` points at that scan's entropy data.
        in_scan = m == 0xDA;
        i = end;
    }
    // 3 scans times 3 restart intervals.
    ASSERT_EQ(segments.size(), 9u);

    // With the tables in the tags, or with the whole stream as the
    // interchange stream (the later planes found at their SOS markers).
    for (const bool whole : {false, true}) {
        // The two forms also cover both byte orders: little-endian for the whole stream,
        // big-endian for table tags.
        TiffBytes b(whole ? kLE : kBE, kClassic);
        std::vector<Val> offsets, counts;
        // Strips are in plane order: 0–2 are Y, 3–5 Cb, 6–8 Cr, each 16 rows.
        for (const auto& sgm : segments) {
            offsets.emplace_back(b.blob(sgm));
            counts.emplace_back(sgm.size());
        }
        b.ifd()
            .entry(256, kLong, 1, kWidth)
            .entry(257, kLong, 1, kHeight)
            .entry(258, kShort, 3, 8, 8, 8)
            .entry(259, kShort, 1, 6)
            .entry(262, kShort, 1, PHOTOMETRIC_YCBCR)
            .entry(273, kLong, 9, offsets)
            .entry(277, kShort, 1, 3)
            .entry(278, kLong, 1, 16)
            .entry(279, kLong, 9, counts)
            .entry(284, kShort, 1, PLANARCONFIG_SEPARATE)
            .entry(530, kShort, 2, 1, 1);
        if (whole) {
            const Ref all = b.blob(stream);
            b.entry(513, kLong, 1, all).entry(514, kLong, 1, stream.size());
        } else {
            const Ref q0 = b.blob(q[0]), q1 = b.blob(q[1]);
            const Ref dc0 = b.blob(dc[0]), dc1 = b.blob(dc[1]);
            const Ref ac0 = b.blob(ac[0]), ac1 = b.blob(ac[1]);
            // Y uses table 0, while Cb and Cr both use table 1, the same as `jpeg_set_defaults`.
            b.entry(512, kShort, 1, 1)
                .entry(519, kLong, 3, q0, q1, q1)
                .entry(520, kLong, 3, dc0, dc1, dc1)
                .entry(521, kLong, 3, ac0, ac1, ac1);
        }
        b.sortEntries();
        MessageLog log;
        MemFile f(b.build());
        TIFF* tif = f.Open("r");
        ASSERT_NE(tif, nullptr);
        const size_t strip = static_cast<size_t>(TIFFStripSize(tif));
        ASSERT_EQ(strip, size_t{kWidth} * 16);
        std::vector<uint8_t> buf(strip);
        // Planes out of order: the last plane first.
        for (uint32_t s : {6u, 7u, 8u, 0u, 1u, 2u, 3u, 4u, 5u}) {
            ASSERT_EQ(TIFFReadEncodedStrip(tif, s, buf.data(), -1), static_cast<tmsize>(strip))
                << "strip " << s << (whole ? " whole" : " tags");
            // For example, s = 7 gives plane 2 (Cr), rows 16..31.
            const uint32_t plane = s / 3, first_row = (s % 3) * 16;
            bool same = true;
            for (uint32_t r = 0; r < 16; ++r)
                for (uint32_t x = 0; x < kWidth; ++x)
                    same &= buf[size_t{r} * kWidth + x] ==
                            want[(size_t{first_row + r} * kWidth + x) * 3 + plane];
            EXPECT_TRUE(same) << "strip " << s << (whole ? " whole" : " tags");
        }
        EXPECT_TRUE(log.errors().empty()) << log.errors().front();
        TIFFClose(tif);
    }
}

// Scanline by scanline across the strip boundaries, then again from the top.
TEST(OJpeg, ScanlinesFollowOn) {
    const ImageCase c{"", Form::kHeaderAndStrips, kBE, 1, 1, 1, 0, 0, 16, false, nullptr};
    const std::vector<uint8_t> stream = Encode(kWidth, kHeight, 1, 1, 1, 16);
    const std::vector<uint8_t> want = Reference(stream, false);
    MessageLog log;
    MemFile f(BuildFile(c, stream));
    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<uint8_t> got(want.size());
        // Reading rows in order crosses strip boundaries without a seek. The second pass goes back
        // to row 0, which needs a restart from the top.
        for (uint32_t row = 0; row < kHeight; ++row)
            ASSERT_EQ(TIFFReadScanline(tif, got.data() + size_t{row} * kWidth, row, 0), 1)
                << "row " << row;
        EXPECT_EQ(got, want) << "pass " << pass;
    }
    EXPECT_TRUE(log.errors().empty());
    TIFFClose(tif);
}

// One column of tiles: each tile is one restart interval of the stream.
TEST(OJpeg, TilesEqualLibjpegDecoding) {
    // 16 wide with 2x2 is one MCU column, so `Encode`'s restart interval is 1 MCU. Each 16x16 tile
    // is one interval, and the three tiles in order are the reference image.
    const ImageCase c{"", Form::kTableTags, kBE, 3, 2, 2, 2, 2, 16, true, nullptr};
    const std::vector<uint8_t> stream = Encode(16, kHeight, 3, 2, 2, 16);
    const std::vector<uint8_t> want = Reference(stream, true);
    MessageLog log;
    MemFile f(BuildFile(c, stream, {.width = 16, .tiled = true}));
    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFIsTiled(tif));
    const size_t tile = static_cast<size_t>(TIFFTileSize(tif));
    std::vector<uint8_t> got(tile * TIFFNumberOfTiles(tif));
    for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t)
        ASSERT_EQ(TIFFReadEncodedTile(tif, t, got.data() + t * tile, -1),
                  static_cast<tmsize>(tile));
    EXPECT_EQ(got, want);
    EXPECT_TRUE(log.errors().empty());
    TIFFClose(tif);
}

// The frame built from the tags holds one column of tiles; a tile past its
// rows fails with a message instead of quietly.
TEST(OJpeg, TilePastTheFrameFails) {
    const ImageCase c{"", Form::kTableTags, kLE, 1, 1, 1, 0, 0, 16, false, nullptr};
    MessageLog log;
    // The stream is 16 wide, but the file claims 32 wide with 16-wide tiles: 2 columns by 3 rows,
    // 6 tiles. Tiles 3–5 reuse the last segment through the clamp in `BuildFile`.
    MemFile f(BuildFile(c, Encode(16, kHeight, 1, 1, 1, 16),
                        {.width = 32, .tiled = true, .tile_width = 16}));
    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFNumberOfTiles(tif), 6u);
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFTileSize(tif)));
    EXPECT_EQ(TIFFReadEncodedTile(tif, 0, buf.data(), -1), static_cast<tmsize>(buf.size()));
    // Tile 5 lies in the second column, outside the one column the frame holds.
    EXPECT_EQ(TIFFReadEncodedTile(tif, 5, buf.data(), -1), -1);
    EXPECT_TRUE(log.HasError("Premature end of JPEG data"));
    TIFFClose(tif);
}

TEST(OJpeg, PrintsItsTags) {
    const ImageCase c{"", Form::kTableTags, kLE, 1, 1, 1, 0, 0, 16, false, nullptr};
    MessageLog log;
    MemFile f(BuildFile(c, Encode(kWidth, kHeight, 1, 1, 1, 16)));
    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    char* text = nullptr;
    size_t length = 0;
    // `open_memstream` (POSIX) collects the printed directory in a malloc'd buffer. `text` and
    // `length` are valid after `fclose`.
    FILE* out = open_memstream(&text, &length);
    ASSERT_NE(out, nullptr);
    TIFFPrintDirectory(tif, out, 0);
    std::fclose(out);
    const std::string printed(text, length);
    std::free(text);
    uint32_t count = 0;
    const uint64_t* q = nullptr;
    // A grey file has one quantisation table offset. It must appear in the printed directory as a
    // number, alongside JpegProc, while the interchange-format tag was never written and must not
    // be printed.
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGQTABLES, &count, &q), 1);
    ASSERT_EQ(count, 1u);
    EXPECT_NE(printed.find("  JpegQTables: " + std::to_string(q[0]) + "\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("  JpegProc: 1\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("JpegInterchangeFormat"), std::string::npos) << printed;
    TIFFClose(tif);
}

// Java's reader of such files sees the same grey samples in both forms (its
// JPEG decoder may round an odd sample differently).
TEST(OJpeg, JavaReadsTheSameGreySamples) {
    // An empty reason means Java is available.
    if (std::string why = JavaUnavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir tmp;
    for (const ImageCase& c :
         {ImageCase{"whole", Form::kWhole, kBE, 1, 1, 1, 0, 0, kHeight, false, nullptr},
          ImageCase{"tags", Form::kTableTags, kLE, 1, 1, 1, 0, 0, 16, false, nullptr}}) {
        const std::vector<uint8_t> stream = Encode(kWidth, kHeight, 1, 1, 1, c.rows);
        const std::vector<uint8_t> want = Reference(stream, false);
        const std::string path = tmp.Write(std::string(c.name) + ".tif", BuildFile(c, stream));
        // The Java reader writes its result beside the file, under the case's name plus "-java",
        // and the samples are loaded back from the `.txt` fixture.
        const ProcessResult r = ReadWithJava(path, DirOf(tmp) / (std::string(c.name) + "-java"));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.output;
        Fixture fx;
        std::string err;
        ASSERT_TRUE(LoadFixture(DirOf(tmp) / (std::string(c.name) + "-java.txt"), &fx, &err))
            << err;
        ASSERT_EQ(fx.pages.size(), 1u);
        ASSERT_EQ(fx.pages[0].raw.size(), want.size()) << c.name;
        int worst = 0;
        // The largest per-sample difference may be at most 1.
        for (size_t i = 0; i < want.size(); ++i)
            worst = std::max(worst, std::abs(int{fx.pages[0].raw[i]} - int{want[i]}));
        EXPECT_LE(worst, 1) << c.name;
    }
}

TEST(OJpeg, RawReadAndWritingRefused) {
    const ImageCase c{"", Form::kWhole, kLE, 1, 1, 1, 0, 0, kHeight, false, nullptr};
    MessageLog log;
    MemFile f(BuildFile(c, Encode(kWidth, kHeight, 1, 1, 1, kHeight)));
    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> buf(4096);
    // This scheme refuses raw strip reads, so -1 is expected even for a valid file.
    EXPECT_EQ(TIFFReadRawStrip(tif, 0, buf.data(), static_cast<tmsize>(buf.size())), -1);
    TIFFClose(tif);

    // The same log gathers the writer's error: writing a scanline with scheme 6 is refused with a
    // message naming the new-style scheme.
    MemFile out;
    TIFF* w = out.Open("w");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(TIFFSetField(w, TIFFTAG_IMAGEWIDTH, 8), 1);
    ASSERT_EQ(TIFFSetField(w, TIFFTAG_IMAGELENGTH, 8), 1);
    ASSERT_EQ(TIFFSetField(w, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(w, TIFFTAG_COMPRESSION, COMPRESSION_OJPEG), 1);
    ASSERT_EQ(TIFFSetField(w, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK), 1);
    std::vector<uint8_t> row(8);
    EXPECT_EQ(TIFFWriteScanline(w, row.data(), 0, 0), -1);
    EXPECT_TRUE(
        log.HasError("OJPEG encoding not supported; use new-style JPEG compression instead"));
    TIFFClose(w);
}

}  // namespace
}  // namespace quarvel::test
