// Reading a directory: makes the next IFD of the chain the current directory,
// reading its entries in dependency order, having what common writers get
// wrong repaired (dir_repair.cpp) and setting up the strip or tile arrays.
#include <fcntl.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>

#include "core/handle.h"
#include "core/owned_buffer.h"
#include "data/geometry.h"
#include "directory/dir_read.h"
#include "directory/dir_repair.h"
#include "tags/strile_tree.h"

namespace {

constexpr char kModule[] = "TIFFReadDirectory";

// Uncompressed single strips are cut into strips of about this many bytes.
constexpr uint64_t kChopStripBytes = 8192;
// Strips beyond 2 GiB are cut into strips of about 512 MiB.
constexpr uint64_t kBigStripLimit = 0x7FFFFFFF;
constexpr uint64_t kBigChopBytes = uint64_t{512} * 1024 * 1024;
// Chopping into more strips than this needs a plausible file size first.
constexpr uint32_t kManyChoppedStrips = 1000000;

using quarvel::kLargeArrayBytes;
using quarvel::MissingRequired;
using quarvel::OpenForUpdate;
using quarvel::RepairByteCounts;
using quarvel::RepairExtraSamples;
using quarvel::RepairOldJpegTags;

// The name of a tag for messages.
const char* TagNameOf(TIFF* tif, uint16_t tag) {
    return quarvel::FieldNameOr(TIFFFindField(tif, tag, TIFF_NOTYPE), "unknown tagname");
}

// The placeholder that deferred strile-array writing leaves in a directory:
// the tag with count, type and value all 0.
bool IsDeferredPlaceholder(const DirEntry& e) {
    return e.de_tag != 0 && e.de_count == 0 && e.de_type == 0 && e.de_value.toff_long8 == 0;
}

// ---- Tags of compression schemes ---------------------------------------------

// Whether a tag that belongs to some compression scheme belongs to the
// directory's one.  Tags of no scheme are always valid.
bool TIFFCheckTagForCodec(TIFF* tif, uint32_t tag) {
    switch (tag) {
        case TIFFTAG_GROUP3OPTIONS:
        case TIFFTAG_GROUP4OPTIONS:
        case TIFFTAG_PREDICTOR:
        case TIFFTAG_BADFAXLINES:
        case TIFFTAG_CLEANFAXDATA:
        case TIFFTAG_CONSECUTIVEBADFAXLINES:
        case TIFFTAG_JPEGTABLES:
        case TIFFTAG_JPEGPROC:
        case TIFFTAG_JPEGIFOFFSET:
        case TIFFTAG_JPEGIFBYTECOUNT:
        case TIFFTAG_JPEGRESTARTINTERVAL:
        case TIFFTAG_JPEGQTABLES:
        case TIFFTAG_JPEGDCTABLES:
        case TIFFTAG_JPEGACTABLES:
        case TIFFTAG_LERC_PARAMETERS:
            break;
        default:
            return true;
    }
    const uint16_t scheme = tif->tif_dir.td_compression;
    if (!TIFFIsCODECConfigured(scheme)) return false;
    switch (scheme) {
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
        case COMPRESSION_CCITTRLEW:
            switch (tag) {
                case TIFFTAG_BADFAXLINES:
                case TIFFTAG_CLEANFAXDATA:
                case TIFFTAG_CONSECUTIVEBADFAXLINES:
                    return true;
                case TIFFTAG_GROUP3OPTIONS:
                    return scheme == COMPRESSION_CCITTFAX3;
                case TIFFTAG_GROUP4OPTIONS:
                    return scheme == COMPRESSION_CCITTFAX4;
                default:
                    return false;
            }
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_PIXARLOG:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_LZMA:
        case COMPRESSION_ZSTD:
            return tag == TIFFTAG_PREDICTOR;
        case COMPRESSION_OJPEG:
            switch (tag) {
                case TIFFTAG_JPEGPROC:
                case TIFFTAG_JPEGIFOFFSET:
                case TIFFTAG_JPEGIFBYTECOUNT:
                case TIFFTAG_JPEGRESTARTINTERVAL:
                case TIFFTAG_JPEGQTABLES:
                case TIFFTAG_JPEGDCTABLES:
                case TIFFTAG_JPEGACTABLES:
                    return true;
                default:
                    return false;
            }
        case COMPRESSION_JPEG:
            return tag == TIFFTAG_JPEGTABLES;
        case COMPRESSION_LERC:
            return tag == TIFFTAG_LERC_PARAMETERS;
        default:
            return false;
    }
}

// ---- Strip chopping ---------------------------------------------------------

// Replaces the strips by nstrips strips of stripbytes bytes (the last one
// shorter) over the same contiguous data.  Leaves the strips as they were on
// any problem.
void allocChoppedUpStripArrays(TIFF* tif, uint32_t nstrips, uint64_t stripbytes, uint32_t rows) {
    static const char module[] = "allocChoppedUpStripArrays";
    TIFFDir& td = tif->tif_dir;
    uint64_t offset = TIFFGetStrileOffset(tif, 0);
    const uint64_t last_offset = TIFFGetStrileOffset(tif, td.td_nstrips - 1);
    const uint64_t last_bytecount = TIFFGetStrileByteCount(tif, td.td_nstrips - 1);
    if (last_offset > UINT64_MAX - last_bytecount || last_offset + last_bytecount < offset) return;
    uint64_t total = last_offset + last_bytecount - offset;

    constexpr uint32_t kLargeCount = kLargeArrayBytes / (2 * sizeof(uint64_t));
    if (nstrips > kLargeCount) {
        const uint64_t filesize = quarvel::GetFileSize(tif);
        const uint64_t allocsize = uint64_t{nstrips} * 2 * sizeof(uint64_t);
        if (filesize < allocsize) {
            quarvel::warning(tif, module,
                             "Requested memory size for StripByteCount and StripOffsets %lu is "
                             "greater than filesize %lu. Memory not allocated",
                             static_cast<unsigned long>(allocsize),
                             static_cast<unsigned long>(filesize));
            return;
        }
    }

    auto* counts = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, nstrips, sizeof(uint64_t), "for chopped \"StripByteCounts\" array"));
    auto* offsets = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, nstrips, sizeof(uint64_t), "for chopped \"StripOffsets\" array"));
    if (!counts || !offsets) {
        _TIFFfreeExt(tif, counts);
        _TIFFfreeExt(tif, offsets);
        return;
    }
    for (uint32_t i = 0; i < nstrips; ++i) {
        if (stripbytes > total) stripbytes = total;
        counts[i] = stripbytes;
        offsets[i] = stripbytes ? offset : 0;
        offset += stripbytes;
        total -= stripbytes;
    }

    td.td_nstrips = nstrips;
    td.td_stripsperimage = nstrips;
    (void)TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    _TIFFfreeExt(tif, td.td_stripbytecount);
    _TIFFfreeExt(tif, td.td_stripoffset);
    td.td_stripbytecount = counts;
    td.td_stripoffset = offsets;
    // The arrays are complete now: values fetched one at a time are dropped.
    quarvel::FreeLazyStriles(tif);
    // From now on the deferred-loading machinery leaves the arrays alone.
    tif->tif_flags |= TIFF_CHOPPEDSTRILES;
}

