// The put routines: each turns one rectangle of decoded samples into raster
// pixels, plus the choice of routine and the lookup tables they use.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/handle.h"
#include "quarvel.h"
#include "rgba/color.h"
#include "rgba/rgba_image.h"

namespace quarvel::rgba {
namespace {

// Must cover what TIFFYCbCrToRGBInit lays out after the record: its size rounded up to 8, 1024
// clamp bytes and five 256-entry int32 tables (5120 bytes).
constexpr size_t kYCbCrStateSize = 6192;  // record, clamp table, five tables

// Raster pixels hold red in the low byte and alpha in the top byte; Pack(1, 2, 3) is 0xFF030201,
// fully opaque.
uint32_t Pack(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16 | 0xFFU << 24; }
uint32_t Pack4(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

// Reads a 16-bit sample in the host's byte order; memcpy allows unaligned input.
uint16_t Load16(const unsigned char* p) {
    uint16_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Shorthand for the loops: h rows of w pixels, raster moving on by toskew.
template <typename PixelFn>
void ForEachRow(uint32_t* cp, uint32_t w, uint32_t h, int32_t toskew, PixelFn&& row) {
    for (uint32_t y = 0; y < h; ++y) {
        row(cp);
        // Each row advances w + toskew pixels, so a negative toskew moves the output back through
        // memory.
        cp += static_cast<ptrdiff_t>(w) + toskew;
    }
}

// ---- Interleaved samples ----

// Whole-byte pixels of bytes_per_pixel bytes each; pixel(p) gives one pixel.
template <typename PixelFn>
void PutContigBytes(TIFFRGBAImage* img, uint32_t* cp, uint32_t w, uint32_t h, int32_t fromskew,
                    int32_t toskew, unsigned char* pp, size_t bytes_per_pixel, PixelFn pixel) {
    (void)img;
    // fromskew counts input pixels left unread at the end of each row, so it is scaled to bytes.
    const ptrdiff_t skip =
        static_cast<ptrdiff_t>(fromskew) * static_cast<ptrdiff_t>(bytes_per_pixel);
    // Each row converts w pixels and then steps pp over the skipped input.
    ForEachRow(cp, w, h, toskew, [&](uint32_t* out) {
        for (uint32_t x = 0; x < w; ++x) {
            out[x] = pixel(pp);
            pp += bytes_per_pixel;
        }
        pp += skip;
    });
}

size_t PixelBytes(const TIFFRGBAImage* img) {
    // Bytes per interleaved pixel: every sample of the pixel, 2 bytes each at 16 bits. An 8-bit
    // RGB pixel with a fourth sample is 4 bytes, so routines that read three samples step over the
    // rest.
    return static_cast<size_t>(img->samplesperpixel) * (img->bitspersample == 16 ? 2 : 1);
}

// Parameter lists shared by every contiguous and separate put routine; x and y are accepted but
// not used.
#define QV_CONTIG_ARGS                                                                        \
    TIFFRGBAImage *img, uint32_t *cp, uint32_t /*x*/, uint32_t /*y*/, uint32_t w, uint32_t h, \
        int32_t fromskew, int32_t toskew, unsigned char *pp
#define QV_SEPARATE_ARGS                                                                        \
    TIFFRGBAImage *img, uint32_t *cp, uint32_t /*x*/, uint32_t /*y*/, uint32_t w, uint32_t h,   \
        int32_t fromskew, int32_t toskew, unsigned char *r, unsigned char *g, unsigned char *b, \
        unsigned char *a

// Reads only the first three samples of each pixel; PixelBytes steps over any others.
void putContigRGB8(QV_CONTIG_ARGS) {
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, PixelBytes(img),
                   [](const unsigned char* p) { return Pack(p[0], p[1], p[2]); });
}
// Associated alpha: colour is already premultiplied, so samples pass straight through.
void putContigRGBA8Assoc(QV_CONTIG_ARGS) {
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, PixelBytes(img),
                   [](const unsigned char* p) { return Pack4(p[0], p[1], p[2], p[3]); });
}
void putContigRGBA8Unassoc(QV_CONTIG_ARGS) {
    // UaToAa row alpha holds each value multiplied by alpha / 255, so looking colour up in the
    // alpha row premultiplies it; alpha 128 maps 255 to 128.
    const uint8_t* u = img->UaToAa;
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, PixelBytes(img),
                   [u](const unsigned char* p) {
                       const uint8_t* m = u + size_t{p[3]} * 256;
                       return Pack4(m[p[0]], m[p[1]], m[p[2]], p[3]);
                   });
}
void putContigRGB16(QV_CONTIG_ARGS) {
    // Bitdepth16To8 has one entry for each of the 65536 sample values.
    const uint8_t* d = img->Bitdepth16To8;
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, PixelBytes(img),
                   [d](const unsigned char* p) {
                       return Pack(d[Load16(p)], d[Load16(p + 2)], d[Load16(p + 4)]);
                   });
}
// All four 16-bit samples, alpha included, go through the same 8-bit reduction.
void putContigRGBA16Assoc(QV_CONTIG_ARGS) {
    const uint8_t* d = img->Bitdepth16To8;
    PutContigBytes(
        img, cp, w, h, fromskew, toskew, pp, PixelBytes(img), [d](const unsigned char* p) {
            return Pack4(d[Load16(p)], d[Load16(p + 2)], d[Load16(p + 4)], d[Load16(p + 6)]);
        });
}
void putContigRGBA16Unassoc(QV_CONTIG_ARGS) {
    const uint8_t* d = img->Bitdepth16To8;
    const uint8_t* u = img->UaToAa;
    PutContigBytes(
        img, cp, w, h, fromskew, toskew, pp, PixelBytes(img), [d, u](const unsigned char* p) {
            // Alpha is reduced to 8 bits first, because it selects the UaToAa row that the reduced
            // colour samples are looked up in.
            const uint32_t alpha = d[Load16(p + 6)];
            const uint8_t* m = u + size_t{alpha} * 256;
            return Pack4(m[d[Load16(p)]], m[d[Load16(p + 2)]], m[d[Load16(p + 4)]], alpha);
        });
}
uint32_t Cmyk(uint32_t c, uint32_t m, uint32_t y, uint32_t k) {
    // ink is the light left after black; each channel is ink times the complement of its ink over
    // 255. C 0 with K 0 gives 255; K 255 gives 0 whatever C is.
    const uint32_t ink = 255 - k;
    return Pack(ink * (255 - c) / 255, ink * (255 - m) / 255, ink * (255 - y) / 255);
}
void putContigCMYK8(QV_CONTIG_ARGS) {
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, PixelBytes(img),
                   [](const unsigned char* p) { return Cmyk(p[0], p[1], p[2], p[3]); });
}
void putContigPalette8(QV_CONTIG_ARGS) {
    // The 8-bit palette map unpacks one pixel per byte, so only entry 0 is used.
    uint32_t** map = img->palettemap;
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, PixelBytes(img),
                   [map](const unsigned char* p) { return map[p[0]][0]; });
}
void putContigGrey8(QV_CONTIG_ARGS) {
    uint32_t** map = img->greymap;
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, PixelBytes(img),
                   [map](const unsigned char* p) { return map[p[0]][0]; });
}
void putContigGreyAlpha8(QV_CONTIG_ARGS) {
    uint32_t** map = img->greymap;
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, PixelBytes(img),
                   [map](const unsigned char* p) {
                       // The grey map's alpha byte is replaced by the second sample.
                       return (map[p[0]][0] & 0x00FFFFFFU) | static_cast<uint32_t>(p[1]) << 24;
                   });
}
void putContigGrey16(QV_CONTIG_ARGS) {
    uint32_t** map = img->greymap;
    // The 16-bit grey map is built with 8-bit indexes, so only the high byte of the host-order
    // sample selects the pixel.
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, PixelBytes(img),
                   [map](const unsigned char* p) { return map[Load16(p) >> 8][0]; });
}

