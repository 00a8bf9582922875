// Reading image data: locating a strip or tile, loading its encoded bytes
// (or using them in place from the mapping), starting the codec on them and
// decoding into the caller's buffer.
//
// Hazards: byte counts and offsets come from the file and may be absurd.  A
// count is never allocated before the data has arrived: implausible counts
// are clamped and buffered loads grow in chunks while the file delivers.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/chunked_read.h"
#include "core/handle.h"
#include "data/geometry.h"
#include "data/image_data.h"

namespace {

using quarvel::kNoStrile;
// Byte counts above 1 MiB are compared by FillStrile with the expected decoded size before
// anything is read or allocated.
constexpr uint64_t kClampThreshold = 1048576;

// Casts for the %lu and %ld format arguments of the messages.
unsigned long UL(uint64_t v) { return static_cast<unsigned long>(v); }
long SL(tmsize v) { return static_cast<long>(v); }

// Every read entry point checks the mode and the layout first.
[[nodiscard]] bool ReadCheck(TIFF* tif, bool tiles) {
    // A write-only handle cannot read; every read entry point makes this check before it looks at
    // any strip or tile.
    if (tif->tif_mode == O_WRONLY) {
        return quarvel::failWith(false, tif, tif->tif_name, "File not open for reading");
    }
    // Strip entry points refuse tiled images and tile entry points refuse striped ones.
    if (tiles != isTiled(tif)) {
        return quarvel::failWith(false, tif, tif->tif_name,
                                 tiles ? "Can not read tiles from a striped image"
                                       : "Can not read scanlines from a tiled image");
    }
    return true;
}

// The raw bytes need bit reversal: the directory's FillOrder is not the one
// the handle works in and reversal is not disabled.
bool ReversalNeeded(const TIFF* tif) {
    // Both conditions must hold: the FillOrder differs from the one the handle works in, and
    // TIFF_NORAWREAD... no, TIFF_NOBITREV does not disable reversal.
    return !isFillOrder(tif, tif->tif_dir.td_fillorder) && !(tif->tif_flags & TIFF_NOBITREV);
}

// Caller sizes: any negative value asks for the whole strip or tile.
bool WantsAll(tmsize size) { return size < 0; }

// Plane of a strip or tile when the planes are stored separately: with 10 per plane, strile 23 is
// in plane 2. A zero count per plane gives plane 0 instead of dividing by zero.
uint16_t PlaneOf(const TIFF* tif, uint32_t strile) {
    const uint32_t per_plane = tif->tif_dir.td_stripsperimage;
    return static_cast<uint16_t>(per_plane ? strile / per_plane : 0);
}

// A null buffer or a size of zero or less is left alone, so failure paths may call this without
// checking.
void ZeroBuf(void* buf, tmsize size) {
    if (buf && size > 0) std::memset(buf, 0, static_cast<size_t>(size));
}

const char* StrileWord(bool is_strip) { return is_strip ? "strip" : "tile"; }

// Where a strip or tile failed to load, worded alike for both: "at scanline
// 7" or "at row 16, col 32", followed by ", strip 3" or ", tile 5" when
// `numbered`.
struct StrilePlace {
    // snprintf truncates to this buffer; the numbered suffix is appended only when the first part
    // fit.
    char text[96];
    // Produces, for example, "at scanline 7, strip 3" or "at row 16, col 32, tile 5", using the
    // row and column in the handle at the time of failure.
    StrilePlace(const TIFF* tif, bool is_strip, uint32_t strile, bool numbered) {
        const int n = is_strip ? std::snprintf(text, sizeof text, "at scanline %u", tif->tif_row)
                               : std::snprintf(text, sizeof text, "at row %u, col %u", tif->tif_row,
                                               tif->tif_col);
        if (numbered && n > 0 && static_cast<size_t>(n) < sizeof text)
            std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %s %u",
                          StrileWord(is_strip), strile);
    }
};

// Always returns 0, through fail, so the call can be returned directly.
int SeekError(TIFF* tif, const char* module, bool is_strip, uint32_t strile) {
    return quarvel::fail(tif, module, "Seek error %s",
                         StrilePlace(tif, is_strip, strile, true).text);
}

// got and expected are reported as counts; callers clamp a negative got before passing it.
int ReadError(TIFF* tif, const char* module, bool is_strip, uint32_t strile, bool numbered,
              tmsize got, tmsize expected) {
    return quarvel::fail(tif, module, "Read error %s; got %ld bytes, expected %ld",
                         StrilePlace(tif, is_strip, strile, numbered).text, SL(got), SL(expected));
}

// Bytes of [offset, offset + n) that lie inside the mapping.
tmsize MappedAvailable(const TIFF* tif, uint64_t offset, tmsize n) {
    // Returns 0 for a negative n, an offset past the mapping, or an offset that would overflow
    // when n is added; otherwise the part of the range that lies in the mapping. With mapsize
    // 1000, offset 900 and n 200, it returns 100.
    const uint64_t mapsize = static_cast<uint64_t>(tif->tif_mapsize);
    if (n < 0 || offset > static_cast<uint64_t>(INT64_MAX) || offset > mapsize ||
        offset > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(n))
        return 0;
    if (offset + static_cast<uint64_t>(n) > mapsize) return static_cast<tmsize>(mapsize - offset);
    return n;
}