// Rows that must stay together in a strip: the vertical chroma subsampling of
// YCbCr data that is not upsampled on reading.
uint32_t ChopRowBlock(TIFF* tif) {
    const TIFFDir& td = tif->tif_dir;
    if (td.td_photometric == PHOTOMETRIC_YCBCR && !isUpSampled(tif))
        return td.td_ycbcrsubsampling[1];
    return 1;
}

// Cuts one large uncompressed strip into strips of about 8 KiB, so that
// scanline access does not need the whole strip in memory.
void TIFFChopSingleStrip(TIFF* tif) {
    const TIFFDir& td = tif->tif_dir;
    const uint64_t bytecount = TIFFGetStrileByteCount(tif, 0);
    // A file reopened to be filled must keep its (still empty) strip.
    if (bytecount == 0 && OpenForUpdate(tif)) return;
    const uint64_t offset = TIFFGetStrileOffset(tif, 0);

    const uint32_t rowblock = ChopRowBlock(tif);
    const uint64_t rowblockbytes = TIFFVTileSize64(tif, rowblock);
    uint64_t stripbytes;
    uint32_t rows;
    if (rowblockbytes > kChopStripBytes) {
        stripbytes = rowblockbytes;
        rows = rowblock;
    } else if (rowblockbytes > 0) {
        const uint32_t k = static_cast<uint32_t>(kChopStripBytes / rowblockbytes);
        rows = k * rowblock;
        stripbytes = k * rowblockbytes;
    } else {
        return;
    }
    // Never more rows per strip than before.
    if (rows == 0 || rows >= td.td_rowsperstrip) return;
    const uint32_t nstrips = quarvel::HowMany32(td.td_imagelength, rows);
    if (nstrips == 0) return;

    if (!OpenForUpdate(tif) && nstrips > kManyChoppedStrips) {
        const uint64_t filesize = quarvel::GetFileSize(tif);
        if (offset >= filesize || stripbytes > (filesize - offset) / (nstrips - 1)) return;
    }
    allocChoppedUpStripArrays(tif, nstrips, stripbytes, rows);
}

