// Writing image data: placement of strips and tiles in the file, growing
// images, byte and bit order of written samples, the output buffer, and the
// failures of the write functions.  Checked on the strip arrays and the bytes
// of an in-memory file; no directory needs to be written.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/handle.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

// A handle on a new in-memory file, closed at the end of the test.
struct Writer {
    // Holds the in-memory file's bytes in data, so tests can inspect exactly what was written.
    MemFile file;
    TIFF* tif = nullptr;
    // opts is handed to MemFile::Open. If opening fails, tif stays null and the destructor skips
    // the close.
    explicit Writer(const char* mode, TIFFOpenOptions* opts = nullptr) {
        tif = file.Open(mode, opts);
    }
    ~Writer() {
        if (tif) TIFFClose(tif);
    }
    // A copy would close the same handle twice.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Direct access to the current directory's internal fields, such as the strip arrays and the
    // image length.
    TIFFDir& dir() const { return tif->tif_dir; }
    // The stored bytes of strip or tile s.
    std::vector<uint8_t> stored(uint32_t s) const {
        const uint64_t off = dir().td_stripoffset[s];
        const uint64_t n = dir().td_stripbytecount[s];
        if (off + n > file.data.size()) return {};
        return {file.data.begin() + static_cast<long>(off),
                file.data.begin() + static_cast<long>(off + n)};
    }
};

// Sets only the tags every write needs. Photometric follows the same rule as the interop test: RGB
// from 3 samples up, min-is-black below.
void SetImage(TIFF* tif, uint32_t w, uint32_t h, uint16_t bits, uint16_t spp,
              uint16_t planar = PLANARCONFIG_CONTIG) {
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                             spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
}

void SetStrips(TIFF* tif, uint32_t w, uint32_t h, uint16_t bits, uint16_t spp, uint32_t rps,
               uint16_t planar = PLANARCONFIG_CONTIG) {
    SetImage(tif, w, h, bits, spp, planar);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps));
}

void SetTiles(TIFF* tif, uint32_t w, uint32_t h, uint16_t bits, uint16_t spp, uint32_t tw,
              uint32_t tl, uint16_t planar = PLANARCONFIG_CONTIG) {
    SetImage(tif, w, h, bits, spp, planar);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TILELENGTH, tl));
}

// Bytes wrap modulo 256. Bytes(10, 200) gives 200..209, and Bytes(1000, 3) cycles through every
// value.
std::vector<uint8_t> Bytes(size_t n, uint8_t first, uint8_t step = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * step);
    return v;
}

// A small uncompressed file built byte by byte, for the read-only cases.
std::vector<uint8_t> ReadOnlyImage() {
    TiffBytes b(kLittle, kClassic);
    b.image(4, 2, Bytes(8, 1));
    return b.build();
}

TEST(WriteScanline, RowsPastTheEndGrowTheImageOneStripAtATime) {
    MessageLog log;
    Writer w("w");
    // One row per strip, so each row written past row 9 adds one strip and one row of image
    // length.
    SetStrips(w.tif, 8, 10, 8, 1, 1);
    for (uint32_t row = 0; row < 100; ++row) {
        std::vector<uint8_t> line(8, static_cast<uint8_t>(row));
        ASSERT_EQ(TIFFWriteScanline(w.tif, line.data(), row, 0), 1) << row;
        // Rows 0..9 leave the length at 10. Row 10 raises it to 11, and row 99 to 100.
        EXPECT_EQ(w.dir().td_imagelength, std::max(10u, row + 1));
        ASSERT_EQ(w.dir().td_nstrips, std::max(10u, row + 1));
    }
    ASSERT_EQ(TIFFFlushData(w.tif), 1);
    uint32_t length = 0;
    ASSERT_TRUE(TIFFGetField(w.tif, TIFFTAG_IMAGELENGTH, &length));
    EXPECT_EQ(length, 100u);
    // Strip s holds row s's value, so the grown strips are stored in row order.
    for (uint32_t s = 0; s < 100; ++s)
        ASSERT_EQ(w.stored(s), std::vector<uint8_t>(8, static_cast<uint8_t>(s))) << s;
    EXPECT_TRUE(log.errors().empty());

    // Separate planes cannot grow: each plane's strips follow one another.
    Writer p("w");
    // Separate planes: 10 rows at 5 per strip give strips 0–1 for plane 0 and 2–3 for plane 1.
    // Growing plane 1 would need new strips inside the arrays, not at their end.
    SetStrips(p.tif, 8, 10, 8, 2, 5, PLANARCONFIG_SEPARATE);
    std::vector<uint8_t> line(8, 1);
    for (uint32_t row = 0; row < 10; ++row)
        ASSERT_EQ(TIFFWriteScanline(p.tif, line.data(), row, 1), 1);
    EXPECT_EQ(TIFFWriteScanline(p.tif, line.data(), 10, 1), -1);
    EXPECT_TRUE(log.HasError("Can not change \"ImageLength\" when using separate planes"));
    EXPECT_EQ(p.dir().td_imagelength, 10u);
}