// Packed pixels of 1, 2 or 4 bits: each input byte unpacks through map. A
// row ends inside a byte when w is not a multiple of the pixels per byte; the
// skip then counts the bytes the full input row holds beyond those read.
void PutPacked(uint32_t** map, uint32_t bits, uint32_t* cp, uint32_t w, uint32_t h,
               int32_t fromskew, int32_t toskew, unsigned char* pp) {
    // Example: bits 4, w 5, fromskew 3: per_byte 2, used (20 + 7) / 8 = 3 bytes, full (32 + 7) / 8
    // = 4, so skip is 1.
    const uint32_t per_byte = 8 / bits;
    const uint64_t used = (static_cast<uint64_t>(w) * bits + 7) / 8;
    const uint64_t full =
        ((static_cast<uint64_t>(w) + static_cast<uint32_t>(fromskew)) * bits + 7) / 8;
    const auto skip = static_cast<ptrdiff_t>(full - used);
    ForEachRow(cp, w, h, toskew, [&](uint32_t* out) {
        for (uint32_t x = 0; x < w; x += per_byte) {
            // Each input byte indexes the map and yields per_byte pixels at once.
            const uint32_t* px = map[*pp++];
            // In the last byte of a row only the first w - x pixels are written; the rest of that
            // byte is not used.
            const uint32_t n = w - x < per_byte ? w - x : per_byte;
            for (uint32_t i = 0; i < n; ++i) out[x + i] = px[i];
        }
        pp += skip;
    });
}
void putContigPalette4(QV_CONTIG_ARGS) {
    PutPacked(img->palettemap, 4, cp, w, h, fromskew, toskew, pp);
}
void putContigPalette2(QV_CONTIG_ARGS) {
    PutPacked(img->palettemap, 2, cp, w, h, fromskew, toskew, pp);
}
void putContigPalette1(QV_CONTIG_ARGS) {
    PutPacked(img->palettemap, 1, cp, w, h, fromskew, toskew, pp);
}
void putContigGrey4(QV_CONTIG_ARGS) { PutPacked(img->greymap, 4, cp, w, h, fromskew, toskew, pp); }
void putContigGrey2(QV_CONTIG_ARGS) { PutPacked(img->greymap, 2, cp, w, h, fromskew, toskew, pp); }
void putContigGrey1(QV_CONTIG_ARGS) { PutPacked(img->greymap, 1, cp, w, h, fromskew, toskew, pp); }