// Cuts contiguous uncompressed strips of more than 2 GiB into strips of about
// 512 MiB.
void TIFFChopBigStrips(TIFF* tif) {
    const TIFFDir& td = tif->tif_dir;
    const uint64_t stripsize = TIFFStripSize64(tif);
    if (TIFFGetStrileByteCount(tif, 0) == 0 && OpenForUpdate(tif)) return;

    const uint32_t rowblock = ChopRowBlock(tif);
    const uint64_t rowblockbytes = TIFFVStripSize64(tif, rowblock);
    if (rowblockbytes == 0 || rowblockbytes > kBigStripLimit) return;

    // The strips must be contiguous and of the expected size.
    for (uint32_t i = 0; i < td.td_nstrips; ++i) {
        const uint64_t bytecount = TIFFGetStrileByteCount(tif, i);
        if (i == td.td_nstrips - 1) {
            const uint64_t rows_before = uint64_t{i} * td.td_rowsperstrip;
            const uint32_t rows_left = rows_before < td.td_imagelength
                                           ? static_cast<uint32_t>(td.td_imagelength - rows_before)
                                           : 0;
            if (bytecount < TIFFVStripSize64(tif, rows_left)) return;
        } else {
            if (bytecount != stripsize) return;
            if (i > 0) {
                const uint64_t prev_offset = TIFFGetStrileOffset(tif, i - 1);
                const uint64_t prev_count = TIFFGetStrileByteCount(tif, i - 1);
                if (prev_offset > UINT64_MAX - prev_count ||
                    TIFFGetStrileOffset(tif, i) != prev_offset + prev_count)
                    return;
            }
        }
    }

    uint32_t k = static_cast<uint32_t>(kBigChopBytes / rowblockbytes);
    if (k == 0) k = 1;
    const uint64_t rows64 = uint64_t{k} * rowblock;
    if (rows64 == 0 || rows64 > UINT32_MAX) return;
    const uint32_t rows = static_cast<uint32_t>(rows64);
    const uint64_t stripbytes = uint64_t{k} * rowblockbytes;
    const uint32_t nstrips = quarvel::HowMany32(td.td_imagelength, rows);
    if (nstrips == 0) return;

    if (!OpenForUpdate(tif) && nstrips > kManyChoppedStrips) {
        const uint64_t last_offset = TIFFGetStrileOffset(tif, td.td_nstrips - 1);
        const uint64_t filesize = quarvel::GetFileSize(tif);
        const uint64_t last_bytecount = TIFFGetStrileByteCount(tif, td.td_nstrips - 1);
        if (last_offset > filesize || last_bytecount > filesize - last_offset) return;
    }
    allocChoppedUpStripArrays(tif, nstrips, stripbytes, rows);
}

