// The fax schemes (RLE, RLE/W, Group 3 one- and two-dimensional, Group 4):
// round trips through files in every layout, the exact bits of the encoder
// where the format fixes them, hand-made damaged streams with their
// messages and repairs, the fault limits, the tags and the print hook, and
// files of Java's writer and reader.
//
// tifffile without imagecodecs cannot decode any fax scheme, so Java is the
// only independent reader here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codecs/coding_harness.h"

namespace quarvel::test {
namespace {

// ---- Images -----------------------------------------------------------------------

struct Bilevel {
    // Width and height in pixels; bits holds height rows of RowBytes() bytes each.
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bits;  // rows of (width + 7) / 8 bytes, MSB first, 1 black
    // Bytes per row, rounded up: width 77 gives 10 bytes, the last holding 5 pixels and 3 pad
    // bits.
    size_t RowBytes() const { return (size_t{width} + 7) / 8; }
    // Sets pixel (x, y) black. x 0 is the 0x80 bit of its byte, so x 10 sets 0x20 in byte 1 of the
    // row. bits must already be sized for the page.
    void Set(uint32_t x, uint32_t y) {
        bits[y * RowBytes() + x / 8] =
            static_cast<uint8_t>(bits[y * RowBytes() + x / 8] | (0x80 >> (x % 8)));
    }
};

// Text-like rows: short strokes in lines of "glyphs", blank gaps, a few
// long black bars, and edges at both ends of the row.
Bilevel TextPage(uint32_t width, uint32_t height, uint32_t seed) {
    // Starts all white (zero) at full size, so Set can write anywhere in the page.
    Bilevel img{width, height, {}};
    img.bits.assign(img.RowBytes() * height, 0);
    // Mixes the seed into the generator state; the +1 makes seed 0 start at 1 rather than at zero,
    // where an xorshift would stay.
    uint32_t rng = seed * 2654435761u + 1;
    // Xorshift step: each call advances rng and returns the new state, so the page depends only on
    // the arguments.
    auto next = [&rng]() {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    };
    for (uint32_t y = 0; y < height; ++y) {
        // Rows come in bands of 24: 16 rows with strokes, then 8 blank rows.
        const uint32_t band = y % 24;
        if (band >= 16) continue;  // line spacing
        // The first stroke starts at x 0 to 8, so some rows have ink at the left edge.
        uint32_t x = next() % 9;
        while (x < width) {
            // Stroke length is 1 to 40 pixels in band rows 0, 5, 10 and 15, and 1 to 4 otherwise,
            // giving both long and short black runs.
            const uint32_t ink = 1 + next() % (band % 5 == 0 ? 40 : 4);
            // Clipped at the row end, so a stroke never spills into the next row's bytes.
            for (uint32_t i = 0; i < ink && x + i < width; ++i) img.Set(x + i, y);
            // The gap after a stroke is at least one pixel, usually under 8, and occasionally up
            // to 300, so white runs vary widely too.
            x += ink + 1 + next() % (next() % 11 == 0 ? 300 : 7);
        }
        // Rows with y % 37 == 5 that are not in a blank gap are black across the whole width, one
        // run as long as the row.
        if (y % 37 == 5)
            for (uint32_t i = 0; i < width; ++i) img.Set(i, y);  // a rule across the page
        // Rows with y % 7 == 3 (outside the gaps) end in black, an edge at the right end.
        if (y % 7 == 3) img.Set(width - 1, y);
    }
    return img;
}

// Java presents a WhiteIsZero image with 1 for white: the stored bits
// inverted, with the bits that pad each row kept at zero.
std::vector<uint8_t> Inverted(const std::vector<uint8_t>& bits, uint32_t width) {
    // Row size in bytes, computed as in Bilevel::RowBytes.
    const size_t row = (size_t{width} + 7) / 8;
    std::vector<uint8_t> out(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) {
        out[i] = static_cast<uint8_t>(~bits[i]);
        // On the last byte of a row whose width is not a multiple of 8, the mask clears the pad
        // bits again: width 77 leaves 5 used bits, 0xFF00 >> 5 is 0x7F8, and its low byte 0xF8
        // keeps exactly those 5.
        if (i % row == row - 1 && width % 8)
            out[i] = static_cast<uint8_t>(out[i] & (0xFF00 >> (width % 8)));
    }
    return out;
}

// ---- Writing and reading through files -------------------------------------------

struct FaxLayout {
    // One of the COMPRESSION_CCITT* schemes; it also decides which options tag group_options is
    // written to.
    uint16_t compression;
    uint32_t group_options = 0;  // 0: tag unset
    // Stored in the FillOrder tag, which sets the bit order of the stored codes.
    uint16_t fill_order = FILLORDER_MSB2LSB;
    uint32_t rows = 0;  // rows per strip; 0: one strip
    // When nonzero, the image is written as tiles, and rows and scanlines are ignored.
    uint32_t tile = 0;  // square tiles of this side
    // Writes row by row through TIFFWriteScanline instead of whole strips.
    bool scanlines = false;
    int faxmode = -1;  // -1: the scheme's default
    // When positive, an X resolution of 200 and this Y resolution with resunit are written. For 2D
    // Group 3 this decides how often a row is one-dimensional, as the resolution test shows.
    float yres = 0;
    // Unit for yres; with RESUNIT_CENTIMETER the value counts per centimetre.
    uint16_t resunit = RESUNIT_INCH;
    // Open mode; the bit-order test adds 'B' or 'L'.
    const char* mode = "w";
};

// Writes img as one MinIsWhite directory of one bit per pixel. It returns false as soon as any
// tag, write or the directory fails, and closes the handle either way.
bool WriteFax(MemFile* file, const Bilevel& img, const FaxLayout& l) {
    // Cleared first, so a MemFile reused for several writes holds only this file.
    file->data.clear();
    TIFF* tif = file->Open(l.mode, nullptr, "fax.tif");
    if (!tif) return false;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
              TIFFSetField(tif, TIFFTAG_FILLORDER, l.fill_order) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    // Set only when nonzero, so the options tag stays absent by default; Group 4 options go to
    // their own tag.
    if (ok && l.group_options)
        ok = TIFFSetField(
            tif,
            l.compression == COMPRESSION_CCITTFAX4 ? TIFFTAG_GROUP4OPTIONS : TIFFTAG_GROUP3OPTIONS,
            l.group_options);
    // -1 leaves the scheme's own default fax mode.
    if (ok && l.faxmode >= 0) ok = TIFFSetField(tif, TIFFTAG_FAXMODE, l.faxmode);
    if (ok && l.yres > 0)
        ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0) &&
             TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(l.yres)) &&
             TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, l.resunit);
    const size_t row = img.RowBytes();
    // The write calls take a non-const buffer. The image is copied into tile, line or strip
    // buffers before each write, so img.bits itself is never handed to the encoder.
    auto* data = const_cast<uint8_t*>(img.bits.data());
    if (ok && l.tile) {
        ok = TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile) &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
        // Bytes per tile row. The tile sides used here (16, 32, 48, 64) are multiples of 8, so no
        // rounding is needed.
        const size_t trow = l.tile / 8;
        std::vector<uint8_t> tile(static_cast<size_t>(l.tile) * trow);
        for (uint32_t y = 0; ok && y < img.height; y += l.tile)
            for (uint32_t x = 0; ok && x < img.width; x += l.tile) {
                // Cleared for each tile, so the parts of edge tiles past the image stay white (0).
                // A 150-wide image in 64-pixel tiles leaves 42 empty columns in the third tile
                // column.
                std::fill(tile.begin(), tile.end(), 0);
                // Copies each image pixel that falls inside the tile, clipped at the right and
                // bottom image edges.
                for (uint32_t ty = 0; ty < l.tile && y + ty < img.height; ++ty)
                    for (uint32_t tx = 0; tx < l.tile && x + tx < img.width; ++tx)
                        if (data[(y + ty) * row + (x + tx) / 8] & (0x80 >> ((x + tx) % 8)))
                            tile[ty * trow + tx / 8] |= static_cast<uint8_t>(0x80 >> (tx % 8));
                // TIFFWriteTile returns the bytes written, so both 0 and -1 count as failure.
                ok = TIFFWriteTile(tif, tile.data(), x, y, 0, 0) > 0;
            }
    } else if (ok) {
        // rows 0 means the whole image is one strip.
        const uint32_t rows = l.rows ? l.rows : img.height;
        ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
        if (l.scanlines) {
            std::vector<uint8_t> line(row);
            for (uint32_t y = 0; ok && y < img.height; ++y) {
                std::memcpy(line.data(), data + y * row, row);
                // TIFFWriteScanline returns 1 on success; rows are written strictly in order from
                // 0.
                ok = TIFFWriteScanline(tif, line.data(), y, 0) == 1;
            }
        } else {
            // n counts strips, and the last strip may be short: height 30 with 7 rows gives strips
            // of 7, 7, 7, 7 and 2 rows.
            for (uint32_t y = 0, n = 0; ok && y < img.height; y += rows, ++n) {
                const auto cc = static_cast<tmsize>(std::min(rows, img.height - y) * row);
                // A fresh copy for each strip, so the encoder never works on img.bits.
                std::vector<uint8_t> strip(data + y * row, data + y * row + cc);
                // Succeeds only when the call reports all cc bytes taken.
                ok = TIFFWriteEncodedStrip(tif, n, strip.data(), cc) == cc;
            }
        }
    }
    // The directory is written only after every strip or tile succeeded.
    if (ok) ok = TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return ok;
}