void putContigCIELab8(QV_CONTIG_ARGS) {
    TIFFCIELabToRGB* lab = img->cielab;
    // Three bytes per pixel regardless of samplesperpixel; PickContigPut chooses this routine only
    // with three samples.
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, 3, [lab](const unsigned char* p) {
        float X = 0;
        float Y = 0;
        float Z = 0;
        // a and b are signed bytes; TIFFCIELabToXYZ widens all three to the 16-bit scale.
        TIFFCIELabToXYZ(lab, p[0], static_cast<int8_t>(p[1]), static_cast<int8_t>(p[2]), &X, &Y,
                        &Z);
        uint32_t r = 0;
        uint32_t g = 0;
        uint32_t b = 0;
        TIFFXYZToRGB(lab, X, Y, Z, &r, &g, &b);
        return Pack(r, g, b);
    });
}
void putContigCIELab16(QV_CONTIG_ARGS) {
    TIFFCIELabToRGB* lab = img->cielab;
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, 6, [lab](const unsigned char* p) {
        float X = 0;
        float Y = 0;
        float Z = 0;
        // 16-bit samples are already on the 16-bit scale, with a and b as signed host-order
        // values.
        _TIFFCIELab16ToXYZ(lab, Load16(p), static_cast<int16_t>(Load16(p + 2)),
                           static_cast<int16_t>(Load16(p + 4)), &X, &Y, &Z);
        uint32_t r = 0;
        uint32_t g = 0;
        uint32_t b = 0;
        TIFFXYZToRGB(lab, X, Y, Z, &r, &g, &b);
        return Pack(r, g, b);
    });
}

uint32_t YCbCrPixel(TIFFYCbCrToRGB* ycbcr, uint32_t y, int32_t cb, int32_t cr) {
    uint32_t r = 0;
    uint32_t g = 0;
    uint32_t b = 0;
    TIFFYCbCrtoRGB(ycbcr, y, cb, cr, &r, &g, &b);
    return Pack(r, g, b);
}
// No subsampling: each pixel is three bytes, Y, Cb and Cr.
void putContigYCbCr11(QV_CONTIG_ARGS) {
    TIFFYCbCrToRGB* ycbcr = img->ycbcr;
    PutContigBytes(img, cp, w, h, fromskew, toskew, pp, 3,
                   [ycbcr](const unsigned char* p) { return YCbCrPixel(ycbcr, p[0], p[1], p[2]); });
}

// Blocks of H x V luma bytes then Cb and Cr, one block per H columns and V
// rows; edge blocks are consumed whole but written only inside w x h.
template <uint32_t H, uint32_t V>
void PutContigYCbCrBlocks(TIFFRGBAImage* img, uint32_t* cp, uint32_t w, uint32_t h,
                          int32_t fromskew, int32_t toskew, unsigned char* pp) {
    // Each block is H x V luma bytes row by row, then one Cb and one Cr byte shared by the whole
    // block; 2 x 2 gives 6 bytes.
    constexpr uint32_t kBlock = H * V + 2;
    TIFFYCbCrToRGB* ycbcr = img->ycbcr;
    // Raster pixels from one output row to the next.
    const ptrdiff_t stride = static_cast<ptrdiff_t>(w) + toskew;
    // Skip the blocks the full input row holds beyond those read: a skew of
    // fewer than H columns can still leave a whole block behind.
    const uint64_t across = (static_cast<uint64_t>(w) + H - 1) / H;
    // Example, 4 x 4 blocks, w 4, fromskew 1: across is 1 but full is 2, so one block of 18 bytes
    // is skipped per block row.
    const uint64_t full = (static_cast<uint64_t>(w) + static_cast<uint32_t>(fromskew) + H - 1) / H;
    const auto skip = static_cast<ptrdiff_t>((full - across) * kBlock);
    for (uint32_t y = 0; y < h; y += V) {
        // The last block row may cover fewer than V raster rows; its blocks are still consumed
        // whole.
        const uint32_t rows = h - y < V ? h - y : V;
        for (uint32_t x = 0; x < w; x += H) {
            const uint32_t cols = w - x < H ? w - x : H;
            // Cb and Cr follow the H * V luma bytes of the block.
            const int32_t cb = pp[size_t{H} * V];
            const int32_t cr = pp[size_t{H} * V + 1];
            for (uint32_t j = 0; j < rows; ++j) {
                uint32_t* out = cp + static_cast<ptrdiff_t>(j) * stride + x;
                for (uint32_t i = 0; i < cols; ++i)
                    out[i] = YCbCrPixel(ycbcr, pp[j * H + i], cb, cr);
            }
            pp += kBlock;
        }
        pp += skip;
        // cp moves by the rows actually written, which equals V except at the bottom edge.
        cp += static_cast<ptrdiff_t>(rows) * stride;
    }
}
void putContigYCbCr44(QV_CONTIG_ARGS) {
    PutContigYCbCrBlocks<4, 4>(img, cp, w, h, fromskew, toskew, pp);
}
void putContigYCbCr42(QV_CONTIG_ARGS) {
    PutContigYCbCrBlocks<4, 2>(img, cp, w, h, fromskew, toskew, pp);
}
void putContigYCbCr41(QV_CONTIG_ARGS) {
    PutContigYCbCrBlocks<4, 1>(img, cp, w, h, fromskew, toskew, pp);
}
void putContigYCbCr22(QV_CONTIG_ARGS) {
    PutContigYCbCrBlocks<2, 2>(img, cp, w, h, fromskew, toskew, pp);
}
void putContigYCbCr21(QV_CONTIG_ARGS) {
    PutContigYCbCrBlocks<2, 1>(img, cp, w, h, fromskew, toskew, pp);
}
void putContigYCbCr12(QV_CONTIG_ARGS) {
    PutContigYCbCrBlocks<1, 2>(img, cp, w, h, fromskew, toskew, pp);
}

