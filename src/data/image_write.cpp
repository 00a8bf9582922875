// Writing image data: the first-write check, the strip arrays and the output
// buffer, scanlines, strips and tiles (encoded or raw), and flushing.
//
// Caller data is modified in place: samples are put in file byte order (the
// post-decode hook swaps both ways) and, for uncompressed data, bit-reversed
// when the fill order asks for it.  Uncompressed strips and tiles go to the
// file straight from the caller's buffer.
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "core/handle.h"
#include "data/geometry.h"
#include "data/image_data.h"

namespace {

using quarvel::kNoStrile;
constexpr tmsize kMinOutputBuffer = 8192;
constexpr uint64_t kClampThreshold = 1048576;

unsigned long UL(uint64_t v) { return static_cast<unsigned long>(v); }

// Entries of the strip arrays stay below this count, so that neither array
// exceeds 2^31 bytes on disk.
uint32_t StrileArrayLimit(const TIFF* tif) {
    return (tif->tif_flags & TIFF_BIGTIFF) ? 0x10000000u : 0x20000000u;
}

bool ReversalNeeded(const TIFF* tif) {
    return !isFillOrder(tif, tif->tif_dir.td_fillorder) && !(tif->tif_flags & TIFF_NOBITREV);
}

// The write check of every writing function, run in full until it has
// passed once for the directory.  The layout test is repeated each time: it
// costs nothing and keeps strip writes off tiled images for good.
[[nodiscard]] bool WriteCheckOnce(TIFF* tif, bool tiles, const char* module) {
    if (!(tif->tif_flags & TIFF_HASWRITTEN)) return TIFFWriteCheck(tif, tiles, module) != 0;
    if (tiles != isTiled(tif))
        return quarvel::fail(tif, module,
                             tiles ? "Can not write tiles to a striped image"
                                   : "Can not write scanlines to a tiled image");
    return true;
}

// Makes the output buffer ready for encoded bytes.  Bytes the buffer held for
// reading are not data to write: the next write starts its strip afresh.
[[nodiscard]] bool WriteBufferReady(TIFF* tif) {
    if (!((tif->tif_flags & TIFF_WRITEBUFREADY) && tif->tif_rawdata &&
          !(tif->tif_flags & TIFF_RAWBUFMAPPED))) {
        if (!TIFFWriteBufferSetup(tif, nullptr, -1)) return false;
    }
    if (!(tif->tif_flags & TIFF_RAWBUFFORWRITE)) {
        tif->tif_rawpos = tif->tif_rawdata;
        tif->tif_rawleft = 0;
        tif->tif_curstrip = kNoStrile;
        tif->tif_flags |= TIFF_RAWBUFFORWRITE;
    }
    return true;
}

// Grows both strip arrays to hold `wanted` entries (more than there are); the
// new entries are 0.
[[nodiscard]] bool GrowStripArrays(TIFF* tif, uint64_t wanted, const char* module) {
    TIFFDir& td = tif->tif_dir;
    if (wanted >= StrileArrayLimit(tif))
        return quarvel::fail(tif, module, "Too large Strip/Tile Offsets/ByteCounts arrays");
    const auto bytes = static_cast<tmsize>(wanted * sizeof(uint64_t));
    auto* offsets = static_cast<uint64_t*>(_TIFFreallocExt(tif, td.td_stripoffset, bytes));
    if (offsets) td.td_stripoffset = offsets;
    auto* counts = static_cast<uint64_t*>(_TIFFreallocExt(tif, td.td_stripbytecount, bytes));
    if (counts) td.td_stripbytecount = counts;
    if (!offsets || !counts) {
        td.td_nstrips = 0;
        return quarvel::fail(tif, module, "No space to expand strip arrays");
    }
    const size_t added = static_cast<size_t>(wanted - td.td_nstrips);
    std::memset(offsets + td.td_nstrips, 0, added * sizeof(uint64_t));
    std::memset(counts + td.td_nstrips, 0, added * sizeof(uint64_t));
    td.td_nstrips = static_cast<uint32_t>(wanted);
    tif->tif_flags |= TIFF_DIRTYDIR;
    return true;
}

// Before a strip or tile that already has data is encoded, the output buffer
// is made large enough for all of its old bytes, so that the decision to
// rewrite in place is taken on the whole strip.  A byte count far beyond the
// decoded size (a damaged file) reserves no more than reading would accept.
[[nodiscard]] bool ReserveWriteBuffer(TIFF* tif, uint32_t strile) {
    uint64_t b = tif->tif_dir.td_stripbytecount[strile];
    if (b == 0) return true;
    if (b > kClampThreshold) {
        const tmsize s = isTiled(tif) ? tif->tif_tilesize : TIFFStripSize(tif);
        if (s > 0 && static_cast<uint64_t>(s) < (b - 4096) / 10)
            b = static_cast<uint64_t>(s) * 10 + 4096;
    }
    const uint64_t safe = b + 5;
    if (static_cast<uint64_t>(tif->tif_rawdatasize) > safe) return true;
    const uint64_t rounded = (safe + 1023) & ~uint64_t{1023};
    if (rounded > static_cast<uint64_t>(INT64_MAX))
        return quarvel::fail(tif, "TIFFWriteBufferSetup", "No space for output buffer");
    return TIFFWriteBufferSetup(tif, nullptr, static_cast<tmsize>(rounded)) != 0;
}

// Encoder setup, once per directory and codec.
[[nodiscard]] bool EncoderReady(TIFF* tif) {
    if (tif->tif_flags & TIFF_CODERREADY) return true;
    if (!tif->tif_setupencode(tif)) return false;
    tif->tif_flags |= TIFF_CODERREADY;
    return true;
}

void DiscardBuffered(TIFF* tif) {
    tif->tif_rawleft = 0;
    tif->tif_rawpos = tif->tif_rawdata;
}

// Writes one whole strip or tile of cc bytes: straight from the caller's
// buffer without compression, else through the codec and the output buffer.
[[nodiscard]] bool EncodeAndAppend(TIFF* tif, uint32_t strile, uint8_t* data, tmsize cc,
                                   uint16_t plane, bool tile) {
    if (tif->tif_dir.td_compression == COMPRESSION_NONE) {
        tif->tif_postdecode(tif, data, cc);
        if (ReversalNeeded(tif)) TIFFReverseBits(data, cc);
        return cc <= 0 || TIFFAppendToStrip(tif, strile, data, cc);
    }
    if (!tif->tif_preencode(tif, plane)) {
        DiscardBuffered(tif);
        return false;
    }
    tif->tif_postdecode(tif, data, cc);
    const TIFFCodeMethod encode = tile ? tif->tif_encodetile : tif->tif_encodestrip;
    if (encode(tif, data, cc, plane) <= 0 || !tif->tif_postencode(tif)) {
        // Half-encoded bytes must not reach the file with a later flush.
        DiscardBuffered(tif);
        return false;
    }
    if (ReversalNeeded(tif)) TIFFReverseBits(tif->tif_rawdata, tif->tif_rawleft);
    const bool ok =
        tif->tif_rawleft <= 0 || TIFFAppendToStrip(tif, strile, tif->tif_rawdata, tif->tif_rawleft);
    DiscardBuffered(tif);
    return ok;
}

// Grows a striped image by strips (ImageLength stays): a strip number at or
// past the end makes room up to it.
[[nodiscard]] bool GrowByStrips(TIFF* tif, uint32_t strip, const char* module) {
    TIFFDir& td = tif->tif_dir;
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE)
        return quarvel::fail(tif, module,
                             "Can not grow image by strips when using separate planes");
    if (strip >= td.td_stripsperimage && td.td_rowsperstrip != 0)
        td.td_stripsperimage = quarvel::HowMany32(td.td_imagelength, td.td_rowsperstrip);
    return GrowStripArrays(tif, uint64_t{strip} + 1, module);
}

