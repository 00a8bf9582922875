// Custom, EXIF and GPS directories: directories outside the main chain,
// whose tags come from a table of their own.
#include <fcntl.h>

#include <cstring>

#include "core/handle.h"
#include "core/owned_buffer.h"
#include "directory/dir_read.h"
#include "directory/dir_write.h"
#include "tags/tif_dir.h"

namespace {

constexpr char kReadModule[] = "TIFFReadCustomDirectory";
constexpr uint16_t kSubjectDistanceTag = 37382;

// The first definition of the entry's tag that accepts its type, or null.
const TIFFField* MatchType(TIFF* tif, int fii, uint16_t type) {
    for (auto i = static_cast<size_t>(fii); i < tif->tif_nfields; ++i) {
        const TIFFField* fip = tif->tif_fields[i];
        if (fip->field_tag != tif->tif_fields[fii]->field_tag) break;
        if (fip->field_type == TIFF_NOTYPE || fip->field_type == type) return fip;
    }
    return nullptr;
}

// Lowers the entry's count to expected.  When the values lay out of line
// and the fewer ones fit the value field, they are fetched into it: the
// readers take a value field that small for the values themselves.  false
// after a warning when they cannot be read.
[[nodiscard]] bool TrimEntry(TIFF* tif, DirEntry& dp, uint32_t expected, const char* name) {
    const auto width = static_cast<uint64_t>(quarvel::DataWidth(dp.de_type));
    const uint64_t field = isBigTIFF(tif) ? 8 : 4;
    if (width != 0 && dp.de_count > field / width && expected <= field / width) {
        void* raw = nullptr;
        uint32_t got = 0;
        const DirEntryStatus err =
            TIFFReadDirEntryArray(tif, &dp, &got, static_cast<uint32_t>(width), &raw, expected);
        if (err != DIRENTRY_OK) {
            TIFFReportDirEntryError(tif, err, kReadModule, name, 1);
            _TIFFfreeExt(tif, raw);
            return false;
        }
        std::memset(dp.de_value.raw, 0, sizeof dp.de_value.raw);
        if (raw) std::memcpy(dp.de_value.raw, raw, static_cast<size_t>(got * width));
        _TIFFfreeExt(tif, raw);
    }
    dp.de_count = expected;
    return true;
}

// Checks the entry against its definitions: type, then count.  false when
// the entry is to be ignored.
[[nodiscard]] bool CheckEntry(TIFF* tif, DirEntry& dp, int fii, const TIFFField** matched) {
    const TIFFField* first = tif->tif_fields[fii];
    const char* name = quarvel::FieldNameOr(first, "unknown tagname");
    const TIFFField* fip = MatchType(tif, fii, dp.de_type);
    if (!fip) {
        quarvel::warning(tif, kReadModule, "Wrong data type %u for \"%s\"; tag ignored",
                         static_cast<unsigned>(dp.de_type), name);
        return false;
    }
    *matched = fip;
    uint32_t expected = 0;
    switch (fip->field_readcount) {
        case TIFF_COUNT_VARIABLE:
        case TIFF_COUNT_VARIABLE32:
            return true;
        case TIFF_COUNT_PER_SAMPLE:
            expected = tif->tif_dir.td_samplesperpixel;
            break;
        default:
            if (fip->field_readcount <= 0) return true;
            expected = static_cast<uint32_t>(fip->field_readcount);
            break;
    }
    name = quarvel::FieldNameOr(fip, "unknown tagname");
    if (dp.de_count < expected) {
        quarvel::warning(tif, tif->tif_name,
                         "incorrect count for field \"%s\" (%lu, expecting %u); tag ignored", name,
                         static_cast<unsigned long>(dp.de_count), expected);
        return false;
    }
    if (dp.de_count > expected) {
        quarvel::warning(tif, tif->tif_name,
                         "incorrect count for field \"%s\" (%lu, expecting %u); tag trimmed", name,
                         static_cast<unsigned long>(dp.de_count), expected);
        return TrimEntry(tif, dp, expected, name);
    }
    return true;
}

}  // namespace