// ---- The passes over the entries ----------------------------------------------

DirEntry* FindEntry(DirEntry* dir, uint16_t dircount, uint16_t tag) {
    for (uint16_t i = 0; i < dircount; ++i)
        if (dir[i].de_tag == tag) return &dir[i];
    return nullptr;
}

// The first pass: the tags that size everything else.  0 to fail.
[[nodiscard]] int FirstPass(TIFF* tif, DirEntry* dir, uint16_t dircount) {
    for (uint16_t i = 0; i < dircount; ++i) {
        DirEntry& dp = dir[i];
        if (dp.de_ignore) continue;
        const int fii = quarvel::FindOrRegisterField(tif, dp, kModule, true);
        if (fii < 0) {
            dp.de_ignore = true;
            continue;
        }
        const TIFFField* fip = tif->tif_fields[fii];
        if (fip->field_bit == FIELD_IGNORE) {
            dp.de_ignore = true;
            continue;
        }
        switch (dp.de_tag) {
            case TIFFTAG_STRIPOFFSETS:
            case TIFFTAG_STRIPBYTECOUNTS:
            case TIFFTAG_TILEOFFSETS:
            case TIFFTAG_TILEBYTECOUNTS:
                TIFFSetFieldBit(tif, fip->field_bit);
                break;
            case TIFFTAG_IMAGEWIDTH:
            case TIFFTAG_IMAGELENGTH:
            case TIFFTAG_IMAGEDEPTH:
            case TIFFTAG_TILELENGTH:
            case TIFFTAG_TILEWIDTH:
            case TIFFTAG_TILEDEPTH:
            case TIFFTAG_PLANARCONFIG:
            case TIFFTAG_ROWSPERSTRIP:
            case TIFFTAG_EXTRASAMPLES:
                if (!TIFFFetchNormalTag(tif, &dp, 0)) return 0;
                dp.de_ignore = true;
                break;
            default:
                if (!TIFFCheckTagForCodec(tif, dp.de_tag)) dp.de_ignore = true;
                break;
        }
    }
    return 1;
}

// A SHORT given once, or once per sample with equal values.
[[nodiscard]] int ReadShortPerSample(TIFF* tif, DirEntry& dp, bool* bitspersample_read) {
    uint16_t value = 0;
    DirEntryStatus err = TIFFReadDirEntryShort(tif, &dp, &value);
    if (!EvaluateIFDdatasizeReading(tif, &dp)) return 0;
    if (err == DIRENTRY_ERR_COUNT) err = TIFFReadDirEntryPerSampleShort(tif, &dp, &value);
    if (err != DIRENTRY_OK) {
        TIFFReportDirEntryError(tif, err, kModule, TagNameOf(tif, dp.de_tag), 0);
        return 0;
    }
    if (!TIFFSetField(tif, dp.de_tag, value)) return 0;
    if (dp.de_tag == TIFFTAG_BITSPERSAMPLE) *bitspersample_read = true;
    return 1;
}

// Keeps a copy of a strip-array entry for loading after the geometry is known.
// Offsets and byte counts alike are unsigned: any other type is reported.
[[nodiscard]] int KeepStripEntry(TIFF* tif, DirEntry& dp, DirEntry& slot) {
    if (dp.de_type != TIFF_SHORT && dp.de_type != TIFF_LONG && dp.de_type != TIFF_LONG8 &&
        !(OpenForUpdate(tif) && IsDeferredPlaceholder(dp))) {
        quarvel::warning(tif, kModule, "Invalid data type for tag %s", TagNameOf(tif, dp.de_tag));
    }
    slot = dp;
    return EvaluateIFDdatasizeReading(tif, &dp);
}

