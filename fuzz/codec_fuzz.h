// Shared body of the codec fuzz targets: the input is the encoded payload of
// a strip or tile, placed into a small well-formed image whose shape comes
// from the input's first byte, then decoded by strips or tiles and by
// scanlines, plain and mapped, in either byte order.
//
// Input layout: one configuration byte, then the payload.  Every strip or
// tile of the image points at the same payload.
//   bits 0-2: the image shape (kShapes)
//   bit 3:    big-endian file
//   bit 4:    mapped
//   bit 5:    the codec's alternative scheme number (Deflate: 8 or 32946)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "quarvel.h"

namespace quarvel::fuzz {

struct CodecShape {
    uint32_t width;
    uint32_t height;
    uint16_t bits;
    uint16_t spp;
    uint16_t format;
    uint16_t predictor;
    uint16_t planar;
    uint32_t rows;  // rows per strip, or the (square) tile size when tiled
    bool tiled;
};

inline constexpr CodecShape kShapes[] = {
    {64, 16, 8, 1, 1, 1, 1, 16, false},   // one 1024-byte grey strip
    {40, 20, 8, 3, 1, 2, 1, 16, true},    // RGB tiles of 16x16, horizontal predictor
    {64, 8, 16, 2, 1, 2, 1, 4, false},    // 16-bit grey+alpha strips, predictor
    {32, 8, 32, 1, 3, 3, 1, 8, false},    // float strip, floating-point predictor
    {16, 16, 64, 1, 3, 3, 1, 16, true},   // double tile, floating-point predictor
    {24, 6, 8, 3, 1, 2, 2, 3, false},     // separate planes, predictor
    {100, 3, 12, 1, 1, 1, 1, 3, false},   // 12-bit samples
    {64, 16, 32, 1, 2, 2, 1, 16, true},   // 32-bit integer tile, predictor
};

inline constexpr tmsize kCodecMaxAlloc = tmsize{256} << 20;

// A classic TIFF of the shape whose strips or tiles all hold the payload.
class CodecFileBuilder {
  public:
    explicit CodecFileBuilder(bool big_endian) : big_(big_endian) {}