// ---- Separate planes ----

// One sample of sample_bytes from each plane per pixel.
template <typename PixelFn>
void PutSeparate(uint32_t* cp, uint32_t w, uint32_t h, int32_t fromskew, int32_t toskew,
                 unsigned char* r, unsigned char* g, unsigned char* b, unsigned char* a,
                 size_t sample_bytes, PixelFn pixel) {
    // Per-plane skip: fromskew samples of sample_bytes each.
    const ptrdiff_t skip = static_cast<ptrdiff_t>(fromskew) * static_cast<ptrdiff_t>(sample_bytes);
    ForEachRow(cp, w, h, toskew, [&](uint32_t* out) {
        for (uint32_t x = 0; x < w; ++x) {
            out[x] = pixel(r, g, b, a);
            // Every plane advances in step, one sample per pixel.
            r += sample_bytes;
            g += sample_bytes;
            b += sample_bytes;
            // The alpha plane may be null, so it is only advanced when present.
            if (a) a += sample_bytes;
        }
        r += skip;
        g += skip;
        b += skip;
        if (a) a += skip;
    });
}
using Bytes = const unsigned char*;

// 8-bit planes read one byte per sample; the alpha plane is ignored here.
void putSeparateRGB8(QV_SEPARATE_ARGS) {
    (void)img;
    PutSeparate(cp, w, h, fromskew, toskew, r, g, b, a, 1,
                [](Bytes pr, Bytes pg, Bytes pb, Bytes) { return Pack(*pr, *pg, *pb); });
}
void putSeparateRGBA8Assoc(QV_SEPARATE_ARGS) {
    (void)img;
    PutSeparate(cp, w, h, fromskew, toskew, r, g, b, a, 1,
                [](Bytes pr, Bytes pg, Bytes pb, Bytes pa) { return Pack4(*pr, *pg, *pb, *pa); });
}
void putSeparateRGBA8Unassoc(QV_SEPARATE_ARGS) {
    const uint8_t* u = img->UaToAa;
    PutSeparate(cp, w, h, fromskew, toskew, r, g, b, a, 1,
                [u](Bytes pr, Bytes pg, Bytes pb, Bytes pa) {
                    // Same premultiply through the alpha row as the contiguous form.
                    const uint8_t* m = u + size_t{*pa} * 256;
                    return Pack4(m[*pr], m[*pg], m[*pb], *pa);
                });
}
void putSeparateRGB16(QV_SEPARATE_ARGS) {
    const uint8_t* d = img->Bitdepth16To8;
    PutSeparate(cp, w, h, fromskew, toskew, r, g, b, a, 2,
                [d](Bytes pr, Bytes pg, Bytes pb, Bytes) {
                    return Pack(d[Load16(pr)], d[Load16(pg)], d[Load16(pb)]);
                });
}
void putSeparateRGBA16Assoc(QV_SEPARATE_ARGS) {
    const uint8_t* d = img->Bitdepth16To8;
    PutSeparate(cp, w, h, fromskew, toskew, r, g, b, a, 2,
                [d](Bytes pr, Bytes pg, Bytes pb, Bytes pa) {
                    return Pack4(d[Load16(pr)], d[Load16(pg)], d[Load16(pb)], d[Load16(pa)]);
                });
}
void putSeparateRGBA16Unassoc(QV_SEPARATE_ARGS) {
    const uint8_t* d = img->Bitdepth16To8;
    const uint8_t* u = img->UaToAa;
    PutSeparate(cp, w, h, fromskew, toskew, r, g, b, a, 2,
                [d, u](Bytes pr, Bytes pg, Bytes pb, Bytes pa) {
                    // Alpha reduced to 8 bits selects the UaToAa row, as in the contiguous form.
                    const uint32_t alpha = d[Load16(pa)];
                    const uint8_t* m = u + size_t{alpha} * 256;
                    return Pack4(m[d[Load16(pr)]], m[d[Load16(pg)]], m[d[Load16(pb)]], alpha);
                });
}
// The fourth plane, passed in the alpha slot, is black.
void putSeparateCMYK8(QV_SEPARATE_ARGS) {
    (void)img;
    PutSeparate(cp, w, h, fromskew, toskew, r, g, b, a, 1,
                [](Bytes pr, Bytes pg, Bytes pb, Bytes pa) { return Cmyk(*pr, *pg, *pb, *pa); });
}
void putSeparateYCbCr11(QV_SEPARATE_ARGS) {
    TIFFYCbCrToRGB* ycbcr = img->ycbcr;
    PutSeparate(cp, w, h, fromskew, toskew, r, g, b, a, 1,
                [ycbcr](Bytes py, Bytes pcb, Bytes pcr, Bytes) {
                    return YCbCrPixel(ycbcr, *py, *pcb, *pcr);
                });
}

