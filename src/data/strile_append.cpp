// Placing encoded bytes of a strip or tile in the file: the only place that
// writes image bytes.
//
// A strip or tile that starts goes back into the space of its old data when
// the new bytes fit there, else to the end of the file.  The bytes of one
// strip or tile stay contiguous: when a strip rewritten in place outgrows its
// old space, or when its next bytes would not follow the ones already written
// (another strip, a tile or a directory went to the end of the file in
// between), what it holds so far is moved to the end and the append goes on
// there.
#include <fcntl.h>

#include <algorithm>

#include "core/handle.h"
#include "data/image_data.h"

namespace {

constexpr tmsize kMoveChunk = 1048576;
constexpr uint64_t kClassicMaxOffset = 0xFFFFFFFFu;
constexpr toff kSeekFailed = ~toff{0};

unsigned long UL(uint64_t v) { return static_cast<unsigned long>(v); }

// Largest end offset the file may reach.
uint64_t MaxFileEnd(const TIFF* tif) {
    return (tif->tif_flags & TIFF_BIGTIFF) ? static_cast<uint64_t>(INT64_MAX) : kClassicMaxOffset;
}

// a + b + c when it stays within the file's limit.
bool EndWithin(const TIFF* tif, uint64_t a, uint64_t b, uint64_t c, uint64_t* end) {
    const uint64_t limit = MaxFileEnd(tif);
    if (a > limit || b > limit - a || c > limit - a - b) return false;
    *end = a + b + c;
    return true;
}

// Moves the bytes the strile holds to the end of the file, leaving the file
// position right after them; cc more bytes will follow.  On success the
// strile is no longer rewritten in place.
[[nodiscard]] int AppendMoveToEnd(TIFF* tif, uint32_t strile, tmsize cc) {
    static const char module[] = "TIFFAppendToStrip";
    TIFFDir& td = tif->tif_dir;
    uint64_t& offset = td.td_stripoffset[strile];
    uint64_t& count = td.td_stripbytecount[strile];
    const uint64_t total = count;
    const toff dest = quarvel::SeekFile(tif, 0, SEEK_END);
    if (dest == kSeekFailed) return quarvel::fail(tif, module, "Seek error");
    uint64_t end = 0;
    if (!EndWithin(tif, dest, total, static_cast<uint64_t>(cc), &end))
        return quarvel::fail(tif, module, "Maximum TIFF file size exceeded");
    const tmsize chunk = static_cast<tmsize>(std::min<uint64_t>(total, kMoveChunk));
    auto* buf = static_cast<uint8_t*>(_TIFFmallocExt(tif, chunk));
    if (!buf) return quarvel::fail(tif, module, "No space for output buffer");

    tif->tif_flags |= TIFF_DIRTYSTRILES;
    const uint64_t source = offset;
    offset = dest;
    count = 0;
    int ok = 1;
    for (uint64_t copied = 0; copied < total && ok;) {
        const tmsize n =
            static_cast<tmsize>(std::min<uint64_t>(total - copied, static_cast<uint64_t>(chunk)));
        const char* failure = !_TIFFSeekChecked(tif, source + copied) ? "Seek error"
                              : !quarvel::ReadOK(tif, buf, n)         ? "Cannot read"
                              : !_TIFFSeekChecked(tif, dest + copied) ? "Seek error"
                              : !quarvel::WriteOK(tif, buf, n)        ? "Cannot write"
                                                                      : nullptr;
        if (failure) {
            ok = quarvel::fail(tif, module, "%s", failure);
        } else {
            copied += static_cast<uint64_t>(n);
            count += static_cast<uint64_t>(n);
        }
    }
    _TIFFfreeExt(tif, buf);
    if (!ok) return 0;
    tif->tif_curoff = dest + total;
    tif->tif_rewriteend = 0;
    return 1;
}

}  // namespace

int TIFFAppendToStrip(TIFF* tif, uint32_t strile, const uint8_t* data, tmsize cc) {
    static const char module[] = "TIFFAppendToStrip";
    TIFFDir& td = tif->tif_dir;
    if (!td.td_stripoffset || !td.td_stripbytecount || strile >= td.td_nstrips)
        return quarvel::fail(tif, module, "%lu: Strip out of range, max %lu", UL(strile),
                             UL(td.td_nstrips));
    if (cc < 0) return quarvel::fail(tif, module, "Invalid byte count %ld", static_cast<long>(cc));
    uint64_t& offset = td.td_stripoffset[strile];
    uint64_t& count = td.td_stripbytecount[strile];

    if (tif->tif_curoff == 0) tif->tif_rewriteend = 0;
    uint64_t old_count = count;
    if (tif->tif_curoff == 0 || offset == 0) {
        if (offset != 0 && count != 0 && count >= static_cast<uint64_t>(cc)) {
            // The new bytes fit in the old space: no file growth.
            if (!_TIFFSeekChecked(tif, offset))
                return quarvel::fail(tif, module, "Seek error at scanline %lu", UL(tif->tif_row));
            tif->tif_rewriteend = offset + count;
        } else {
            const toff end = quarvel::SeekFile(tif, 0, SEEK_END);
            if (end == kSeekFailed)
                return quarvel::fail(tif, module, "Seek error at scanline %lu", UL(tif->tif_row));
            offset = end;
            tif->tif_flags |= TIFF_DIRTYSTRILES;
        }
        tif->tif_curoff = offset;
        count = 0;
    } else if (count > UINT64_MAX - offset || offset + count != tif->tif_curoff) {
        // The next bytes would not follow the strile's bytes.
        if (!AppendMoveToEnd(tif, strile, cc)) return 0;
        old_count = ~uint64_t{0};
    } else if (!_TIFFSeekChecked(tif, tif->tif_curoff)) {
        // Continuing: something else may have moved the file position.
        return quarvel::fail(tif, module, "Seek error at scanline %lu", UL(tif->tif_row));
    }

    uint64_t m = 0;
    if (!EndWithin(tif, tif->tif_curoff, static_cast<uint64_t>(cc), 0, &m))
        return quarvel::fail(tif, module, "Maximum TIFF file size exceeded");
    if (tif->tif_rewriteend != 0 && m > tif->tif_rewriteend && count > 0) {
        // The rewrite in place outgrew the old space.
        if (!AppendMoveToEnd(tif, strile, cc)) return 0;
        m = tif->tif_curoff + static_cast<uint64_t>(cc);
    }
    if (cc > 0 && !quarvel::WriteOK(tif, data, cc))
        return quarvel::fail(tif, module, "Write error at scanline %lu", UL(tif->tif_row));
    tif->tif_curoff = m;
    count += static_cast<uint64_t>(cc);
    if (count != old_count) tif->tif_flags |= TIFF_DIRTYSTRILES;
    return 1;
}