// Colormap or TransferFunction: one or three curves of 2^BitsPerSample values.
// Problems with the value itself skip the tag with a warning.
[[nodiscard]] int ReadCurves(TIFF* tif, DirEntry& dp, bool bitspersample_read) {
    const char* name = TagNameOf(tif, dp.de_tag);
    const uint16_t bps = tif->tif_dir.td_bitspersample;
    if (!bitspersample_read) {
        return quarvel::warn(tif, kModule, "Ignoring %s since BitsPerSample tag not found", name);
    }
    if (bps > 24) {
        return quarvel::warn(tif, kModule, "Ignoring %s because BitsPerSample=%u>24", name,
                             static_cast<unsigned>(bps));
    }
    const uint64_t per_curve = uint64_t{1} << bps;
    const uint64_t required = dp.de_tag == TIFFTAG_TRANSFERFUNCTION && dp.de_count == per_curve
                                  ? per_curve
                                  : 3 * per_curve;
    uint16_t* value = nullptr;
    DirEntryStatus err = DIRENTRY_ERR_COUNT;
    if (dp.de_count == required) err = TIFFReadDirEntryShortArray(tif, &dp, &value);
    if (!EvaluateIFDdatasizeReading(tif, &dp)) {
        _TIFFfreeExt(tif, value);
        return 0;
    }
    if (err != DIRENTRY_OK || !value) {
        TIFFReportDirEntryError(tif, err, kModule, name, 1);
        _TIFFfreeExt(tif, value);
        return 1;
    }
    const uint64_t m = required == per_curve ? 0 : per_curve;
    (void)TIFFSetField(tif, dp.de_tag, value, value + m, value + 2 * m);
    _TIFFfreeExt(tif, value);
    return 1;
}

// SMinSampleValue or SMaxSampleValue: one double per sample.
[[nodiscard]] int ReadSampleValues(TIFF* tif, DirEntry& dp) {
    double* data = nullptr;
    DirEntryStatus err = DIRENTRY_ERR_COUNT;
    if (dp.de_count == tif->tif_dir.td_samplesperpixel)
        err = TIFFReadDirEntryDoubleArray(tif, &dp, &data);
    if (!EvaluateIFDdatasizeReading(tif, &dp)) {
        _TIFFfreeExt(tif, data);
        return 0;
    }
    if (err != DIRENTRY_OK || !data) {
        // A null array comes only with a count of 0, which never equals the
        // sample count: report it as a count problem.
        TIFFReportDirEntryError(tif, err != DIRENTRY_OK ? err : DIRENTRY_ERR_COUNT, kModule,
                                TagNameOf(tif, dp.de_tag), 0);
        _TIFFfreeExt(tif, data);
        return 0;
    }
    const uint32_t saved_flags = tif->tif_flags;
    tif->tif_flags |= TIFF_PERSAMPLE;
    const int ok = TIFFSetField(tif, dp.de_tag, data);
    tif->tif_flags = saved_flags;
    _TIFFfreeExt(tif, data);
    return ok;
}

// The second pass: everything the first pass left.  0 to fail.
[[nodiscard]] int SecondPass(TIFF* tif, DirEntry* dir, uint16_t dircount) {
    TIFFDir& td = tif->tif_dir;
    bool bitspersample_read = false;
    for (uint16_t i = 0; i < dircount; ++i) {
        DirEntry& dp = dir[i];
        if (dp.de_ignore) continue;
        switch (dp.de_tag) {
            case TIFFTAG_BITSPERSAMPLE:
            case TIFFTAG_MINSAMPLEVALUE:
            case TIFFTAG_MAXSAMPLEVALUE:
            case TIFFTAG_SAMPLEFORMAT:
            case TIFFTAG_DATATYPE:
                if (!ReadShortPerSample(tif, dp, &bitspersample_read)) return 0;
                break;
            case TIFFTAG_STRIPOFFSETS:
            case TIFFTAG_TILEOFFSETS:
                if (!KeepStripEntry(tif, dp, td.td_stripoffset_dirent)) return 0;
                break;
            case TIFFTAG_STRIPBYTECOUNTS:
            case TIFFTAG_TILEBYTECOUNTS:
                if (!KeepStripEntry(tif, dp, td.td_stripbytecount_dirent)) return 0;
                break;
            case TIFFTAG_COLORMAP:
            case TIFFTAG_TRANSFERFUNCTION:
                if (!ReadCurves(tif, dp, bitspersample_read)) return 0;
                break;
            case TIFFTAG_SMINSAMPLEVALUE:
            case TIFFTAG_SMAXSAMPLEVALUE:
                if (!ReadSampleValues(tif, dp)) return 0;
                break;
            default:
                (void)TIFFFetchNormalTag(tif, &dp, 1);
                break;
        }
    }
    return 1;
}