// Copies n encoded bytes of a strip or tile, as stored, into buf; n or -1.
tmsize ReadStrileBytes(TIFF* tif, uint32_t strile, void* buf, tmsize n, bool is_strip,
                       const char* module) {
    // Unmapped handles seek and read; mapped ones copy from the mapping. Anything short of exactly
    // n bytes is reported and gives -1, so callers only need to check for n.
    const uint64_t offset = TIFFGetStrileOffset(tif, strile);
    if (!isMapped(tif)) {
        if (!_TIFFSeekChecked(tif, offset)) {
            SeekError(tif, module, is_strip, strile);
            return -1;
        }
        // The read goes straight into the caller's buffer; the raw buffer and the current strip or
        // tile are not touched.
        const tmsize got = tif->tif_readproc(tif->tif_clientdata, buf, n);
        if (got != n) {
            ReadError(tif, module, is_strip, strile, false, got, n);
            return -1;
        }
        return n;
    }
    const tmsize avail = MappedAvailable(tif, offset, n);
    if (avail != n) {
        ReadError(tif, module, is_strip, strile, true, avail, n);
        return -1;
    }
    // memcpy is skipped for n = 0 so a null buf is never passed to it.
    if (n > 0) std::memcpy(buf, tif->tif_mapbase + offset, static_cast<size_t>(n));
    return n;
}

// An unmapped uncompressed strip or tile read whole whose stored byte count
// is its decoded size: the buffered load would read exactly these bytes and
// the decoder copy them out unchanged, so they go straight into the caller's
// buffer instead.  Not with a raw buffer the caller supplied, which the
// buffered load fills (or reports as too small).
bool LoadsStraight(TIFF* tif, uint32_t strile, tmsize decoded) {
    // The flag test requires TIFF_NORAWREAD clear and TIFF_OWNRAWBUF set together; the byte count
    // must equal the decoded size exactly, or the codec path would treat the bytes differently.
    return tif->tif_dir.td_compression == COMPRESSION_NONE && !isMapped(tif) &&
           (tif->tif_flags & (TIFF_NORAWREAD | TIFF_OWNRAWBUF)) == TIFF_OWNRAWBUF &&
           TIFFGetStrileByteCount(tif, strile) == static_cast<uint64_t>(decoded);
}

// The buffered load's seek and read, with its messages and its failure
// state (no current strip or tile, buf zeroed), into buf.
[[nodiscard]] bool LoadStraight(TIFF* tif, uint32_t strile, uint8_t* buf, tmsize n, bool is_strip) {
    // The module names match those of the buffered load, so the messages read the same whichever
    // path ran.
    const char* module = is_strip ? "TIFFFillStrip" : "TIFFFillTile";
    if (!_TIFFSeekChecked(tif, TIFFGetStrileOffset(tif, strile))) {
        SeekError(tif, module, is_strip, strile);
    } else {
        const tmsize got = tif->tif_readproc(tif->tif_clientdata, buf, n);
        if (got == n) return true;
        // A short read names the tile but not the strip.
        ReadError(tif, module, is_strip, strile, !is_strip, std::clamp<tmsize>(got, 0, n), n);
    }
    (is_strip ? tif->tif_curstrip : tif->tif_curtile) = kNoStrile;
    // On failure the caller's buffer is zeroed, as the buffered path leaves it after a failed
    // load.
    ZeroBuf(buf, n);
    return false;
}

// Capacity for n bytes, rounded up to 1024; 0 when it does not fit.
tmsize RoundedCapacity(tmsize n) {
    // Rounds up to a multiple of 1024, so 1 gives 1024, 1024 gives 1024 and 1025 gives 2048. The
    // upper bound keeps n + 1023 from overflowing, and zero or negative n gives 0, which callers
    // report as an invalid size.
    if (n <= 0 || n > INT64_MAX - 1023) return 0;
    return (n + 1023) & ~tmsize{1023};
}

// Reads `wanted` bytes from the current file position into the raw buffer,
// growing it in chunks only while the data actually arrives.
[[nodiscard]] bool ReadAndGrowRawBuffer(TIFF* tif, tmsize wanted, uint32_t strile, bool is_strip,
                                        const char* module) {
    // Capacity is read fresh each time because the chunk callback may have reallocated the buffer
    // since the last chunk.
    const auto capacity = [tif] { return tif->tif_rawdatasize; };
    // The callback receives the bytes already read and the length of the next chunk; it grows the
    // buffer only when that chunk does not fit, so a huge stored count costs memory only as fast
    // as the file delivers.
    return quarvel::ReadInGrowingChunks(wanted, capacity, [&](tmsize done, tmsize to_read) -> bool {
        if (done + to_read > tif->tif_rawdatasize) {
            // Never grow a buffer the library does not own.
            if (!(tif->tif_flags & TIFF_OWNRAWBUF)) return false;
            // The new capacity covers everything read so far plus this chunk, rounded up to 1024.
            const tmsize cap = RoundedCapacity(done + to_read);
            if (cap == 0) return quarvel::fail(tif, module, "Invalid buffer size");
            // When realloc fails the old block is freed and the size set to 0, so the handle is
            // left holding no pointer that was already freed.
            auto* grown = static_cast<uint8_t*>(_TIFFreallocExt(tif, tif->tif_rawdata, cap));
            if (!grown) {
                quarvel::fail(tif, module, "No space for data buffer at scanline %u", tif->tif_row);
                _TIFFfreeExt(tif, tif->tif_rawdata);
                tif->tif_rawdata = nullptr;
                tif->tif_rawdatasize = 0;
                return false;
            }
            tif->tif_rawdata = grown;
            tif->tif_rawdatasize = cap;
        }
        // No chunk is read without a buffer to hold it.
        if (!tif->tif_rawdata) return false;
        tmsize got = tif->tif_readproc(tif->tif_clientdata, tif->tif_rawdata + done, to_read);
        // On a short read the rest of the buffer past the bytes that arrived is zeroed, so nothing
        // left from an earlier load follows them. The message counts the total received, done +
        // got, against wanted.
        if (got != to_read) {
            got = std::clamp<tmsize>(got, 0, to_read);
            std::memset(tif->tif_rawdata + done + got, 0,
                        static_cast<size_t>(tif->tif_rawdatasize - done - got));
            return ReadError(tif, module, is_strip, strile, !is_strip, done + got, wanted);
        }
        return true;
    });
}

