// Compression 1, "None": data is stored exactly as decoded.
//
// While reading, tif_rawpos/tif_rawleft are the next unread byte and the bytes
// left.  While writing (TIFF_RAWBUFFORWRITE), tif_rawpos is where the next
// byte goes and tif_rawleft the number of bytes held for the file; tif_rawpos
// never lies beyond tif_rawdata + tif_rawleft (the writer may move it back to
// the start of the buffer to rewrite rows of the current strip).
#include <algorithm>
#include <cstring>

#include "codecs/codec.h"

namespace {

[[nodiscard]] int DumpModeDecode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    static const char module[] = "DumpModeDecode";
    if (size <= 0) return 1;
    if (tif->tif_rawleft < size)
        return quarvel::fail(tif, module,
                             "Not enough data for scanline %u, expected a request for at most %ld "
                             "bytes, got a request for %ld bytes",
                             tif->tif_row, static_cast<long>(tif->tif_rawleft),
                             static_cast<long>(size));
    if (buf != tif->tif_rawpos) std::memmove(buf, tif->tif_rawpos, static_cast<size_t>(size));
    tif->tif_rawpos += size;
    tif->tif_rawleft -= size;
    return 1;
}

// The write position in the buffer, or -1 when tif_rawpos lies outside the
// bytes held.
tmsize DumpModeWritePos(const TIFF* tif) {
    if (!tif->tif_rawdata || !tif->tif_rawpos) return -1;
    const tmsize pos = tif->tif_rawpos - tif->tif_rawdata;
    return pos >= 0 && pos <= tif->tif_rawleft ? pos : -1;
}

// Copies size bytes from buf (zeros when buf is null) to the write position.
// Rows rewritten after the writer moved back replace the bytes held there
// instead of adding to them; the buffer is written out each time the position
// reaches its end.
[[nodiscard]] int DumpModeWrite(TIFF* tif, const uint8_t* buf, tmsize size) {
    static const char module[] = "DumpModeEncode";
    while (size > 0) {
        const tmsize pos = DumpModeWritePos(tif);
        // Without room no flush could make progress and the loop would not end.
        if (pos < 0 || pos >= tif->tif_rawdatasize)
            return quarvel::fail(tif, module, "Output buffer is not set up for writing");
        const tmsize n = std::min(size, tif->tif_rawdatasize - pos);
        if (!buf)
            std::memset(tif->tif_rawpos, 0, static_cast<size_t>(n));
        else if (buf != tif->tif_rawpos)
            std::memmove(tif->tif_rawpos, buf, static_cast<size_t>(n));
        tif->tif_rawpos += n;
        tif->tif_rawleft = std::max(tif->tif_rawleft, pos + n);
        if (buf) buf += n;
        size -= n;
        if (pos + n >= tif->tif_rawdatasize && !_TIFFFlushRawData(tif)) return 0;
    }
    return 1;
}

[[nodiscard]] int DumpModeEncode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    return DumpModeWrite(tif, buf, size);
}

// Skips nrows scanlines.  Reading stops at the end of the data, so that the
// next decode reports the shortage.  Writing moves over rows already held and
// fills the rest with zero bytes, never beyond the buffer.
[[nodiscard]] int DumpModeSeek(TIFF* tif, uint32_t nrows) {
    const tmsize line = std::max<tmsize>(tif->tif_scanlinesize, 0);
    tmsize skip;
    if (__builtin_mul_overflow(static_cast<tmsize>(nrows), line, &skip)) skip = INT64_MAX;
    if (!(tif->tif_flags & TIFF_RAWBUFFORWRITE)) {
        skip = std::min(skip, std::max<tmsize>(tif->tif_rawleft, 0));
        tif->tif_rawpos += skip;
        tif->tif_rawleft -= skip;
        return 1;
    }
    const tmsize pos = DumpModeWritePos(tif);
    if (pos < 0) return DumpModeWrite(tif, nullptr, skip);
    const tmsize held = std::min(skip, tif->tif_rawleft - pos);
    tif->tif_rawpos += held;
    return DumpModeWrite(tif, nullptr, skip - held);
}

constexpr quarvel::CodecSlots kDumpModeSlots{.decode = {.code = DumpModeDecode},
                                             .encode = {.code = DumpModeEncode},
                                             .rowseek = DumpModeSeek};

}  // namespace

extern "C" int TIFFInitNone(TIFF* tif, int) {
    quarvel::CodecInstallSlots(tif, kDumpModeSlots);
    return 1;
}