// Everything from the entries to a directory ready for data access, while the
// entries are alive.  0 to fail.
[[nodiscard]] int ReadEntries(TIFF* tif, DirEntry* dir, uint16_t dircount) {
    TIFFDir& td = tif->tif_dir;

    quarvel::CheckOrder(tif, dir, dircount);
    quarvel::IgnoreDuplicates(dir, dircount);

    tif->tif_flags &= ~(TIFF_HASWRITTEN | TIFF_RAWBUFFORWRITE | TIFF_CHOPPEDSTRILES);
    TIFFFreeDirectory(tif);
    TIFFSetupDefaultDirectory(tif);
    td.td_ondisk = 1;

    td.td_dirblocks =
        static_cast<TIFFDirBlock*>(_TIFFcallocExt(tif, dircount, sizeof(TIFFDirBlock)));
    if (!td.td_dirblocks)
        return quarvel::fail(tif, kModule,
                             "Failed to allocate memory for counting IFD data size at reading");
    td.td_dirblockslots = dircount;
    td.td_ndirblocks = 0;

    (void)TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);

    // SamplesPerPixel sizes the per-sample values read below.
    if (DirEntry* dp = FindEntry(dir, dircount, TIFFTAG_SAMPLESPERPIXEL)) {
        if (!TIFFFetchNormalTag(tif, dp, 0)) return 0;
        dp->de_ignore = true;
    }
    // Compression installs the codec, which registers the codec's own tags.
    // Older files give it once per sample.
    if (DirEntry* dp = FindEntry(dir, dircount, TIFFTAG_COMPRESSION)) {
        uint16_t value = 0;
        DirEntryStatus err = TIFFReadDirEntryShort(tif, dp, &value);
        if (err == DIRENTRY_ERR_COUNT) err = TIFFReadDirEntryPerSampleShort(tif, dp, &value);
        if (err != DIRENTRY_OK) {
            TIFFReportDirEntryError(tif, err, kModule, "Compression", 0);
            return 0;
        }
        if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, value)) return 0;
        dp->de_ignore = true;
    } else if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE)) {
        return 0;
    }

    if (!FirstPass(tif, dir, dircount)) return 0;

    // Old-style JPEG files with separate planes but a single strip are
    // really contiguous.
    if (td.td_compression == COMPRESSION_OJPEG && td.td_planarconfig == PLANARCONFIG_SEPARATE) {
        if (!_TIFFLoadStrileArrays(tif, 1)) return 0;
        const DirEntry* offsets = FindEntry(dir, dircount, TIFFTAG_STRIPOFFSETS);
        const DirEntry* counts = FindEntry(dir, dircount, TIFFTAG_STRIPBYTECOUNTS);
        if (offsets && offsets->de_count == 1 && counts && counts->de_count == 1) {
            td.td_planarconfig = PLANARCONFIG_CONTIG;
            quarvel::warning(tif, kModule,
                             "Planarconfig tag value assumed incorrect, assuming data is contig "
                             "instead of chunky");
        }
    }

    if (!TIFFFieldSet(tif, FIELD_IMAGEDIMENSIONS)) return MissingRequired(tif, "ImageLength");

    if (!SecondPass(tif, dir, dircount)) return 0;
    CalcFinalIFDdatasizeReading(tif, dircount);

    if (td.td_compression == COMPRESSION_OJPEG && !RepairOldJpegTags(tif)) return 0;

    // Strips or tiles.
    if (!TIFFFieldSet(tif, FIELD_TILEDIMENSIONS)) {
        td.td_nstrips = TIFFNumberOfStrips(tif);
        td.td_tilewidth = td.td_imagewidth;
        td.td_tilelength = td.td_rowsperstrip;
        td.td_tiledepth = td.td_imagedepth;
        tif->tif_flags &= ~TIFF_TILED;
    } else {
        td.td_nstrips = TIFFNumberOfTiles(tif);
        tif->tif_flags |= TIFF_TILED;
    }
    if (td.td_nstrips == 0)
        return quarvel::fail(tif, kModule, "Cannot handle zero number of %s",
                             isTiled(tif) ? "tiles" : "strips");
    td.td_stripsperimage = td.td_nstrips;
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE)
        td.td_stripsperimage = td.td_samplesperpixel ? td.td_nstrips / td.td_samplesperpixel : 0;

    if (!TIFFFieldSet(tif, FIELD_STRIPOFFSETS)) {
        // Old-style JPEG data may be found through the interchange-format tags.
        if (td.td_compression == COMPRESSION_OJPEG && !isTiled(tif) && td.td_nstrips == 1) {
            TIFFSetFieldBit(tif, FIELD_STRIPOFFSETS);
        } else {
            return MissingRequired(tif, isTiled(tif) ? "TileOffsets" : "StripOffsets");
        }
    }

    if (OpenForUpdate(tif) && IsDeferredPlaceholder(td.td_stripoffset_dirent) &&
        IsDeferredPlaceholder(td.td_stripbytecount_dirent)) {
        // Arrays deferred at writing: they are filled in place later.
        if (!TIFFSetupStrips(tif)) return 0;
    } else if (!(tif->tif_flags & TIFF_DEFERSTRILES)) {
        if (td.td_stripoffset_dirent.de_tag != 0 &&
            !TIFFFetchStripThing(tif, &td.td_stripoffset_dirent, td.td_nstrips, &td.td_stripoffset))
            return 0;
        if (td.td_stripbytecount_dirent.de_tag != 0 &&
            !TIFFFetchStripThing(tif, &td.td_stripbytecount_dirent, td.td_nstrips,
                                 &td.td_stripbytecount))
            return 0;
    }

    if (!RepairExtraSamples(tif)) return 0;

    if (td.td_photometric == PHOTOMETRIC_PALETTE && !TIFFFieldSet(tif, FIELD_COLORMAP)) {
        if (td.td_bitspersample < 8) return MissingRequired(tif, "Colormap");
        td.td_photometric = td.td_samplesperpixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }

    if (td.td_compression != COMPRESSION_OJPEG && !RepairByteCounts(tif, dir, dircount)) return 0;
    return 1;
}

}  // namespace

