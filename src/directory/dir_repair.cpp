// Repairs of what common writers get wrong in a directory just read: missing
// or wrong StripByteCounts (estimated from the geometry or the file's free
// space), the colour tags of old-style JPEG files, undeclared extra samples.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/handle.h"
#include "directory/dir_read.h"
#include "directory/dir_repair.h"

namespace {

using quarvel::kLargeArrayBytes;
using quarvel::MissingRequired;
using quarvel::OpenForUpdate;

constexpr char kModule[] = "TIFFReadDirectory";

// Colour channels that a Photometric value implies; 0 for no check.
constexpr int TIFFColorChannelCount(uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_PALETTE:
            return 1;
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_YCBCR:
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
        case PHOTOMETRIC_LOGLUV:
            return 3;
        case PHOTOMETRIC_MASK:
        case PHOTOMETRIC_SEPARATED:
            return 4;
        default:
            return 0;
    }
}
static_assert(TIFFColorChannelCount(PHOTOMETRIC_LOGL) == 0 && TIFFColorChannelCount(10) == 3);

// ---- Strip byte counts ------------------------------------------------------

// A length the file is known to have without asking the size procedure:
// that of its mapping, or the end of the IFD entries just read (dircount
// entries at tif_diroff).  Files may grow while open, never shrink.
uint64_t KnownFileLength(const TIFF* tif, uint16_t dircount) {
    const bool big = (tif->tif_flags & TIFF_BIGTIFF) != 0;
    const uint64_t entries =
        big ? 8 + quarvel::kBigEntrySize * dircount : 2 + quarvel::kClassicEntrySize * dircount;
    uint64_t known = tif->tif_diroff > UINT64_MAX - entries ? 0 : tif->tif_diroff + entries;
    if (isMapped(tif) && tif->tif_mapsize > 0)
        known = std::max(known, static_cast<uint64_t>(tif->tif_mapsize));
    return known;
}

// Whether the byte count of a single strip cannot be right.
bool TIFFStripCountLooksBad(TIFF* tif, uint16_t dircount) {
    const TIFFDir& td = tif->tif_dir;
    const uint64_t bytecount = TIFFGetStrileByteCount(tif, 0);
    const uint64_t offset = TIFFGetStrileOffset(tif, 0);
    if (offset == 0) return false;
    if (bytecount == 0) return true;
    if (td.td_compression != COMPRESSION_NONE) return false;
    // A strip within what the file is known to hold needs no size query.
    const uint64_t known = KnownFileLength(tif, dircount);
    if (offset > known || bytecount > known - offset) {
        const uint64_t filesize = quarvel::GetFileSize(tif);
        if (offset <= filesize && bytecount > filesize - offset) return true;
    }
    if (OpenForUpdate(tif)) return false;
    if (td.td_imagelength == 0) return false;
    const uint64_t scanlinesize = TIFFScanlineSize64(tif);
    if (scanlinesize > UINT64_MAX / td.td_imagelength) return true;
    return bytecount < scanlinesize * td.td_imagelength;
}