TEST(WriteScanline, UncompressedRowsMayBeWrittenAgainOrSkipped) {
    MessageLog log;
    Writer w("w");
    // 8 rows per strip, so all rows are held in one write buffer until the flush.
    SetStrips(w.tif, 4, 8, 8, 1, 8);
    const auto row = [&](uint32_t r, uint8_t v) {
        std::vector<uint8_t> line(4, v);
        return TIFFWriteScanline(w.tif, line.data(), r, 0);
    };
    for (uint32_t r = 0; r < 3; ++r) ASSERT_EQ(row(r, static_cast<uint8_t>(0xA0 + r)), 1);
    ASSERT_EQ(row(1, 0xB1), 1);  // back inside the buffered strip
    ASSERT_EQ(row(5, 0xA5), 1);  // forward over a held row and two new ones
    ASSERT_EQ(row(0, 0xB0), 1);  // back to the strip's first row
    ASSERT_EQ(row(6, 0xA6), 1);
    ASSERT_EQ(row(7, 0xA7), 1);
    ASSERT_EQ(TIFFFlushData(w.tif), 1);
    std::vector<uint8_t> want;
    // Rows 0 and 1 hold their rewritten values. Rows 3 and 4 were skipped and stay zero. Each row
    // is 4 bytes wide.
    for (uint8_t v : std::initializer_list<uint8_t>{0xB0, 0xB1, 0xA2, 0x00, 0x00, 0xA5, 0xA6, 0xA7})
        want.insert(want.end(), 4, v);
    EXPECT_EQ(w.stored(0), want);
    EXPECT_TRUE(log.errors().empty());

    // Once rows of the strip went out to the file, they cannot be reached again.
    Writer small("w");
    SetStrips(small.tif, 4, 8, 8, 1, 8);
    // An 8-byte buffer holds only two 4-byte rows, so writing row 2 sends rows 0 and 1 to the
    // file.
    ASSERT_EQ(TIFFWriteBufferSetup(small.tif, nullptr, 8), 1);
    std::vector<uint8_t> line(4, 7);
    for (uint32_t r = 0; r < 3; ++r) ASSERT_EQ(TIFFWriteScanline(small.tif, line.data(), r, 0), 1);
    EXPECT_EQ(TIFFWriteScanline(small.tif, line.data(), 1, 0), -1);
    EXPECT_TRUE(
        log.HasError("Can not go back to row 1: earlier rows of strip 0 were already written"));
    // Going forward still works after the refusal. The strip holds rows 0..3, 16 bytes, because
    // rows 4..7 were never written.
    ASSERT_EQ(TIFFWriteScanline(small.tif, line.data(), 3, 0), 1);
    ASSERT_EQ(TIFFFlushData(small.tif), 1);
    EXPECT_EQ(small.stored(0), std::vector<uint8_t>(16, 7));
}

TEST(WriteScanline, CodecWithoutRandomAccessKeepsItsPlace) {
    MessageLog log;
    Writer w("w");
    SetStrips(w.tif, 4, 4, 8, 1, 4);
    // A row seek that fails must leave the encoder where it was.
    w.tif->tif_setupencode = [](TIFF* t) {
        t->tif_rowseek = [](TIFF* tt, uint32_t) {
            return quarvel::fail(tt, tt->tif_name,
                                 "Compression algorithm does not support random access");
        };
        return 1;
    };
    std::vector<uint8_t> line(4, 3);
    ASSERT_EQ(TIFFWriteScanline(w.tif, line.data(), 0, 0), 1);
    ASSERT_EQ(TIFFWriteScanline(w.tif, line.data(), 1, 0), 1);
    for (uint32_t bad : {0u, 3u}) {
        EXPECT_EQ(TIFFWriteScanline(w.tif, line.data(), bad, 0), -1);
        EXPECT_TRUE(log.HasError("Compression algorithm does not support random access"));
        // After each failed seek, the encoder is still after row 1: row 2 next, with 2·4 = 8 bytes
        // buffered.
        EXPECT_EQ(w.tif->tif_row, 2u);
        EXPECT_EQ(w.tif->tif_rawpos, w.tif->tif_rawdata + 8);
    }
    ASSERT_EQ(TIFFWriteScanline(w.tif, line.data(), 2, 0), 1);
    ASSERT_EQ(TIFFWriteScanline(w.tif, line.data(), 3, 0), 1);
    ASSERT_EQ(TIFFFlushData(w.tif), 1);
    EXPECT_EQ(w.stored(0), std::vector<uint8_t>(16, 3));
}