namespace quarvel {

void CheckOrder(TIFF* tif, const DirEntry* dir, uint16_t dircount) {
    for (uint16_t i = 1; i < dircount; ++i) {
        if (dir[i].de_tag <= dir[i - 1].de_tag) {
            quarvel::warning(tif, "TIFFReadDirectoryCheckOrder",
                             "Invalid TIFF directory; tags are not sorted in ascending order");
            return;
        }
    }
}

void IgnoreDuplicates(DirEntry* dir, uint16_t dircount) {
    // Strictly ascending tags, as writers should leave them: nothing to do.
    uint16_t sorted = 1;
    while (sorted < dircount && dir[sorted].de_tag > dir[sorted - 1].de_tag) ++sorted;
    if (sorted >= dircount) return;
    std::bitset<65536> seen;
    for (uint16_t i = 0; i < dircount; ++i) {
        if (seen.test(dir[i].de_tag)) {
            dir[i].de_ignore = true;
        } else {
            seen.set(dir[i].de_tag);
        }
    }
}

int FindOrRegisterField(TIFF* tif, const DirEntry& dp, const char* module,
                        bool always_report_failure) {
    int fii = TIFFFindTagIndex(tif, dp.de_tag);
    if (fii >= 0) return fii;
    if (tif->tif_warn_about_unknown_tags)
        quarvel::warning(tif, module, "Unknown field with tag %u (0x%x) encountered",
                         static_cast<unsigned>(dp.de_tag), static_cast<unsigned>(dp.de_tag));
    // The type number may lie outside TIFFDataType's range: such a definition
    // is made for "no type" and then given the file's number.
    const bool known = quarvel::DataWidth(dp.de_type) != 0;
    const TIFFDataType type = known ? static_cast<TIFFDataType>(dp.de_type) : TIFF_NOTYPE;
    TIFFField* anon = _TIFFCreateAnonField(tif, dp.de_tag, type);
    bool merged = false;
    if (anon) {
        anon->field_type = dp.de_type;
        merged = _TIFFMergeFields(tif, anon, 1) != 0;
        if (!merged) {
            _TIFFfreeExt(tif, anon->field_name);
            _TIFFfreeExt(tif, anon);
        }
    }
    if (!merged) {
        if (always_report_failure || tif->tif_warn_about_unknown_tags)
            quarvel::warning(tif, module, "Registering anonymous field with tag %u (0x%x) failed",
                             static_cast<unsigned>(dp.de_tag), static_cast<unsigned>(dp.de_tag));
        return -1;
    }
    return TIFFFindTagIndex(tif, dp.de_tag);
}

}  // namespace quarvel