// ---- Tables ----

bool BuildMapUaToAa(TIFFRGBAImage* img) {
    // Built once per image and reused: 256 alpha rows of 256 values.
    if (img->UaToAa) return true;
    auto* m = static_cast<uint8_t*>(_TIFFmallocExt(img->tif, 65536));
    if (!m) return fail(img->tif, "BuildMapUaToAa", "Out of memory") != 0;
    img->UaToAa = m;
    // Each entry is v * alpha / 255 rounded to nearest: alpha 255 leaves v, alpha 0 gives 0, alpha
    // 128 maps 255 to 128.
    for (uint32_t alpha = 0; alpha < 256; ++alpha)
        for (uint32_t v = 0; v < 256; ++v)
            m[alpha * 256 + v] = static_cast<uint8_t>((v * alpha + 127) / 255);
    return true;
}

bool BuildMapBitdepth16To8(TIFFRGBAImage* img) {
    if (img->Bitdepth16To8) return true;
    auto* m = static_cast<uint8_t*>(_TIFFmallocExt(img->tif, 65536));
    if (!m) return fail(img->tif, "BuildMapBitdepth16To8", "Out of memory") != 0;
    img->Bitdepth16To8 = m;
    // Rounds v / 257 to nearest: 65535 gives 255, 128 gives 0 and 129 gives 1.
    for (uint32_t v = 0; v < 65536; ++v) m[v] = static_cast<uint8_t>((v + 128) / 257);
    return true;
}

// 256 pointers, then the pixels each input byte unpacks to (most significant
// bits first); pixel(value) gives the pixel of one sample value.
template <typename PixelFn>
uint32_t** BuildUnpackMap(TIFFRGBAImage* img, const char* nospace, PixelFn pixel) {
    // 16-bit grey is mapped by its high byte, so it unpacks as 8 bits.
    const uint32_t bits = img->bitspersample == 16 ? 8 : img->bitspersample;
    const uint32_t n = 8 / bits;
    // One allocation: the 256 pointers, then the 256 x n pixels they point into, so one free
    // releases both.
    const size_t size = 256 * sizeof(uint32_t*) + size_t{256} * n * sizeof(uint32_t);
    auto** map = static_cast<uint32_t**>(_TIFFmallocExt(img->tif, static_cast<tmsize>(size)));
    if (!map) {
        fail(img->tif, TIFFFileName(img->tif), "%s", nospace);
        return nullptr;
    }
    auto* pixels = reinterpret_cast<uint32_t*>(map + 256);
    const uint32_t mask = (1U << bits) - 1;
    for (uint32_t i = 0; i < 256; ++i) {
        map[i] = pixels + size_t{i} * n;
        // Sample k of byte i sits k fields below the top: with 2 bits, byte 0xE4 unpacks to 3, 2,
        // 1, 0.
        for (uint32_t k = 0; k < n; ++k) map[i][k] = pixel((i >> (8 - bits * (k + 1))) & mask);
    }
    return map;
}