void SetRawCursor(TIFF* tif, uint32_t strile) {
    // With TIFF_NORAWREAD no raw bytes were loaded, so the decoder is given an empty cursor.
    if (tif->tif_flags & TIFF_NORAWREAD) {
        tif->tif_rawpos = nullptr;
        tif->tif_rawleft = 0;
        return;
    }
    tif->tif_rawpos = tif->tif_rawdata;
    // The loaded count is preferred, since a clamped load holds fewer bytes than the stored count;
    // otherwise the stored count is used, and a count above INT64_MAX becomes 0.
    if (tif->tif_rawdataloaded > 0) {
        tif->tif_rawleft = tif->tif_rawdataloaded;
    } else {
        const uint64_t bc = TIFFGetStrileByteCount(tif, strile);
        tif->tif_rawleft = bc > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<tmsize>(bc);
    }
}

// Loads the raw bytes of a strip or tile (steps shared by TIFFFillStrip and
// TIFFFillTile) without starting the codec.
[[nodiscard]] int FillStrile(TIFF* tif, uint32_t strile, bool is_strip) {
    // current refers to tif_curstrip or tif_curtile, so every failure below can clear the right
    // one and force a reload next time.
    const char* module = is_strip ? "TIFFFillStrip" : "TIFFFillTile";
    uint32_t& current = is_strip ? tif->tif_curstrip : tif->tif_curtile;
    // When the codec reads nothing through the raw buffer there is nothing to load, and this
    // counts as success.
    if (tif->tif_flags & TIFF_NORAWREAD) return 1;

    uint64_t bytecount = TIFFGetStrileByteCount(tif, strile);
    // Read as signed, both 0 and counts of 2^63 and above fail here, so count below always fits a
    // tmsize.
    if (static_cast<int64_t>(bytecount) <= 0) {
        if (is_strip)
            return quarvel::fail(tif, module, "Invalid strip byte count %lu, strip %u",
                                 UL(bytecount), strile);
        return quarvel::fail(tif, module, "%lu: Invalid tile byte count, tile %u", UL(bytecount),
                             strile);
    }
    // A large stored count is clamped to ten times the expected size plus 4096 when it exceeds
    // that. With an expected size of 100000 and a count of 5000000, (5000000 - 4096) / 10 = 499590
    // exceeds 100000, so the count becomes 1004096.
    if (bytecount > kClampThreshold) {
        const tmsize s = is_strip ? TIFFStripSize(tif) : TIFFTileSize(tif);
        if (s != 0 && static_cast<uint64_t>(s) < (bytecount - 4096) / 10) {
            const uint64_t limit = static_cast<uint64_t>(s) * 10 + 4096;
            quarvel::fail(tif, module, "Too large %s byte count %lu, %s %u. Limiting to %lu",
                          StrileWord(is_strip), UL(bytecount), StrileWord(is_strip), strile,
                          UL(limit));
            bytecount = limit;
        }
    }
    const uint64_t offset = TIFFGetStrileOffset(tif, strile);
    // When reversal is needed, a view into the mapping is not used: the bytes are copied into a
    // buffer and reversed there.
    const bool reverse = ReversalNeeded(tif);

    if (isMapped(tif)) {
        const uint64_t mapsize = static_cast<uint64_t>(tif->tif_mapsize);
        // mapsize - bytecount is computed only after bytecount <= mapsize is known, so the range
        // test cannot wrap around.
        if (bytecount > mapsize || offset > mapsize - bytecount) {
            current = kNoStrile;
            // For a strip the message gives the bytes the mapping holds from offset, or 0 when
            // offset lies past its end.
            if (is_strip)
                quarvel::fail(tif, module, "Read error on strip %u; got %lu bytes, expected %lu",
                              strile, UL(offset < mapsize ? mapsize - offset : 0), UL(bytecount));
            return 0;
        }
        if (!reverse) {
            // An owned buffer is freed before the view replaces it. Clearing TIFF_OWNRAWBUF and
            // setting TIFF_RAWBUFMAPPED keeps the view from being freed or grown, and makes the
            // next buffered load drop it.
            if ((tif->tif_flags & TIFF_OWNRAWBUF) && tif->tif_rawdata)
                _TIFFfreeExt(tif, tif->tif_rawdata);
            tif->tif_flags &= ~TIFF_OWNRAWBUF;
            tif->tif_rawdata = tif->tif_mapbase + offset;
            tif->tif_rawdatasize = static_cast<tmsize>(bytecount);
            tif->tif_rawdataloaded = static_cast<tmsize>(bytecount);
            tif->tif_rawdataoff = 0;
            tif->tif_flags |= TIFF_RAWBUFMAPPED;
            return 1;
        }
    }
    // bytecount fits a tmsize here: it is positive as a signed number.
    const tmsize count = static_cast<tmsize>(bytecount);

    // A view into the mapping is dropped; the library owns the next buffer.
    if (tif->tif_flags & TIFF_RAWBUFMAPPED) {
        // The view is dropped without freeing it, and with a null buffer of size 0 the
        // owned-buffer path below allocates afresh.
        current = kNoStrile;
        tif->tif_flags &= ~TIFF_RAWBUFMAPPED;
        tif->tif_flags |= TIFF_OWNRAWBUF;
        tif->tif_rawdata = nullptr;
        tif->tif_rawdatasize = 0;
    }
    // A count larger than the buffer forces a reload later; only a buffer the library owns may
    // grow, so a caller-supplied buffer that is too small is an error.
    if (count > tif->tif_rawdatasize) {
        current = kNoStrile;
        if (!(tif->tif_flags & TIFF_OWNRAWBUF)) {
            return quarvel::fail(tif, module, "Data buffer too small to hold %s %u",
                                 StrileWord(is_strip), strile);
        }
    }
    // Unmapped loads seek first and then read in growing chunks, never allocating the full stored
    // count up front.
    if (!isMapped(tif)) {
        if (!_TIFFSeekChecked(tif, offset)) {
            current = kNoStrile;
            return SeekError(tif, module, is_strip, strile);
        }
        if (!ReadAndGrowRawBuffer(tif, count, strile, is_strip, module)) {
            current = kNoStrile;
            return 0;
        }
    } else {
        // Reached only for a mapped load that needs reversal; the whole range was already checked
        // against the mapping, so allocating count bytes here is bounded by the mapping.
        if (count > tif->tif_rawdatasize && !TIFFReadBufferSetup(tif, nullptr, count)) return 0;
        if (ReadStrileBytes(tif, strile, tif->tif_rawdata, count, is_strip, module) != count) {
            current = kNoStrile;
            return 0;
        }
    }
    // rawdataloaded records how many bytes are really present, which SetRawCursor prefers over the
    // stored count.
    tif->tif_rawdataoff = 0;
    tif->tif_rawdataloaded = count;
    // Reversal acts on the loaded copy only, never on the mapping or the file.
    if (reverse && tif->tif_rawdata) TIFFReverseBits(tif->tif_rawdata, count);
    return 1;
}