// First row of a strip; false after "Zero strips per image".
[[nodiscard]] bool StripFirstRow(TIFF* tif, uint32_t strip, const char* module) {
    const TIFFDir& td = tif->tif_dir;
    if (td.td_stripsperimage == 0) return quarvel::fail(tif, module, "Zero strips per image");
    tif->tif_row =
        static_cast<uint32_t>(uint64_t{strip % td.td_stripsperimage} * td.td_rowsperstrip);
    return true;
}

[[nodiscard]] bool StartTile(TIFF* tif, uint32_t tile, const char* module) {
    const TIFFDir& td = tif->tif_dir;
    const uint32_t down =
        td.td_tilelength ? quarvel::HowMany32(td.td_imagelength, td.td_tilelength) : 0;
    const uint32_t across =
        td.td_tilewidth ? quarvel::HowMany32(td.td_imagewidth, td.td_tilewidth) : 0;
    if (down == 0 || across == 0) return quarvel::fail(tif, module, "Zero tiles");
    const uint64_t n = tile % (uint64_t{across} * down);
    tif->tif_row = static_cast<uint32_t>((n / across) * td.td_tilelength);
    tif->tif_col = static_cast<uint32_t>((n % across) * td.td_tilewidth);
    return true;
}

}  // namespace

int _TIFFFlushRawData(TIFF* tif) {
    if (tif->tif_rawleft <= 0 || !(tif->tif_flags & TIFF_RAWBUFFORWRITE)) return 1;
    if (!isFillOrder(tif, tif->tif_dir.td_fillorder) && !(tif->tif_flags & TIFF_NOBITREV))
        TIFFReverseBits(tif->tif_rawdata, tif->tif_rawleft);
    const uint32_t strile = isTiled(tif) ? tif->tif_curtile : tif->tif_curstrip;
    const int ok = TIFFAppendToStrip(tif, strile, tif->tif_rawdata, tif->tif_rawleft);
    tif->tif_rawleft = 0;
    tif->tif_rawpos = tif->tif_rawdata;
    return ok;
}

