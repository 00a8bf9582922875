// The directory chain: numbering, walking and selecting directories, with
// loop protection through two maps between directory numbers and offsets.
//
// The maps describe one chain at a time (the main chain, or the chain of a
// sub-directory entered with TIFFSetSubDirectory).  Every walk records each
// directory it meets; an offset met again under another number closes a loop
// and ends the walk, and no chain may hold more than 1048576 directories.
#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "core/handle.h"
#include "directory/dir_read.h"
#include "directory/pointer_set.h"

namespace {

// One known directory, shared by both maps; the offset map owns it.
struct TIFFOffsetAndDirNumber {
    // File offset of the IFD, and the only field the offset map hashes and compares, so a lookup
    // by offset can leave dirnumber 0.
    uint64_t offset;
    // Number of the directory within the chain the maps currently describe, counted from 0, and
    // the only field the number map hashes and compares.
    uint32_t dirnumber;
};

// Folds the high and low halves together so that offsets above 4 GiB still spread over the table:
// offset 0x100000010 hashes to 1 ^ 0x10 = 0x11.
uint32_t HashByOffset(const void* elt) {
    const uint64_t off = static_cast<const TIFFOffsetAndDirNumber*>(elt)->offset;
    return static_cast<uint32_t>(off >> 32) ^ static_cast<uint32_t>(off);
}
// Ignores dirnumber, so a key built as {diroff, 0} finds the record for that offset whatever its
// number.
bool EqualByOffset(const void* a, const void* b) {
    return static_cast<const TIFFOffsetAndDirNumber*>(a)->offset ==
           static_cast<const TIFFOffsetAndDirNumber*>(b)->offset;
}
// The directory number is its own hash.
uint32_t HashByNumber(const void* elt) {
    return static_cast<const TIFFOffsetAndDirNumber*>(elt)->dirnumber;
}
// Ignores the offset, so a key built as {0, dirn} finds the record for that number.
bool EqualByNumber(const void* a, const void* b) {
    return static_cast<const TIFFOffsetAndDirNumber*>(a)->dirnumber ==
           static_cast<const TIFFOffsetAndDirNumber*>(b)->dirnumber;
}
// Given only to the offset map (the number map gets null), so records are released through the
// offset map alone.
void FreeRecord(TIFF* tif, void* elt) { _TIFFfreeExt(tif, elt); }

// Reads the entry count and the next-directory link of the IFD at off.
// linkpos receives the file position of the link field.
[[nodiscard]] bool ReadCountAndLink(TIFF* tif, uint64_t off, uint64_t* next, uint64_t* linkpos) {
    static const char module[] = "TIFFAdvanceDirectory";
    const bool big = (tif->tif_flags & TIFF_BIGTIFF) != 0;
    // BigTIFF widens the entry count to 8 bytes and the link to 8 bytes; classic files use 2 and
    // 4.
    const uint64_t countsize = big ? 8 : 2;
    const uint64_t entrysize = big ? quarvel::kBigEntrySize : quarvel::kClassicEntrySize;
    const uint64_t linksize = big ? 8 : 4;
    uint64_t count = 0;
    uint64_t link = 0;
    uint64_t pos = 0;
    // A mapped file is read straight from memory, and every range is checked against tif_mapsize
    // before its memcpy.
    if (isMapped(tif)) {
        const auto mapsize = static_cast<uint64_t>(tif->tif_mapsize);
        // The first test keeps off + countsize from wrapping before it is compared with the
        // mapping size.
        if (off > static_cast<uint64_t>(INT64_MAX) - countsize || off + countsize > mapsize)
            return quarvel::fail(tif, module, "%s:%d: %s: Error fetching directory count",
                                 "tif_dir", __LINE__, tif->tif_name);
        if (big) {
            std::memcpy(&count, tif->tif_mapbase + off, 8);
            if (tif->tif_flags & TIFF_SWAB) TIFFSwabLong8(&count);
            // A BigTIFF count above 65535 is refused. This keeps it within the classic 16-bit
            // range and keeps the arithmetic below small.
            if (count > 65535)
                return quarvel::fail(tif, module, "Sanity check on directory count failed");
        } else {
            uint16_t c16 = 0;
            std::memcpy(&c16, tif->tif_mapbase + off, 2);
            if (tif->tif_flags & TIFF_SWAB) TIFFSwabShort(&c16);
            count = c16;
        }
        // count is at most 65535, so none of this can overflow.
        pos = off + countsize + entrysize * count;
        // Written as a subtraction so that pos + linksize is never formed and cannot wrap.
        if (pos > mapsize || linksize > mapsize - pos)
            return quarvel::fail(tif, module, "Error fetching directory link");
        // Only linksize bytes land in the low end of the zeroed 64-bit link; the classic case is
        // narrowed to 32 bits below.
        std::memcpy(&link, tif->tif_mapbase + pos, linksize);
    } else {
        // Unmapped: the count is read into the first countsize bytes of the 64-bit variable. The
        // classic 2 bytes are then copied out through c16, so the value does not depend on host
        // byte order.
        if (!_TIFFSeekChecked(tif, off) ||
            !quarvel::ReadOK(tif, &count, static_cast<tmsize>(countsize)))
            return quarvel::fail(tif, module, "%s:%d: %s: Error fetching directory count",
                                 "tif_dir", __LINE__, tif->tif_name);
        if (big) {
            if (tif->tif_flags & TIFF_SWAB) TIFFSwabLong8(&count);
            if (count > 65535)
                return quarvel::fail(tif, module, "%s:%d: %s: Error fetching directory count",
                                     "tif_dir", __LINE__, tif->tif_name);
        } else {
            uint16_t c16 = 0;
            std::memcpy(&c16, &count, 2);
            if (tif->tif_flags & TIFF_SWAB) TIFFSwabShort(&c16);
            count = c16;
        }
        // Seeks past the entries from the current position, just after the count. The resulting
        // position is the link field, which is reported through linkpos.
        pos = quarvel::SeekFile(tif, entrysize * count, SEEK_CUR);
        if (!quarvel::ReadOK(tif, &link, static_cast<tmsize>(linksize)))
            return quarvel::fail(tif, module, "%s: Error fetching directory link", tif->tif_name);
    }
    // Swapping happens after both paths, because each leaves the raw file bytes in link.
    if (big) {
        if (tif->tif_flags & TIFF_SWAB) TIFFSwabLong8(&link);
    } else {
        uint32_t l32 = 0;
        std::memcpy(&l32, &link, 4);
        if (tif->tif_flags & TIFF_SWAB) TIFFSwabLong(&l32);
        link = l32;
    }
    *next = link;
    // Callers that do not rewrite the link pass null here.
    if (linkpos) *linkpos = pos;
    return true;
}

}  // namespace

