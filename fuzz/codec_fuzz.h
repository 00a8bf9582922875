// The body of every codec fuzz target: the input's payload becomes the
// encoded data of a small well-formed image whose shape the input picks, and
// the image is read back every way the readers offer: whole strips or tiles,
// then scanlines twice (the second pass restarts the strips), mapped or not,
// from either byte order.  A target only names its scheme numbers and the
// sample layouts that fit its codec:
//
//   constexpr SampleLayout kLayouts[] = {{4, 1, 1, 1, 1}, ...};
//   constexpr CodecTarget kTarget{COMPRESSION_X, COMPRESSION_X, kLayouts};
//   extern "C" int LLVMFuzzerInitialize(int*, char***) { return SilenceGlobalHandlers(); }
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
//       return RunCodecFuzzer(kTarget, d, n);
//   }
// (names in quarvel::fuzz)
//
// Input layout: five option bytes, then the payload.
//   bytes 0-1: image width - 1 (little-endian, modulo kMaxWidth)
//   byte 2:    image length - 1 (modulo kMaxLength)
//   byte 3:    bits 0-3 the sample layout (modulo the target's table),
//              bit 4 tiled, bit 5 big-endian file, bit 6 unmapped reading ('m'),
//              bit 7 the target's alternative scheme number
//   byte 4:    bits 0-5 rows per strip - 1, bit 6 the payload is shared out
//              over the strips or tiles in equal pieces (else every one holds
//              all of it), bit 7 tiles of 32 x 32 (else 16 x 16)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_input.h"
#include "quarvel.h"
#include "support/tiff_builder.h"

namespace quarvel::fuzz {

struct SampleLayout {
    uint16_t bits, samples, format, predictor, planar;
};

struct CodecTarget {
    uint16_t scheme;
    uint16_t alt_scheme;  // chosen by bit 7 of byte 3 (Deflate: 8 beside 32946)
    std::span<const SampleLayout> layouts;
};

// For the general-purpose codecs: 8-bit grey, RGB, 16-bit grey and alpha,
// float and double, separate planes, 12-bit and 32-bit integer samples, most
// with the horizontal or floating-point predictor.
inline constexpr SampleLayout kPredictorLayouts[] = {
    {8, 1, 1, 1, 1},  {8, 3, 1, 2, 1}, {16, 2, 1, 2, 1}, {32, 1, 3, 3, 1},
    {64, 1, 3, 3, 1}, {8, 3, 1, 2, 2}, {12, 1, 1, 1, 1}, {32, 1, 2, 2, 1},
};

inline constexpr size_t kOptionBytes = 5;
inline constexpr uint32_t kMaxWidth = 700;
inline constexpr uint32_t kMaxLength = 40;
inline constexpr tmsize kCodecMaxAlloc = tmsize{256} << 20;

// The classic TIFF the options describe, with the payload as its data.
inline std::vector<uint8_t> BuildCodecImage(const CodecTarget& target, const uint8_t* opts,
                                            const uint8_t* payload, size_t size) {
    using namespace quarvel::test;
    const SampleLayout& layout = target.layouts[(opts[3] & 0x0F) % target.layouts.size()];
    const uint32_t width = 1 + (uint32_t{opts[0]} | uint32_t{opts[1]} << 8) % kMaxWidth;
    const uint32_t length = 1 + opts[2] % kMaxLength;
    const bool tiled = (opts[3] & 0x10) != 0;
    const bool split = (opts[4] & 0x40) != 0;
    const uint32_t rows = 1 + (opts[4] & 0x3F);
    const uint32_t tile = (opts[4] & 0x80) ? 32 : 16;
    const uint32_t planes = layout.planar == 2 ? layout.samples : 1;
    const uint32_t per_plane = tiled ? ((width + tile - 1) / tile) * ((length + tile - 1) / tile)
                                     : (length + rows - 1) / rows;
    const uint32_t blocks = per_plane * planes;

    TiffBytes b((opts[3] & 0x20) ? kBig : kLittle, kClassic);
    std::vector<Val> offsets, counts;
    if (split) {
        const size_t piece = size / blocks;
        for (uint32_t i = 0; i < blocks; ++i) {
            const size_t n = i + 1 == blocks ? size - piece * i : piece;
            offsets.emplace_back(
                b.blob(std::vector<uint8_t>(payload + piece * i, payload + piece * i + n)));
            counts.emplace_back(n);
        }
    } else {
        const Ref all = b.blob(std::vector<uint8_t>(payload, payload + size));
        offsets.assign(blocks, Val(all));
        counts.assign(blocks, Val(size));
    }
    b.ifd()
        .entry(256, kLong, 1, width)
        .entry(257, kLong, 1, length)
        .entry(258, kShort, layout.samples, std::vector<Val>(layout.samples, Val(layout.bits)))
        .entry(259, kShort, 1, (opts[3] & 0x80) ? target.alt_scheme : target.scheme)
        .entry(262, kShort, 1, layout.samples >= 3 ? 2 : 1);
    if (!tiled) b.entry(273, kLong, blocks, offsets);
    b.entry(277, kShort, 1, layout.samples);
    if (!tiled) b.entry(278, kLong, 1, rows).entry(279, kLong, blocks, counts);
    b.entry(284, kShort, 1, layout.planar);
    if (layout.predictor != 1) b.entry(317, kShort, 1, layout.predictor);
    if (tiled) {
        b.entry(322, kLong, 1, tile)
            .entry(323, kLong, 1, tile)
            .entry(324, kLong, blocks, offsets)
            .entry(325, kLong, blocks, counts);
    }
    if (layout.samples == 2 || layout.samples == 4) b.entry(338, kShort, 1, 2);
    b.entry(339, kShort, 1, layout.format);
    return b.build();
}

// Decodes every strip or tile, then every scanline twice, into a buffer of
// exactly the decoded size.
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
                for (uint32_t row = 0; row < height; ++row)
                    (void)TIFFReadScanline(tif, buf, row, p);
    }
    std::free(buf);
}

inline int RunCodecFuzzer(const CodecTarget& target, const uint8_t* data, size_t size) {
    if (size < kOptionBytes) return 0;
    const std::vector<uint8_t> file =
        BuildCodecImage(target, data, data + kOptionBytes, size - kOptionBytes);
    MemFile f = MemFile::View(file);
    TIFF* tif = OpenInput(&f, (data[3] & 0x40) ? "rm" : "r", kCodecMaxAlloc);
    if (tif == nullptr) return 0;
    DecodeEverything(tif);
    TIFFClose(tif);
    return 0;
}

}  // namespace quarvel::fuzz