// The whole image, through whole strips or tiles or by scanlines.
bool ReadBilevel(TIFF* tif, std::vector<uint8_t>* out, bool scanlines, std::string* err) {
    // Strip files go through the harness's ReadImage. Only tiles are handled here, and for them
    // scanlines does not apply.
    if (!TIFFIsTiled(tif)) return ReadImage(tif, out, scanlines, err);
    uint32_t width = 0, height = 0, tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    // Row sizes of the image and of one tile; a tile wider than the image still uses its own row
    // size.
    const size_t row = (size_t{width} + 7) / 8, trow = (size_t{tw} + 7) / 8;
    // Zeroed, so the result can be built by OR-ing in the black bits that fall inside the image.
    out->assign(row * height, 0);
    // One tile's decoded size; the buffer is reused for every tile.
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
    for (uint32_t y = 0; y < height; y += th)
        for (uint32_t x = 0; x < width; x += tw) {
            // Any failed tile stops the read and names the tile's origin in err.
            if (TIFFReadTile(tif, tile.data(), x, y, 0, 0) <= 0) {
                *err = "tile at " + std::to_string(x) + "," + std::to_string(y) + " failed";
                return false;
            }
            // Only pixels within the image are copied back and the pad areas of edge tiles are
            // dropped, so the result compares byte for byte with Bilevel::bits.
            for (uint32_t ty = 0; ty < th && y + ty < height; ++ty)
                for (uint32_t tx = 0; tx < tw && x + tx < width; ++tx)
                    if (tile[ty * trow + tx / 8] & (0x80 >> (tx % 8)))
                        (*out)[(y + ty) * row + (x + tx) / 8] |=
                            static_cast<uint8_t>(0x80 >> ((x + tx) % 8));
        }
    return true;
}

// ---- Hand-made streams --------------------------------------------------------------

// Bits given as text ("0011 0101", blanks ignored), packed MSB first and
// padded with zeros.
std::vector<uint8_t> Pack(const std::string& text) {
    std::vector<uint8_t> out;
    // n counts the bits taken so far; a new zero byte starts at every 8th bit.
    int n = 0;
    for (const char c : text) {
        // Any other character, such as the blanks that separate codes, is skipped.
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        // Bit n goes into bit 7 - n % 8 of the last byte: '0011 0101' gives 0x35, and '101' gives
        // 0xA0 with five zero pad bits.
        if (c == '1') out.back() = static_cast<uint8_t>(out.back() | (0x80 >> (n % 8)));
        ++n;
    }
    // The trailing pad bits are zeros, which a decoder may read as the start of an EOL; several
    // damaged-stream cases rely on this.
    return out;
}

// The stream as bit text (for finding codes in encoder output).
std::string Unpack(const std::vector<uint8_t>& bytes) {
    std::string s;
    // Bit 7 of each byte comes first, the order Pack fills them in, so Unpack(Pack(s)) is s
    // without blanks, padded with zeros to a whole byte.
    for (const uint8_t b : bytes)
        for (int i = 7; i >= 0; --i) s += ((b >> i) & 1) ? '1' : '0';
    return s;
}

// Width 16 rows used below: 0x0F 0xF0 is white 4, black 8, white 4.
constexpr const char* kEol = "000000000001 ";
constexpr const char* kRow1D = "1011 000101 1011 ";        // W4 B8 W4
constexpr const char* kRowG4First = "001 1011 000101 1 ";  // H(W4 B8) V0 against white
constexpr const char* kRowG4Same = "1 1 1 ";               // three V0: same as the reference