TEST(WriteEncodedStrip, SameSizeRewritesInPlaceLargerMovesToTheEnd) {
    MessageLog log;
    Writer w("w");
    // 16×4 8-bit with 4 rows per strip: one strip of 64 bytes.
    SetStrips(w.tif, 16, 4, 8, 1, 4);
    std::vector<uint8_t> a(64, 1);
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 0, a.data(), 64), 64);
    const uint64_t first = w.dir().td_stripoffset[0];
    const size_t size = w.file.data.size();
    // The first strip lands right after the 8-byte classic header.
    EXPECT_EQ(first, 8u);

    std::vector<uint8_t> b(64, 2);
    // The flag is cleared so the next check shows whether an equal-size rewrite touches the strip
    // arrays.
    w.tif->tif_flags &= ~TIFF_DIRTYSTRILES;
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 0, b.data(), 64), 64);
    EXPECT_EQ(w.dir().td_stripoffset[0], first);
    EXPECT_EQ(w.file.data.size(), size);
    EXPECT_EQ(w.stored(0), b);
    EXPECT_FALSE(w.tif->tif_flags & TIFF_DIRTYSTRILES) << "nothing changed in the arrays";

    std::vector<uint8_t> c(100, 3);
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 0, c.data(), 100), 100);
    // A strip that no longer fits is appended at the old end of the file. Its old 64 bytes stay
    // where they were, so the file grows by exactly the new 100.
    EXPECT_EQ(w.dir().td_stripoffset[0], size);
    EXPECT_EQ(w.file.data.size(), size + 100);
    EXPECT_EQ(w.stored(0), c);
    EXPECT_TRUE(w.tif->tif_flags & TIFF_DIRTYSTRILES);
    EXPECT_TRUE(log.errors().empty());
}

TEST(WriteEncodedStrip, StripsPastTheEndGrowTheArrays) {
    MessageLog log;
    Writer w("w");
    SetStrips(w.tif, 4, 8, 8, 1, 2);
    // Image length 8 at 2 rows per strip means 4 strips, but the arrays stay empty until the first
    // write.
    ASSERT_EQ(w.dir().td_nstrips, 0u) << "arrays are set up by the first write";
    std::vector<uint8_t> s(8, 5);
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 4, s.data(), 8), 8);
    // Strip 4 lies past the 4 the image implies, so the arrays grow to 5 entries.
    EXPECT_EQ(w.dir().td_nstrips, 5u);
    // A strip far beyond the end makes room up to it, never past the arrays.
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 20, s.data(), 8), 8);
    ASSERT_EQ(w.dir().td_nstrips, 21u);
    // Skipped entries keep offset 0.
    for (uint32_t i = 5; i < 20; ++i) EXPECT_EQ(w.dir().td_stripoffset[i], 0u);
    EXPECT_EQ(w.stored(20), s);
    // Growing by encoded strips extends only the arrays, not the image length.
    EXPECT_EQ(w.dir().td_imagelength, 8u);
    EXPECT_TRUE(log.errors().empty());
}

TEST(WriteRawStrip, WritesToOneStripAppend) {
    MessageLog log;
    Writer w("w");
    SetStrips(w.tif, 4, 8, 8, 1, 2);
    const std::vector<uint8_t> a(100, 7), b(100, 9);
    // The library call takes a non-const pointer, hence the cast. The same strip is written twice,
    // and the second write appends to the first.
    ASSERT_EQ(TIFFWriteRawStrip(w.tif, 3, const_cast<uint8_t*>(a.data()), 100), 100);
    ASSERT_EQ(TIFFWriteRawStrip(w.tif, 3, const_cast<uint8_t*>(b.data()), 100), 100);
    EXPECT_EQ(w.dir().td_stripbytecount[3], 200u);
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(w.stored(3), both);
    EXPECT_TRUE(log.errors().empty());
}

// Bytes appended to a tile whose data no longer ends where the file goes on
// are moved so that the tile stays in one piece.
TEST(WriteRawTile, InterleavedTilesStayContiguous) {
    MessageLog log;
    Writer w("w");
    SetTiles(w.tif, 32, 16, 8, 1, 16, 16);
    std::vector<uint8_t> a = Bytes(10, 0), b = Bytes(10, 100), c = Bytes(10, 200);
    ASSERT_EQ(TIFFWriteRawTile(w.tif, 0, a.data(), 10), 10);
    ASSERT_EQ(TIFFWriteRawTile(w.tif, 1, b.data(), 10), 10);
    // Tile 1's data now follows tile 0, so this append cannot extend tile 0 in place.
    ASSERT_EQ(TIFFWriteRawTile(w.tif, 0, c.data(), 10), 10);
    std::vector<uint8_t> ac = a;
    ac.insert(ac.end(), c.begin(), c.end());
    EXPECT_EQ(w.stored(0), ac);
    EXPECT_EQ(w.stored(1), b);
    EXPECT_TRUE(log.errors().empty());
}