// Replaces the byte counts by estimates from the image geometry (uncompressed
// data) or from the file's free space (compressed data); 1, or -1.
[[nodiscard]] int EstimateStripByteCounts(TIFF* tif, const DirEntry* dir, uint16_t dircount) {
    static const char module[] = "EstimateStripByteCounts";
    TIFFDir& td = tif->tif_dir;

    // The byte counts are computed here, so only the offsets are loaded.
    if (!_TIFFLoadStrileArrays(tif, 0)) return -1;

    constexpr uint32_t kLargeCount = kLargeArrayBytes / sizeof(uint64_t);
    if (td.td_nstrips > kLargeCount) {
        const uint64_t filesize = quarvel::GetFileSize(tif);
        const uint64_t allocsize = uint64_t{td.td_nstrips} * sizeof(uint64_t);
        if (filesize < allocsize) {
            quarvel::warning(tif, module,
                             "Requested memory size for StripByteCounts of %lu is greater than "
                             "filesize %lu. Memory not allocated",
                             static_cast<unsigned long>(allocsize),
                             static_cast<unsigned long>(filesize));
            return -1;
        }
    }

    _TIFFfreeExt(tif, td.td_stripbytecount);
    td.td_stripbytecount = static_cast<uint64_t*>(
        _TIFFCheckMalloc(tif, td.td_nstrips, sizeof(uint64_t), "for \"StripByteCounts\" array"));
    if (!td.td_stripbytecount) return -1;

    if (td.td_compression != COMPRESSION_NONE) {
        const bool big = (tif->tif_flags & TIFF_BIGTIFF) != 0;
        uint64_t space = big ? quarvel::kBigHeaderSize + quarvel::BigIfdSize(dircount)
                             : quarvel::kClassicHeaderSize + quarvel::ClassicIfdSize(dircount);
        const uint64_t inline_bytes = big ? 8 : 4;
        for (uint16_t i = 0; i < dircount; ++i) {
            const auto width = static_cast<uint64_t>(quarvel::DataWidth(dir[i].de_type));
            if (width == 0) {
                return quarvel::failWith(-1, tif, module,
                                         "Cannot determine size of unknown tag type %u",
                                         static_cast<unsigned>(dir[i].de_type));
            }
            if (dir[i].de_count > UINT64_MAX / width) return -1;
            uint64_t datasize = width * dir[i].de_count;
            if (datasize <= inline_bytes) datasize = 0;
            if (space > UINT64_MAX - datasize) return -1;
            space += datasize;
        }
        const uint64_t filesize = quarvel::GetFileSize(tif);
        space = filesize < space ? filesize : filesize - space;
        if (td.td_planarconfig == PLANARCONFIG_SEPARATE && td.td_samplesperpixel != 0)
            space /= td.td_samplesperpixel;
        for (uint32_t strip = 0; strip < td.td_nstrips; ++strip)
            td.td_stripbytecount[strip] = space;
        // Strips are contiguous: a last strip that would run past the end of
        // the file was overestimated.
        const uint32_t last = td.td_nstrips - 1;
        const uint64_t last_offset = td.td_stripoffset ? td.td_stripoffset[last] : 0;
        uint64_t& last_count = td.td_stripbytecount[last];
        if (last_offset > UINT64_MAX - last_count) return -1;
        if (last_offset + last_count > filesize)
            last_count = last_offset >= filesize ? 0 : filesize - last_offset;
    } else if (isTiled(tif)) {
        const uint64_t bytespertile = TIFFTileSize64(tif);
        for (uint32_t strip = 0; strip < td.td_nstrips; ++strip)
            td.td_stripbytecount[strip] = bytespertile;
    } else {
        const uint64_t rowbytes = TIFFScanlineSize64(tif);
        const uint32_t rowsperstrip =
            td.td_stripsperimage ? td.td_imagelength / td.td_stripsperimage : 0;
        if (rowbytes > 0 && rowsperstrip > UINT64_MAX / rowbytes) return -1;
        for (uint32_t strip = 0; strip < td.td_nstrips; ++strip)
            td.td_stripbytecount[strip] = rowbytes * rowsperstrip;
    }
    TIFFSetFieldBit(tif, FIELD_STRIPBYTECOUNTS);
    if (!TIFFFieldSet(tif, FIELD_ROWSPERSTRIP)) td.td_rowsperstrip = td.td_imagelength;
    return 1;
}

}  // namespace

namespace quarvel {

// Old-style JPEG files often lack or misstate the colour tags.  0 to fail.
int RepairOldJpegTags(TIFF* tif) {
    TIFFDir& td = tif->tif_dir;
    if (!TIFFFieldSet(tif, FIELD_PHOTOMETRIC)) {
        quarvel::warning(tif, kModule, "Photometric tag is missing, assuming data is YCbCr");
        if (!TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR)) return 0;
    } else if (td.td_photometric == PHOTOMETRIC_RGB) {
        td.td_photometric = PHOTOMETRIC_YCBCR;
        quarvel::warning(tif, kModule,
                         "Photometric tag value assumed incorrect, assuming data is YCbCr instead "
                         "of RGB");
    }
    if (!TIFFFieldSet(tif, FIELD_BITSPERSAMPLE)) {
        quarvel::warning(tif, kModule, "BitsPerSample tag is missing, assuming 8 bits per sample");
        if (!TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8)) return 0;
    }
    if (!TIFFFieldSet(tif, FIELD_SAMPLESPERPIXEL)) {
        if (td.td_photometric == PHOTOMETRIC_YCBCR) {
            quarvel::warning(tif, kModule,
                             "SamplesPerPixel tag is missing, applying correct SamplesPerPixel "
                             "value of 3");
            if (!TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3)) return 0;
        } else if (td.td_photometric == PHOTOMETRIC_MINISWHITE ||
                   td.td_photometric == PHOTOMETRIC_MINISBLACK) {
            if (!TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1)) return 0;
        }
    }
    return 1;
}

