// The open-file handle: mode strings, the header, opening and closing.
#include <fcntl.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/handle.h"

namespace {

// Fixed at compile time. It decides which magic means native order and which mode letter turns on
// swapping.
constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// Applies the mode letters to tif_flags; every other character is ignored.
void OpenApplyModeLetters(TIFF* tif, const char* mode, int open_flags) {
    // The byte-order and BigTIFF letters act only when O_CREAT is present. For an existing file,
    // OpenCheckHeader later clears TIFF_SWAB and TIFF_BIGTIFF again, so "ab" on an existing
    // little-endian file stays little-endian.
    const bool creating = (open_flags & O_CREAT) != 0;
    // This compares the whole flag set, so "r+" (O_RDWR) counts as writable and ignores M, m, C, c
    // and O.
    const bool read_only = open_flags == O_RDONLY;
    for (const char* cp = mode; *cp; ++cp) {
        switch (*cp) {
            case 'b':
                // 'b' asks for big-endian output, which needs swapping only on a little-endian
                // host: on such a host "wb" sets TIFF_SWAB and "wl" sets nothing.
                if (!kHostBigEndian && creating) tif->tif_flags |= TIFF_SWAB;
                break;
            case 'l':
                if (kHostBigEndian && creating) tif->tif_flags |= TIFF_SWAB;
                break;
            case '8':
                if (creating) tif->tif_flags |= TIFF_BIGTIFF;
                break;
            case 'B':
                // The fill-order letters replace both fill-order bits instead of adding to them,
                // so the last of B, L or H in the string wins.
                tif->tif_flags = (tif->tif_flags & ~TIFF_FILLORDER) | FILLORDER_MSB2LSB;
                break;
            case 'L':
                tif->tif_flags = (tif->tif_flags & ~TIFF_FILLORDER) | FILLORDER_LSB2MSB;
                break;
            case 'H':
                TIFFWarningExtR(tif, tif->tif_name,
                                "H(ost) mode is deprecated. Since quarvel 4.5.1, it is an alias "
                                "of 'B' / FILLORDER_MSB2LSB.");
                tif->tif_flags = (tif->tif_flags & ~TIFF_FILLORDER) | FILLORDER_MSB2LSB;
                break;
            case 'M':
                // M and m switch the mapping that read-only opens turn on by default; a later
                // letter overrides an earlier one, so "rMm" ends unmapped.
                if (read_only) tif->tif_flags |= TIFF_MAPPED;
                break;
            case 'm':
                if (read_only) tif->tif_flags &= ~TIFF_MAPPED;
                break;
            case 'C':
                if (read_only) tif->tif_flags |= TIFF_STRIPCHOP;
                break;
            case 'c':
                if (read_only) tif->tif_flags &= ~TIFF_STRIPCHOP;
                break;
            case 'h':
                // Makes OpenExisting set up a default directory instead of reading the first one.
                tif->tif_flags |= TIFF_HEADERONLY;
                break;
            case 'D':
                tif->tif_flags |= TIFF_DEFERSTRILES;
                break;
            case 'O':
                // O sets both bits, so lazy strile loading always comes with deferred loading, and
                // only for read-only handles.
                if (read_only) tif->tif_flags |= TIFF_DEFERSTRILES | TIFF_LAZYSTRILES;
                break;
            default:
                break;
        }
    }
}

// Writes a new header from tif_flags; the handle keeps it in host order.
[[nodiscard]] bool OpenWriteHeader(TIFF* tif) {
    TIFFHeaderUnion& h = tif->tif_header;
    // Zeroing first leaves the directory offset and BigTIFF's unused field at 0, so the written
    // header points at no directory.
    std::memset(&h, 0, sizeof h);
    // The magic names the file's byte order: native when not swapping, the other order when
    // swapping. The copy below swaps only the version and the offset size, so the magic is written
    // as held.
    h.common.tiff_magic = (tif->tif_flags & TIFF_SWAB)
                              ? (kHostBigEndian ? TIFF_LITTLEENDIAN : TIFF_BIGENDIAN)
                              : (kHostBigEndian ? TIFF_BIGENDIAN : TIFF_LITTLEENDIAN);
    if (tif->tif_flags & TIFF_BIGTIFF) {
        h.big.tiff_version = TIFF_VERSION_BIG;
        h.big.tiff_offsetsize = quarvel::kBigOffsetSize;
        tif->tif_header_size = quarvel::kBigHeaderSize;
    } else {
        h.classic.tiff_version = TIFF_VERSION_CLASSIC;
        tif->tif_header_size = quarvel::kClassicHeaderSize;
    }
    // The handle keeps the header in host order for later readers such as TIFFIsBigEndian, so
    // swapping is done on a copy that only goes to disk.
    TIFFHeaderUnion copy = h;
    if (tif->tif_flags & TIFF_SWAB) {
        TIFFSwabShort(&copy.common.tiff_version);
        if (tif->tif_flags & TIFF_BIGTIFF) TIFFSwabShort(&copy.big.tiff_offsetsize);
    }
    (void)quarvel::SeekFile(tif, 0, SEEK_SET);
    // Writes 8 or 16 bytes as set in tif_header_size; a short write fails the open.
    if (!quarvel::WriteOK(tif, &copy, tif->tif_header_size))
        return quarvel::fail(tif, tif->tif_name, "Error writing TIFF header");
    return true;
}

// Validates the 8 header bytes already read and completes a BigTIFF header.
[[nodiscard]] bool OpenCheckHeader(TIFF* tif) {
    TIFFHeaderUnion& h = tif->tif_header;
    // Flags set by mode letters are dropped here: the header on disk alone decides byte order and
    // format.
    tif->tif_flags &= ~(TIFF_SWAB | TIFF_BIGTIFF);
    const uint16_t magic = h.common.tiff_magic;
    const uint16_t host_magic = kHostBigEndian ? TIFF_BIGENDIAN : TIFF_LITTLEENDIAN;
    const uint16_t swapped_magic = kHostBigEndian ? TIFF_LITTLEENDIAN : TIFF_BIGENDIAN;
    // A magic in the other order turns on swapping. The MDI magic is accepted only on
    // little-endian hosts, and then without swapping. The magic itself is left as read.
    if (magic == swapped_magic) {
        tif->tif_flags |= TIFF_SWAB;
    } else if (magic != host_magic && !(magic == MDI_LITTLEENDIAN && !kHostBigEndian)) {
        return quarvel::fail(tif, tif->tif_name,
                             "Not a TIFF or MDI file, bad magic number %u (0x%x)", magic, magic);
    }
    if (tif->tif_flags & TIFF_SWAB) TIFFSwabShort(&h.common.tiff_version);
    const uint16_t version = h.common.tiff_version;
    // The version is judged after swapping, that is, in host order.
    if (version != TIFF_VERSION_CLASSIC && version != TIFF_VERSION_BIG)
        return quarvel::fail(tif, tif->tif_name, "Not a TIFF file, bad version number %u (0x%x)",
                             version, version);
    if (version == TIFF_VERSION_CLASSIC) {
        // For a classic file the 8 bytes already read hold the whole header; only the 32-bit
        // directory offset still needs swapping.
        if (tif->tif_flags & TIFF_SWAB) TIFFSwabLong(&h.classic.tiff_diroff);
        tif->tif_header_size = quarvel::kClassicHeaderSize;
        return true;
    }
    // For BigTIFF the first 8 bytes held the magic, version, offset size and unused field. This
    // read continues from where that one stopped to fetch the 64-bit offset, so it relies on the
    // file position left by the first read.
    if (!quarvel::ReadOK(tif, &h.big.tiff_diroff, sizeof h.big.tiff_diroff))
        return quarvel::fail(tif, tif->tif_name, "Cannot read TIFF header");
    if (tif->tif_flags & TIFF_SWAB) {
        TIFFSwabShort(&h.big.tiff_offsetsize);
        TIFFSwabLong8(&h.big.tiff_diroff);
    }
    if (h.big.tiff_offsetsize != quarvel::kBigOffsetSize)
        return quarvel::fail(tif, tif->tif_name,
                             "Not a TIFF file, bad BigTIFF offsetsize %u (0x%x)",
                             h.big.tiff_offsetsize, h.big.tiff_offsetsize);
    // No swap is needed for this test, since zero reads the same in either order.
    if (h.big.tiff_unused != 0)
        return quarvel::fail(tif, tif->tif_name, "Not a TIFF file, bad BigTIFF unused %u (0x%x)",
                             h.big.tiff_unused, h.big.tiff_unused);
    // TIFF_BIGTIFF is set only after every check has passed.
    tif->tif_header_size = quarvel::kBigHeaderSize;
    tif->tif_flags |= TIFF_BIGTIFF;
    return true;
}

// Opens an existing file past its header, as the first mode letter says.
[[nodiscard]] bool OpenExisting(TIFF* tif, char first) {
    // The raw buffer starts empty but is marked as owned, so TIFFCleanup frees whatever buffer the
    // handle later allocates here.
    tif->tif_rawdata = nullptr;
    tif->tif_rawdatasize = 0;
    tif->tif_rawdataoff = 0;
    tif->tif_rawdataloaded = 0;
    tif->tif_rawpos = nullptr;
    tif->tif_flags |= TIFF_OWNRAWBUF;
    // Append mode sets up an empty default directory and reads none of the existing chain.
    if (first == 'a') return TIFFSetupDefaultDirectory(tif) != 0;
    // The first directory's offset is taken from the header field that matches the format.
    tif->tif_nextdiroff = (tif->tif_flags & TIFF_BIGTIFF) ? tif->tif_header.big.tiff_diroff
                                                          : tif->tif_header.classic.tiff_diroff;
    // Mapping is tried only after the header is accepted. Failing to map is not an error: it
    // clears TIFF_MAPPED so reads go through the read procedure. With _TIFFNoMapProc it always
    // fails.
    if (tif->tif_flags & TIFF_MAPPED) {
        toff size = 0;
        void* base = nullptr;
        if (tif->tif_mapproc(tif->tif_clientdata, &base, &size)) {
            tif->tif_mapbase = static_cast<uint8_t*>(base);
            tif->tif_mapsize = static_cast<tmsize>(size);
        } else {
            tif->tif_flags &= ~TIFF_MAPPED;
        }
    }
    if (tif->tif_flags & TIFF_HEADERONLY) return TIFFSetupDefaultDirectory(tif) != 0;
    // Reading stops silently at the end of a chain; an empty chain at open is
    // a file without any image, which the caller must hear about.
    if (tif->tif_nextdiroff == 0)
        return quarvel::fail(tif, tif->tif_name, "File has no image directory");
    return TIFFReadDirectory(tif) != 0;
}

}  // namespace