bool BuildPixelMaps(TIFFRGBAImage* img) {
    TIFF* tif = img->tif;
    const uint16_t photometric = img->photometric;
    const uint16_t bits = img->bitspersample;
    if (photometric == PHOTOMETRIC_PALETTE) {
        const uint32_t n = 1U << bits;
        bool eight_bit = true;
        // If every one of the 2^bits entries is below 256 the colormap is taken as 8-bit;
        // otherwise each entry keeps its high byte.
        for (uint32_t i = 0; i < n && eight_bit; ++i)
            eight_bit =
                img->cmap_red[i] < 256 && img->cmap_green[i] < 256 && img->cmap_blue[i] < 256;
        if (eight_bit) {
            warn(tif, TIFFFileName(tif), "Assuming 8-bit colormap");
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                img->cmap_red[i] = static_cast<uint16_t>(img->cmap_red[i] >> 8);
                img->cmap_green[i] = static_cast<uint16_t>(img->cmap_green[i] >> 8);
                img->cmap_blue[i] = static_cast<uint16_t>(img->cmap_blue[i] >> 8);
            }
        }
        // Palettes above 8 bits get no unpack map; the adjusted colormap is all that is built.
        if (bits > 8) return true;
        img->palettemap =
            BuildUnpackMap(img, "No space for Palette mapping table", [img](uint32_t v) {
                return Pack(img->cmap_red[v] & 0xFFU, img->cmap_green[v] & 0xFFU,
                            img->cmap_blue[v] & 0xFFU);
            });
        return img->palettemap != nullptr;
    }
    // Photometric values above YCbCr, and mask, need no sample map.
    if (photometric > PHOTOMETRIC_YCBCR || photometric == PHOTOMETRIC_MASK) return true;
    const bool grey =
        photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
    // Non-grey data at 8 bits needs no sample map either.
    if (!grey && bits == 8) return true;
    // 16-bit samples are indexed by their high byte, so range is 255 as for 8 bits.
    const uint32_t range = bits == 16 ? 255 : (1U << bits) - 1;
    _TIFFfreeExt(tif, img->samplemap);
    // range + 1 entries, one per sample value.
    img->samplemap = static_cast<uint8_t*>(_TIFFmallocExt(tif, static_cast<tmsize>(range) + 1));
    if (!img->samplemap)
        return fail(tif, TIFFFileName(tif), "No space for photometric conversion table") != 0;
    for (uint32_t x = 0; x <= range; ++x) {
        // MINISWHITE inverts the scale. Example with 4 bits: range 15, so 15 maps to 255 for
        // MINISBLACK and 0 maps to 255 for MINISWHITE.
        const uint32_t v = photometric == PHOTOMETRIC_MINISWHITE ? range - x : x;
        img->samplemap[x] = static_cast<uint8_t>(v * 255 / range);
    }
    if (grey && bits <= 16) {
        const uint8_t* sm = img->samplemap;
        img->greymap = BuildUnpackMap(img, "No space for B&W mapping table",
                                      [sm](uint32_t v) { return Pack(sm[v], sm[v], sm[v]); });
        // For grey the sample map is folded into greymap and freed; other photometrics keep it in
        // img->samplemap.
        _TIFFfreeExt(tif, img->samplemap);
        img->samplemap = nullptr;
        return img->greymap != nullptr;
    }
    return true;
}

bool InitYCbCrConversion(TIFFRGBAImage* img) {
    static const char module[] = "initYCbCrConversion";
    TIFF* tif = img->tif;
    // The state is allocated once and rebuilt from the tags on each call.
    if (!img->ycbcr) {
        img->ycbcr = static_cast<TIFFYCbCrToRGB*>(_TIFFmallocExt(tif, kYCbCrStateSize));
        if (!img->ycbcr) return fail(tif, module, "No space for YCbCr->RGB conversion state") != 0;
    }
    float* luma = nullptr;
    float* refblackwhite = nullptr;
    if (!TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, &luma) ||
        !TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &refblackwhite) || !luma ||
        !refblackwhite)
        return fail(tif, module, "Invalid values for YCbCrCoefficients tag") != 0;
    // luma[1] divides in TIFFYCbCrToRGBInit, so zero is rejected along with NaN.
    if (std::isnan(luma[0]) || std::isnan(luma[1]) || luma[1] == 0.0F || std::isnan(luma[2]))
        return fail(tif, module, "Invalid values for YCbCrCoefficients tag") != 0;
    for (int i = 0; i < 6; ++i) {
        // Values outside these bounds are rejected, and so is NaN, which fails both tests.
        if (!(refblackwhite[i] > -2147483520.0F && refblackwhite[i] < 2147483648.0F))
            return fail(tif, module, "Invalid values for ReferenceBlackWhite tag") != 0;
    }
    // The tag values are copied into locals before the tables are built from them.
    float l[3] = {luma[0], luma[1], luma[2]};
    float rbw[6];
    std::memcpy(rbw, refblackwhite, sizeof rbw);
    return TIFFYCbCrToRGBInit(img->ycbcr, l, rbw) == 0;
}