// Samples beyond the colour channels that ExtraSamples does not describe
// become extra samples of unspecified kind.  0 to fail.
int RepairExtraSamples(TIFF* tif) {
    TIFFDir& td = tif->tif_dir;
    const int channels = TIFFColorChannelCount(td.td_photometric);
    if (channels == 0 ||
        channels >= static_cast<int>(td.td_samplesperpixel) - static_cast<int>(td.td_extrasamples))
        return 1;
    quarvel::warning(tif, kModule,
                     "Sum of Photometric type-related color channels and ExtraSamples doesn't "
                     "match SamplesPerPixel. Defining non-color channels as ExtraSamples.");
    const uint16_t count = static_cast<uint16_t>(td.td_samplesperpixel - channels);
    auto* info = static_cast<uint16_t*>(_TIFFcallocExt(tif, count, sizeof(uint16_t)));
    if (!info)
        return quarvel::fail(
            tif, kModule,
            "Failed to allocate memory for temporary new sampleinfo array (%u 16 bit elements)",
            static_cast<unsigned>(count));
    // The old kinds fit: the old count is below the new one.
    if (td.td_extrasamples > 0 && td.td_sampleinfo)
        std::memcpy(info, td.td_sampleinfo, td.td_extrasamples * sizeof(uint16_t));
    _TIFFfreeExt(tif, td.td_sampleinfo);
    td.td_sampleinfo = info;
    td.td_extrasamples = count;
    return 1;
}

// The strip-count based repairs of StripByteCounts.  0 to fail.
int RepairByteCounts(TIFF* tif, const DirEntry* dir, uint16_t dircount) {
    const TIFFDir& td = tif->tif_dir;
    if (!TIFFFieldSet(tif, FIELD_STRIPBYTECOUNTS)) {
        if ((td.td_planarconfig == PLANARCONFIG_CONTIG && td.td_nstrips > 1) ||
            (td.td_planarconfig == PLANARCONFIG_SEPARATE && td.td_nstrips != td.td_samplesperpixel))
            return MissingRequired(tif, "StripByteCounts");
        quarvel::warning(tif, kModule,
                         "TIFF directory is missing required \"StripByteCounts\" field, "
                         "calculating from imagelength");
        return EstimateStripByteCounts(tif, dir, dircount) >= 0;
    }
    if (td.td_nstrips == 1 && !isTiled(tif) && TIFFStripCountLooksBad(tif, dircount)) {
        quarvel::warning(tif, kModule,
                         "Bogus \"StripByteCounts\" field, ignoring and calculating from "
                         "imagelength");
        return EstimateStripByteCounts(tif, dir, dircount) >= 0;
    }
    if (!(tif->tif_flags & TIFF_DEFERSTRILES) && td.td_planarconfig == PLANARCONFIG_CONTIG &&
        td.td_nstrips > 2 && td.td_compression == COMPRESSION_NONE) {
        const uint64_t bc0 = TIFFGetStrileByteCount(tif, 0);
        const uint64_t bc1 = TIFFGetStrileByteCount(tif, 1);
        if (bc0 != bc1 && bc0 != 0 && bc1 != 0) {
            quarvel::warning(tif, kModule,
                             "Wrong \"StripByteCounts\" field, ignoring and calculating from "
                             "imagelength");
            return EstimateStripByteCounts(tif, dir, dircount) >= 0;
        }
    }
    return 1;
}

}  // namespace quarvel