// Outcome of DecodeStream: result is 1 when Decode succeeds, -1 when it fails and -99 when
// decoding could not start; rows holds what was decoded and messages the log text.
struct Decoded {
    int result = 0;
    std::vector<uint8_t> rows;
    std::string messages;
    // Copied from the handle after decoding; every damaged-stream case expects it to stay true.
    bool guard_ok = true;
};

// Decodes `stream` as one strip of a width x height image of the scheme,
// asking for `rows` rows at once (all when 0).
Decoded DecodeStream(uint16_t compression, const std::string& bits, uint32_t width, uint32_t height,
                     uint32_t group_options = 0, int faxmode = -1, uint32_t rows = 0) {
    // Created before the handle, so it captures the messages of setup and decoding alike.
    MessageLog log;
    // A one-bit image of the given size, set up for the scheme.
    CodingHandle h(compression, {.width = width, .height = height, .bits = 1});
    // Uses the same tag choice as WriteFax: the Group 4 options tag for Group 4, the Group 3
    // options tag otherwise.
    if (group_options)
        TIFFSetField(
            h.tif,
            compression == COMPRESSION_CCITTFAX4 ? TIFFTAG_GROUP4OPTIONS : TIFFTAG_GROUP3OPTIONS,
            group_options);
    if (faxmode >= 0) TIFFSetField(h.tif, TIFFTAG_FAXMODE, faxmode);
    Decoded d;
    // -99 keeps a failed start apart from a failed decode.
    if (!h.StartDecode(Pack(bits))) {
        d.result = -99;
        return d;
    }
    // Row bytes. Width 16 gives 2, so by default the call asks for 2 * height bytes, the whole
    // strip.
    const tmsize row = (width + 7) / 8;
    // Decode's bool becomes 1 or -1. d.rows is kept either way, so repaired rows are checked even
    // when decoding fails.
    d.result = h.Decode(&d.rows, row * (rows ? rows : height)) ? 1 : -1;
    d.guard_ok = h.guard_ok;
    d.messages = Messages(log);
    return d;
}

// ---- Round trips -----------------------------------------------------------------