// Decoded size of one strip (the last strip of a plane may be short) and its
// plane; -1 after reporting.
tmsize StripReadSize(TIFF* tif, uint32_t strip, uint16_t* plane) {
    // Validates the strip index and rowsperstrip, then sizes the strip through TIFFVStripSize with
    // its real row count.
    static const char module[] = "TIFFReadEncodedStrip";
    const TIFFDir& td = tif->tif_dir;
    if (!ReadCheck(tif, false)) return -1;
    if (strip >= td.td_nstrips) {
        return quarvel::failWith(-1, tif, module, "%u: Strip out of range, max %u", strip,
                                 td.td_nstrips);
    }
    // A rowsperstrip larger than the image means a single strip holding every row.
    const uint32_t rps = std::min(td.td_rowsperstrip, td.td_imagelength);
    if (rps == 0) {
        return quarvel::failWith(-1, tif, module, "rowsperstrip is zero");
    }
    // With imagelength 100 and rps 30 there are 4 strips per plane. Strip 7 is in plane 1, at
    // position 3 in it, so rows = 100 - 90 = 10 and the last strip is short.
    const uint32_t per_plane = quarvel::HowMany32(td.td_imagelength, rps);
    if (per_plane == 0) {
        return quarvel::failWith(-1, tif, module, "rowsperstrip is zero");
    }
    *plane = static_cast<uint16_t>(strip / per_plane);
    const uint64_t rows = td.td_imagelength - uint64_t{rps} * (strip % per_plane);
    const tmsize s = TIFFVStripSize(tif, static_cast<uint32_t>(std::min<uint64_t>(rows, rps)));
    // A strip size of 0 is treated as a failure, as TIFFVStripSize yields 0 when it cannot size
    // the strip.
    return s == 0 ? -1 : s;
}

// After a whole-strip decode the decoder stands at the end of the strip: a
// later scanline read of the same strip must restart it, not continue.
void MarkStripDecoded(TIFF* tif, uint32_t strip) {
    // Moves tif_row to the end of the strip. With rps 30 and imagelength 100, strip 3 starts at
    // row 90 and tif_row becomes min(120, 100) = 100, so any scanline of that strip is below it
    // and TIFFReadScanline restarts.
    const TIFFDir& td = tif->tif_dir;
    const uint64_t rps = std::min(td.td_rowsperstrip, td.td_imagelength);
    const uint32_t per_plane = td.td_stripsperimage;
    const uint64_t start = uint64_t{per_plane ? strip % per_plane : strip} * rps;
    tif->tif_row = static_cast<uint32_t>(std::min<uint64_t>(start + rps, td.td_imagelength));
}

}  // namespace

int TIFFStartStrip(TIFF* tif, uint32_t strip) {
    const TIFFDir& td = tif->tif_dir;
    // Decoder setup runs once per handle until something clears TIFF_CODERREADY; a failed setup
    // leaves the flag clear so the next start tries again.
    if (!(tif->tif_flags & TIFF_CODERREADY)) {
        if (!tif->tif_setupdecode(tif)) return 0;
        tif->tif_flags |= TIFF_CODERREADY;
    }
    tif->tif_curstrip = strip;
    const uint32_t per_plane = td.td_stripsperimage;
    const uint32_t in_plane = per_plane ? strip % per_plane : strip;
    // The first row of the strip within its plane, which TIFFReadScanline compares against to
    // decide between restarting and skipping ahead.
    tif->tif_row = static_cast<uint32_t>(uint64_t{in_plane} * td.td_rowsperstrip);
    // The raw buffer now serves reading, so the write-side flag is cleared.
    tif->tif_flags &= ~TIFF_RAWBUFFORWRITE;
    SetRawCursor(tif, strip);
    // A failed predecode clears the current strip, so the next access loads it again rather than
    // reusing a half-started state.
    if (!tif->tif_predecode(tif, PlaneOf(tif, strip))) {
        tif->tif_curstrip = kNoStrile;
        return 0;
    }
    return 1;
}

