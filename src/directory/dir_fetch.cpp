// IFD fetch: loading a directory's raw entries, and accounting the file
// space that the directory's out-of-line values occupy.
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "directory/dir_read.h"
#include "directory/entry_access.h"

using namespace quarvel::entry;

namespace {

// Unmapped directories up to this size (with the next offset) are read into
// a buffer on the stack.
constexpr uint64_t kStackIfdBytes = 4096;

// Unmapped read-only files: count, entries and next offset straight from the
// directory window, refilled at diroff when it does not already hold them.
// False when they are not all there or the count is unusable: the exact
// reads of the caller then find and report what is wrong.
[[nodiscard]] bool FetchFromWindow(TIFF* tif, uint64_t diroff, uint64_t countsize,
                                   uint64_t entrysize, uint64_t offsize, uint64_t* count,
                                   const uint8_t** raw) {
    // Returns false when the window cannot be used; the caller then reads exactly from the file.
    if (!WindowUsable(tif)) return false;
    const bool big = isBigTIFF(tif);
    const bool swab = IsSwab(tif);
    bool fresh = false;
    // fresh records that a fill at diroff already happened. A second WindowFill is then tried only
    // when the first bytes came from an older window.
    const uint8_t* p = WindowAt(tif, diroff, countsize);
    if (!p) {
        fresh = true;
        p = WindowFill(tif, diroff, countsize);
        if (!p) return false;
    }
    const uint64_t n = big ? Load<uint64_t>(p, swab) : Load<uint16_t>(p, swab);
    // A count of 0 or one above kMaxDirEntries is left to the exact reads, which report it.
    if (n == 0 || n > quarvel::kMaxDirEntries) return false;
    const uint64_t want = countsize + n * entrysize + offsize;
    // The count, all entries and the next offset must fit the window together.
    if (want > sizeof tif->tif_dirwindow) return false;
    p = WindowAt(tif, diroff, want);
    if (!p && !fresh) p = WindowFill(tif, diroff, want);
    if (!p) return false;
    *count = n;
    *raw = p + countsize;
    return true;
}

}  // namespace

// ---- IFD fetch ----