TEST(FaxTest, RoundTripsInEveryLayout) {
    struct Case {
        const char* name;
        FaxLayout layout;
        uint32_t width, height;
    };
    // Positional layouts fill compression, group_options, fill_order and rows in that order; the
    // named ones also set tiles, scanlines, fax mode or resolution. 'g3 2d k=4' uses yres 200,
    // which makes every fourth row one-dimensional.
    const Case cases[] = {
        {"rle", {COMPRESSION_CCITTRLE}, 1728, 60},
        {"rle lsb first", {COMPRESSION_CCITTRLE, 0, FILLORDER_LSB2MSB}, 301, 40},
        {"rlew", {COMPRESSION_CCITTRLEW}, 45, 40},
        {"rlew strips lsb", {COMPRESSION_CCITTRLEW, 0, FILLORDER_LSB2MSB, 7}, 1000, 30},
        {"g3 1d", {COMPRESSION_CCITTFAX3}, 1728, 60},
        {"g3 1d fill bits lsb",
         {COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, FILLORDER_LSB2MSB},
         77,
         50},
        {"g3 2d", {COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING}, 1728, 60},
        {"g3 2d fill bits strips",
         {COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, FILLORDER_MSB2LSB, 9},
         513,
         50},
        {"g3 2d k=4 scanlines lsb",
         {.compression = COMPRESSION_CCITTFAX3,
          .group_options = GROUP3OPT_2DENCODING,
          .fill_order = FILLORDER_LSB2MSB,
          .rows = 16,
          .scanlines = true,
          .yres = 200},
         200,
         50},
        {"g3 with rtc", {.compression = COMPRESSION_CCITTFAX3, .rows = 8, .faxmode = 0}, 64, 30},
        {"g4", {COMPRESSION_CCITTFAX4}, 1728, 60},
        {"g4 lsb strips", {COMPRESSION_CCITTFAX4, 0, FILLORDER_LSB2MSB, 5}, 2600, 21},
        {"g4 tiles", {.compression = COMPRESSION_CCITTFAX4, .tile = 64}, 150, 70},
        {"g3 2d tiles lsb",
         {.compression = COMPRESSION_CCITTFAX3,
          .group_options = GROUP3OPT_2DENCODING,
          .fill_order = FILLORDER_LSB2MSB,
          .tile = 32},
         70,
         40},
        {"rle tiles", {.compression = COMPRESSION_CCITTRLE, .tile = 16}, 40, 20},
        {"g4 one pixel", {COMPRESSION_CCITTFAX4}, 1, 3},
        {"g3 wide runs", {COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING}, 5200, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with the width, so each case has its own page.
        Bilevel img = TextPage(c.width, c.height, c.width);
        MemFile file;
        // One log for the write and all the reads, checked at the end: clean data must raise no
        // message.
        MessageLog log;
        ASSERT_TRUE(WriteFax(&file, img, c.layout)) << Messages(log);
        // 'm' opens without memory mapping, so both the mapped and the plain read paths are
        // decoded.
        for (const char* mode : {"r", "rm"}) {
            for (const bool scanlines : {false, true}) {
                // Tiled files cannot be read by scanline, so only whole tiles are read for them.
                if (scanlines && c.layout.tile) continue;
                TIFF* tif = file.Open(mode, nullptr, "fax.tif");
                ASSERT_NE(tif, nullptr);
                std::vector<uint8_t> back;
                std::string err;
                EXPECT_TRUE(ReadBilevel(tif, &back, scanlines, &err)) << err;
                // Compares the whole buffer against the page, pad bits included.
                EXPECT_TRUE(back == img.bits) << mode << " scanlines " << scanlines;
                TIFFClose(tif);
            }
        }
        EXPECT_EQ(Messages(log), "");
    }
}

// The handle's bit order ('B' or 'L') changes nothing in the file: the
// stored bits follow the FillOrder tag, and read back in either order.
TEST(FaxTest, HandleBitOrderDoesNotChangeTheFile) {
    // One 300 x 24 page, written in strips of 10 rows (10, 10 and 4) for each scheme and fill
    // order.
    const Bilevel img = TextPage(300, 24, 5);
    for (const int compression :
         {COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4}) {
        for (const int order : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
            SCOPED_TRACE(std::to_string(compression) + " order " + std::to_string(order));
            FaxLayout l{
                .compression = static_cast<uint16_t>(compression),
                .group_options = compression == COMPRESSION_CCITTFAX3 ? GROUP3OPT_2DENCODING : 0u,
                .fill_order = static_cast<uint16_t>(order),
                .rows = 10};
            // The reference file, written with the default mode 'w'.
            MemFile plain;
            ASSERT_TRUE(WriteFax(&plain, img, l));
            // Writing with either handle bit order must give exactly the bytes of the reference.
            for (const char* mode : {"wB", "wL"}) {
                l.mode = mode;
                MemFile file;
                ASSERT_TRUE(WriteFax(&file, img, l)) << mode;
                EXPECT_TRUE(file.data == plain.data) << mode;
            }
            // The reference is read back with the 'L' order, both read-only and for update.
            for (const char* mode : {"rL", "r+L"}) {
                TIFF* tif = plain.Open(mode, nullptr, "fax.tif");
                ASSERT_NE(tif, nullptr);
                std::vector<uint8_t> back;
                std::string err;
                EXPECT_TRUE(ReadBilevel(tif, &back, false, &err)) << err;
                EXPECT_TRUE(back == img.bits) << mode;
                TIFFClose(tif);
            }
        }
    }
}

// ---- Exact encoder output ----------------------------------------------------------

// Encodes rows as one strip through the codec slots.
std::vector<uint8_t> EncodeRows(uint16_t compression, uint32_t width,
                                const std::vector<uint8_t>& rows, uint32_t group_options = 0,
                                int faxmode = -1, float yres = 0, uint16_t resunit = RESUNIT_INCH) {
    // Height follows from the bytes given: 4 bytes at width 16 are 2 rows.
    const auto height = static_cast<uint32_t>(rows.size() / ((width + 7) / 8));
    CodingHandle h(compression, {.width = width, .height = height, .bits = 1});
    // Only the Group 3 options tag is set here; the Group 4 case passes 0 options.
    if (group_options) TIFFSetField(h.tif, TIFFTAG_GROUP3OPTIONS, group_options);
    if (faxmode >= 0) TIFFSetField(h.tif, TIFFTAG_FAXMODE, faxmode);
    // Resolution is set only when positive, and the X resolution is left unset.
    if (yres > 0) {
        TIFFSetField(h.tif, TIFFTAG_YRESOLUTION, static_cast<double>(yres));
        TIFFSetField(h.tif, TIFFTAG_RESOLUTIONUNIT, resunit);
    }
    bool ok = false;
    // The encoded strip; ok reports whether encoding succeeded and is expected true.
    auto out = h.Encode(rows, &ok);
    EXPECT_TRUE(ok);
    return out;
}

TEST(FaxTest, EncoderWritesTheCodesOfTheFormat) {
    struct Case {
        const char* name;
        uint16_t compression;
        uint32_t width;
        // Image rows of (width + 7) / 8 bytes each.
        std::vector<uint8_t> rows;
        uint32_t options;
        std::string bits;  // the whole strip
    };
    // 650 zero bytes: one white row 5200 pixels wide.
    const std::vector<uint8_t> white5200(650, 0x00);
    // In 'rle row bytes' each row is 14 bits of codes plus 2 zeros, a byte-aligned 16-bit row. In
    // 'rlew' each 40-pixel white row is one 8-bit code padded with 8 zeros to 16 bits. In 'fill
    // bits', 4 zeros bring the first EOL to 16 bits; then tag 1, the 14-bit row, 5 zeros and an
    // EOL make 32 more; tag 0 and three V0 codes end the strip.
    const Case cases[] = {
        // 2560 + 2560 + 64 + 16: repeated longest make-up codes.
        {"white 5200", COMPRESSION_CCITTFAX3, 5200, white5200, 0,
         std::string(kEol) + "000000011111 000000011111 11011 101010"},
        {"black row starts with white 0",
         COMPRESSION_CCITTFAX3,
         8,
         {0xFF},
         0,
         std::string(kEol) + "00110101 000101"},
        {"rle row bytes",
         COMPRESSION_CCITTRLE,
         16,
         {0x0F, 0xF0, 0x0F, 0xF0},
         0,
         "1011 000101 1011 00 1011 000101 1011 00"},
        // A row of one byte is padded to two.
        {"rlew rows at even offsets", COMPRESSION_CCITTRLEW, 40, std::vector<uint8_t>(10, 0), 0,
         "00101001 00000000 00101001 00000000"},
        {"fill bits end every eol on a byte boundary",
         COMPRESSION_CCITTFAX3,
         16,
         {0x0F, 0xF0, 0x0F, 0xF0},
         GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS,
         "0000 000000000001 1 1011 000101 1011 00000 000000000001 0 111"},
        {"g4 ends with two eols",
         COMPRESSION_CCITTFAX4,
         16,
         {0x0F, 0xF0, 0x0F, 0xF0},
         0,
         std::string(kRowG4First) + kRowG4Same + "000000000001 000000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides go through Pack and Unpack, so blanks in the expected text and the zero
        // padding of the last byte are treated alike.
        EXPECT_EQ(Unpack(EncodeRows(c.compression, c.width, c.rows, c.options)),
                  Unpack(Pack(c.bits)));
    }
}

// The coding tag after every EOL: which rows are one-dimensional.
std::string CodingTags(const std::vector<uint8_t>& stream) {
    // Walks the bit text from EOL to EOL and records each EOL's next bit: '1' for a
    // one-dimensional row, '0' for a two-dimensional one.
    const std::string s = Unpack(stream);
    std::string tags;
    // An EOL at the very end has no following bit and is not counted; the RTC test makes up for
    // this.
    for (size_t i = s.find("000000000001"); i != std::string::npos && i + 12 < s.size();
         i = s.find("000000000001", i + 12))
        tags += s[i + 12];
    return tags;
}

TEST(FaxTest, VerticalResolutionChoosesTheRowsBetweenOneDimensionalRows) {
    struct Case {
        float yres;
        uint16_t unit;
        const char* tags;
    };
    // Eight rows of width 16, each made of two 0x3C bytes.
    const std::vector<uint8_t> rows(8 * 2, 0x3C);
    // At 200 per inch every fourth row is one-dimensional. 77.17 per centimetre is about 196 per
    // inch (77.17 x 2.54) and gives the same pattern, while 98 per inch gives every other row.
    for (const Case& c :
         {Case{200, RESUNIT_INCH, "10001000"}, Case{77.17f, RESUNIT_CENTIMETER, "10001000"},
          Case{98, RESUNIT_INCH, "10101010"}}) {
        SCOPED_TRACE(c.yres);
        EXPECT_EQ(
            CodingTags(EncodeRows(COMPRESSION_CCITTFAX3, 16, rows,
                                  GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, -1, c.yres, c.unit)),
            c.tags);
    }
}

TEST(FaxTest, ReturnToControlEndsTheLastStripOnlyWhenAskedFor) {
    // 10 rows in strips of 4 give three strips of 4, 4 and 2 rows.
    Bilevel img = TextPage(40, 10, 3);
    // Fax mode 0 asks for RTC; FAXMODE_NO_RTC leaves it out.
    for (const int faxmode : {0, FAXMODE_NO_RTC}) {
        SCOPED_TRACE(faxmode);
        MemFile file;
        ASSERT_TRUE(WriteFax(
            &file, img, {.compression = COMPRESSION_CCITTFAX3, .rows = 4, .faxmode = faxmode}));
        TIFF* tif = file.Open("r", nullptr, "fax.tif");
        ASSERT_NE(tif, nullptr);
        std::vector<size_t> eols;
        // Counts the EOLs in each raw strip as stored.
        for (uint32_t s = 0; s < 3; ++s) {
            std::vector<uint8_t> raw(static_cast<size_t>(TIFFRawStripSize(tif, s)));
            ASSERT_EQ(TIFFReadRawStrip(tif, s, raw.data(), static_cast<tmsize>(raw.size())),
                      static_cast<tmsize>(raw.size()));
            // An EOL followed by more bits is counted by CodingTags, and one that ends the data
            // exactly is counted by ends_with, so each EOL is counted once.
            eols.push_back(CodingTags(raw).size() +
                           (Unpack(raw).ends_with("000000000001") ? 1 : 0));
        }
        // Each one-dimensional row begins with an EOL, and RTC adds 6 more EOLs only at the end of
        // the last strip.
        const size_t rtc = faxmode == 0 ? 6 : 0;
        EXPECT_EQ(eols, (std::vector<size_t>{4, 4, 2 + rtc}));
        std::vector<uint8_t> back;
        std::string err;
        // The RTC must not disturb decoding: the whole image still reads back.
        EXPECT_TRUE(ReadImage(tif, &back, false, &err)) << err;
        EXPECT_TRUE(back == img.bits);
        TIFFClose(tif);
    }
}

// ---- Damaged streams --------------------------------------------------------------

TEST(FaxTest, DamagedStreamsAreRepairedAndReported) {
    const std::string eol = kEol;
    const std::string row = kRow1D;
    // The clean result: two rows of 0x0F 0xF0, that is white 4, black 8, white 4.
    const std::vector<uint8_t> good = {0x0F, 0xF0, 0x0F, 0xF0};
    struct Case {
        const char* name;
        uint16_t compression;
        uint32_t options;
        std::string bits;
        // 1 or -1, as DecodeStream reports it.
        int result;
        std::vector<uint8_t> rows;  // two rows of width 16
        std::string messages;
        // -1 keeps the scheme's default; only the no-EOL case sets it.
        int faxmode = -1;
    };
    // 'run too long' decodes W4, B8 and a 6-pixel white run, 18 pixels as the message shows, and
    // the row is cut back to 16 and matches the clean one. 'row cut short' and 'data ends inside a
    // row' stop after W4 B8 at 12, and the rest turns white, again the clean row. 'rle zero pairs
    // dropped' starts with a white 0 and black 0 pair, 18 bits adding no pixels, which with the
    // row's 14 bits make 32, so no padding follows.
    const Case cases[] = {
        {"clean g3", COMPRESSION_CCITTFAX3, 0, eol + row + eol + row, 1, good, ""},
        {"run too long", COMPRESSION_CCITTFAX3, 0, eol + "1011 000101 1110" + eol + row, 1, good,
         "W Fax3Decode1D: Line length mismatch at line 0 of strip 0 (got 18, expected 16)\n"},
        {"row cut short by an eol", COMPRESSION_CCITTFAX3, 0, eol + "1011 000101" + eol + row, 1,
         good, "W Fax3Decode1D: Premature EOL at line 0 of strip 0 (got 12, expected 16)\n"},
        {"invalid code word",
         COMPRESSION_CCITTFAX3,
         0,
         eol + "1011 000000001 111" + eol + row,
         1,
         {0x00, 0x00, 0x0F, 0xF0},
         "E Fax3Decode1D: Bad code word at line 0 of strip 0 (x 4)\n"
         "W Fax3Decode1D: Premature EOL at line 0 of strip 0 (got 4, expected 16)\n"},
        // The bits that fill up a code at the end read as zeros: an EOL.
        {"data ends inside a row", COMPRESSION_CCITTFAX3, 0, eol + row + eol + "1011 000101", 1,
         good, "W Fax3Decode1D: Premature EOL at line 1 of strip 0 (got 12, expected 16)\n"},
        // No EOL before the end: taken for data without EOLs, the row is
        // decoded again from where the call began.
        {"data ends before a row",
         COMPRESSION_CCITTFAX3,
         0,
         eol + row + "00",
         1,
         {0x0F, 0xF0, 0x00, 0x00},
         "W Fax3Decode1D: Try to decode (read) fax Group 3 data without EOL at line 1 of strip 0 "
         "(x 0). Please check result\n"
         "W Fax3Decode1D: Premature EOL at line 1 of strip 0 (got 0, expected 16)\n"},
        {"no eol at all", COMPRESSION_CCITTFAX3, 0, row + row, 1, good,
         "W Fax3Decode1D: Try to decode (read) fax Group 3 data without EOL at line 0 of strip 0 "
         "(x 0). Please check result\n"},
        {"rows declared without eol", COMPRESSION_CCITTFAX3, 0, row + row, 1, good, "",
         FAXMODE_NO_EOL},
        {"g3 2d tag bits", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING,
         eol + "1" + row + eol + "0 111", 1, good, ""},
        {"g3 2d vertical left before the row start",
         COMPRESSION_CCITTFAX3,
         GROUP3OPT_2DENCODING,
         eol + "1 00110101 0000010111" + eol + "0 010",
         1,
         {0xFF, 0xFF, 0x00, 0x00},
         "E Fax3Decode2D: Bad code word at line 1 of strip 0 (x 0)\n"
         "W Fax3Decode2D: Premature EOL at line 1 of strip 0 (got 0, expected 16)\n"},
        {"g3 2d uncompressed mode",
         COMPRESSION_CCITTFAX3,
         GROUP3OPT_2DENCODING,
         eol + "1" + row + eol + "0 0000001 1111",
         1,
         {0x0F, 0xF0, 0x00, 0x00},
         "E Fax3Decode2D: Uncompressed data (not supported) at line 1 of strip 0 (x 0)\n"
         "W Fax3Decode2D: Premature EOL at line 1 of strip 0 (got 0, expected 16)\n"},
        {"clean g4", COMPRESSION_CCITTFAX4, 0, std::string(kRowG4First) + kRowG4Same + eol + eol, 1,
         good, ""},
        {"garbage after eofb", COMPRESSION_CCITTFAX4, 0,
         std::string(kRowG4First) + kRowG4Same + eol + eol + "11111111 10101010", 1, good, ""},
        {"eofb where a row should be",
         COMPRESSION_CCITTFAX4,
         0,
         std::string(kRowG4First) + eol + eol,
         1,
         {0x0F, 0xF0, 0x00, 0x00},
         "W Fax4Decode: Premature EOL at line 1 of strip 0 (got 0, expected 16)\n"},
        // The padding zeros read as an EOL, whose run covers the rest in the
        // colour that follows (black).
        {"g4 cut in the second row",
         COMPRESSION_CCITTFAX4,
         0,
         std::string(kRowG4First) + "1",
         1,
         {0x0F, 0xF0, 0x0F, 0xFF},
         "W Fax4Decode: Premature EOF at line 1 of strip 0 (x 4)\n"
         "W Fax4Decode: Premature EOL at line 1 of strip 0 (got 4, expected 16)\n"},
        {"g4 without data",
         COMPRESSION_CCITTFAX4,
         0,
         "",
         -1,
         {0x00, 0x00, 0x00, 0x00},
         "W Fax4Decode: Premature EOF at line 0 of strip 0 (x 0)\n"
         "W Fax4Decode: Premature EOL at line 0 of strip 0 (got 0, expected 16)\n"},
        {"g4 row too wide",
         COMPRESSION_CCITTFAX4,
         0,
         "001 1011 0000010111 " + std::string(kRowG4Same) + eol + eol,
         1,
         {0x00, 0x00, 0x0F, 0xFF},
         "W Fax4Decode: Line length mismatch at line 0 of strip 0 (got 20, expected 16)\n"},
        {"clean rle", COMPRESSION_CCITTRLE, 0, row + "00" + row + "00", 1, good, ""},
        {"rle row too long", COMPRESSION_CCITTRLE, 0, "1011 000101 1110 00" + row + "00", 1, good,
         "W Fax3DecodeRLE: Line length mismatch at line 0 of strip 0 (got 18, expected 16)\n"},
        {"rle zero pairs dropped", COMPRESSION_CCITTRLE, 0,
         "00110101 0000110111 1011 000101 1011" + row + "00", 1, good, ""},
    };
    // In 'vertical left', the first row, W0 then 16 black, is all black. A vertical-left code on
    // the second row then puts a change before x 0; this is reported at x 0 and the row is left
    // white. In 'g4 row too wide', horizontal mode gives W4 and a 16-pixel black run, 20 pixels in
    // a row of 16.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every stream is one strip of two rows of width 16, decoded in a single call.
        const Decoded d = DecodeStream(c.compression, c.bits, 16, 2, c.options, c.faxmode);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.rows, c.rows);
        EXPECT_EQ(d.messages, c.messages);
        // The guard must hold even for the damaged streams.
        EXPECT_TRUE(d.guard_ok);
    }
}