// A strip rewritten in place through a small buffer: its first part fits the
// old space, the rest does not, so what was written moves to the end.
TEST(AppendToStrip, RewriteInPlaceThatOutgrowsItsSpaceMoves) {
    MessageLog log;
    Writer w("w");
    SetStrips(w.tif, 4, 8, 8, 1, 8);
    std::vector<uint8_t> old(20, 0xEE);
    // 20 old bytes at offset 8, which is the space an in-place rewrite can reuse.
    ASSERT_EQ(TIFFWriteRawStrip(w.tif, 0, old.data(), 20), 20);
    // A 16-byte buffer holds 4 rows. The first 16 bytes fit the old 20, but the full 32 do not, so
    // the rewrite moves to the end of the file.
    ASSERT_EQ(TIFFWriteBufferSetup(w.tif, nullptr, 16), 1);
    for (uint32_t r = 0; r < 8; ++r) {
        std::vector<uint8_t> line(4, static_cast<uint8_t>(r + 1));
        ASSERT_EQ(TIFFWriteScanline(w.tif, line.data(), r, 0), 1) << r;
    }
    ASSERT_EQ(TIFFFlushData(w.tif), 1);
    std::vector<uint8_t> want;
    for (uint8_t r = 1; r <= 8; ++r) want.insert(want.end(), 4, r);
    EXPECT_EQ(w.stored(0), want);
    // The new offset is 8 + 20 = 28. The file is then 28 + 32 = 60 bytes, with the 20 old bytes
    // left behind.
    EXPECT_EQ(w.dir().td_stripoffset[0], 8u + 20u) << "moved to the end, right after the old data";
    EXPECT_EQ(w.file.data.size(), 8u + 20u + 32u);
    EXPECT_TRUE(log.errors().empty());
}

// Client procedures over a pretend file of `size` bytes of which only the
// first bytes are kept, so that offsets near 4 GiB cost no memory.
struct HugeFile {
    std::vector<uint8_t> head;
    uint64_t size = 0, pos = 0;
    // The client handle is the HugeFile itself, passed as client data to TIFFClientOpen.
    static HugeFile* Self(thandle h) { return static_cast<HugeFile*>(h); }
    static tmsize Read(thandle h, void* buf, tmsize n) {
        HugeFile* f = Self(h);
        // Reads stop at the pretend size. Bytes past head read as zeros.
        const uint64_t got =
            f->pos >= f->size ? 0 : std::min<uint64_t>(static_cast<uint64_t>(n), f->size - f->pos);
        std::memset(buf, 0, static_cast<size_t>(got));
        for (uint64_t i = 0; i < got && f->pos + i < f->head.size(); ++i)
            static_cast<uint8_t*>(buf)[i] = f->head[f->pos + i];
        f->pos += got;
        return static_cast<tmsize>(got);
    }
    static tmsize Write(thandle h, void* buf, tmsize n) {
        HugeFile* f = Self(h);
        // Only bytes below 4096 are kept, enough for the header and the directory. Later bytes are
        // counted and dropped.
        for (tmsize i = 0; i < n && f->pos + static_cast<uint64_t>(i) < 4096; ++i) {
            const uint64_t at = f->pos + static_cast<uint64_t>(i);
            if (at >= f->head.size()) f->head.resize(at + 1);
            f->head[at] = static_cast<uint8_t*>(buf)[i];
        }
        f->pos += static_cast<uint64_t>(n);
        // Writes past the end extend the pretend size.
        f->size = std::max(f->size, f->pos);
        return n;
    }
    static toff Seek(thandle h, toff off, int whence) {
        HugeFile* f = Self(h);
        // SEEK_END and SEEK_CUR count from size or pos. Anything else counts from 0.
        f->pos = (whence == SEEK_END ? f->size : whence == SEEK_CUR ? f->pos : 0) + off;
        return f->pos;
    }
    static int Close(thandle) { return 0; }
    static toff Size(thandle h) { return Self(h)->size; }
};