int TIFFStartTile(TIFF* tif, uint32_t tile) {
    static const char module[] = "TIFFStartTile";
    const TIFFDir& td = tif->tif_dir;
    if (!(tif->tif_flags & TIFF_CODERREADY)) {
        if (!tif->tif_setupdecode(tif)) return 0;
        tif->tif_flags |= TIFF_CODERREADY;
    }
    tif->tif_curtile = tile;
    // A zero tile width is rejected here, before any position is computed from the tile count.
    if (td.td_tilewidth == 0) return quarvel::fail(tif, module, "Zero tilewidth");
    const uint32_t across = quarvel::HowMany32(td.td_imagewidth, td.td_tilewidth);
    const uint32_t down = quarvel::HowMany32(td.td_imagelength, td.td_tilelength);
    if (across == 0 || down == 0) return quarvel::fail(tif, module, "Zero tiles");
    // The tile's index within its plane gives its grid position: with 4 tiles across, tile 6 is at
    // row 1 * tilelength and column 2 * tilewidth.
    const uint64_t n = tile % (uint64_t{across} * down);
    tif->tif_row = static_cast<uint32_t>((n / across) * td.td_tilelength);
    tif->tif_col = static_cast<uint32_t>((n % across) * td.td_tilewidth);
    tif->tif_flags &= ~TIFF_RAWBUFFORWRITE;
    SetRawCursor(tif, tile);
    return tif->tif_predecode(tif, PlaneOf(tif, tile));
}

int TIFFFillStrip(TIFF* tif, uint32_t strip) {
    // The codec starts only on bytes that loaded in full.
    if (!FillStrile(tif, strip, true)) return 0;
    return TIFFStartStrip(tif, strip);
}

int TIFFFillTile(TIFF* tif, uint32_t tile) {
    if (!FillStrile(tif, tile, false)) return 0;
    return TIFFStartTile(tif, tile);
}

extern "C" {

// Drops the current raw buffer (freeing it only when the library owns it), then installs either
// the caller's buffer or a new zeroed one of the rounded size.
int TIFFReadBufferSetup(TIFF* tif, void* buf, tmsize size) {
    static const char module[] = "TIFFReadBufferSetup";
    tif->tif_flags &= ~TIFF_RAWBUFMAPPED;
    if (tif->tif_rawdata) {
        if (tif->tif_flags & TIFF_OWNRAWBUF) _TIFFfreeExt(tif, tif->tif_rawdata);
        tif->tif_rawdata = nullptr;
        tif->tif_rawdatasize = 0;
    }
    // Whatever was loaded is gone: the decoder cursor must not outlive it.
    tif->tif_curstrip = kNoStrile;
    tif->tif_curtile = kNoStrile;
    tif->tif_rawpos = nullptr;
    tif->tif_rawleft = 0;
    tif->tif_rawdataloaded = 0;
    tif->tif_rawdataoff = 0;
    // A caller's buffer is marked not owned, so it is never freed or grown here; a negative size
    // is recorded as 0.
    if (buf) {
        tif->tif_rawdata = static_cast<uint8_t*>(buf);
        tif->tif_rawdatasize = std::max<tmsize>(size, 0);
        tif->tif_flags &= ~TIFF_OWNRAWBUF;
        return 1;
    }
    const tmsize cap = RoundedCapacity(size);
    if (cap == 0) return quarvel::fail(tif, module, "Invalid buffer size");
    // calloc zeroes the new buffer; TIFF_OWNRAWBUF is set even when allocation fails, leaving a
    // null, owned, empty buffer that a later load may grow.
    tif->tif_rawdata = static_cast<uint8_t*>(_TIFFcallocExt(tif, 1, cap));
    tif->tif_flags |= TIFF_OWNRAWBUF;
    if (!tif->tif_rawdata) {
        tif->tif_rawdatasize = 0;
        return quarvel::fail(tif, module, "No space for data buffer at scanline %u", tif->tif_row);
    }
    tif->tif_rawdatasize = cap;
    return 1;
}

// Returns 1 on success and -1 on failure; every failure after the mode check zeroes one scanline
// of buf.
int TIFFReadScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample) {
    const TIFFDir& td = tif->tif_dir;
    if (!ReadCheck(tif, false)) return -1;
    const auto failed = [&] {
        ZeroBuf(buf, tif->tif_scanlinesize);
        return -1;
    };
    if (row >= td.td_imagelength) {
        quarvel::fail(tif, tif->tif_name, "%u: Row out of range, max %u", row, td.td_imagelength);
        return failed();
    }
    // With rowsperstrip 16, row 40 lies in strip 2; for separate planes, sample 1 with 5 strips
    // per image moves it to strip 7.
    uint32_t strip = td.td_rowsperstrip ? row / td.td_rowsperstrip : 0;
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE) {
        if (sample >= td.td_samplesperpixel) {
            quarvel::fail(tif, tif->tif_name, "%u: Sample out of range, max %u", sample,
                          td.td_samplesperpixel);
            return failed();
        }
        strip += static_cast<uint32_t>(uint64_t{sample} * td.td_stripsperimage);
    }
    // The strip is loaded only when it differs from the current one, so consecutive scanlines
    // reuse the loaded bytes.
    if (strip != tif->tif_curstrip) {
        if (!TIFFFillStrip(tif, strip)) return failed();
    }
    // Decoders only move forward: a row before the current position restarts the strip from its
    // first row.
    if (row < tif->tif_row) {
        if (!TIFFStartStrip(tif, strip)) return failed();
    }
    // A row ahead of the current position is reached by letting the codec skip the rows in
    // between.
    if (row > tif->tif_row) {
        if (!tif->tif_rowseek(tif, row - tif->tif_row)) return failed();
        tif->tif_row = row;
    }
    const int e =
        tif->tif_decoderow(tif, static_cast<uint8_t*>(buf), tif->tif_scanlinesize, sample);
    // tif_row moves past this row before the result is checked.
    tif->tif_row = row + 1;
    if (e == 0) return -1;
    tif->tif_postdecode(tif, static_cast<uint8_t*>(buf), tif->tif_scanlinesize);
    // A positive result is success; any negative one becomes -1.
    return e >= 1 ? 1 : -1;
}