TEST(FaxTest, NoEolFoundSetsTheModeForLaterReads) {
    MessageLog log;
    // Two one-dimensional rows with no EOL at all, in a handle whose fax mode is left at its
    // default.
    CodingHandle h(COMPRESSION_CCITTFAX3, {.width = 16, .height = 2, .bits = 1});
    ASSERT_TRUE(h.StartDecode(Pack(std::string(kRow1D) + kRow1D)));
    std::vector<uint8_t> rows;
    EXPECT_TRUE(h.Decode(&rows, 4));
    int mode = 0;
    // After finding no EOL, the decoder records FAXMODE_NO_RTC | FAXMODE_NO_EOL in the fax mode
    // tag, where later reads of the handle find it.
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_FAXMODE, &mode), 1);
    EXPECT_EQ(mode, FAXMODE_NO_RTC | FAXMODE_NO_EOL);
}

TEST(FaxTest, RepeatedEndOfDataIsRefusedAfterTheLimit) {
    MessageLog log;
    CodingHandle h(COMPRESSION_CCITTFAX4, {.width = 16, .height = 2, .bits = 1});
    // The empty stream gives every call an EOF.
    ASSERT_TRUE(h.StartDecode({}));
    std::vector<uint8_t> row(2);
    // tif_decoderow is called directly with one 2-byte row and sample 0; each of the first 8192
    // calls fails and logs two messages, an EOF and a premature EOL.
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(h.tif->tif_decoderow(h.tif, row.data(), 2, 0), -1);
    ASSERT_EQ(log.messages().size(), 2u * 8192);
    EXPECT_EQ(log.messages().back().text,
              "Premature EOL at line 0 of strip 0 (got 0, expected 16)");
    // A marker pattern: the refused call must leave the buffer as it was.
    row = {0xA5, 0xA5};
    // The 8193rd call is refused outright with a single message.
    EXPECT_EQ(h.tif->tif_decoderow(h.tif, row.data(), 2, 0), -1);
    ASSERT_EQ(log.messages().size(), 2u * 8192 + 1);
    EXPECT_EQ(log.messages().back().text,
              "End of file (EOF) has already been reached 8192 times within that strip.");
    EXPECT_EQ(row, (std::vector<uint8_t>{0xA5, 0xA5}));
    // A new strip starts counting afresh.
    ASSERT_TRUE(h.StartDecode(Pack(std::string(kRowG4First))));
    // One 2-byte row decodes from the first-row codes.
    EXPECT_EQ(h.tif->tif_decoderow(h.tif, row.data(), 2, 0), 1);
    EXPECT_EQ(row, (std::vector<uint8_t>{0x0F, 0xF0}));
}