extern "C" {

int TIFFWriteCheck(TIFF* tif, int tiles, const char* module) {
    TIFFDir& td = tif->tif_dir;
    if (tif->tif_mode == O_RDONLY) return quarvel::fail(tif, module, "File not open for writing");
    if ((tiles != 0) != isTiled(tif))
        return quarvel::fail(tif, module,
                             tiles ? "Can not write tiles to a striped image"
                                   : "Can not write scanlines to a tiled image");
    // A failed load leaves no arrays, which are then set up empty.
    (void)_TIFFLoadStrileArrays(tif, 1);
    if (!TIFFFieldSet(tif, FIELD_IMAGEDIMENSIONS))
        return quarvel::fail(tif, module, "Must set \"ImageWidth\" before writing data");
    if (!td.td_stripoffset || !td.td_stripbytecount) {
        if (!TIFFSetupStrips(tif)) {
            td.td_nstrips = 0;
            return quarvel::fail(tif, module, "No space for %s arrays",
                                 isTiled(tif) ? "tile" : "strip");
        }
    }
    if (isTiled(tif)) {
        tif->tif_tilesize = TIFFTileSize(tif);
        if (tif->tif_tilesize == 0) return 0;
    } else {
        tif->tif_tilesize = -1;
    }
    tif->tif_scanlinesize = TIFFScanlineSize(tif);
    if (tif->tif_scanlinesize == 0) return 0;
    tif->tif_flags |= TIFF_HASWRITTEN;

    // A directory written with its strip arrays deferred gets them now.
    const auto placeholder = [](const DirEntry& e) {
        return e.de_tag != 0 && e.de_count == 0 && e.de_type == 0 && e.de_value.toff_long8 == 0;
    };
    if (placeholder(td.td_stripoffset_dirent) && placeholder(td.td_stripbytecount_dirent) &&
        !(tif->tif_flags & TIFF_DIRTYDIR))
        (void)TIFFForceStrileArrayWriting(tif);
    return 1;
}

int TIFFSetupStrips(TIFF* tif) {
    static const char module[] = "TIFFSetupStrips";
    TIFFDir& td = tif->tif_dir;
    const bool tiled = isTiled(tif);
    uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // One strip or tile per plane until the length is known.
    if (td.td_imagelength == 0 &&
        TIFFFieldSet(tif, tiled ? FIELD_TILEDIMENSIONS : FIELD_ROWSPERSTRIP))
        n = td.td_samplesperpixel;
    if (n >= StrileArrayLimit(tif))
        return quarvel::fail(tif, module, "Too large Strip/Tile Offsets/ByteCounts arrays");
    td.td_nstrips = n;
    td.td_stripsperimage = n;
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE && td.td_samplesperpixel != 0)
        td.td_stripsperimage = n / td.td_samplesperpixel;
    auto* offsets = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, n, sizeof(uint64_t), "for \"StripOffsets\" array"));
    auto* counts = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, n, sizeof(uint64_t), "for \"StripByteCounts\" array"));
    if (!offsets || !counts) {
        _TIFFfreeExt(tif, offsets);
        _TIFFfreeExt(tif, counts);
        return 0;
    }
    std::memset(offsets, 0, n * sizeof(uint64_t));
    std::memset(counts, 0, n * sizeof(uint64_t));
    _TIFFfreeExt(tif, td.td_stripoffset);
    _TIFFfreeExt(tif, td.td_stripbytecount);
    td.td_stripoffset = offsets;
    td.td_stripbytecount = counts;
    TIFFSetFieldBit(tif, FIELD_STRIPOFFSETS);
    TIFFSetFieldBit(tif, FIELD_STRIPBYTECOUNTS);
    return 1;
}