// Three paths: an uncompressed strip read straight into a buffer large enough for it, a whole
// strip loaded straight when LoadsStraight allows it, and otherwise a buffered load and decode of
// s bytes, or fewer when size is smaller.
tmsize TIFFReadEncodedStrip(TIFF* tif, uint32_t strip, void* buf, tmsize size) {
    static const char module[] = "TIFFReadEncodedStrip";
    uint16_t plane = 0;
    tmsize s = StripReadSize(tif, strip, &plane);
    if (s < 0) return -1;
    auto* out = static_cast<uint8_t*>(buf);
    // The direct read copies the stored bytes unchanged, so it is used only without compression,
    // without a mapping, and with a caller size that holds the whole strip.
    if (!WantsAll(size) && size >= s && tif->tif_dir.td_compression == COMPRESSION_NONE &&
        !isMapped(tif) && !(tif->tif_flags & TIFF_NORAWREAD)) {
        if (ReadStrileBytes(tif, strip, out, s, true, module) != s) return -1;
        if (ReversalNeeded(tif)) TIFFReverseBits(out, s);
        tif->tif_postdecode(tif, out, s);
        return s;
    }
    if (WantsAll(size) && LoadsStraight(tif, strip, s)) {
        if (!LoadStraight(tif, strip, out, s, true)) return -1;
        if (ReversalNeeded(tif)) TIFFReverseBits(out, s);
        tif->tif_postdecode(tif, out, s);
        return s;
    }
    // A smaller caller size decodes only the first size bytes of the strip.
    if (!WantsAll(size) && size < s) s = size;
    if (!TIFFFillStrip(tif, strip)) {
        ZeroBuf(buf, s);
        return -1;
    }
    const int ok = tif->tif_decodestrip(tif, out, s, plane);
    // Runs whether or not decoding succeeded, so a later scanline read of this strip restarts the
    // decoder.
    MarkStripDecoded(tif, strip);
    if (ok <= 0) return -1;
    tif->tif_postdecode(tif, out, s);
    return s;
}

// Returns the stored bytes without decoding; size is clipped to the stored byte count, and a
// negative size asks for all of it.
tmsize TIFFReadRawStrip(TIFF* tif, uint32_t strip, void* buf, tmsize size) {
    static const char module[] = "TIFFReadRawStrip";
    if (!ReadCheck(tif, false)) return -1;
    if (strip >= tif->tif_dir.td_nstrips) {
        return quarvel::failWith(-1, tif, module, "%u: Strip out of range, max %u", strip,
                                 tif->tif_dir.td_nstrips);
    }
    if (tif->tif_flags & TIFF_NORAWREAD) {
        return quarvel::failWith(
            -1, tif, module, "Compression scheme does not support access to raw uncompressed data");
    }
    const uint64_t bytecount = TIFFGetStrileByteCount(tif, strip);
    if (WantsAll(size) || static_cast<uint64_t>(size) > bytecount)
        size = _TIFFUInt64ToSSize(tif, bytecount, module);
    // A stored count of zero, or one that cannot be converted, ends the read here with -1.
    if (size <= 0) return -1;
    return ReadStrileBytes(tif, strip, buf, size, true, module);
}

tmsize TIFFReadEncodedTile(TIFF* tif, uint32_t tile, void* buf, tmsize size) {
    static const char module[] = "TIFFReadEncodedTile";
    const TIFFDir& td = tif->tif_dir;
    if (!ReadCheck(tif, true)) return -1;
    if (tile >= td.td_nstrips) {
        return quarvel::failWith(-1, tif, module, "%u: Tile out of range, max %u", tile,
                                 td.td_nstrips);
    }
    // The decoded tile size comes from the handle's cached tif_tilesize; every tile has the same
    // decoded size.
    tmsize t = tif->tif_tilesize;
    if (t <= 0) return -1;
    auto* out = static_cast<uint8_t*>(buf);
    if (!WantsAll(size) && size >= t && td.td_compression == COMPRESSION_NONE && !isMapped(tif) &&
        !(tif->tif_flags & TIFF_NORAWREAD)) {
        if (ReadStrileBytes(tif, tile, out, t, false, module) != t) return -1;
        if (ReversalNeeded(tif)) TIFFReverseBits(out, t);
        tif->tif_postdecode(tif, out, t);
        return t;
    }
    if (WantsAll(size) && LoadsStraight(tif, tile, t)) {
        if (!LoadStraight(tif, tile, out, t, false)) return -1;
        if (ReversalNeeded(tif)) TIFFReverseBits(out, t);
        tif->tif_postdecode(tif, out, t);
        return t;
    }
    if (!WantsAll(size) && size < t) t = size;
    if (!TIFFFillTile(tif, tile)) {
        ZeroBuf(buf, t);
        return -1;
    }
    // Unlike the strip path, no tif_row is adjusted here; tile reads do not go through a scanline
    // cursor.
    if (tif->tif_decodetile(tif, out, t, PlaneOf(tif, tile)) <= 0) return -1;
    tif->tif_postdecode(tif, out, t);
    return t;
}