// After this both maps are null. The next _TIFFCheckDirNumberAndOffset creates them again, empty.
void _TIFFResetDirectoryMaps(TIFF* tif) {
    // The number map shares the records that the offset map owns: destroy it
    // first.
    quarvel::PointerSetDestroy(tif->tif_map_dir_number_to_offset);
    tif->tif_map_dir_number_to_offset = nullptr;
    quarvel::PointerSetDestroy(tif->tif_map_dir_offset_to_number);
    tif->tif_map_dir_offset_to_number = nullptr;
}

// Returns 1 when (dirn, diroff) is recorded or was already recorded together, and 0 for offset 0,
// a loop or a failed allocation of the record. If a map itself cannot be created, the error is
// reported and 1 is returned, so walks go on without loop protection; the callers' directory-count
// bounds cover that case.
int _TIFFCheckDirNumberAndOffset(TIFF* tif, uint32_t dirn, uint64_t diroff) {
    static const char module[] = "_TIFFCheckDirNumberAndOffset";
    if (diroff == 0) return 0;

    if (!tif->tif_map_dir_offset_to_number) {
        tif->tif_map_dir_offset_to_number =
            quarvel::PointerSetNew(tif, HashByOffset, EqualByOffset, FreeRecord);
        if (!tif->tif_map_dir_offset_to_number) {
            TIFFErrorExtR(tif, module, "Not enough memory");
            return 1;
        }
    }
    if (!tif->tif_map_dir_number_to_offset) {
        tif->tif_map_dir_number_to_offset =
            quarvel::PointerSetNew(tif, HashByNumber, EqualByNumber, nullptr);
        if (!tif->tif_map_dir_number_to_offset) {
            TIFFErrorExtR(tif, module, "Not enough memory");
            return 1;
        }
    }
    TIFFPointerSet* by_offset = tif->tif_map_dir_offset_to_number;
    TIFFPointerSet* by_number = tif->tif_map_dir_number_to_offset;

    // One key serves both searches, because each map looks only at its own field.
    TIFFOffsetAndDirNumber key{diroff, dirn};
    if (const auto* found = static_cast<const TIFFOffsetAndDirNumber*>(
            quarvel::PointerSetSearch(by_offset, &key))) {
        // The same directory met again at the same place is a revisit, not a loop.
        if (found->dirnumber == dirn) return 1;
        // The number printed is dirn - 1: the directory whose link points to an offset already
        // owned by another number.
        TIFFWarningExtR(tif, module,
                        "TIFF directory %d has IFD looping to directory %u at offset 0x%lx (%lu)",
                        static_cast<int>(dirn) - 1, found->dirnumber,
                        static_cast<unsigned long>(diroff), static_cast<unsigned long>(diroff));
        return 0;
    }

    TIFFOffsetAndDirNumber* record = nullptr;
    // The number is moving to a new offset. The map sizes stay the same, so the count limit below
    // is not checked on this path.
    if (auto* moved =
            static_cast<TIFFOffsetAndDirNumber*>(quarvel::PointerSetSearch(by_number, &key))) {
        // Directory dirn is known at another offset: forget that place.
        quarvel::PointerSetRemove(by_number, moved);
        quarvel::PointerSetRemove(by_offset, moved);
        record = static_cast<TIFFOffsetAndDirNumber*>(
            _TIFFmallocExt(tif, sizeof(TIFFOffsetAndDirNumber)));
        if (!record) return 0;
    } else {
        // Refuses when kMaxDirectories records already exist: with 1048576 directories known, a
        // new one is rejected.
        if (quarvel::PointerSetCount(by_offset) > static_cast<int>(quarvel::kMaxDirectories) - 1) {
            return quarvel::fail(tif, module, "Cannot handle more than %u TIFF directories",
                                 quarvel::kMaxDirectories);
        }
        record = static_cast<TIFFOffsetAndDirNumber*>(
            _TIFFmallocExt(tif, sizeof(TIFFOffsetAndDirNumber)));
        if (!record) {
            return quarvel::fail(tif, module, "malloc(sizeof(TIFFOffsetAndDirNumber)) failed");
        }
    }
    *record = key;
    // Insertion into the offset map comes first. If the number-map insertion then fails, the
    // record sits in the offset map alone, which is why the removal by offset checks identity.
    if (!quarvel::PointerSetInsert(by_offset, record)) {
        return quarvel::fail(tif, module, "Insertion in tif_map_dir_offset_to_number failed");
    }
    if (!quarvel::PointerSetInsert(by_number, record)) {
        return quarvel::fail(tif, module, "Insertion in tif_map_dir_number_to_offset failed");
    }
    return 1;
}