bool InitCIELabConversion(TIFFRGBAImage* img) {
    static const char module[] = "initCIELabConversion";
    TIFF* tif = img->tif;
    float* whitepoint = nullptr;
    // whitepoint[1] is the divisor for the reference white below.
    if (!TIFFGetFieldDefaulted(tif, TIFFTAG_WHITEPOINT, &whitepoint) || !whitepoint ||
        whitepoint[1] == 0.0F)
        return fail(tif, module, "Invalid value for WhitePoint tag.") != 0;
    if (!img->cielab) {
        img->cielab = static_cast<TIFFCIELabToRGB*>(_TIFFmallocExt(tif, sizeof(TIFFCIELabToRGB)));
        if (!img->cielab)
            return fail(tif, module, "No space for CIE L*a*b*->RGB conversion state.") != 0;
    }
    const float x = whitepoint[0];
    const float y = whitepoint[1];
    // Chromaticity to XYZ with Y scaled to 100: X = x / y * 100, Z = (1 - x - y) / y * 100.
    float white[3] = {x / y * 100.0F, 100.0F, (1.0F - x - y) / y * 100.0F};
    const TIFFDisplay display = {
        {{3.2410F, -1.5374F, -0.4986F}, {-0.9692F, 1.8760F, 0.0416F}, {0.0556F, -0.2040F, 1.0570F}},
        {100.0F, 100.0F, 100.0F},
        {255, 255, 255},
        {1.0F, 1.0F, 1.0F},
        {2.4F, 2.4F, 2.4F}};
    // TIFFCIELabToRGBInit always returns 0, so reaching it means success.
    return TIFFCIELabToRGBInit(img->cielab, &display, white) == 0;
}

// Packs horizontal and vertical subsampling into one key, horizontal in the high nibble; 4 x 2
// gives 0x42, and the 2 x 2 starting values give 0x22 if the tag read sets neither.
uint32_t Subsampling(const TIFFRGBAImage* img) {
    uint16_t hs = 2;
    uint16_t vs = 2;
    (void)TIFFGetFieldDefaulted(img->tif, TIFFTAG_YCBCRSUBSAMPLING, &hs, &vs);
    return static_cast<uint32_t>(hs) << 4 | vs;
}

}  // namespace

// Chooses the contiguous routine from photometric, bit depth, samples per pixel and alpha,
// building the tables it needs on the way; stores the choice, null when nothing fits, in
// img->put.contig and reports whether one was found.
bool PickContigPut(TIFFRGBAImage* img) {
    TIFFRGBAContigPut put = nullptr;
    const uint16_t bits = img->bitspersample;
    const uint16_t spp = img->samplesperpixel;
    switch (img->photometric) {
        case PHOTOMETRIC_RGB:
            // 8-bit RGB tries associated alpha, then unassociated alpha, then plain colour, each
            // needing enough samples.
            if (bits == 8) {
                // The && chains run left to right, so a table is built only after the format
                // checks pass, and a failed build falls through to the next branch.
                if (img->alpha == EXTRASAMPLE_ASSOCALPHA && spp >= 4)
                    put = putContigRGBA8Assoc;
                else if (img->alpha == EXTRASAMPLE_UNASSALPHA && spp >= 4 && BuildMapUaToAa(img))
                    put = putContigRGBA8Unassoc;
                else if (spp >= 3)
                    put = putContigRGB8;
            } else if (bits == 16) {
                if (img->alpha == EXTRASAMPLE_ASSOCALPHA && spp >= 4 && BuildMapBitdepth16To8(img))
                    put = putContigRGBA16Assoc;
                else if (img->alpha == EXTRASAMPLE_UNASSALPHA && spp >= 4 &&
                         BuildMapBitdepth16To8(img) && BuildMapUaToAa(img))
                    put = putContigRGBA16Unassoc;
                else if (spp >= 3 && BuildMapBitdepth16To8(img))
                    put = putContigRGB16;
            }
            break;
        case PHOTOMETRIC_SEPARATED:
            if (bits == 8 && spp >= 4 && BuildPixelMaps(img)) put = putContigCMYK8;
            break;
        case PHOTOMETRIC_PALETTE:
            if ((bits == 8 || bits == 4 || bits == 2 || bits == 1) && BuildPixelMaps(img)) {
                put = bits == 8   ? putContigPalette8
                      : bits == 4 ? putContigPalette4
                      : bits == 2 ? putContigPalette2
                                  : putContigPalette1;
            }
            break;
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            if ((bits == 16 || bits == 8 || bits == 4 || bits == 2 || bits == 1) &&
                BuildPixelMaps(img)) {
                if (bits == 16)
                    put = putContigGrey16;
                else if (bits == 8)
                    put = img->alpha && spp == 2 ? putContigGreyAlpha8 : putContigGrey8;
                else
                    put = bits == 4 ? putContigGrey4 : bits == 2 ? putContigGrey2 : putContigGrey1;
            }
            break;
        case PHOTOMETRIC_YCBCR:
            if (bits == 8 && spp == 3 && InitYCbCrConversion(img)) {
                // A subsampling pair with no routine leaves put null.
                switch (Subsampling(img)) {
                    case 0x44:
                        put = putContigYCbCr44;
                        break;
                    case 0x42:
                        put = putContigYCbCr42;
                        break;
                    case 0x41:
                        put = putContigYCbCr41;
                        break;
                    case 0x22:
                        put = putContigYCbCr22;
                        break;
                    case 0x21:
                        put = putContigYCbCr21;
                        break;
                    case 0x12:
                        put = putContigYCbCr12;
                        break;
                    case 0x11:
                        put = putContigYCbCr11;
                        break;
                    default:
                        break;
                }
            }
            break;
        case PHOTOMETRIC_CIELAB:
            if (spp == 3 && (bits == 8 || bits == 16) && BuildPixelMaps(img) &&
                InitCIELabConversion(img))
                put = bits == 8 ? putContigCIELab8 : putContigCIELab16;
            break;
        default:
            break;
    }
    img->put.contig = put;
    return put != nullptr;
}