TEST(FaxTest, ByteCountsThatAreNotWholeRowsAreRefused) {
    MessageLog log;
    // Width 16 rows are 2 bytes, so 3 bytes is a row and a half, which both decoding and encoding
    // refuse.
    CodingHandle h(COMPRESSION_CCITTFAX4, {.width = 16, .height = 2, .bits = 1});
    ASSERT_TRUE(h.StartDecode(Pack(std::string(kRowG4First) + kRowG4Same)));
    std::vector<uint8_t> buf(3);
    EXPECT_EQ(h.tif->tif_decodestrip(h.tif, buf.data(), 3, 0), -1);
    EXPECT_EQ(log.messages().back().text, "Fractional scanlines cannot be read");
    bool ok = true;
    // Encoding 3 bytes yields no output and sets ok to false.
    EXPECT_TRUE(h.Encode(std::vector<uint8_t>(3), &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.messages().back().text, "Fractional scanlines cannot be written");
}

TEST(FaxTest, SetupRefusesImagesThatAreNotBilevel) {
    struct Case {
        ImageShape shape;
        const char* message;
    };
    // Group 3/4 need one bit per sample and one sample per pixel (or separate planes); decoder
    // setup fails with a message for 8 bits or for 3 samples.
    for (const Case& c :
         {Case{{.width = 16, .height = 2, .bits = 8},
               "Bits/sample must be 1 for Group 3/4 encoding/decoding"},
          Case{{.width = 16, .height = 2, .bits = 1, .samples = 3},
               "Samples/pixel shall be 1 for Group 3/4 encoding/decoding, or PlanarConfiguration "
               "must be set to Separate."}}) {
        MessageLog log;
        CodingHandle h(COMPRESSION_CCITTFAX3, c.shape);
        // Setup is called directly, and 0 is its failure.
        EXPECT_EQ(h.tif->tif_setupdecode(h.tif), 0);
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages().back().text, c.message);
    }
}