TEST(AppendToStrip, ClassicFilesStopAtFourGigabytes) {
    struct Case {
        const char* mode;
        bool fits;
    };
    for (const Case c : {Case{"w", false}, Case{"w8", true}}) {
        SCOPED_TRACE(c.mode);
        MessageLog log;
        HugeFile f;
        TIFF* tif =
            TIFFClientOpen("huge.tif", c.mode, &f, HugeFile::Read, HugeFile::Write, HugeFile::Seek,
                           HugeFile::Close, HugeFile::Size, nullptr, nullptr);
        ASSERT_NE(tif, nullptr);
        // One row of 512 bytes, written as a single strip.
        SetStrips(tif, 512, 1, 8, 1, 1);
        f.size = 0xFFFFFF00u;  // 256 bytes below 4 GiB
        std::vector<uint8_t> strip(512, 1);
        // The strip would be appended at 0xFFFFFF00. Its 512 bytes end 256 bytes past the 32-bit
        // limit, so only BigTIFF can hold it.
        EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, strip.data(), 512), c.fits ? 512 : -1);
        EXPECT_EQ(log.HasError("Maximum TIFF file size exceeded"), !c.fits);
        if (c.fits) {
            EXPECT_EQ(tif->tif_dir.td_stripoffset[0], 0xFFFFFF00u);
            EXPECT_EQ(f.size, uint64_t{0xFFFFFF00u} + 512);
        }
        TIFFClose(tif);
    }
}

// Written samples are put in the file's byte order and, uncompressed, in its
// fill order, in the caller's buffer as well.
TEST(WriteEncodedStrip, SamplesTakeTheFileByteAndBitOrder) {
    struct Case {
        const char* mode;
        uint16_t bits;
        uint16_t fill;
    };
    // Mirrors a byte's bits, moving bit i to bit 7−i. For example 0x01 becomes 0x80, and 0x03
    // becomes 0xC0.
    const auto reversed = [](uint8_t b) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
        return r;
    };
    for (const Case c : {Case{"w", 16, FILLORDER_MSB2LSB}, Case{"wb", 16, FILLORDER_MSB2LSB},
                         Case{"wb", 32, FILLORDER_MSB2LSB}, Case{"wb", 64, FILLORDER_MSB2LSB},
                         Case{"w", 8, FILLORDER_LSB2MSB}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.bits) + " fill " +
                     std::to_string(c.fill));
        MessageLog log;
        Writer w(c.mode);
        SetStrips(w.tif, 4, 2, c.bits, 1, 1);
        ASSERT_TRUE(TIFFSetField(w.tif, TIFFTAG_FILLORDER, c.fill));
        // Bytes per row of 4 samples: 8 for 16-bit, 16 for 32-bit, 32 for 64-bit.
        const size_t row = 4 * c.bits / 8;
        // Bytes count up from 1, so every byte differs and any reordering is visible.
        const std::vector<uint8_t> host = Bytes(2 * row, 1);
        std::vector<uint8_t> file = host;
        const size_t width = c.bits / 8;
        // Expected file bytes: for "wb" each sample's bytes are reversed, and for "w" the host
        // bytes stay as they are. The LSB2MSB fill order then mirrors the bits of every byte.
        if (std::string(c.mode) == "wb")
            for (size_t i = 0; i < file.size(); i += width)
                std::reverse(file.begin() + i, file.begin() + i + width);
        if (c.fill == FILLORDER_LSB2MSB)
            std::transform(file.begin(), file.end(), file.begin(), reversed);

        // Row 0 as a strip, row 1 as a scanline.
        std::vector<uint8_t> buf(host.begin(), host.begin() + row);
        ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 0, buf.data(), static_cast<tmsize>(row)),
                  static_cast<tmsize>(row));
        // The conversion happens in the caller's buffer, so after the call it already holds
        // file-order bytes.
        EXPECT_EQ(buf, std::vector<uint8_t>(file.begin(), file.begin() + row))
            << "the caller's buffer";
        // Refilled with host bytes, because the previous contents were converted.
        buf.assign(host.begin() + row, host.end());
        ASSERT_EQ(TIFFWriteScanline(w.tif, buf.data(), 1, 0), 1);
        ASSERT_EQ(TIFFFlushData(w.tif), 1);
        EXPECT_EQ(w.stored(0), std::vector<uint8_t>(file.begin(), file.begin() + row));
        EXPECT_EQ(w.stored(1), std::vector<uint8_t>(file.begin() + row, file.end()));
        EXPECT_TRUE(log.errors().empty());
    }
}