uint16_t TIFFFetchDirectory(TIFF* tif, uint64_t diroff, DirEntry** pdir, uint64_t* nextdiroff) {
    // Returns the entry count, or 0 on failure with *pdir null. tif_diroff is set to diroff even
    // when the read fails. A next offset that cannot be read is left 0 and is not an error.
    static const char module[] = "TIFFFetchDirectory";
    const bool big = isBigTIFF(tif);
    const bool swab = IsSwab(tif);
    const uint64_t countsize = big ? 8 : 2;
    const uint64_t entrysize = big ? quarvel::kBigEntrySize : quarvel::kClassicEntrySize;
    const uint64_t offsize = big ? 8 : 4;

    *pdir = nullptr;
    tif->tif_diroff = diroff;
    if (nextdiroff) *nextdiroff = 0;

    uint64_t count = 0;
    // The raw entries: in the mapping, in stackbuf, or in heap (owned).
    const uint8_t* raw = nullptr;
    uint8_t* heap = nullptr;
    // Small directories are read with their next offset in one read.
    uint8_t stackbuf[kStackIfdBytes];
    if (isMapped(tif)) {
        // Keeping diroff below 2^63 lets diroff + countsize + bytes stay unwrapped later.
        if (diroff > static_cast<uint64_t>(INT64_MAX) || !InMapping(tif, diroff, countsize)) {
            return quarvel::failWith(uint16_t{0}, tif, module, "Can not read TIFF directory count");
        }
        const uint8_t* p = tif->tif_mapbase + diroff;
        count = big ? Load<uint64_t>(p, swab) : Load<uint16_t>(p, swab);
        // Counts above kMaxDirEntries are refused before any size is computed from them.
        if (count > quarvel::kMaxDirEntries) {
            return quarvel::failWith(
                uint16_t{0}, tif, module,
                "Sanity check on directory count failed, this is probably not a valid IFD offset");
        }
        if (count == 0) {
            return quarvel::failWith(
                uint16_t{0}, tif, module,
                "Sanity check on directory count failed, zero tag directories not supported");
        }
        const uint64_t bytes = count * entrysize;
        // The file is at least as long as its mapping: only a directory
        // larger than the mapping needs the size procedure.
        if (bytes > MapSize(tif)) {
            const uint64_t filesize = quarvel::GetFileSize(tif);
            // A directory larger than the whole file gives a warning and a 0 count, not an error.
            if (bytes > filesize) {
                TIFFWarningExtR(
                    tif, module,
                    "Requested memory size for TIFF directory of %lu is greater than filesize %lu. "
                    "Memory not allocated, TIFF directory not read",
                    static_cast<unsigned long>(bytes), static_cast<unsigned long>(filesize));
                return 0;
            }
        }
        const uint64_t entries_at = diroff + countsize;  // no wrap: diroff < 2^63
        if (!InMapping(tif, entries_at, bytes)) {
            return quarvel::failWith(uint16_t{0}, tif, module, "Can not read TIFF directory");
        }
        raw = tif->tif_mapbase + entries_at;
        // A next offset outside the mapping stays 0, which ends the chain without failing this
        // directory.
        if (nextdiroff && InMapping(tif, entries_at + bytes, offsize)) {
            const uint8_t* q = tif->tif_mapbase + entries_at + bytes;
            *nextdiroff = big ? Load<uint64_t>(q, swab) : Load<uint32_t>(q, swab);
        }
    } else if (FetchFromWindow(tif, diroff, countsize, entrysize, offsize, &count, &raw)) {
        // FetchFromWindow already checked that the next offset is inside the window.
        if (nextdiroff) {
            const uint8_t* q = raw + count * entrysize;
            *nextdiroff = big ? Load<uint64_t>(q, swab) : Load<uint32_t>(q, swab);
        }
    } else {
        if (!_TIFFSeekChecked(tif, diroff)) {
            return quarvel::failWith(uint16_t{0}, tif, module,
                                     "%s: Seek error accessing TIFF directory", tif->tif_name);
        }
        // Eight bytes hold either a classic or a BigTIFF count.
        uint8_t countbuf[8];
        if (!quarvel::ReadOK(tif, countbuf, static_cast<tmsize>(countsize))) {
            return quarvel::failWith(uint16_t{0}, tif, module,
                                     "%s: Can not read TIFF directory count", tif->tif_name);
        }
        count = big ? Load<uint64_t>(countbuf, swab) : Load<uint16_t>(countbuf, swab);
        if (count > quarvel::kMaxDirEntries) {
            return quarvel::failWith(
                uint16_t{0}, tif, module,
                "Sanity check on directory count failed, this is probably not a valid IFD offset");
        }
        const uint64_t bytes = count * entrysize;
        const uint64_t want = bytes + (nextdiroff ? offsize : 0);
        // A directory of 300 bytes with its link fits the 4096-byte stack buffer and takes one
        // read. A count of 0 goes to the allocator path, where it fails.
        if (count > 0 && want <= sizeof stackbuf) {
            // Entries and next offset in one read: a read that stops within
            // the next offset leaves it 0, as a separate short read would.
            const tmsize got =
                tif->tif_readproc(tif->tif_clientdata, stackbuf, static_cast<tmsize>(want));
            if (got < 0 || static_cast<uint64_t>(got) < bytes) {
                return quarvel::failWith(uint16_t{0}, tif, module,
                                         "%.100s: Can not read TIFF directory", tif->tif_name);
            }
            if (nextdiroff && static_cast<uint64_t>(got) == want)
                *nextdiroff = big ? Load<uint64_t>(stackbuf + bytes, swab)
                                  : Load<uint32_t>(stackbuf + bytes, swab);
            raw = stackbuf;
        } else {
            // A count of 0 is refused by the allocator's zero-size check.
            heap = static_cast<uint8_t*>(_TIFFCheckMalloc(tif, static_cast<tmsize>(count),
                                                          static_cast<tmsize>(entrysize),
                                                          "to read TIFF directory"));
            if (!heap) return 0;
            if (!quarvel::ReadOK(tif, heap, static_cast<tmsize>(bytes))) {
                _TIFFfreeExt(tif, heap);
                return quarvel::failWith(uint16_t{0}, tif, module,
                                         "%.100s: Can not read TIFF directory", tif->tif_name);
            }
            // A next offset that cannot be read leaves *nextdiroff 0.
            if (nextdiroff) {
                uint8_t nextbuf[8];
                if (quarvel::ReadOK(tif, nextbuf, static_cast<tmsize>(offsize)))
                    *nextdiroff =
                        big ? Load<uint64_t>(nextbuf, swab) : Load<uint32_t>(nextbuf, swab);
            }
            raw = heap;
        }
    }

    // The caller owns the returned array. On failure the heap copy is freed and the next offset is
    // cleared, so nothing half-read is handed back.
    auto* dir = static_cast<DirEntry*>(_TIFFCheckMalloc(
        tif, static_cast<tmsize>(count), sizeof(DirEntry), "to read TIFF directory"));
    if (!dir) {
        _TIFFfreeExt(tif, heap);
        if (nextdiroff) *nextdiroff = 0;
        return 0;
    }
    // Each raw entry holds the tag at byte 0 and the type at byte 2, both then swapped. The count
    // follows at byte 4: 4 bytes for classic, 8 for BigTIFF. The value field is 4 bytes at offset
    // 8, or 8 bytes at offset 12. It is copied unswapped into the zeroed 8-byte union, so a
    // classic entry leaves its upper 4 bytes 0.
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = raw + i * entrysize;
        DirEntry& d = dir[i];
        d.de_tag = Load<uint16_t>(e, swab);
        d.de_type = Load<uint16_t>(e + 2, swab);
        d.de_value.toff_long8 = 0;
        if (big) {
            d.de_count = Load<uint64_t>(e + 4, swab);
            std::memcpy(d.de_value.raw, e + 12, 8);
        } else {
            d.de_count = Load<uint32_t>(e + 4, swab);
            std::memcpy(d.de_value.raw, e + 8, 4);
        }
        d.de_ignore = false;
    }
    _TIFFfreeExt(tif, heap);
    *pdir = dir;
    return static_cast<uint16_t>(count);
}