// A missing map or an unknown offset counts as success: there is nothing to forget.
int _TIFFRemoveEntryFromDirectoryListByOffset(TIFF* tif, uint64_t diroff) {
    if (!tif->tif_map_dir_offset_to_number) return 1;
    TIFFOffsetAndDirNumber key{diroff, 0};
    auto* found = static_cast<TIFFOffsetAndDirNumber*>(
        quarvel::PointerSetSearch(tif->tif_map_dir_offset_to_number, &key));
    if (!found) return 1;
    if (!tif->tif_map_dir_number_to_offset)
        return quarvel::fail(tif, "_TIFFRemoveEntryFromDirectoryListByOffset",
                             "Unexpectedly tif_map_dir_number_to_offset is missing but "
                             "tif_map_dir_offset_to_number exists.");
    // Only the very record may leave the number map: after a failed insertion
    // the number may belong to a record at another offset.
    if (quarvel::PointerSetSearch(tif->tif_map_dir_number_to_offset, found) == found)
        quarvel::PointerSetRemove(tif->tif_map_dir_number_to_offset, found);
    // Removed from the owning map last, after the number map no longer points at it.
    quarvel::PointerSetRemove(tif->tif_map_dir_offset_to_number, found);
    return 1;
}

// Returns 1 and sets *dirn when the offset is known. If it is not yet recorded, the main chain is
// walked once, since that walk records every directory it reaches.
int _TIFFDirNumberOfOffset(TIFF* tif, uint64_t diroff, uint32_t* dirn) {
    if (diroff == 0 || !tif->tif_map_dir_offset_to_number) return 0;
    TIFFOffsetAndDirNumber key{diroff, 0};
    const auto* found = static_cast<const TIFFOffsetAndDirNumber*>(
        quarvel::PointerSetSearch(tif->tif_map_dir_offset_to_number, &key));
    if (!found) {
        // Walking the main chain records every directory on it.
        (void)TIFFNumberOfDirectories(tif);
        if (!tif->tif_map_dir_offset_to_number) return 0;
        found = static_cast<const TIFFOffsetAndDirNumber*>(
            quarvel::PointerSetSearch(tif->tif_map_dir_offset_to_number, &key));
    }
    if (!found) return 0;
    *dirn = found->dirnumber;
    return 1;
}