// 20×16 with 16×16 8-bit tiles gives two tiles of 256 bytes each. Tile 1 starts at column 16,
// which tif_row and tif_col must record.
TEST(WriteEncodedTile, CountBelowOneOrAboveTheTileSizeTakesTheWholeTile) {
    struct Case {
        tmsize cc, taken;
    };
    for (const Case c :
         {Case{-1, 256}, Case{0, 256}, Case{1000, 256}, Case{256, 256}, Case{100, 100}}) {
        SCOPED_TRACE(c.cc);
        MessageLog log;
        Writer w("w");
        SetTiles(w.tif, 20, 16, 8, 1, 16, 16);
        std::vector<uint8_t> data = Bytes(1000, 3);
        ASSERT_EQ(TIFFWriteEncodedTile(w.tif, 1, data.data(), c.cc), c.taken);
        EXPECT_EQ(w.stored(1), std::vector<uint8_t>(data.begin(), data.begin() + c.taken));
        EXPECT_EQ(w.tif->tif_row, 0u);
        EXPECT_EQ(w.tif->tif_col, 16u);
        EXPECT_TRUE(log.errors().empty());
    }
    // TIFFWriteTile finds the tile holding a pixel.
    MessageLog log;
    Writer w("w");
    // 20×40 with 16×16 tiles gives 2 across and 3 down, 6 tiles per plane, across 2 planes.
    SetTiles(w.tif, 20, 40, 8, 2, 16, 16, PLANARCONFIG_SEPARATE);
    std::vector<uint8_t> data = Bytes(256, 9);
    ASSERT_EQ(TIFFWriteTile(w.tif, data.data(), 17, 33, 0, 1), 256);
    // Pixel (17, 33) is in tile column 1, row 2: 2·2+1 = 5 in plane 1, and 6+5 = 11 overall.
    EXPECT_EQ(w.stored(6 + 5), data);
    // Columns run 0..19, so x = 20 is refused.
    EXPECT_EQ(TIFFWriteTile(w.tif, data.data(), 20, 0, 0, 0), -1);
    EXPECT_TRUE(log.HasError("20: Col out of range, max 19"));
}