int TIFFWriteBufferSetup(TIFF* tif, void* buf, tmsize size) {
    static const char module[] = "TIFFWriteBufferSetup";
    if (tif->tif_rawdata && (tif->tif_flags & TIFF_OWNRAWBUF) &&
        !(tif->tif_flags & TIFF_RAWBUFMAPPED))
        _TIFFfreeExt(tif, tif->tif_rawdata);
    tif->tif_flags &= ~(TIFF_OWNRAWBUF | TIFF_RAWBUFMAPPED | TIFF_WRITEBUFREADY);
    tif->tif_rawdata = nullptr;
    tif->tif_rawdatasize = 0;
    tif->tif_rawdataoff = 0;
    tif->tif_rawdataloaded = 0;
    tif->tif_rawpos = nullptr;
    tif->tif_rawleft = 0;
    if (size == -1) {
        size = isTiled(tif) ? tif->tif_tilesize : TIFFStripSize(tif);
        if (size > 0 && size <= INT64_MAX - size / 10) size += size / 10;
        size = std::max(size, kMinOutputBuffer);
        buf = nullptr;
    }
    // Without room no encoder could make progress.
    if (size < 1) return quarvel::fail(tif, module, "Invalid buffer size");
    if (!buf) {
        buf = _TIFFmallocExt(tif, size);
        if (!buf) return quarvel::fail(tif, module, "No space for output buffer");
        tif->tif_flags |= TIFF_OWNRAWBUF;
    }
    tif->tif_rawdata = static_cast<uint8_t*>(buf);
    tif->tif_rawdatasize = size;
    tif->tif_rawpos = tif->tif_rawdata;
    tif->tif_flags |= TIFF_WRITEBUFREADY;
    return 1;
}

int TIFFWriteScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample) {
    static const char module[] = "TIFFWriteScanline";
    TIFFDir& td = tif->tif_dir;
    if (!WriteCheckOnce(tif, false, module) || !WriteBufferReady(tif)) return -1;

    bool imagegrew = false;
    if (row >= td.td_imagelength) {
        if (td.td_planarconfig == PLANARCONFIG_SEPARATE) {
            return quarvel::failWith(-1, tif, module,
                                     "Can not change \"ImageLength\" when using separate planes");
        }
        td.td_imagelength = row + 1;
        // The new length must reach the file even when no strip is added.
        tif->tif_flags |= TIFF_DIRTYDIR;
        imagegrew = true;
    }
    const uint32_t rps = td.td_rowsperstrip;
    uint64_t strip = rps ? row / rps : 0;
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE) {
        if (sample >= td.td_samplesperpixel) {
            return quarvel::failWith(-1, tif, module, "%lu: Sample out of range, max %lu",
                                     UL(sample), UL(td.td_samplesperpixel));
        }
        strip += uint64_t{sample} * td.td_stripsperimage;
    }
    if (strip >= kNoStrile) {
        return quarvel::failWith(-1, tif, module, "Too large Strip/Tile Offsets/ByteCounts arrays");
    }
    if (strip >= td.td_nstrips && !GrowStripArrays(tif, strip + 1, module)) return -1;

    if (strip != tif->tif_curstrip) {
        if (!TIFFFlushData(tif)) return -1;
        tif->tif_curstrip = static_cast<uint32_t>(strip);
        if (imagegrew && strip >= td.td_stripsperimage && rps != 0)
            td.td_stripsperimage = quarvel::HowMany32(td.td_imagelength, rps);
        if (!StripFirstRow(tif, tif->tif_curstrip, module) || !EncoderReady(tif)) return -1;
        tif->tif_rawleft = 0;
        tif->tif_rawpos = tif->tif_rawdata;
        tif->tif_curoff = 0;
        if (!tif->tif_preencode(tif, sample)) return -1;
        tif->tif_flags |= TIFF_NEEDPOSTENCODE;
    }

    if (row != tif->tif_row) {
        const uint32_t saved_row = tif->tif_row;
        uint8_t* const saved_pos = tif->tif_rawpos;
        if (row < tif->tif_row) {
            // Going back rewrites the strip from its start in the buffer;
            // rows already written out to the file cannot be reached.
            if (tif->tif_curoff != 0) {
                return quarvel::failWith(
                    -1, tif, module,
                    "Can not go back to row %lu: earlier rows of strip %lu were already written",
                    UL(row), UL(tif->tif_curstrip));
            }
            if (!StripFirstRow(tif, tif->tif_curstrip, module)) return -1;
            tif->tif_rawpos = tif->tif_rawdata;
        }
        if (!tif->tif_rowseek(tif, row - tif->tif_row)) {
            // A codec that cannot seek keeps its place.
            tif->tif_row = saved_row;
            tif->tif_rawpos = saved_pos;
            return -1;
        }
        tif->tif_row = row;
    }

    auto* data = static_cast<uint8_t*>(buf);
    tif->tif_postdecode(tif, data, tif->tif_scanlinesize);
    const int status = tif->tif_encoderow(tif, data, tif->tif_scanlinesize, sample);
    tif->tif_row = row + 1;
    return status;
}

tmsize TIFFWriteEncodedStrip(TIFF* tif, uint32_t strip, void* data, tmsize cc) {
    static const char module[] = "TIFFWriteEncodedStrip";
    TIFFDir& td = tif->tif_dir;
    if (!WriteCheckOnce(tif, false, module)) return -1;
    if (cc < 0) {
        return quarvel::failWith(-1, tif, module, "Invalid byte count %ld", static_cast<long>(cc));
    }
    if (strip >= td.td_nstrips && !GrowByStrips(tif, strip, module)) return -1;
    // Rows of another strip still buffered go out first.
    if (!TIFFFlushData(tif) || !WriteBufferReady(tif)) return -1;
    tif->tif_curstrip = strip;
    tif->tif_curoff = 0;
    if (!ReserveWriteBuffer(tif, strip)) return -1;
    DiscardBuffered(tif);
    if (!StripFirstRow(tif, strip, module) || !EncoderReady(tif)) return -1;
    tif->tif_flags &= ~TIFF_NEEDPOSTENCODE;
    const auto plane = static_cast<uint16_t>(strip / td.td_stripsperimage);
    if (!EncodeAndAppend(tif, strip, static_cast<uint8_t*>(data), cc, plane, false)) return -1;
    return cc;
}

