// Shared by the ThunderScan and NeXT fuzz targets, whose images have 4-bit
// and 2-bit samples of any width: wraps the fuzzed code stream in a small
// valid TIFF file and reads it back every way the readers offer.
//
// Input layout: four option bytes, then the encoded data, which is shared
// out over the strips or tiles in equal pieces.
//   byte 0, 1: image width - 1 (little-endian, modulo kMaxWidth)
//   byte 2:    image length - 1 (modulo kMaxLength)
//   byte 3:    bits 0-3 pick the codec's layout, bit 4 tiles (16 x 16),
//              bit 5 big-endian file, bit 6 mapped reading, bit 7 one row
//              per strip (else four)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "quarvel.h"

namespace quarvel::fuzz {

struct CodecLayout {
    uint16_t bits, samples, format, predictor, planar;
};

constexpr uint32_t kMaxWidth = 700;
constexpr uint32_t kMaxLength = 40;
constexpr tmsize kMaxCumulatedAlloc = tmsize{64} << 20;

class TiffWriter {
  public:
    explicit TiffWriter(bool big) : big_(big) {}
    void Put16(uint16_t v) { Put(v, 2); }
    void Put32(uint32_t v) { Put(v, 4); }
    void Put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * (big_ ? n - 1 - i : i))));
    }
    std::vector<uint8_t> bytes;

  private:
    bool big_;
};

// A classic TIFF: header, the data blocks, then one IFD.
inline std::vector<uint8_t> BuildCodecImage(uint16_t compression, const CodecLayout& layout,
                                            const uint8_t* opts, const uint8_t* data, size_t size) {
    const uint32_t width = 1 + (uint32_t{opts[0]} | uint32_t{opts[1]} << 8) % kMaxWidth;
    const uint32_t length = 1 + opts[2] % kMaxLength;
    const bool tiled = opts[3] & 0x10;
    const bool big = opts[3] & 0x20;
    const uint32_t rows = opts[3] & 0x80 ? 1 : 4;
    const uint32_t planes = layout.planar == 2 ? layout.samples : 1;
    const uint32_t per_plane = tiled ? ((width + 15) / 16) * ((length + 15) / 16) : (length + rows - 1) / rows;
    const uint32_t blocks = per_plane * planes;

    TiffWriter w(big);
    w.bytes = {static_cast<uint8_t>(big ? 'M' : 'I'), static_cast<uint8_t>(big ? 'M' : 'I')};
    w.Put16(42);
    w.Put32(0);  // IFD offset, patched below
    std::vector<uint32_t> offsets, counts;
    const size_t piece = size / blocks;
    for (uint32_t i = 0; i < blocks; ++i) {
        const size_t n = i + 1 == blocks ? size - piece * i : piece;
        offsets.push_back(static_cast<uint32_t>(w.bytes.size()));
        counts.push_back(static_cast<uint32_t>(n));
        w.bytes.insert(w.bytes.end(), data + piece * i, data + piece * i + n);
    }
    const auto array_at = [&](const std::vector<uint32_t>& v) {
        if (w.bytes.size() % 2) w.bytes.push_back(0);
        const auto at = static_cast<uint32_t>(w.bytes.size());
        for (uint32_t x : v) w.Put32(x);
        return at;
    };
    const uint32_t offsets_at = array_at(offsets);
    const uint32_t counts_at = array_at(counts);
    if (w.bytes.size() % 2) w.bytes.push_back(0);
    const auto ifd = static_cast<uint32_t>(w.bytes.size());
    for (unsigned i = 0; i < 4; ++i) w.bytes[4 + i] = static_cast<uint8_t>(ifd >> (8 * (big ? 3 - i : i)));

    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const bool predictor = layout.predictor != 1;
    std::vector<Entry> e = {
        {256, 4, 1, width},
        {257, 4, 1, length},
        {258, 3, 1, layout.bits},
        {259, 3, 1, compression},
        {262, 3, 1, layout.samples >= 3 ? 2u : 1u},
        {static_cast<uint16_t>(tiled ? 324 : 273), 4, blocks, blocks == 1 ? offsets[0] : offsets_at},
        {277, 3, 1, layout.samples},
        {278, 4, 1, rows},
        {static_cast<uint16_t>(tiled ? 325 : 279), 4, blocks, blocks == 1 ? counts[0] : counts_at},
        {284, 3, 1, layout.planar},
        {317, 3, 1, layout.predictor},
        {322, 3, 1, 16},
        {323, 3, 1, 16},
        {339, 3, 1, layout.format},
    };
    w.Put16(0);  // entry count, patched below
    uint16_t n = 0;
    for (const Entry& x : e) {
        if ((x.tag == 278 && tiled) || ((x.tag == 322 || x.tag == 323) && !tiled) || (x.tag == 317 && !predictor))
            continue;
        // Sorted by tag: the tile tags replace the strip ones in place.
        w.Put16(x.tag);
        w.Put16(x.type);
        w.Put32(x.count);
        if (x.type == 3 && x.count == 1) {
            w.Put16(static_cast<uint16_t>(x.value));
            w.Put16(0);
        } else {
            w.Put32(x.value);
        }
        ++n;
    }
    w.Put32(0);
    w.bytes[ifd] = static_cast<uint8_t>(big ? n >> 8 : n);
    w.bytes[ifd + 1] = static_cast<uint8_t>(big ? n : n >> 8);
    return w.bytes;
}

// Reads every strip or tile whole and, for strips, every scanline.
inline void ReadCodecImage(const std::vector<uint8_t>& file, bool mapped) {
    FuzzFile f{file.data(), file.size(), 0};
    TIFF* tif = OpenInput(&f, mapped ? "rm" : "r", kMaxCumulatedAlloc);
    if (!tif) return;
    const bool tiled = TIFFIsTiled(tif) != 0;
    const tmsize size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (size > 0 && size < (tmsize{16} << 20)) {
        void* buf = std::malloc(static_cast<size_t>(size));
        if (buf) {
            const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
            for (uint32_t i = 0; i < n; ++i) {
                if (tiled)
                    (void)TIFFReadEncodedTile(tif, i, buf, size);
                else
                    (void)TIFFReadEncodedStrip(tif, i, buf, size);
            }
            uint32_t length = 0;
            uint16_t planar = 1, samples = 1;
            TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
            TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
            TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
            if (!tiled && TIFFScanlineSize(tif) <= size) {
                for (uint16_t s = 0; s < (planar == 2 ? samples : 1); ++s)
                    for (uint32_t row = 0; row < length; ++row) (void)TIFFReadScanline(tif, buf, row, s);
            }
            std::free(buf);
        }
    }
    TIFFClose(tif);
}

inline int FuzzCodec(uint16_t compression, const CodecLayout* layouts, size_t nlayouts, const uint8_t* bytes,
                     size_t size) {
    if (size < 4) return 0;
    const CodecLayout& layout = layouts[(bytes[3] & 0x0F) % nlayouts];
    const std::vector<uint8_t> file = BuildCodecImage(compression, layout, bytes, bytes + 4, size - 4);
    ReadCodecImage(file, (bytes[3] & 0x40) != 0);
    return 0;
}

}  // namespace quarvel::fuzz