// ---- Directory space ----

int EvaluateIFDdatasizeReading(TIFF* tif, DirEntry* dp) {
    // Adds one entry's out-of-line values to td_dirspace_read and records their block. A type of
    // unknown width gives size 0 and is skipped. Count 3 of width 2 is 6 bytes, and it is counted
    // only when that exceeds the value field's size.
    static const char module[] = "EvaluateIFDdatasizeReading";
    const uint64_t width = static_cast<uint64_t>(quarvel::DataWidth(dp->de_type));
    uint64_t size = 0;
    if (width != 0 && __builtin_mul_overflow(dp->de_count, width, &size))
        return quarvel::fail(tif, module, "Too large IFD data size");
    if (size <= ValueFieldSize(tif)) return 1;
    TIFFDir& td = tif->tif_dir;
    uint64_t total = 0;
    if (__builtin_add_overflow(td.td_dirspace_read, size, &total))
        return quarvel::fail(tif, module, "Too large IFD data size");
    // The reader sizes td_dirblocks for one slot per entry; the array is also
    // grown here (doubling) so that any number of calls, or a missing array,
    // stays within bounds.
    const uint32_t used = td.td_ndirblocks;
    // Stops td_ndirblocks + 1 from wrapping.
    if (used == UINT32_MAX) return quarvel::fail(tif, module, "Too large IFD data size");
    if (!td.td_dirblocks || used >= td.td_dirblockslots) {
        // Growth doubles the array: with 4 blocks used, it grows to 8 slots. With no array and no
        // blocks used, it starts at 1 slot.
        const tmsize slots = used == 0 ? 1 : static_cast<tmsize>(used) * 2;
        void* grown = _TIFFCheckRealloc(tif, td.td_dirblocks, slots, sizeof(TIFFDirBlock),
                                        "for counting IFD data size at reading");
        if (!grown) return 0;
        td.td_dirblocks = static_cast<TIFFDirBlock*>(grown);
        // Slots beyond UINT32_MAX are not counted, because the count field is 32 bits.
        td.td_dirblockslots = static_cast<uint32_t>(std::min<tmsize>(slots, UINT32_MAX));
    }
    td.td_dirspace_read = total;
    td.td_dirblocks[used] = TIFFDirBlock{EntryOffset(tif, dp), size};
    td.td_ndirblocks = used + 1;
    return 1;
}

// Read-only files skip this. Otherwise the blocks are sorted by offset, and the space is extended
// from the IFD's end across blocks that start right there or one byte later. For an IFD ending at
// 130, a block at 131 of length 10 adds 11 bytes and moves the end to 141; a block at 200 stops
// the scan.
void CalcFinalIFDdatasizeReading(TIFF* tif, uint16_t dircount) {
    if (tif->tif_mode == O_RDONLY) return;
    TIFFDir& td = tif->tif_dir;
    if (td.td_dirblocks && td.td_ndirblocks > 1)
        std::sort(td.td_dirblocks, td.td_dirblocks + td.td_ndirblocks,
                  [](const TIFFDirBlock& a, const TIFFDirBlock& b) { return a.offset < b.offset; });
    const uint64_t ifdsize =
        isBigTIFF(tif) ? quarvel::BigIfdSize(dircount) : quarvel::ClassicIfdSize(dircount);
    uint64_t end = 0;
    // If the IFD's end overflows, only the IFD's own size is counted.
    if (__builtin_add_overflow(tif->tif_diroff, ifdsize, &end)) {
        td.td_dirspace_read = ifdsize;
        return;
    }
    uint64_t extra = 0;
    for (uint32_t i = 0; i < td.td_ndirblocks; ++i) {
        const TIFFDirBlock& b = td.td_dirblocks[i];
        uint64_t block_end = 0;
        // A gap wider than one byte, or a block end that overflows, ends the contiguous run.
        if ((b.offset != end && b.offset != end + 1) ||
            __builtin_add_overflow(b.offset, b.length, &block_end))
            break;
        extra += block_end - end;
        end = block_end;
    }
    // A next directory one byte past the run adds that padding byte. If this is the last directory
    // and the file ends exactly at the run's end, the space is set to all ones.
    if (tif->tif_nextdiroff != 0) {
        if (tif->tif_nextdiroff == end + 1) ++extra;
    } else if (quarvel::SeekFile(tif, 0, SEEK_END) == end) {
        td.td_dirspace_read = ~uint64_t{0};
        return;
    }
    td.td_dirspace_read = ifdsize + extra;
}