extern "C" int TIFFReadDirectory(TIFF* tif) {
    TIFFDir& td = tif->tif_dir;
    const uint64_t diroff = tif->tif_nextdiroff;
    if (diroff == 0) {
        // The end of the chain.
        tif->tif_diroff = 0;
        return 0;
    }
    // The first directory is number 0 (tif_curdir is all ones before it).
    if (!_TIFFCheckDirNumberAndOffset(tif, tif->tif_curdir + 1, diroff)) return 0;

    DirEntry* dir = nullptr;
    const uint16_t dircount = TIFFFetchDirectory(tif, diroff, &dir, &tif->tif_nextdiroff);
    if (dircount == 0) {
        return quarvel::fail(tif, kModule, "Failed to read directory at offset %lu",
                             static_cast<unsigned long>(diroff));
    }
    quarvel::OwnedBuffer<DirEntry> entries(tif);
    entries.reset(dir, dircount);
    ++tif->tif_curdir;

    if (!ReadEntries(tif, dir, dircount)) return 0;
    entries.reset();

    if (!TIFFFieldSet(tif, FIELD_MAXSAMPLEVALUE)) {
        td.td_maxsamplevalue = td.td_bitspersample >= 16
                                   ? uint16_t{65535}
                                   : static_cast<uint16_t>((1u << td.td_bitspersample) - 1);
    }

    if (tif->tif_fixuptags) (void)tif->tif_fixuptags(tif);

    const auto chop_applies = [&] {
        return td.td_planarconfig == PLANARCONFIG_CONTIG && td.td_compression == COMPRESSION_NONE &&
               (tif->tif_flags & (TIFF_STRIPCHOP | TIFF_TILED)) == TIFF_STRIPCHOP;
    };
    if (chop_applies() && td.td_nstrips == 1) TIFFChopSingleStrip(tif);
    if (chop_applies() && TIFFStripSize64(tif) > kBigStripLimit) TIFFChopBigStrips(tif);

    tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_DIRTYSTRILES);
    tif->tif_row = 0xFFFFFFFFu;
    tif->tif_curstrip = quarvel::kNoStrile;
    tif->tif_col = 0xFFFFFFFFu;
    tif->tif_curtile = quarvel::kNoStrile;
    tif->tif_tilesize = -1;

    tif->tif_scanlinesize = TIFFScanlineSize(tif);
    if (tif->tif_scanlinesize == 0)
        return quarvel::fail(tif, kModule, "Cannot handle zero scanline size");
    if (isTiled(tif)) {
        tif->tif_tilesize = TIFFTileSize(tif);
        if (tif->tif_tilesize == 0)
            return quarvel::fail(tif, kModule, "Cannot handle zero tile size");
    } else if (TIFFStripSize(tif) == 0) {
        return quarvel::fail(tif, kModule, "Cannot handle zero strip size");
    }
    return 1;
}