    std::vector<uint8_t> Build(uint16_t scheme, const CodecShape& s, const uint8_t* payload, size_t n) {
        out_.clear();
        Put(big_ ? 0x4D4D : 0x4949, 2);
        Put(42, 2);
        Put(0, 4);  // first IFD: patched below
        const uint32_t data_at = 8;
        out_.insert(out_.end(), payload, payload + n);
        if (out_.size() % 2) out_.push_back(0);

        const uint32_t across = s.tiled ? (s.width + s.rows - 1) / s.rows : 1;
        const uint32_t down = (s.height + s.rows - 1) / s.rows;
        const uint32_t planes = s.planar == 2 ? s.spp : 1;
        const uint32_t count = across * down * planes;
        // The offset and byte-count arrays, out of line when they hold more
        // than one value.
        const uint32_t offsets_at = static_cast<uint32_t>(out_.size());
        for (uint32_t i = 0; i < count; ++i) Put(data_at, 4);
        const uint32_t counts_at = static_cast<uint32_t>(out_.size());
        for (uint32_t i = 0; i < count; ++i) Put(static_cast<uint32_t>(n), 4);
        const uint32_t bits_at = static_cast<uint32_t>(out_.size());
        for (uint32_t i = 0; i < s.spp; ++i) Put(s.bits, 2);

        struct E {
            uint16_t tag, type;
            uint32_t count, value;
        };
        std::vector<E> e = {
            {256, 4, 1, s.width},
            {257, 4, 1, s.height},
            {258, 3, s.spp, s.spp <= 2 ? s.bits : bits_at},
            {259, 3, 1, scheme},
            {262, 3, 1, s.spp >= 3 ? 2u : 1u},
        };
        if (!s.tiled) e.push_back({273, 4, count, count == 1 ? data_at : offsets_at});
        e.push_back({277, 3, 1, s.spp});
        if (!s.tiled) e.push_back({278, 4, 1, s.rows});
        if (!s.tiled) e.push_back({279, 4, count, count == 1 ? static_cast<uint32_t>(n) : counts_at});
        e.push_back({284, 3, 1, s.planar});
        e.push_back({317, 3, 1, s.predictor});
        if (s.tiled) {
            e.push_back({322, 4, 1, s.rows});
            e.push_back({323, 4, 1, s.rows});
            e.push_back({324, 4, count, count == 1 ? data_at : offsets_at});
            e.push_back({325, 4, count, count == 1 ? static_cast<uint32_t>(n) : counts_at});
        }
        if (s.spp == 2 || s.spp == 4) e.push_back({338, 3, 1, 2});
        e.push_back({339, 3, 1, s.format});

        const uint32_t ifd_at = static_cast<uint32_t>(out_.size());
        for (int i = 0; i < 4; ++i)
            out_[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(ifd_at >> (big_ ? 8 * (3 - i) : 8 * i));
        Put(static_cast<uint32_t>(e.size()), 2);
        for (const E& x : e) Entry(x.tag, x.type, x.count, x.value);
        Put(0, 4);
        return out_;
    }

  private:
    void Put(uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = big_ ? 8 * (bytes - 1 - i) : 8 * i;
            out_.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    // One entry; one or two SHORT values sit in the field (two equal ones
    // for two samples), everything else is given as the 32-bit field.
    void Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        Put(tag, 2);
        Put(type, 2);
        Put(count, 4);
        if (type == 3 && count == 1) {
            Put(value, 2);
            Put(0, 2);
        } else if (type == 3 && count == 2) {
            Put(value & 0xFFFF, 2);
            Put(value & 0xFFFF, 2);
        } else {
            Put(value, 4);
        }
    }

    bool big_;
    std::vector<uint8_t> out_;
};

// Decodes every strip or tile, then every scanline twice (the second pass
// restarts the strips), into a buffer of exactly the decoded size.
inline void DecodeEverything(TIFF* tif) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    const tmsize size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (size <= 0 || size > (tmsize{16} << 20)) return;
    void* buf = std::malloc(static_cast<size_t>(size));
    if (buf == nullptr) return;
    const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t i = 0; i < n; ++i) {
        if (tiled)
            (void)TIFFReadEncodedTile(tif, i, buf, size);
        else
            (void)TIFFReadEncodedStrip(tif, i, buf, size);
    }
    if (!tiled && TIFFScanlineSize(tif) <= size) {
        uint32_t height = 0;
        uint16_t spp = 1, planar = 1;
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        const uint16_t planes = planar == 2 ? spp : 1;
        for (int pass = 0; pass < 2; ++pass)
            for (uint16_t p = 0; p < planes; ++p)
                for (uint32_t row = 0; row < height; ++row) (void)TIFFReadScanline(tif, buf, row, p);
    }
    std::free(buf);
}

// The whole target: alt_scheme is used when bit 5 of the configuration is set.
inline int RunCodecFuzzer(uint16_t scheme, uint16_t alt_scheme, const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t config = data[0];
    const CodecShape& shape = kShapes[config % (sizeof kShapes / sizeof kShapes[0])];
    CodecFileBuilder builder((config & 0x08) != 0);
    const std::vector<uint8_t> file =
        builder.Build((config & 0x20) ? alt_scheme : scheme, shape, data + 1, size - 1);
    FuzzFile f{file.data(), file.size(), 0};
    TIFF* tif = OpenInput(&f, (config & 0x10) ? "rm" : "r", kCodecMaxAlloc);
    if (tif == nullptr) return 0;
    DecodeEverything(tif);
    TIFFClose(tif);
    return 0;
}

}  // namespace quarvel::fuzz