TEST(WriteFunctions, RefuseWhatTheHandleOrDirectoryDoesNotAllow) {
    struct Case {
        const char* name;
        const char* mode;  // null: a read-only open of a built file
        std::function<void(TIFF*)> setup;
        std::function<bool(TIFF*)> fails;
        const char* message;
    };
    // A zeroed 4096-byte buffer serves as data for every call in the table.
    std::vector<uint8_t> buf(4096, 0);
    uint8_t* const p = buf.data();
    // 16 rows at 4 per strip give 4 strips, or 8 strips over 2 separate planes. A 32×16 image with
    // 16×16 tiles gives 2 tiles.
    const auto strips = [](TIFF* t) { SetStrips(t, 16, 16, 8, 1, 4); };
    const auto planes = [](TIFF* t) { SetStrips(t, 16, 16, 8, 2, 4, PLANARCONFIG_SEPARATE); };
    const auto tiles = [](TIFF* t) { SetTiles(t, 32, 16, 8, 1, 16, 16); };
    // Each case runs its setup, then an action that returns true when the write fails as expected.
    // The library must also log the given message.
    const Case cases[] = {
        {"read-only", nullptr, [](TIFF*) {},
         [&](TIFF* t) { return TIFFWriteScanline(t, p, 0, 0) == -1; }, "File not open for writing"},
        {"tiles to strips", "w", strips,
         [&](TIFF* t) { return TIFFWriteEncodedTile(t, 0, p, -1) == -1; },
         "Can not write tiles to a striped image"},
        {"scanlines to tiles", "w", tiles,
         [&](TIFF* t) { return TIFFWriteScanline(t, p, 0, 0) == -1; },
         "Can not write scanlines to a tiled image"},
        {"strips to tiles after tiles", "w", tiles,
         [&](TIFF* t) {
             // The raw tile write must succeed first. The strip write that follows must then be
             // refused, with the message shown.
             return TIFFWriteRawTile(t, 0, p, 8) == 8 && TIFFWriteRawStrip(t, 0, p, 8) == -1;
         },
         "Can not write scanlines to a tiled image"},
        {"no image width", "w", [](TIFF*) {},
         [&](TIFF* t) { return TIFFWriteEncodedStrip(t, 0, p, 8) == -1; },
         "Must set \"ImageWidth\" before writing data"},
        {"sample out of range", "w", planes,
         [&](TIFF* t) { return TIFFWriteScanline(t, p, 0, 2) == -1; },
         "2: Sample out of range, max 2"},
        {"grow planes by strips", "w", planes,
         [&](TIFF* t) { return TIFFWriteEncodedStrip(t, 8, p, 64) == -1; },
         "Can not grow image by strips when using separate planes"},
        {"grow planes by raw strips", "w", planes,
         [&](TIFF* t) { return TIFFWriteRawStrip(t, 8, p, 64) == -1; },
         "Can not grow image by strips when using separate planes"},
        {"tile out of range", "w", tiles,
         [&](TIFF* t) { return TIFFWriteEncodedTile(t, 2, p, -1) == -1; },
         "Tile 2 out of range, max 2"},
        {"raw tile out of range", "w", tiles,
         [&](TIFF* t) { return TIFFWriteRawTile(t, 5, p, 1) == -1; }, "Tile 5 out of range, max 2"},
        {"negative count", "w", strips,
         [&](TIFF* t) { return TIFFWriteEncodedStrip(t, 0, p, -2) == -1; },
         "Invalid byte count -2"},
        {"negative raw count", "w", strips,
         [&](TIFF* t) { return TIFFWriteRawStrip(t, 0, p, -2) == -1; }, "Invalid byte count -2"},
        {"no encoder", "w",
         [&](TIFF* t) {
             strips(t);
             // ASSERT may be used here because the lambda returns void. No encoder exists for this
             // scheme number.
             ASSERT_TRUE(TIFFSetField(t, TIFFTAG_COMPRESSION, 12345));
         },
         [&](TIFF* t) { return TIFFWriteEncodedStrip(t, 0, p, 64) == -1; },
         "Compression scheme 12345 strip encoding is not implemented"},
        {"empty caller buffer", "w", strips,
         [&](TIFF* t) { return TIFFWriteBufferSetup(t, p, 0) == 0; }, "Invalid buffer size"},
        {"too many tiles", "w", [](TIFF* t) { SetTiles(t, 16u << 15, 16u << 14, 8, 1, 16, 16); },
         [&](TIFF* t) { return TIFFWriteEncodedTile(t, 0, p, -1) == -1; },
         "Too large Strip/Tile Offsets/ByteCounts arrays"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageLog log;
        // A null mode opens the built read-only image. Every other case starts from an empty
        // in-memory file.
        MemFile f(c.mode ? std::vector<uint8_t>{} : ReadOnlyImage());
        TIFF* tif = f.Open(c.mode ? c.mode : "r");
        ASSERT_NE(tif, nullptr);
        c.setup(tif);
        EXPECT_TRUE(c.fails(tif));
        // front() is reached only when errors is not empty.
        EXPECT_TRUE(log.HasError(c.message)) << (log.errors().empty() ? "" : log.errors().front());
        tif->tif_mode = O_RDONLY;  // nothing of a half-set directory is written
        TIFFClose(tif);
    }
}

TEST(TIFFSetupStrips, OneStripPerPlaneUntilTheLengthIsKnown) {
    MessageLog log;
    Writer w("w");
    // Image length 0: setup still succeeds, with 3 entries for this 3-sample contiguous image.
    SetStrips(w.tif, 16, 0, 8, 3, 4);
    ASSERT_EQ(TIFFSetupStrips(w.tif), 1);
    EXPECT_EQ(w.dir().td_nstrips, 3u);
    EXPECT_EQ(w.dir().td_stripsperimage, 3u);
    EXPECT_TRUE(TIFFFieldSet(w.tif, FIELD_STRIPOFFSETS) &&
                TIFFFieldSet(w.tif, FIELD_STRIPBYTECOUNTS));

    Writer p("w");
    SetTiles(p.tif, 40, 40, 8, 3, 16, 16, PLANARCONFIG_SEPARATE);
    ASSERT_EQ(TIFFSetupStrips(p.tif), 1);
    // 40 pixels at 16 per tile round up to 3, so 3·3 = 9 tiles per plane and 27 over 3 planes. All
    // entries start at zero.
    EXPECT_EQ(p.dir().td_nstrips, 27u);
    EXPECT_EQ(p.dir().td_stripsperimage, 9u);
    for (uint32_t i = 0; i < 27; ++i)
        EXPECT_EQ(p.dir().td_stripoffset[i] | p.dir().td_stripbytecount[i], 0u);
}

TEST(TIFFWriteBufferSetup, DefaultSizeIsTheStripSizeAndATenthAtLeast8K) {
    MessageLog log;
    // A 100×4 strip is 400 bytes, and the buffer is raised to the 8192 floor. A 100×1000 strip is
    // 100000 bytes, and adding a tenth makes 110000.
    for (const auto& [h, want] : {std::pair<uint32_t, tmsize>{4, 8192}, {1000, 110000}}) {
        Writer w("w");
        SetStrips(w.tif, 100, h, 8, 1, h);
        ASSERT_EQ(TIFFWriteBufferSetup(w.tif, nullptr, -1), 1);
        EXPECT_EQ(w.tif->tif_rawdatasize, want);
        EXPECT_TRUE(w.tif->tif_flags & TIFF_OWNRAWBUF);
    }
    // A caller's buffer is used as it is and never freed by the library.
    Writer w("w");
    SetStrips(w.tif, 4, 8, 8, 1, 8);
    std::vector<uint8_t> mine(12, 0);
    // A 12-byte caller buffer holds 3 of the 8 rows, so flushes happen between writes. The final
    // strip must still be complete and in order.
    ASSERT_EQ(TIFFWriteBufferSetup(w.tif, mine.data(), 12), 1);
    EXPECT_FALSE(w.tif->tif_flags & TIFF_OWNRAWBUF);
    std::vector<uint8_t> line(4, 6);
    for (uint32_t r = 0; r < 8; ++r) ASSERT_EQ(TIFFWriteScanline(w.tif, line.data(), r, 0), 1);
    ASSERT_EQ(TIFFFlushData(w.tif), 1);
    EXPECT_EQ(w.stored(0), std::vector<uint8_t>(32, 6));
    // The library keeps pointing at the caller's buffer; it did not replace it.
    EXPECT_EQ(w.tif->tif_rawdata, mine.data());
    EXPECT_TRUE(log.errors().empty());
}

// Rewriting a strip whose recorded byte count is absurd reserves no more
// buffer than a plausible strip needs.
TEST(WriteEncodedStrip, AbsurdOldByteCountReservesAPlausibleBuffer) {
    MessageLog log;
    TIFFOpenOptions* opts = log.Options();
    // Single allocations are capped at 1 MiB, so a buffer sized from the forged byte count would
    // exceed it.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, 1 << 20);
    Writer w("w", opts);
    SetStrips(w.tif, 16, 4, 8, 1, 4);
    std::vector<uint8_t> a(64, 1);
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 0, a.data(), 64), 64);
    // Forges a byte count of 2^40 for strip 0 before the rewrite.
    w.dir().td_stripbytecount[0] = uint64_t{1} << 40;
    ASSERT_EQ(TIFFWriteEncodedStrip(w.tif, 0, a.data(), 64), 64);
    EXPECT_LE(w.tif->tif_rawdatasize, 1 << 20);
    // The 64 new bytes fit within the recorded count, so the rewrite stays at offset 8 and the
    // count is reset to 64.
    EXPECT_EQ(w.dir().td_stripoffset[0], 8u);
    EXPECT_EQ(w.dir().td_stripbytecount[0], 64u);
    EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