// ---- Tags, the fill routine and the print hook -----------------------------------

std::vector<std::vector<uint32_t>> gRunsSeen;

// A fill routine gets the row buffer, the run lengths from runs to erun and the width. Here the
// runs are copied into gRunsSeen, one vector per row, and nothing is drawn.
void RecordRuns(unsigned char*, uint32_t* runs, uint32_t* erun, uint32_t) {
    // Built from the range [runs, erun), so a row of W4 B8 W4 gives {4, 8, 4}.
    gRunsSeen.emplace_back(runs, erun);
}

// The first row decodes W4, B8 and W6, 18 pixels, and the second stops after W4 B8. The routine
// still sees {4, 8, 4} for both rows, the runs trimmed or extended to the width of 16.
TEST(FaxTest, UserFillRoutineReceivesTheRepairedRuns) {
    MessageLog log;
    CodingHandle h(COMPRESSION_CCITTFAX3, {.width = 16, .height = 2, .bits = 1});
    TIFFFaxFillFunc builtin = nullptr;
    // The built-in routine is set by default and can be read back through the tag.
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_FAXFILLFUNC, &builtin), 1);
    EXPECT_NE(builtin, nullptr);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_FAXFILLFUNC, RecordRuns), 1);
    // Cleared just before decoding, since the vector is global.
    gRunsSeen.clear();
    ASSERT_TRUE(h.StartDecode(Pack(std::string(kEol) + "1011 000101 1110" + kEol + "1011 000101")));
    std::vector<uint8_t> rows;
    EXPECT_TRUE(h.Decode(&rows, 4));
    EXPECT_EQ(gRunsSeen, (std::vector<std::vector<uint32_t>>{{4, 8, 4}, {4, 8, 4}}));
}

TEST(FaxTest, FaxTagsAreStoredWrittenAndPrinted) {
    MemFile file;
    TIFF* tif = file.Open("w", nullptr, "fax.tif");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS),
              1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_CLEANFAXDATA, CLEANFAXDATA_REGENERATED), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_BADFAXLINES, 7u), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_CONSECUTIVEBADFAXLINES, 3u), 1);
    uint8_t row[2] = {0x0F, 0xF0};
    // One row of W4 B8 W4, written as scanline 0.
    ASSERT_EQ(TIFFWriteScanline(tif, row, 0, 0), 1);
    TIFFClose(tif);

    // Reopened for reading: each fax tag must come back from the file with the value that was set.
    tif = file.Open("r", nullptr, "fax.tif");
    ASSERT_NE(tif, nullptr);
    uint32_t options = 0, bad = 0, consecutive = 0;
    uint16_t clean = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &options), 1);
    EXPECT_EQ(options, uint32_t{GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS});
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_CLEANFAXDATA, &clean), 1);
    EXPECT_EQ(clean, CLEANFAXDATA_REGENERATED);
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_BADFAXLINES, &bad), 1);
    EXPECT_EQ(bad, 7u);
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_CONSECUTIVEBADFAXLINES, &consecutive), 1);
    EXPECT_EQ(consecutive, 3u);
    std::vector<uint8_t> back(2);
    // The scanline decodes back to the same two bytes.
    EXPECT_EQ(TIFFReadScanline(tif, back.data(), 0, 0), 1);
    EXPECT_EQ(back, std::vector<uint8_t>(row, row + 2));

    // The codec's part of the directory listing, called directly.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    // The codec's print hook, taken from the handle and called with flags 0, writes only the fax
    // fields.
    TIFFPrintMethod print = tif->tif_tagmethods.printdir;
    ASSERT_NE(print, nullptr);
    print(tif, out, 0);
    std::fclose(out);
    // Group 3 options 5 is GROUP3OPT_2DENCODING (1) plus GROUP3OPT_FILLBITS (4), printed by name
    // joined with '+' and then as a number.
    EXPECT_EQ(std::string(text, size),
              "  Group 3 Options: 2-d encoding+EOL padding (5 = 0x5)\n"
              "  Fax Data: receiver regenerated (1 = 0x1)\n"
              "  Bad Fax Lines: 7\n"
              "  Consecutive Bad Fax Lines: 3\n");
    // The open_memstream buffer is allocated with malloc, so it is released with free after
    // fclose.
    std::free(text);
    TIFFClose(tif);
}

// Only the compression and two tags are set, so the print hook lists just those; the clean-fax
// value 9 has no name and is printed as its number alone.
TEST(FaxTest, Group4OptionsArePrintedAsGroup4) {
    MemFile file;
    TIFF* tif = file.Open("w", nullptr, "fax.tif");
    ASSERT_NE(tif, nullptr);
    // Group 4, so the options print under the Group 4 heading.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, GROUP4OPT_UNCOMPRESSED), 1);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_CLEANFAXDATA, 9), 1);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    tif->tif_tagmethods.printdir(tif, out, 0);
    std::fclose(out);
    EXPECT_EQ(std::string(text, size),
              "  Group 4 Options: uncompressed data (2 = 0x2)\n"
              "  Fax Data: (9 = 0x9)\n");
    std::free(text);
    TIFFClose(tif);
}

