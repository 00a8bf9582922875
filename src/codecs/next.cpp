// Compression 32766, NeXT: 2-bit grey run coding, decoding only.
//
// Four pixels per byte, the first in the top two bits; every row starts white.
// A row is either literal (0x00 and a whole scanline), a literal span (0x40,
// a 16-bit big-endian offset and length, then the bytes), or a sequence of
// run bytes, each a grey value (top two bits) and a count (low six bits).
//
// Hazards: offsets, lengths and counts come from the file; spans and runs are
// checked against the scanline before anything is written.
#include <cstring>

#include "codecs/codec.h"

namespace {

constexpr uint8_t kLiteralRow = 0x00;
constexpr uint8_t kLiteralSpan = 0x40;

[[nodiscard]] int NeXTPreDecode(TIFF* tif, uint16_t) {
    static const char module[] = "NeXTPreDecode";
    if (tif->tif_dir.td_bitspersample != 2)
        return quarvel::fail(tif, module, "Unsupported BitsPerSample = %u",
                             unsigned{tif->tif_dir.td_bitspersample});
    return 1;
}

[[nodiscard]] int NeXTDecode(TIFF* tif, uint8_t* buf, tmsize occ, uint16_t) {
    static const char module[] = "NeXTDecode";
    if (occ <= 0) return 1;
    // Rows are white until their data says otherwise.
    std::memset(buf, 0xFF, static_cast<size_t>(occ));
    const tmsize scanline = tif->tif_scanlinesize;
    if (scanline <= 0 || occ % scanline != 0)
        return quarvel::fail(tif, module, "Fractional scanlines cannot be read");
    const TIFFDir& td = tif->tif_dir;
    const uint32_t width = isTiled(tif) ? td.td_tilewidth : td.td_imagewidth;
    const uint8_t* bp = tif->tif_rawpos;
    tmsize cc = tif->tif_rawleft;
    const auto short_data = [&] {
        return quarvel::fail(tif, module, "Not enough data for scanline %u", tif->tif_row);
    };
    for (uint8_t* row = buf; cc > 0 && occ > 0; occ -= scanline, row += scanline) {
        unsigned n = *bp++;
        --cc;
        if (n == kLiteralRow) {
            if (cc < scanline) return short_data();
            std::memcpy(row, bp, static_cast<size_t>(scanline));
            bp += scanline;
            cc -= scanline;
        } else if (n == kLiteralSpan) {
            if (cc < 4) return short_data();
            const tmsize off = bp[0] * 256 + bp[1];
            const tmsize len = bp[2] * 256 + bp[3];
            if (cc < 4 + len || off + len > scanline) return short_data();
            std::memcpy(row + off, bp + 4, static_cast<size_t>(len));
            bp += 4 + len;
            cc -= 4 + len;
        } else {
            uint32_t npixels = 0;
            tmsize op_offset = 0;
            uint8_t* op = row;
            for (;;) {
                const unsigned grey = (n >> 6) & 3;
                n &= 0x3F;
                for (; n > 0 && npixels < width && op_offset < scanline; --n) {
                    switch (npixels++ & 3) {
                        case 0:
                            op[0] = static_cast<uint8_t>(grey << 6);
                            break;
                        case 1:
                            op[0] = static_cast<uint8_t>(op[0] | grey << 4);
                            break;
                        case 2:
                            op[0] = static_cast<uint8_t>(op[0] | grey << 2);
                            break;
                        default:
                            *op++ |= static_cast<uint8_t>(grey);
                            ++op_offset;
                            break;
                    }
                }
                if (npixels >= width) break;
                if (op_offset >= scanline)
                    return quarvel::fail(tif, module, "Invalid data for scanline %u", tif->tif_row);
                if (cc == 0) return short_data();
                n = *bp++;
                --cc;
            }
        }
    }
    tif->tif_rawpos = const_cast<uint8_t*>(bp);
    tif->tif_rawleft = cc;
    return 1;
}

constexpr quarvel::CodecSlots kNeXTSlots{.decode = {.pre = NeXTPreDecode, .code = NeXTDecode}};

}  // namespace

extern "C" int TIFFInitNeXT(TIFF* tif, int) {
    quarvel::CodecInstallSlots(tif, kNeXTSlots);
    return 1;
}
