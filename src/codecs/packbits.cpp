// Compression 32773, PackBits: byte-oriented run-length coding.
//
// Each item starts with a header byte h read as a signed number: 0..127 is
// followed by h + 1 literal bytes, -1..-127 by one byte repeated 1 - h times,
// and -128 is a no-op.  Rows are encoded separately when written.
//
// Hazards: counts come from the file and may run past the caller's buffer or
// past the data; decoding clips them to the space that is left.
#include <cstring>

#include "codecs/codec.h"

namespace {

// Kept between pre-encode and post-encode only.
struct PackBitsState {
    tmsize rowsize;
};

[[nodiscard]] int PackBitsPreEncode(TIFF* tif, uint16_t) {
    // A strip whose write failed before its post-encode left its state.
    quarvel::CodecStateFree<PackBitsState>(tif);
    auto* sp = static_cast<PackBitsState*>(_TIFFmallocExt(tif, sizeof(PackBitsState)));
    if (!sp) return 0;
    sp->rowsize = isTiled(tif) ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    tif->tif_codecstate = sp;
    return 1;
}

[[nodiscard]] int PackBitsPostEncode(TIFF* tif) {
    quarvel::CodecStateFree<PackBitsState>(tif);
    return 1;
}

// The state also goes when the codec is replaced between pre- and
// post-encode (a write that failed half-way).
void PackBitsCleanup(TIFF* tif) { quarvel::CodecCleanup<PackBitsState>(tif); }

[[nodiscard]] int PackBitsEncode(TIFF* tif, uint8_t* buf, tmsize cc, uint16_t) {
    static const char module[] = "PackBitsEncode";
    if (!tif->tif_rawdata || !tif->tif_rawpos) return 0;
    const uint8_t* bp = buf;
    uint8_t* op = tif->tif_rawpos;
    uint8_t* const ep = tif->tif_rawdata + tif->tif_rawdatasize;
    enum { kBase, kLiteral, kRun, kLiteralRun } state = kBase;
    uint8_t* last_literal = nullptr;  // header byte of the open literal
    while (cc > 0) {
        const uint8_t b = *bp++;
        --cc;
        tmsize n = 1;
        for (; cc > 0 && *bp == b; --cc, ++bp) ++n;
    again:
        // Every step writes at most two bytes.  An open literal may still
        // grow, so it moves to the front of the emptied buffer.
        if (ep - op < 3) {
            const bool open_literal = state == kLiteral || state == kLiteralRun;
            tif->tif_rawleft += (open_literal ? last_literal : op) - tif->tif_rawpos;
            if (!_TIFFFlushRawData(tif)) return 0;
            if (tif->tif_rawpos != tif->tif_rawdata || tif->tif_rawleft != 0)
                return quarvel::fail(tif, module, "Output buffer is not set up for writing");
            if (open_literal) {
                const tmsize slop = op - last_literal;
                std::memmove(tif->tif_rawdata, last_literal, static_cast<size_t>(slop));
                last_literal = tif->tif_rawdata;
                op = tif->tif_rawdata + slop;
            } else {
                op = tif->tif_rawdata;
            }
            if (ep - op < 3)
                return quarvel::fail(tif, module,
                                     "Output buffer of %ld bytes is too small for PackBits",
                                     static_cast<long>(tif->tif_rawdatasize));
        }
        switch (state) {
            case kBase:
            case kRun:
                if (n > 1) {
                    state = kRun;
                    if (n > 128) {
                        *op++ = static_cast<uint8_t>(-127);
                        *op++ = b;
                        n -= 128;
                        goto again;
                    }
                    *op++ = static_cast<uint8_t>(-(n - 1));
                    *op++ = b;
                } else {
                    last_literal = op;
                    *op++ = 0;
                    *op++ = b;
                    state = kLiteral;
                }
                break;
            case kLiteral:
                if (n > 1) {
                    state = kLiteralRun;
                    if (n > 128) {
                        *op++ = static_cast<uint8_t>(-127);
                        *op++ = b;
                        n -= 128;
                        goto again;
                    }
                    *op++ = static_cast<uint8_t>(-(n - 1));
                    *op++ = b;
                } else {
                    if (++*last_literal == 127) state = kBase;
                    *op++ = b;
                }
                break;
            case kLiteralRun:
                // literal, 2-byte run, literal: one literal is shorter.
                if (n == 1 && op[-2] == static_cast<uint8_t>(-1) && *last_literal < 126) {
                    *last_literal = static_cast<uint8_t>(*last_literal + 2);
                    state = *last_literal == 127 ? kBase : kLiteral;
                    op[-2] = op[-1];
                } else {
                    state = kRun;
                }
                goto again;
        }
    }
    tif->tif_rawleft += op - tif->tif_rawpos;
    tif->tif_rawpos = op;
    return 1;
}

// Strips and tiles: each row is a run-length unit of its own.
[[nodiscard]] int PackBitsEncodeChunk(TIFF* tif, uint8_t* bp, tmsize cc, uint16_t s) {
    const auto* sp = static_cast<const PackBitsState*>(tif->tif_codecstate);
    if (!sp) return 0;
    const tmsize rowsize = sp->rowsize > 0 ? sp->rowsize : cc;
    while (cc > 0) {
        const tmsize chunk = cc < rowsize ? cc : rowsize;
        if (PackBitsEncode(tif, bp, chunk, s) <= 0) return 0;
        bp += chunk;
        cc -= chunk;
    }
    return 1;
}

[[nodiscard]] int PackBitsDecode(TIFF* tif, uint8_t* op, tmsize occ, uint16_t) {
    static const char module[] = "PackBitsDecode";
    const uint8_t* bp = tif->tif_rawpos;
    tmsize cc = tif->tif_rawleft;
    while (cc > 0 && occ > 0) {
        const int h = static_cast<int8_t>(*bp++);
        --cc;
        if (h == -128) continue;
        if (h < 0) {
            tmsize n = 1 - h;
            if (occ < n) {
                quarvel::warn(tif, module, "Discarding %ld bytes to avoid buffer overrun",
                              static_cast<long>(n - occ));
                n = occ;
            }
            if (cc == 0) {
                quarvel::warn(tif, module, "Terminating PackBitsDecode due to lack of data.");
                break;
            }
            std::memset(op, *bp++, static_cast<size_t>(n));
            --cc;
            op += n;
            occ -= n;
        } else {
            tmsize n = h + 1;
            if (occ < n) {
                quarvel::warn(tif, module, "Discarding %ld bytes to avoid buffer overrun",
                              static_cast<long>(n - occ));
                n = occ;
            }
            if (cc < n) {
                quarvel::warn(tif, module, "Terminating PackBitsDecode due to lack of data.");
                break;
            }
            std::memcpy(op, bp, static_cast<size_t>(n));
            op += n;
            occ -= n;
            bp += n;
            cc -= n;
        }
    }
    tif->tif_rawpos = const_cast<uint8_t*>(bp);
    tif->tif_rawleft = cc;
    if (occ > 0) {
        std::memset(op, 0, static_cast<size_t>(occ));
        return quarvel::fail(tif, module, "Not enough data for scanline %u", tif->tif_row);
    }
    return 1;
}

constexpr quarvel::CodecSlots kPackBitsSlots{.decode = {.code = PackBitsDecode},
                                             .encode = {.pre = PackBitsPreEncode,
                                                        .post = PackBitsPostEncode,
                                                        .row = PackBitsEncode,
                                                        .strip = PackBitsEncodeChunk,
                                                        .tile = PackBitsEncodeChunk},
                                             .codeccleanup = PackBitsCleanup};

}  // namespace

extern "C" int TIFFInitPackBits(TIFF* tif, int) {
    quarvel::CodecInstallSlots(tif, kPackBitsSlots);
    return 1;
}