extern "C" {

int TIFFCreateCustomDirectory(TIFF* tif, const TIFFFieldTable* table) {
    TIFFFreeDirectory(tif);
    TIFFSetupDefaultDirectory(tif);
    _TIFFSetupFields(tif, table);
    tif->tif_row = 0xFFFFFFFFu;
    tif->tif_curdir = TIFF_NON_EXISTENT_DIR_NUMBER;
    tif->tif_curoff = 0;
    tif->tif_diroff = 0;
    tif->tif_nextdiroff = 0;
    tif->tif_curstrip = quarvel::kNoStrile;
    // A custom directory is not part of the main chain.
    _TIFFResetDirectoryMaps(tif);
    tif->tif_setdirabsolute = 1;
    return 0;
}

int TIFFCreateEXIFDirectory(TIFF* tif) {
    return TIFFCreateCustomDirectory(tif, _TIFFGetExifFields());
}

int TIFFCreateGPSDirectory(TIFF* tif) {
    return TIFFCreateCustomDirectory(tif, _TIFFGetGpsFields());
}

int TIFFReadCustomDirectory(TIFF* tif, uint64_t diroff, const TIFFFieldTable* table) {
    // Without a table every tag would become anonymous: refuse before the
    // current directory is given up.
    if (!table) return quarvel::fail(tif, kReadModule, "No tag table given for the directory");
    // The chain position (tif_nextdiroff, tif_curdir, the maps) stays: a
    // custom directory is no link of the main chain.
    DirEntry* dir = nullptr;
    const uint64_t previous = tif->tif_diroff;
    const uint16_t dircount = TIFFFetchDirectory(tif, diroff, &dir, nullptr);
    if (dircount == 0) {
        // The current directory stays, and with it its offset.
        tif->tif_diroff = previous;
        return quarvel::fail(tif, kReadModule, "Failed to read custom directory at offset %lu",
                             static_cast<unsigned long>(diroff));
    }
    quarvel::OwnedBuffer<DirEntry> entries(tif);
    entries.reset(dir, dircount);

    quarvel::CheckOrder(tif, dir, dircount);
    quarvel::IgnoreDuplicates(dir, dircount);

    TIFFFreeDirectory(tif);
    TIFFSetupDefaultDirectory(tif);
    _TIFFSetupFields(tif, table);

    TIFFDir& td = tif->tif_dir;
    td.td_dirblocks =
        static_cast<TIFFDirBlock*>(_TIFFcallocExt(tif, dircount, sizeof(TIFFDirBlock)));
    if (!td.td_dirblocks)
        return quarvel::fail(tif, kReadModule,
                             "Failed to allocate memory for counting IFD data size at reading");
    td.td_dirblockslots = dircount;
    td.td_ndirblocks = 0;

    for (uint16_t i = 0; i < dircount; ++i) {
        DirEntry& dp = dir[i];
        const int fii = quarvel::FindOrRegisterField(tif, dp, kReadModule, false);
        if (fii < 0 || dp.de_ignore) continue;
        if (tif->tif_fields[fii]->field_bit == FIELD_IGNORE) continue;
        const TIFFField* fip = nullptr;
        if (!CheckEntry(tif, dp, fii, &fip)) continue;
        // Problems with single values are reported as warnings by the
        // fetchers; the rest of the directory is still read.
        if (dp.de_tag == kSubjectDistanceTag && !TIFFFieldIsAnonymous(fip))
            (void)TIFFFetchSubjectDistance(tif, &dp);
        else
            (void)TIFFFetchNormalTag(tif, &dp, 1);
    }

    CalcFinalIFDdatasizeReading(tif, dircount);
    // The next TIFFSetDirectory walks the main chain from the header.
    tif->tif_setdirabsolute = 1;
    return 1;
}

int TIFFReadEXIFDirectory(TIFF* tif, uint64_t diroff) {
    return TIFFReadCustomDirectory(tif, diroff, _TIFFGetExifFields());
}

int TIFFReadGPSDirectory(TIFF* tif, uint64_t diroff) {
    return TIFFReadCustomDirectory(tif, diroff, _TIFFGetGpsFields());
}

int TIFFWriteCustomDirectory(TIFF* tif, uint64_t* pdiroff) {
    // Success without an offset would have the caller link garbage.
    if (tif->tif_mode == O_RDONLY)
        return quarvel::fail(tif, "TIFFWriteCustomDirectory",
                             "Cannot write a custom directory to a file opened read-only");
    return TIFFWriteDirectorySec(tif, 0, 0, pdiroff);
}

}  // extern "C"