tmsize TIFFWriteRawStrip(TIFF* tif, uint32_t strip, void* data, tmsize cc) {
    static const char module[] = "TIFFWriteRawStrip";
    TIFFDir& td = tif->tif_dir;
    if (!WriteCheckOnce(tif, false, module)) return -1;
    if (strip >= td.td_nstrips && !GrowByStrips(tif, strip, module)) return -1;
    if (strip != tif->tif_curstrip) {
        if (!TIFFFlushData(tif)) return -1;
        tif->tif_curstrip = strip;
        tif->tif_curoff = 0;
    }
    if (!StripFirstRow(tif, strip, module)) return -1;
    return TIFFAppendToStrip(tif, strip, static_cast<const uint8_t*>(data), cc) ? cc : -1;
}

tmsize TIFFWriteTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
    if (!TIFFCheckTile(tif, x, y, z, sample)) return -1;
    return TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, z, sample), buf, -1);
}

tmsize TIFFWriteEncodedTile(TIFF* tif, uint32_t tile, void* data, tmsize cc) {
    static const char module[] = "TIFFWriteEncodedTile";
    TIFFDir& td = tif->tif_dir;
    if (!WriteCheckOnce(tif, true, module)) return -1;
    if (tile >= td.td_nstrips) {
        return quarvel::failWith(-1, tif, module, "Tile %lu out of range, max %lu", UL(tile),
                                 UL(td.td_nstrips));
    }
    if (!TIFFFlushData(tif) || !WriteBufferReady(tif)) return -1;
    tif->tif_curtile = tile;
    tif->tif_curoff = 0;
    if (!ReserveWriteBuffer(tif, tile)) return -1;
    DiscardBuffered(tif);
    if (!StartTile(tif, tile, module) || !EncoderReady(tif)) return -1;
    tif->tif_flags &= ~TIFF_NEEDPOSTENCODE;
    if (cc < 1 || cc > tif->tif_tilesize) cc = tif->tif_tilesize;
    const uint32_t per_plane = td.td_stripsperimage;
    const auto plane = static_cast<uint16_t>(per_plane ? tile / per_plane : 0);
    if (!EncodeAndAppend(tif, tile, static_cast<uint8_t*>(data), cc, plane, true)) return -1;
    return cc;
}

tmsize TIFFWriteRawTile(TIFF* tif, uint32_t tile, void* data, tmsize cc) {
    static const char module[] = "TIFFWriteRawTile";
    if (!WriteCheckOnce(tif, true, module)) return -1;
    if (tile >= tif->tif_dir.td_nstrips) {
        return quarvel::failWith(-1, tif, module, "Tile %lu out of range, max %lu", UL(tile),
                                 UL(tif->tif_dir.td_nstrips));
    }
    return TIFFAppendToStrip(tif, tile, static_cast<const uint8_t*>(data), cc) ? cc : -1;
}

void TIFFSetWriteOffset(TIFF* tif, toff offset) {
    tif->tif_curoff = offset;
    tif->tif_rewriteend = 0;
}

int TIFFFlushData(TIFF* tif) {
    if (!(tif->tif_flags & TIFF_HASWRITTEN)) return 1;
    if (tif->tif_flags & TIFF_NEEDPOSTENCODE) {
        tif->tif_flags &= ~TIFF_NEEDPOSTENCODE;
        if (!tif->tif_postencode(tif)) return 0;
    }
    return _TIFFFlushRawData(tif);
}

int TIFFFlush(TIFF* tif) {
    if (tif->tif_mode == O_RDONLY) return 1;
    if (!TIFFFlushData(tif)) return 0;
    // Only the strip arrays of a directory already in the file changed: they
    // are rewritten where they are.
    if ((tif->tif_flags & TIFF_DIRTYSTRILES) && !(tif->tif_flags & TIFF_DIRTYDIR) &&
        tif->tif_mode == O_RDWR && tif->tif_diroff != 0 && TIFFForceStrileArrayWriting(tif))
        return 1;
    if ((tif->tif_flags & (TIFF_DIRTYDIR | TIFF_DIRTYSTRILES)) && !TIFFRewriteDirectory(tif))
        return 0;
    return 1;
}

}  // extern "C"