// ---- The independent reader and writer ---------------------------------------------

TEST(FaxTest, JavaFilesDecode) {
    // Skipped, with the reason given, where Java cannot run.
    if (std::string why = JavaUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // Each spec gives a fixture name and, after the colon, keys describing the image Java writes.
    const std::vector<std::string> cases = {
        "jf_rle:bits=1,w=203,h=40,comp=rle",
        "jf_g3_1d:bits=1,w=1728,h=30,comp=g3,t4opt=0",
        "jf_g3_1d_fill:bits=1,w=45,h=25,comp=g3,t4opt=4,fill=2",
        "jf_g3_2d:bits=1,w=300,h=40,comp=g3,t4opt=1,rps=7",
        "jf_g3_2d_fill_lsb:bits=1,w=77,h=33,comp=g3,t4opt=5,fill=2",
        "jf_g4:bits=1,w=1728,h=30,comp=g4",
        "jf_g4_lsb_tiles:bits=1,w=100,h=50,comp=g4,fill=2,tile=32x32",
    };
    std::string err;
    const auto dir = GenerateCached(Generator::kJava, 5150, cases, &err);
    // err holds the reason when generation fails.
    ASSERT_TRUE(dir) << err;
    const auto fixtures = ListFixtures(*dir);
    // One fixture per spec.
    ASSERT_EQ(fixtures.size(), cases.size());
    for (const auto& txt : fixtures) {
        SCOPED_TRACE(txt.filename().string());
        Fixture fx;
        ASSERT_TRUE(LoadFixture(txt, &fx, &err)) << err;
        ASSERT_EQ(fx.pages.size(), 1u);
        // Java's pixels are 1 for white; inverting them gives the library's 1-for-black rows to
        // compare against.
        const std::vector<uint8_t> want = Inverted(fx.pages[0].raw, fx.pages[0].width);
        for (const char* mode : {"r", "rm"}) {
            for (const bool scanlines : {false, true}) {
                // A log per open, so each read must be free of messages on its own.
                MessageLog log;
                TIFF* tif = TIFFOpenExt(fx.tif.c_str(), mode, log.Options());
                ASSERT_NE(tif, nullptr);
                // Tiled files are read only as whole tiles.
                if (scanlines && TIFFIsTiled(tif)) {
                    TIFFClose(tif);
                    continue;
                }
                std::vector<uint8_t> got;
                EXPECT_TRUE(ReadBilevel(tif, &got, scanlines, &err)) << err;
                EXPECT_TRUE(got == want) << mode << " scanlines " << scanlines;
                TIFFClose(tif);
                EXPECT_EQ(Messages(log), "");
            }
        }
    }
}

// Files written here, read back by Java (RLE/W is a scheme Java does not
// read, so only the library reads those back).
TEST(FaxTest, JavaReadsWrittenFiles) {
    if (std::string why = JavaUnavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        FaxLayout layout;
        uint32_t width, height;
    };
    // The same kinds of layout as the round trips, without RLE/W; each page is seeded by its
    // height.
    const Case cases[] = {
        {"rle", {COMPRESSION_CCITTRLE}, 203, 40},
        {"rle_lsb", {COMPRESSION_CCITTRLE, 0, FILLORDER_LSB2MSB, 9}, 64, 30},
        {"g3_1d", {COMPRESSION_CCITTFAX3, 0, FILLORDER_MSB2LSB, 11}, 1728, 40},
        {"g3_1d_fill_lsb", {COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, FILLORDER_LSB2MSB}, 45, 30},
        {"g3_2d", {COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FILLORDER_MSB2LSB, 16}, 300, 40},
        {"g3_2d_lsb_tiles",
         {.compression = COMPRESSION_CCITTFAX3,
          .group_options = GROUP3OPT_2DENCODING,
          .fill_order = FILLORDER_LSB2MSB,
          .tile = 32},
         70,
         40},
        {"g3_rtc", {.compression = COMPRESSION_CCITTFAX3, .faxmode = 0}, 100, 20},
        {"g4", {COMPRESSION_CCITTFAX4}, 1728, 40},
        {"g4_lsb_strips", {COMPRESSION_CCITTFAX4, 0, FILLORDER_LSB2MSB, 7}, 333, 40},
        {"g4_tiles", {.compression = COMPRESSION_CCITTFAX4, .tile = 48}, 100, 50},
    };
    TempDir tmp;
    const std::filesystem::path dir = DirOf(tmp);
    std::vector<ReadJob> jobs;
    std::vector<Bilevel> images;
    for (const Case& c : cases) {
        // The images are kept so each can be compared once Java has read all the files.
        images.push_back(TextPage(c.width, c.height, c.height));
        MemFile file;
        ASSERT_TRUE(WriteFax(&file, images.back(), c.layout)) << c.name;
        // Each file is copied from memory to disk, since Java reads by path.
        const std::string path = tmp.Path(std::string(c.name) + ".tif");
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(file.data.data(), 1, file.data.size(), f), file.data.size());
        std::fclose(f);
        // Java's result for each file goes under dir as java_<name>; the loop below loads
        // java_<name>.txt.
        jobs.push_back({path, dir / (std::string("java_") + c.name)});
    }
    // One Java run covers every file; a nonzero status fails the test and shows the run's output.
    const ProcessResult all = ReadWith(Generator::kJava, jobs);
    ASSERT_EQ(all.status, 0) << all.output;
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Fixture fx;
        std::string err;
        ASSERT_TRUE(LoadFixture(dir / (std::string("java_") + cases[i].name + ".txt"), &fx, &err))
            << err;
        // Both the file and its single page must have been read without error.
        ASSERT_TRUE(fx.error.empty()) << fx.error;
        ASSERT_EQ(fx.pages.size(), 1u);
        ASSERT_TRUE(fx.pages[0].error.empty()) << fx.pages[0].error;
        // Java's white-is-1 pixels are compared with the written bits inverted the same way.
        EXPECT_TRUE(fx.pages[0].raw == Inverted(images[i].bits, cases[i].width));
    }
}

}  // namespace
}  // namespace quarvel::test