int _TIFFParseOpenMode(TIFFOpenOptions* opts, thandle clientdata, const char* mode,
                       const char* module) {
    // Only the first letter picks the access mode. A null mode is reported as a bad mode with an
    // empty string.
    switch (mode ? mode[0] : '\0') {
        case 'r':
            // '+' is checked only after 'r', so "w+" behaves like "w"; "rb" gives O_RDONLY.
            return mode[1] == '+' ? O_RDWR : O_RDONLY;
        case 'w':
            // 'w' truncates; 'a' creates the file if needed but keeps its contents.
            return O_RDWR | O_CREAT | O_TRUNC;
        case 'a':
            return O_RDWR | O_CREAT;
        default:
            _TIFFReportEarlyError(opts, clientdata, module, "\"%s\": Bad mode", mode ? mode : "");
            return -1;
    }
}

int _TIFFNoMapProc(thandle, void**, toff*) { return 0; }
void _TIFFNoUnmapProc(thandle, void*, toff) {}

// Offsets above INT64_MAX are refused before any seek. Any other result from the seek procedure,
// including -1, fails the check.
bool _TIFFSeekChecked(TIFF* tif, toff off) {
    if (off > static_cast<toff>(INT64_MAX)) return false;
    return quarvel::SeekFile(tif, off, SEEK_SET) == off;
}