TEST(TIFFFlush, ReadOnlyHandleWritesNothing) {
    MessageLog log;
    const std::vector<uint8_t> bytes = ReadOnlyImage();
    MemFile f(bytes);
    // The file is read without mapping, through the read procedure only.
    f.mappable = false;
    TIFF* tif = f.Open("r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFFlush(tif), 1);
    EXPECT_EQ(TIFFFlushData(tif), 1);
    TIFFClose(tif);
    // Both flush calls return success, and the file bytes are unchanged.
    EXPECT_EQ(f.data, bytes);
    EXPECT_TRUE(log.errors().empty());
}

// A client write that fails half way is reported with the row, and the
// handle still releases everything it holds.
TEST(AppendToStrip, FailedClientWriteIsReportedAndLeaksNothing) {
    struct Case {
        const char* name;
        std::function<bool(TIFF*)> fails;
        const char* message;
    };
    const Case cases[] = {
        {"scanlines",
         [](TIFF* t) {
             std::vector<uint8_t> line(16, 1);
             for (uint32_t r = 0; r < 4; ++r)
                 if (TIFFWriteScanline(t, line.data(), r, 0) != 1) return false;
             // Row 4 starts strip 1, so strip 0's 64 bytes are written out at this point.
             return TIFFWriteScanline(t, line.data(), 4, 0) == -1;  // strip 0 goes out
         },
         "Write error at scanline 4"},
        {"encoded strip",
         [](TIFF* t) {
             std::vector<uint8_t> strip(64, 1);
             // Strip 1 begins at row 4, which is why the message names scanline 4 here as well.
             return TIFFWriteEncodedStrip(t, 1, strip.data(), 64) == -1;
         },
         "Write error at scanline 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageLog log;
        MemFile f;
        // Each case writes a 64-byte strip (16×4 rows) right after the 8-byte header, beyond the 8
        // + 20 bytes set here.
        f.fail_write_after = 8 + 20;
        TIFF* tif = f.Open("w");
        ASSERT_NE(tif, nullptr);
        SetStrips(tif, 16, 8, 8, 1, 4);
        EXPECT_TRUE(c.fails(tif));
        EXPECT_TRUE(log.HasError(c.message)) << (log.errors().empty() ? "" : log.errors().front());
        TIFFClose(tif);
        // No error raised during or after the close may name the tif_cur_cumulated_mem_alloc
        // counter.
        for (const std::string& e : log.errors())
            EXPECT_EQ(e.find("tif_cur_cumulated_mem_alloc"), std::string::npos) << e;
    }
}

}  // namespace
}  // namespace quarvel::test
