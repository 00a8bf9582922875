// Compression 32809, ThunderScan: 4-bit grey, decoding only.
//
// Two pixels per byte, the first in the high nibble.  Each code byte's top
// two bits select run (repeat the last pixel), three 2-bit deltas, two 3-bit
// deltas or a raw pixel value; the last pixel starts at 0 on every row.
//
// Hazards: runs and deltas come from the file and may describe more pixels
// than the row holds; nothing is written past the row.
#include <cstring>

#include "codecs/codec.h"

namespace {

constexpr int kThunderCode = 0xC0;
constexpr int kThunderRun = 0x00;
constexpr int kThunder2BitDeltas = 0x40;
constexpr int kThunder3BitDeltas = 0x80;
constexpr int kThunderRaw = 0xC0;
constexpr int kDelta2Skip = 2;
constexpr int kDelta3Skip = 4;
constexpr int kTwoBitDeltas[4] = {0, 1, 0, -1};
constexpr int kThreeBitDeltas[8] = {0, 1, 2, 3, 0, -3, -2, -1};

[[nodiscard]] int ThunderSetupDecode(TIFF* tif) {
    static const char module[] = "ThunderSetupDecode";
    if (tif->tif_dir.td_bitspersample != 4)
        return quarvel::fail(
            tif, module,
            "Wrong bitspersample value (%d), Thunder decoder only supports 4bits per "
            "sample.",
            int{tif->tif_dir.td_bitspersample});
    return 1;
}

// Decodes one row of maxpixels pixels into op, which holds
// (maxpixels + 1) / 2 bytes.
[[nodiscard]] int ThunderDecode(TIFF* tif, uint8_t* op, tmsize maxpixels) {
    static const char module[] = "ThunderDecode";
    uint8_t* const row = op;
    const uint8_t* bp = tif->tif_rawpos;
    tmsize cc = tif->tif_rawleft;
    unsigned last = 0;
    tmsize npixels = 0;
    const auto set_pixel = [&](unsigned v) {
        last = v & 0xF;
        if (npixels < maxpixels) {
            if (npixels++ & 1)
                *op++ |= static_cast<uint8_t>(last);
            else
                op[0] = static_cast<uint8_t>(last << 4);
        }
    };
    while (cc > 0 && npixels < maxpixels) {
        int n = *bp++;
        --cc;
        switch (n & kThunderCode) {
            case kThunderRun: {
                n &= 0x3F;
                if (n == 0) break;
                // Complete the byte whose high nibble is set, then whole bytes.
                if (npixels & 1) {
                    op[0] = static_cast<uint8_t>(op[0] | last);
                    last = *op++;
                    ++npixels;
                    --n;
                } else {
                    last |= last << 4;
                }
                npixels += n;
                if (npixels <= maxpixels) {
                    for (; n > 0; n -= 2) *op++ = static_cast<uint8_t>(last);
                    if (n == -1) *--op &= 0xF0;
                }
                last &= 0xF;
                break;
            }
            case kThunder2BitDeltas:
                for (const int shift : {4, 2, 0}) {
                    const int delta = (n >> shift) & 3;
                    if (delta != kDelta2Skip)
                        set_pixel(
                            static_cast<unsigned>(static_cast<int>(last) + kTwoBitDeltas[delta]));
                }
                break;
            case kThunder3BitDeltas:
                for (const int shift : {3, 0}) {
                    const int delta = (n >> shift) & 7;
                    if (delta != kDelta3Skip)
                        set_pixel(
                            static_cast<unsigned>(static_cast<int>(last) + kThreeBitDeltas[delta]));
                }
                break;
            case kThunderRaw:
                set_pixel(static_cast<unsigned>(n));
                break;
            default:
                break;
        }
    }
    tif->tif_rawpos = const_cast<uint8_t*>(bp);
    tif->tif_rawleft = cc;
    if (npixels != maxpixels) {
        uint8_t* const row_end = row + (maxpixels + 1) / 2;
        if (op < row_end) std::memset(op, 0, static_cast<size_t>(row_end - op));
        return quarvel::fail(tif, module, "%s data at scanline %lu (%lu != %lu)",
                             npixels < maxpixels ? "Not enough" : "Too much",
                             static_cast<unsigned long>(tif->tif_row),
                             static_cast<unsigned long>(npixels),
                             static_cast<unsigned long>(maxpixels));
    }
    return 1;
}

[[nodiscard]] int ThunderDecodeRow(TIFF* tif, uint8_t* buf, tmsize occ, uint16_t) {
    static const char module[] = "ThunderDecodeRow";
    const tmsize line = tif->tif_scanlinesize;
    const tmsize width = tif->tif_dir.td_imagewidth;
    // A row of 4-bit pixels must fit its scanline.
    if (line <= 0 || line < (width + 1) / 2 || occ % line != 0)
        return quarvel::fail(tif, module, "Fractional scanlines cannot be read");
    for (uint8_t* row = buf; occ > 0; occ -= line, row += line)
        if (!ThunderDecode(tif, row, width)) return 0;
    return 1;
}

// No tile slot: the decoder works in rows of the image's width.
constexpr quarvel::CodecSlots kThunderSlots{
    .decode = {.setup = ThunderSetupDecode, .row = ThunderDecodeRow, .strip = ThunderDecodeRow}};

}  // namespace

extern "C" int TIFFInitThunderScan(TIFF* tif, int) {
    quarvel::CodecInstallSlots(tif, kThunderSlots);
    return 1;
}