// Coordinates are checked and mapped to a tile index, and a size of -1 reads that tile whole.
tmsize TIFFReadTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
    if (!ReadCheck(tif, true) || !TIFFCheckTile(tif, x, y, z, sample)) return -1;
    return TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, z, sample), buf, -1);
}

// Same rules as TIFFReadRawStrip, for tiles.
tmsize TIFFReadRawTile(TIFF* tif, uint32_t tile, void* buf, tmsize size) {
    static const char module[] = "TIFFReadRawTile";
    if (!ReadCheck(tif, true)) return -1;
    if (tile >= tif->tif_dir.td_nstrips) {
        return quarvel::failWith(-1, tif, module, "%u: Tile out of range, max %u", tile,
                                 tif->tif_dir.td_nstrips);
    }
    if (tif->tif_flags & TIFF_NORAWREAD) {
        return quarvel::failWith(
            -1, tif, module, "Compression scheme does not support access to raw uncompressed data");
    }
    const uint64_t bytecount = TIFFGetStrileByteCount(tif, tile);
    if (WantsAll(size) || static_cast<uint64_t>(size) > bytecount)
        size = _TIFFUInt64ToSSize(tif, bytecount, module);
    if (size <= 0) return -1;
    return ReadStrileBytes(tif, tile, buf, size, false, module);
}

// Decodes caller-supplied encoded bytes as the given strip or tile: the handle's raw buffer state
// is swapped for the caller's bytes and put back afterwards, and 1 or 0 is returned.
int TIFFReadFromUserBuffer(TIFF* tif, uint32_t strile, void* inbuf, tmsize insize, void* outbuf,
                           tmsize outsize) {
    static const char module[] = "TIFFReadFromUserBuffer";
    const TIFFDir& td = tif->tif_dir;
    if (tif->tif_mode == O_WRONLY)
        return quarvel::fail(tif, tif->tif_name, "File not open for reading");
    if (tif->tif_flags & TIFF_NORAWREAD)
        return quarvel::fail(tif, module,
                             "Compression scheme does not support access to raw uncompressed data");
    if (insize < 0 || outsize < 0) return quarvel::fail(tif, module, "Invalid buffer size");

    // Saved so the handle's own buffer and its ownership flags come back unchanged after the
    // decode.
    uint8_t* const saved_data = tif->tif_rawdata;
    const tmsize saved_size = tif->tif_rawdatasize;
    const uint32_t saved_flags = tif->tif_flags;
    auto* in = static_cast<uint8_t*>(inbuf);
    auto* out = static_cast<uint8_t*>(outbuf);

    tif->tif_rawdata = in;
    tif->tif_rawdatasize = insize;
    tif->tif_rawdataloaded = insize;
    tif->tif_rawdataoff = 0;
    // The caller's bytes are marked as not owned and as a view, so nothing in the decode path
    // frees or grows them.
    tif->tif_flags &= ~TIFF_OWNRAWBUF;
    tif->tif_flags |= TIFF_RAWBUFMAPPED;
    const bool reversed = ReversalNeeded(tif) && in;
    // Reversal happens in place on the caller's input and is undone afterwards, so the caller gets
    // its bytes back as given.
    if (reversed) TIFFReverseBits(in, insize);

    int ok = 0;
    if (isTiled(tif)) {
        if (!TIFFStartTile(tif, strile))
            ZeroBuf(out, outsize);
        else
            ok = tif->tif_decodetile(tif, out, outsize, PlaneOf(tif, strile)) != 0;
    } else {
        const uint32_t rps = std::min(td.td_rowsperstrip, td.td_imagelength);
        // The strip's plane is strile divided by the strips per plane, computed here because
        // TIFFStartStrip does not return it.
        const uint32_t per_plane = rps ? quarvel::HowMany32(td.td_imagelength, rps) : 0;
        if (per_plane == 0) {
            quarvel::fail(tif, module, "rowsperstrip is zero");
        } else if (!TIFFStartStrip(tif, strile)) {
            ZeroBuf(out, outsize);
        } else {
            ok = tif->tif_decodestrip(tif, out, outsize,
                                      static_cast<uint16_t>(strile / per_plane)) != 0;
        }
    }
    if (ok) tif->tif_postdecode(tif, out, outsize);

    if (reversed) TIFFReverseBits(in, insize);
    tif->tif_rawdata = saved_data;
    tif->tif_rawdatasize = saved_size;
    tif->tif_rawdataoff = 0;
    tif->tif_rawdataloaded = 0;
    tif->tif_rawpos = nullptr;
    tif->tif_rawleft = 0;
    // Nothing of the caller's bytes stays loaded.
    tif->tif_curstrip = kNoStrile;
    tif->tif_curtile = kNoStrile;
    // Only the two buffer flags are restored; other flags set during the decode, such as
    // TIFF_CODERREADY, are kept.
    constexpr uint32_t kKept = TIFF_OWNRAWBUF | TIFF_RAWBUFMAPPED;
    tif->tif_flags = (tif->tif_flags & ~kKept) | (saved_flags & kKept);
    return ok;
}

}  // extern "C"