extern "C" {

TIFF* TIFFClientOpenExt(const char* name, const char* mode, thandle clientdata,
                        TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc,
                        TIFFSeekProc seekproc, TIFFCloseProc closeproc, TIFFSizeProc sizeproc,
                        TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc,
                        TIFFOpenOptions* opts) {
    static const char module[] = "TIFFClientOpenExt";
    // The mode is parsed before anything is allocated; -1 means the error has already been
    // reported.
    const int open_flags = _TIFFParseOpenMode(opts, clientdata, mode, module);
    if (open_flags == -1) return nullptr;
    if (!name) name = "";

    // The handle and a copy of the name share one block: sizeof(TIFF) followed by the name and its
    // NUL, with tif_name pointing just past the struct. For "a.tif", 6 bytes are added, and
    // freeing the handle frees the name.
    const size_t name_len = std::strlen(name);
    const tmsize size = static_cast<tmsize>(sizeof(TIFF) + name_len + 1);
    // Both limits are tested against the whole block, and a limit of 0 or less means no limit.
    // Errors go through the early reporter because no handle exists yet.
    if (opts && opts->max_single_mem_alloc > 0 && size > opts->max_single_mem_alloc) {
        _TIFFReportEarlyError(opts, clientdata, module,
                              "%s: Memory allocation of %lu bytes is beyond the %lu byte limit "
                              "defined in open options",
                              name, static_cast<unsigned long>(size),
                              static_cast<unsigned long>(opts->max_single_mem_alloc));
        return nullptr;
    }
    if (opts && opts->max_cumulated_mem_alloc > 0 && size > opts->max_cumulated_mem_alloc) {
        _TIFFReportEarlyError(opts, clientdata, module,
                              "%s: Memory allocation of %lu bytes is beyond the %lu cumulated byte "
                              "limit defined in open options",
                              name, static_cast<unsigned long>(size),
                              static_cast<unsigned long>(opts->max_cumulated_mem_alloc));
        return nullptr;
    }
    // The plain allocator is used here, so this block is not counted in
    // tif_cur_cumulated_mem_alloc, which TIFFCleanup expects to be 0 before it calls _TIFFfree.
    void* block = _TIFFmalloc(size);
    if (!block) {
        _TIFFReportEarlyError(opts, clientdata, module, "%s: Out of memory (TIFF structure)", name);
        return nullptr;
    }
    // Only the struct is zeroed; the name bytes are copied next.
    std::memset(block, 0, sizeof(TIFF));
    auto* tif = static_cast<TIFF*>(block);
    tif->tif_name = reinterpret_cast<char*>(tif + 1);
    std::memcpy(tif->tif_name, name, name_len + 1);

    // Only the access bits are kept: 'w' and 'a' both end up as O_RDWR, so TIFFGetMode cannot tell
    // creation or truncation apart.
    tif->tif_mode = open_flags & ~(O_CREAT | O_TRUNC);
    tif->tif_row = TIFF_NON_EXISTENT_DIR_NUMBER;
    tif->tif_curdir = TIFF_NON_EXISTENT_DIR_NUMBER;
    tif->tif_curdircount = TIFF_NON_EXISTENT_DIR_NUMBER;
    tif->tif_curstrip = quarvel::kNoStrile;
    tif->tif_curoff = 0;
    tif->tif_clientdata = clientdata;
    tif->tif_readproc = readproc;
    tif->tif_writeproc = writeproc;
    tif->tif_seekproc = seekproc;
    tif->tif_closeproc = closeproc;
    tif->tif_sizeproc = sizeproc;
    tif->tif_mapproc = mapproc ? mapproc : _TIFFNoMapProc;
    tif->tif_unmapproc = unmapproc ? unmapproc : _TIFFNoUnmapProc;
    // Without opts, the handlers and limits stay zero from the memset.
    if (opts) {
        tif->tif_errorhandler = opts->errorhandler;
        tif->tif_errorhandler_user_data = opts->errorhandler_user_data;
        tif->tif_warnhandler = opts->warnhandler;
        tif->tif_warnhandler_user_data = opts->warnhandler_user_data;
        tif->tif_max_single_mem_alloc = opts->max_single_mem_alloc;
        tif->tif_max_cumulated_mem_alloc = opts->max_cumulated_mem_alloc;
        tif->tif_warn_about_unknown_tags = opts->warn_about_unknown_tags;
    }
    // The procedures are checked after the handlers are installed, so this error reaches the
    // caller's handler. Nothing else is allocated yet, so freeing the block is enough. The map
    // procedures are optional and were replaced above.
    if (!readproc || !writeproc || !seekproc || !closeproc || !sizeproc) {
        TIFFErrorExtR(tif, module, "One of the client procedures is NULL pointer.");
        _TIFFfree(block);
        return nullptr;
    }

    _TIFFSetDefaultCodecMethods(tif);
    tif->tif_loadstrilearrays = _TIFFLoadStrileArrays;
    const bool read_only = open_flags == O_RDONLY;
    // Defaults before the mode letters: MSB2LSB fill order, mapping only for "r", and strip
    // chopping only for "r" and "r+", because 'w' and 'a' include O_CREAT. OpenApplyModeLetters
    // then adjusts these.
    tif->tif_flags = FILLORDER_MSB2LSB;
    if (read_only) tif->tif_flags |= TIFF_MAPPED;
    if (open_flags == O_RDONLY || open_flags == O_RDWR) tif->tif_flags |= TIFF_STRIPCHOP;
    OpenApplyModeLetters(tif, mode, open_flags);

    bool ok;
    // 'w' always writes a new header. Otherwise 8 bytes are read, and a short read, such as "a" or
    // "r+" on a zero-length file, also leads to a new header unless the handle is read-only.
    if ((open_flags & O_TRUNC) ||
        !quarvel::ReadOK(tif, &tif->tif_header, quarvel::kClassicHeaderSize)) {
        if (tif->tif_mode == O_RDONLY) {
            ok = quarvel::fail(tif, tif->tif_name, "Cannot read TIFF header");
        } else {
            // Zero offsets and a zero count mark a file that has no directories yet.
            ok = OpenWriteHeader(tif) && TIFFSetupDefaultDirectory(tif);
            tif->tif_diroff = 0;
            tif->tif_lastdiroff = 0;
            tif->tif_setdirabsolute = 0;
            tif->tif_curdircount = 0;
        }
    } else {
        // For an existing header: validate it first, then open according to the first mode letter.
        ok = OpenCheckHeader(tif) && OpenExisting(tif, mode[0]);
    }
    if (ok) return tif;

    // Nothing may be flushed from a handle that failed to open.
    tif->tif_mode = O_RDONLY;
    // TIFFCleanup frees everything, including the block itself, but does not call the close
    // procedure; the client's file stays open for the caller.
    TIFFCleanup(tif);
    return nullptr;
}

TIFF* TIFFClientOpen(const char* name, const char* mode, thandle clientdata,
                     TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc, TIFFSeekProc seekproc,
                     TIFFCloseProc closeproc, TIFFSizeProc sizeproc, TIFFMapFileProc mapproc,
                     TIFFUnmapFileProc unmapproc) {
    return TIFFClientOpenExt(name, mode, clientdata, readproc, writeproc, seekproc, closeproc,
                             sizeproc, mapproc, unmapproc, nullptr);
}

void TIFFCleanup(TIFF* tif) {
    if (!tif) return;
    // Writable handles are flushed before anything is freed, and the flush result is ignored.
    if (tif->tif_mode != O_RDONLY) (void)TIFFFlush(tif);
    TIFFFreeDirectory(tif);
    _TIFFResetDirectoryMaps(tif);
    // Each client-info node owns its name; both go back through the accounting allocator.
    while (TIFFClientInfoLink* link = tif->tif_clientinfo) {
        tif->tif_clientinfo = link->next;
        _TIFFfreeExt(tif, link->name);
        _TIFFfreeExt(tif, link);
    }
    // The raw buffer is freed only when TIFF_OWNRAWBUF says the handle owns it.
    if (tif->tif_rawdata && (tif->tif_flags & TIFF_OWNRAWBUF)) _TIFFfreeExt(tif, tif->tif_rawdata);
    tif->tif_rawdata = nullptr;
    // A handle that failed before mapping carries TIFF_MAPPED with nothing mapped.
    if ((tif->tif_flags & TIFF_MAPPED) && tif->tif_mapbase)
        tif->tif_unmapproc(tif->tif_clientdata, tif->tif_mapbase,
                           static_cast<toff>(tif->tif_mapsize));
    _TIFFFreeFieldRegistry(tif);
    // Every accounted allocation should be gone by now. A nonzero total is only reported, and the
    // handle is freed anyway.
    if (tif->tif_cur_cumulated_mem_alloc != 0)
        TIFFErrorExtR(tif, "TIFFCleanup",
                      "tif_cur_cumulated_mem_alloc = %lu whereas it should be 0",
                      static_cast<unsigned long>(tif->tif_cur_cumulated_mem_alloc));
    // The plain free matches the plain _TIFFmalloc used at open.
    _TIFFfree(tif);
}

void TIFFClose(TIFF* tif) {
    if (!tif) return;
    // The close procedure and its handle are copied out because TIFFCleanup frees the handle.
    // Closing comes after cleanup, so the flush inside it can still write.
    const TIFFCloseProc closeproc = tif->tif_closeproc;
    const thandle fd = tif->tif_clientdata;
    TIFFCleanup(tif);
    (void)closeproc(fd);
}

const char* TIFFFileName(TIFF* tif) { return tif->tif_name; }

// Only the pointer is stored, so the caller's string must stay valid while the handle uses it; the
// returned previous pointer may point into the handle's own block.
const char* TIFFSetFileName(TIFF* tif, const char* name) {
    const char* prev = tif->tif_name;
    tif->tif_name = const_cast<char*>(name);
    return prev;
}

// Stays 0 from the memset at open unless TIFFFdOpenExt or TIFFSetFileno sets it.
int TIFFFileno(TIFF* tif) { return tif->tif_fd; }

int TIFFSetFileno(TIFF* tif, int fd) {
    const int prev = tif->tif_fd;
    tif->tif_fd = fd;
    return prev;
}

thandle TIFFClientdata(TIFF* tif) { return tif->tif_clientdata; }

thandle TIFFSetClientdata(TIFF* tif, thandle h) {
    const thandle prev = tif->tif_clientdata;
    tif->tif_clientdata = h;
    return prev;
}

int TIFFGetMode(TIFF* tif) { return tif->tif_mode; }

// Changes only the stored mode; TIFFCleanup reads it to decide whether to flush.
int TIFFSetMode(TIFF* tif, int mode) {
    const int prev = tif->tif_mode;
    tif->tif_mode = mode;
    return prev;
}

int TIFFIsTiled(TIFF* tif) { return (tif->tif_flags & TIFF_TILED) != 0; }
int TIFFIsByteSwapped(TIFF* tif) { return (tif->tif_flags & TIFF_SWAB) != 0; }
int TIFFIsUpSampled(TIFF* tif) { return (tif->tif_flags & TIFF_UPSAMPLED) != 0; }
int TIFFIsMSB2LSB(TIFF* tif) { return (tif->tif_flags & FILLORDER_MSB2LSB) != 0; }
// Reads the magic as kept in the handle, which OpenCheckHeader leaves as read from the file, so
// this reflects the file's byte order rather than the host's.
int TIFFIsBigEndian(TIFF* tif) { return tif->tif_header.common.tiff_magic == TIFF_BIGENDIAN; }
int TIFFIsBigTIFF(TIFF* tif) { return (tif->tif_flags & TIFF_BIGTIFF) != 0; }

uint32_t TIFFCurrentRow(TIFF* tif) { return tif->tif_row; }
uint32_t TIFFCurrentDirectory(TIFF* tif) { return tif->tif_curdir; }
uint32_t TIFFCurrentStrip(TIFF* tif) { return tif->tif_curstrip; }
uint32_t TIFFCurrentTile(TIFF* tif) { return tif->tif_curtile; }

TIFFReadWriteProc TIFFGetReadProc(TIFF* tif) { return tif->tif_readproc; }
TIFFReadWriteProc TIFFGetWriteProc(TIFF* tif) { return tif->tif_writeproc; }
TIFFSeekProc TIFFGetSeekProc(TIFF* tif) { return tif->tif_seekproc; }
TIFFCloseProc TIFFGetCloseProc(TIFF* tif) { return tif->tif_closeproc; }
TIFFSizeProc TIFFGetSizeProc(TIFF* tif) { return tif->tif_sizeproc; }
TIFFMapFileProc TIFFGetMapFileProc(TIFF* tif) { return tif->tif_mapproc; }
TIFFUnmapFileProc TIFFGetUnmapFileProc(TIFF* tif) { return tif->tif_unmapproc; }

}  // extern "C"