// Only a lookup; unlike the offset query it never walks the chain, so unvisited directories return
// 0.
int _TIFFDirOffsetOfNumber(TIFF* tif, uint32_t dirn, uint64_t* diroff) {
    if (!tif->tif_map_dir_number_to_offset) return 0;
    TIFFOffsetAndDirNumber key{0, dirn};
    const auto* found = static_cast<const TIFFOffsetAndDirNumber*>(
        quarvel::PointerSetSearch(tif->tif_map_dir_number_to_offset, &key));
    if (!found) return 0;
    *diroff = found->offset;
    return 1;
}

// Records the current directory, reads its link, then records the successor as *nextdirnum + 1.
// Failures at the start or in the read return 0 with *off set to 0. A loop at the successor still
// returns 1 but ends the chain: directory 2 linking to the offset of directory 0 leaves *off 0 and
// *nextdirnum 2.
int TIFFAdvanceDirectory(TIFF* tif, uint64_t* off, uint64_t* linkpos, uint32_t* nextdirnum) {
    static const char module[] = "TIFFAdvanceDirectory";
    if (!_TIFFCheckDirNumberAndOffset(tif, *nextdirnum, *off)) {
        TIFFErrorExtR(
            tif, module, "Starting directory %u at offset 0x%lx (%lu) might cause an IFD loop",
            *nextdirnum, static_cast<unsigned long>(*off), static_cast<unsigned long>(*off));
        *off = 0;
        *nextdirnum = 0;
        return 0;
    }
    uint64_t next = 0;
    if (!ReadCountAndLink(tif, *off, &next, linkpos)) {
        *off = 0;
        return 0;
    }
    *off = next;
    // At the end of the chain the number is not advanced, so *nextdirnum stays the last
    // directory's number.
    if (next == 0) return 1;
    ++*nextdirnum;
    if (!_TIFFCheckDirNumberAndOffset(tif, *nextdirnum, next)) {
        TIFFWarningExtR(
            tif, module,
            "the next directory %u at offset 0x%lx (%lu) might be an IFD loop. Treating "
            "directory %d as last directory",
            *nextdirnum, static_cast<unsigned long>(next), static_cast<unsigned long>(next),
            static_cast<int>(*nextdirnum) - 1);
        *off = 0;
        --*nextdirnum;
    }
    return 1;
}