// With *buf already set this is TIFFReadEncodedStrip. Otherwise the strip is loaded before
// anything is allocated, so a size the file implies is paid for only once its bytes have arrived.
tmsize _TIFFReadEncodedStripAndAllocBuffer(TIFF* tif, uint32_t strip, void** buf, tmsize alloc_size,
                                           tmsize read_size) {
    if (*buf) return TIFFReadEncodedStrip(tif, strip, *buf, read_size);
    uint16_t plane = 0;
    tmsize s = StripReadSize(tif, strip, &plane);
    if (s < 0) return -1;
    if (!WantsAll(read_size) && read_size < s) s = read_size;
    if (!TIFFFillStrip(tif, strip)) return -1;
    // The decoder writes s bytes: the buffer must hold them.
    if (alloc_size < s) alloc_size = s;
    *buf = _TIFFmallocExt(tif, alloc_size);
    if (!*buf) {
        return quarvel::failWith(-1, tif, tif->tif_name, "No space for strip buffer");
    }
    // The new buffer is zeroed, so any bytes past s, or not written by the decoder, read as zero.
    std::memset(*buf, 0, static_cast<size_t>(alloc_size));
    auto* out = static_cast<uint8_t*>(*buf);
    const int ok = tif->tif_decodestrip(tif, out, s, plane);
    MarkStripDecoded(tif, strip);
    if (ok <= 0) return -1;
    tif->tif_postdecode(tif, out, s);
    return s;
}

tmsize _TIFFReadEncodedTileAndAllocBuffer(TIFF* tif, uint32_t tile, void** buf, tmsize alloc_size,
                                          tmsize read_size) {
    static const char module[] = "_TIFFReadEncodedTileAndAllocBuffer";
    const TIFFDir& td = tif->tif_dir;
    if (*buf) return TIFFReadEncodedTile(tif, tile, *buf, read_size);
    const tmsize t = tif->tif_tilesize;
    if (!ReadCheck(tif, true)) return -1;
    if (tile >= td.td_nstrips) {
        return quarvel::failWith(-1, tif, module, "%u: Tile out of range, max %u", tile,
                                 td.td_nstrips);
    }
    if (t <= 0 || !TIFFFillTile(tif, tile)) return -1;
    // b is the count actually loaded, after any clamping in FillStrile.
    const tmsize b = tif->tif_rawdataloaded;
    // Uncompressed tiles must load exactly their decoded size, because decoding them copies the
    // bytes one to one.
    if (td.td_compression == COMPRESSION_NONE) {
        if (b != t) {
            return quarvel::failWith(-1, tif, tif->tif_name,
                                     "Invalid tile byte count for tile %u. Expected %lu, got %lu",
                                     tile, UL(static_cast<uint64_t>(t)),
                                     UL(static_cast<uint64_t>(b)));
        }
    } else if (alloc_size > 100000000) {
        tmsize ratio = 1000;
        if (td.td_compression == COMPRESSION_ZSTD)
            ratio = 33000;
        else if (td.td_compression == COMPRESSION_JXL)
            ratio = td.td_planarconfig == PLANARCONFIG_CONTIG
                        ? 25000 * tmsize{td.td_samplesperpixel}
                        : 25000;
        else if (td.td_compression == COMPRESSION_LZMA)
            ratio = 7000;
        // For a large allocation the encoded size must be at least the decoded size divided by the
        // ratio: with t = 400000000 and a ratio of 1000, fewer than 400000 loaded bytes is refused
        // before the allocation.
        if (b < t / ratio) {
            return quarvel::failWith(
                -1, tif, tif->tif_name,
                "Likely invalid tile byte count for tile %u. Uncompressed tile size is %lu, "
                "compressed one is %lu",
                tile, UL(static_cast<uint64_t>(t)), UL(static_cast<uint64_t>(b)));
        }
    }
    // n is the decoded count, either the whole tile or the smaller read_size, and the allocation
    // is raised to at least n.
    const tmsize n = !WantsAll(read_size) && read_size < t ? read_size : t;
    if (alloc_size < n) alloc_size = n;
    *buf = _TIFFmallocExt(tif, alloc_size);
    if (!*buf) {
        return quarvel::failWith(-1, tif, tif->tif_name, "No space for tile buffer");
    }
    std::memset(*buf, 0, static_cast<size_t>(alloc_size));
    auto* out = static_cast<uint8_t*>(*buf);
    if (tif->tif_decodetile(tif, out, n, PlaneOf(tif, tile)) <= 0) return -1;
    tif->tif_postdecode(tif, out, n);
    return n;
}

// Checks the coordinates, then reads the whole tile into a buffer allocated only after its bytes
// are loaded.
tmsize _TIFFReadTileAndAllocBuffer(TIFF* tif, void** buf, tmsize alloc_size, uint32_t x, uint32_t y,
                                   uint32_t z, uint16_t sample) {
    if (!ReadCheck(tif, true) || !TIFFCheckTile(tif, x, y, z, sample)) return -1;
    return _TIFFReadEncodedTileAndAllocBuffer(tif, TIFFComputeTile(tif, x, y, z, sample), buf,
                                              alloc_size, -1);
}