// Same contract as PickContigPut for planar data; grey shares the RGB routines.
bool PickSeparatePut(TIFFRGBAImage* img) {
    TIFFRGBASeparatePut put = nullptr;
    const uint16_t bits = img->bitspersample;
    switch (img->photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_RGB:
            if (bits == 8) {
                if (img->alpha == EXTRASAMPLE_ASSOCALPHA)
                    put = putSeparateRGBA8Assoc;
                else if (img->alpha == EXTRASAMPLE_UNASSALPHA && BuildMapUaToAa(img))
                    put = putSeparateRGBA8Unassoc;
                else
                    put = putSeparateRGB8;
            } else if (bits == 16 && BuildMapBitdepth16To8(img)) {
                if (img->alpha == EXTRASAMPLE_ASSOCALPHA)
                    put = putSeparateRGBA16Assoc;
                else if (img->alpha == EXTRASAMPLE_UNASSALPHA && BuildMapUaToAa(img))
                    put = putSeparateRGBA16Unassoc;
                else
                    put = putSeparateRGB16;
            }
            break;
        case PHOTOMETRIC_SEPARATED:
            if (bits == 8 && img->samplesperpixel == 4) {
                img->alpha = 1;  // the black plane rides in the alpha slot
                put = putSeparateCMYK8;
            }
            break;
        case PHOTOMETRIC_YCBCR:
            // Planar YCbCr is handled only without subsampling.
            if (bits == 8 && img->samplesperpixel == 3 && InitYCbCrConversion(img) &&
                Subsampling(img) == 0x11)
                put = putSeparateYCbCr11;
            break;
        default:
            break;
    }
    img->put.separate = put;
    return put != nullptr;
}

// Reports the block width and height a contiguous put consumes: 1 x 1 except for 8-bit contiguous
// YCbCr with a blocked routine chosen, so it must run after PickContigPut.
void PutBlock(const TIFFRGBAImage* img, uint32_t* h, uint32_t* v) {
    *h = 1;
    *v = 1;
    if (!img->contiguous || img->photometric != PHOTOMETRIC_YCBCR || img->bitspersample != 8)
        return;
    const uint32_t s = Subsampling(img);
    // The 1 x 1 routine and no routine both keep single pixels; otherwise the key splits into its
    // nibbles, 0x42 giving 4 and 2.
    if (img->put.contig == putContigYCbCr11 || img->put.contig == nullptr) return;
    *h = s >> 4;
    *v = s & 0xF;
}

// Bytes a contiguous put reads for w x h: every row but the last also passes over its skew, which
// counts as 0 when negative.
uint64_t ContigInputBytes(const TIFFRGBAImage* img, uint32_t w, uint32_t h, int32_t fromskew) {
    if (w == 0 || h == 0) return 0;
    const auto skew = static_cast<uint64_t>(fromskew < 0 ? 0 : fromskew);
    uint32_t hs = 1;
    uint32_t vs = 1;
    PutBlock(img, &hs, &vs);
    if (hs != 1 || vs != 1) {
        // Example, 2 x 2 blocks, w 5, h 3, no skew: block 6, across 3, block_rows 2, so (1 * 3 +
        // 3) * 6 = 36.
        const uint64_t block = hs * vs + 2;
        const uint64_t across = (w + hs - 1) / hs;
        const uint64_t block_rows = (h + vs - 1) / vs;
        const uint64_t full = (w + skew + hs - 1) / hs;
        return ((block_rows - 1) * full + across) * block;
    }
    const uint32_t bits = img->bitspersample;
    if (bits < 8) {
        // Example, 4 bits, w 5, h 2, skew 3: used 3, full 4, total 7 bytes.
        const uint64_t used = (static_cast<uint64_t>(w) * bits + 7) / 8;
        const uint64_t full = ((w + skew) * bits + 7) / 8;
        return (h - 1) * full + used;
    }
    const uint64_t px = PixelBytes(img);
    // Example, 8-bit RGB, w 10, h 2, skew 2: (1 * 12 + 10) * 3 = 66.
    return ((h - 1) * (w + skew) + w) * px;
}

// Bytes read from each plane, one or two per sample, by the same rule as the contiguous count.
uint64_t SeparateInputBytes(const TIFFRGBAImage* img, uint32_t w, uint32_t h, int32_t fromskew) {
    if (w == 0 || h == 0) return 0;
    const auto skew = static_cast<uint64_t>(fromskew < 0 ? 0 : fromskew);
    const uint64_t sample = img->bitspersample == 16 ? 2 : 1;
    return ((h - 1) * (w + skew) + w) * sample;
}

}  // namespace quarvel::rgba