extern "C" {

// Each successful advance counts one directory: for a chain of three, the third advance reads a
// zero link and n ends at 3. A failed advance stops the count without counting that directory. As
// a side effect, every directory reached is recorded in the maps.
uint32_t TIFFNumberOfDirectories(TIFF* tif) {
    uint64_t off = quarvel::FirstDirOffset(tif);
    uint32_t number = 0;
    uint32_t n = 0;
    // The bound matters only when the maps could not be created and the walk
    // has no loop protection.
    while (off != 0 && n < quarvel::kMaxDirectories &&
           TIFFAdvanceDirectory(tif, &off, nullptr, &number))
        ++n;
    // Kept as the current count, which TIFFUnlinkDirectory later lowers by one.
    tif->tif_curdircount = n;
    return n;
}

// tif_setdirabsolute forces the maps to be dropped and the walk to start at the header. Otherwise
// a number already in the map is used directly, or the walk resumes from the current directory.
int TIFFSetDirectory(TIFF* tif, uint32_t dirn) {
    if (tif->tif_setdirabsolute) _TIFFResetDirectoryMaps(tif);

    uint64_t off = 0;
    if (!tif->tif_setdirabsolute && _TIFFDirOffsetOfNumber(tif, dirn, &off)) {
        tif->tif_nextdiroff = off;
    } else {
        uint32_t number = 0;
        uint32_t steps = dirn;
        // Resuming needs a current directory on disk. Going from directory 3 to 5 takes 2 steps
        // from tif_diroff, numbered from 3.
        if (dirn >= tif->tif_curdir && tif->tif_diroff != 0 && !tif->tif_setdirabsolute) {
            off = tif->tif_diroff;
            number = tif->tif_curdir;
            steps = dirn - tif->tif_curdir;
        } else {
            off = quarvel::FirstDirOffset(tif);
        }
        tif->tif_setdirabsolute = 0;
        // A number past the end of the chain is no directory: the walk ends
        // there.  No chain holds more than kMaxDirectories directories, which
        // bounds the walk even without the maps' loop protection.
        for (; steps > 0 && off != 0 && number < quarvel::kMaxDirectories; --steps)
            if (!TIFFAdvanceDirectory(tif, &off, nullptr, &number)) return 0;
        // Steps left over mean the count bound stopped the walk before dirn was reached.
        if (off == 0 || steps > 0) return 0;
        tif->tif_nextdiroff = off;
    }
    tif->tif_setdirabsolute = 0;
    tif->tif_curdir = dirn - 1;  // TIFFReadDirectory adds one
    const int r = TIFFReadDirectory(tif);
    // tif_curdir is reset only when the failed read left it at the value set above.
    if (!r && tif->tif_curdir == dirn - 1) tif->tif_curdir = TIFF_NON_EXISTENT_DIR_NUMBER;
    return r;
}

// Offset 0 reads no directory. Any other offset is numbered from the main chain if it lies on it;
// otherwise the directory is treated as the start of a chain of its own.
int TIFFSetSubDirectory(TIFF* tif, uint64_t diroff) {
    bool sub_directory = false;
    if (diroff == 0) {
        tif->tif_curdir = TIFF_NON_EXISTENT_DIR_NUMBER;
        tif->tif_dir.td_ondisk = 0;
    } else {
        uint32_t number = 0;
        // This lookup may walk the whole main chain to fill the maps.
        if (!_TIFFDirNumberOfOffset(tif, diroff, &number)) {
            // Not on the main chain: a SubIFD or another directory of its own.
            sub_directory = true;
            number = 0;
        }
        tif->tif_curdir = number - 1;  // all ones for 0
    }
    const uint32_t curdir = tif->tif_curdir;
    tif->tif_nextdiroff = diroff;
    int r = TIFFReadDirectory(tif);
    if (!r && diroff != 0 && tif->tif_curdir == curdir)
        tif->tif_curdir = TIFF_NON_EXISTENT_DIR_NUMBER;
    // After a successful read, the maps restart with this directory as number 0.
    // tif_setdirabsolute then makes the next TIFFSetDirectory walk the main chain again from the
    // header. A failed registration turns r into 0.
    if (sub_directory) {
        if (r) {
            // This directory starts a chain of its own, numbered from 0.
            _TIFFResetDirectoryMaps(tif);
            tif->tif_curdir = 0;
            r = _TIFFCheckDirNumberAndOffset(tif, 0, diroff);
        }
        tif->tif_setdirabsolute = 1;
    }
    return r;
}

uint64_t TIFFCurrentDirOffset(TIFF* tif) { return tif->tif_diroff; }

// True when the current directory links to no further one.
int TIFFLastDirectory(TIFF* tif) { return tif->tif_nextdiroff == 0; }

// dirn counts from 1. linkpos starts at the header's first-directory link and, after each advance,
// holds the link field of the directory just passed. For dirn 3, two advances leave linkpos at
// directory 2's link and off at directory 3.
int TIFFUnlinkDirectory(TIFF* tif, uint32_t dirn) {
    static const char module[] = "TIFFUnlinkDirectory";
    if (tif->tif_mode == O_RDONLY)
        return quarvel::fail(tif, module, "Can not unlink directory in read-only file");
    if (dirn == 0)
        return quarvel::fail(
            tif, module,
            "For TIFFUnlinkDirectory() first directory starts with number 1 and not 0");
    const bool big = (tif->tif_flags & TIFF_BIGTIFF) != 0;
    uint64_t off = quarvel::FirstDirOffset(tif);
    uint64_t linkpos = big ? 8 : 4;
    uint32_t number = 0;
    for (uint32_t i = 1; i < dirn; ++i) {
        // No chain holds more than kMaxDirectories directories.
        if (off == 0 || i >= quarvel::kMaxDirectories)
            return quarvel::fail(tif, module, "Directory %u does not exist", dirn);
        if (!TIFFAdvanceDirectory(tif, &off, &linkpos, &number)) return 0;
    }
    // off is the directory to remove; step over it to its successor.
    if (!TIFFAdvanceDirectory(tif, &off, nullptr, &number)) return 0;

    // The successor's offset is written over the predecessor's link, cutting the directory out of
    // the chain.
    bool written = false;
    if (_TIFFSeekChecked(tif, linkpos)) {
        if (big) {
            uint64_t link = off;
            if (tif->tif_flags & TIFF_SWAB) TIFFSwabLong8(&link);
            written = quarvel::WriteOK(tif, &link, 8);
        } else {
            // A classic file holds only 32-bit offsets, so off fits.
            auto link = static_cast<uint32_t>(off);
            if (tif->tif_flags & TIFF_SWAB) TIFFSwabLong(&link);
            written = quarvel::WriteOK(tif, &link, 4);
        }
    }
    if (!written) return quarvel::fail(tif, module, "Error writing directory link");
    // The in-memory header is kept in step with the rewritten first-directory link.
    if (dirn == 1) {
        if (big)
            tif->tif_header.big.tiff_diroff = off;
        else
            tif->tif_header.classic.tiff_diroff = static_cast<uint32_t>(off);
    }

    // Only appending is possible from here.
    if ((tif->tif_flags & TIFF_OWNRAWBUF) && tif->tif_rawdata) {
        _TIFFfreeExt(tif, tif->tif_rawdata);
        tif->tif_rawdata = nullptr;
        tif->tif_rawdatasize = 0;
        tif->tif_rawpos = nullptr;
    }
    tif->tif_rawleft = 0;
    tif->tif_rawdataoff = 0;
    tif->tif_rawdataloaded = 0;
    // Clears every pending-write state, so no strip data of the removed state is flushed later.
    tif->tif_flags &=
        ~(TIFF_HASWRITTEN | TIFF_WRITEBUFREADY | TIFF_NEEDPOSTENCODE | TIFF_RAWBUFFORWRITE);
    TIFFFreeDirectory(tif);
    TIFFSetupDefaultDirectory(tif);
    tif->tif_diroff = 0;
    tif->tif_nextdiroff = 0;
    tif->tif_lastdiroff = 0;
    tif->tif_curoff = 0;
    tif->tif_row = 0xFFFFFFFFu;
    tif->tif_curdir = TIFF_NON_EXISTENT_DIR_NUMBER;
    tif->tif_curstrip = quarvel::kNoStrile;
    tif->tif_curdircount = tif->tif_curdircount - 1;  // all ones when it was 0
    // The numbering after dirn has shifted, so recorded numbers no longer hold.
    _TIFFResetDirectoryMaps(tif);
    return 1;
}

}  // extern "C"
