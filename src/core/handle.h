// The open-file handle, its flags and the core services; the life-cycle
// services that higher layers define for it.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/file_header.h"
#include "quarvel.h"
// The one include of a higher layer: the handle embeds the directory records.
#include "tags/dir_records.h"

struct TIFFPointerSet;

// Named client data attached to a handle.
struct TIFFClientInfoLink {
    TIFFClientInfoLink* next;
    void* data;
    char* name;
};

typedef int (*TIFFBoolMethod)(TIFF*);
typedef int (*TIFFPreMethod)(TIFF*, uint16_t);
typedef int (*TIFFCodeMethod)(TIFF*, uint8_t* buf, tmsize size, uint16_t sample);
typedef void (*TIFFVoidMethod)(TIFF*);
typedef int (*TIFFSeekMethod)(TIFF*, uint32_t);
typedef void (*TIFFPostMethod)(TIFF*, uint8_t* buf, tmsize size);
typedef uint32_t (*TIFFStripMethod)(TIFF*, uint32_t);
typedef void (*TIFFTileMethod)(TIFF*, uint32_t*, uint32_t*);
typedef int (*TIFFLoadStrilesMethod)(TIFF*, int with_bytecounts);

struct tiff {
    char* tif_name;
    int tif_fd;
    int tif_mode;
    uint32_t tif_flags;
    toff tif_diroff;
    toff tif_nextdiroff;
    toff tif_lastdiroff;
    // Where the IFD at tif_lastdiroff keeps its (zero) next link, when this
    // handle wrote that IFD; 0 when unknown.  Linking the next directory then
    // needs no read-back, which output-only streams cannot serve.
    toff tif_lastdirlinkoff;
    TIFFPointerSet* tif_map_dir_offset_to_number;
    TIFFPointerSet* tif_map_dir_number_to_offset;
    int tif_setdirabsolute;
    TIFFDir tif_dir;
    // Brings deferred strip arrays into memory (_TIFFLoadStrileArrays): the
    // directory model reaches the directory reader only through this slot.
    TIFFLoadStrilesMethod tif_loadstrilearrays;
    TIFFHeaderUnion tif_header;
    uint16_t tif_header_size;
    uint32_t tif_row;
    uint32_t tif_curdir;
    uint32_t tif_curdircount;
    uint32_t tif_curstrip;
    toff tif_curoff;
    toff tif_rewriteend;
    toff tif_dirdataoff;
    uint16_t tif_subifdsleft;
    toff tif_subifdlinkoff;
    uint32_t tif_col;
    uint32_t tif_curtile;
    tmsize tif_tilesize;
    // Codec slots.
    int tif_candecode;
    TIFFBoolMethod tif_fixuptags;
    TIFFBoolMethod tif_setupdecode;
    TIFFPreMethod tif_predecode;
    TIFFBoolMethod tif_setupencode;
    int tif_canencode;
    TIFFPreMethod tif_preencode;
    TIFFBoolMethod tif_postencode;
    TIFFCodeMethod tif_decoderow;
    TIFFCodeMethod tif_encoderow;
    TIFFCodeMethod tif_decodestrip;
    TIFFCodeMethod tif_encodestrip;
    TIFFCodeMethod tif_decodetile;
    TIFFCodeMethod tif_encodetile;
    TIFFVoidMethod tif_codecclose;
    TIFFSeekMethod tif_rowseek;
    TIFFVoidMethod tif_codeccleanup;
    TIFFStripMethod tif_defaultstripsize;
    TIFFTileMethod tif_defaulttilesize;
    void* tif_codecstate;
    tmsize tif_scanlinesize;
    // Raw (encoded) data buffer.
    uint8_t* tif_rawdata;
    tmsize tif_rawdatasize;
    tmsize tif_rawdataoff;
    tmsize tif_rawdataloaded;
    uint8_t* tif_rawpos;
    tmsize tif_rawleft;
    // Read-only mapping of the whole file.
    uint8_t* tif_mapbase;
    tmsize tif_mapsize;
    TIFFMapFileProc tif_mapproc;
    TIFFUnmapFileProc tif_unmapproc;
    // Client procedures.
    thandle tif_clientdata;
    TIFFReadWriteProc tif_readproc;
    TIFFReadWriteProc tif_writeproc;
    TIFFSeekProc tif_seekproc;
    TIFFCloseProc tif_closeproc;
    TIFFSizeProc tif_sizeproc;
    TIFFPostMethod tif_postdecode;
    // Tag registry.
    TIFFField** tif_fields;
    size_t tif_nfields;
    const TIFFField* tif_lastfield;
    TIFFTagMethods tif_tagmethods;
    TIFFClientInfoLink* tif_clientinfo;
    TIFFFieldTable* tif_fieldtables;
    size_t tif_nfieldtables;
    // Reporting and memory limits from the open options.
    TIFFErrorHandlerExtR tif_errorhandler;
    void* tif_errorhandler_user_data;
    TIFFErrorHandlerExtR tif_warnhandler;
    void* tif_warnhandler_user_data;
    tmsize tif_max_single_mem_alloc;
    tmsize tif_max_cumulated_mem_alloc;
    tmsize tif_cur_cumulated_mem_alloc;
    int tif_warn_about_unknown_tags;
    // Unmapped read-only files: the bytes at and after the last directory
    // fetched, which serve its out-of-line values, and often the next
    // directory, without another read.  tif_dirwindow_len 0: nothing held.
    toff tif_dirwindow_off;
    tmsize tif_dirwindow_len;
    uint8_t tif_dirwindow[4096];
};

// Flag bits of tif_flags.
inline constexpr uint32_t TIFF_FILLORDER = 0x0003;
inline constexpr uint32_t TIFF_DIRTYDIR = 0x0008;
inline constexpr uint32_t TIFF_WRITEBUFREADY = 0x0010;
inline constexpr uint32_t TIFF_CODERREADY = 0x0020;
inline constexpr uint32_t TIFF_HASWRITTEN = 0x0040;
inline constexpr uint32_t TIFF_SWAB = 0x0080;
inline constexpr uint32_t TIFF_NOBITREV = 0x0100;
inline constexpr uint32_t TIFF_OWNRAWBUF = 0x0200;
inline constexpr uint32_t TIFF_TILED = 0x0400;
inline constexpr uint32_t TIFF_MAPPED = 0x0800;
inline constexpr uint32_t TIFF_NEEDPOSTENCODE = 0x1000;
inline constexpr uint32_t TIFF_INSUBIFD = 0x2000;
inline constexpr uint32_t TIFF_UPSAMPLED = 0x4000;
inline constexpr uint32_t TIFF_STRIPCHOP = 0x8000;
inline constexpr uint32_t TIFF_HEADERONLY = 0x10000;
inline constexpr uint32_t TIFF_NORAWREAD = 0x20000;
inline constexpr uint32_t TIFF_BIGTIFF = 0x80000;
inline constexpr uint32_t TIFF_RAWBUFFORWRITE = 0x100000;
inline constexpr uint32_t TIFF_DIRTYSTRILES = 0x200000;
inline constexpr uint32_t TIFF_PERSAMPLE = 0x400000;
inline constexpr uint32_t TIFF_RAWBUFMAPPED = 0x800000;
inline constexpr uint32_t TIFF_DEFERSTRILES = 0x1000000;
inline constexpr uint32_t TIFF_LAZYSTRILES = 0x2000000;
inline constexpr uint32_t TIFF_CHOPPEDSTRILES = 0x4000000;

inline constexpr uint32_t TIFF_NON_EXISTENT_DIR_NUMBER = 0xFFFFFFFFu;

namespace quarvel {
// tif_curstrip and tif_curtile when no strip or tile is current.
inline constexpr uint32_t kNoStrile = 0xFFFFFFFFu;
}  // namespace quarvel

// The open options record.
struct TIFFOpenOptions {
    TIFFErrorHandlerExtR errorhandler;
    void* errorhandler_user_data;
    TIFFErrorHandlerExtR warnhandler;
    void* warnhandler_user_data;
    tmsize max_single_mem_alloc;
    tmsize max_cumulated_mem_alloc;
    int warn_about_unknown_tags;
};

// ---- Opening (handle.cpp) ----
// Open flags for a mode string, or -1 after reporting "Bad mode".
int _TIFFParseOpenMode(TIFFOpenOptions* opts, thandle clientdata, const char* mode,
                       const char* module);
int _TIFFNoMapProc(thandle, void**, toff*);
void _TIFFNoUnmapProc(thandle, void*, toff);
// Absolute seek that succeeds only when it lands exactly on off.
[[nodiscard]] bool _TIFFSeekChecked(TIFF* tif, toff off);

// ---- Reporting (report.cpp) ----
void _TIFFReportEarlyError(TIFFOpenOptions* opts, thandle clientdata, const char* module,
                           const char* fmt, ...) QUARVEL_PRINTF(4, 5);

// ---- Accounting allocator (alloc.cpp) ----
void* _TIFFmallocExt(TIFF* tif, tmsize s);
void* _TIFFcallocExt(TIFF* tif, tmsize nmemb, tmsize siz);
void* _TIFFreallocExt(TIFF* tif, void* p, tmsize s);
void _TIFFfreeExt(TIFF* tif, void* p);
tmsize _TIFFMultiplySSize(TIFF* tif, tmsize first, tmsize second, const char* where);
tmsize _TIFFUInt64ToSSize(TIFF* tif, uint64_t val, const char* module);
float _TIFFClampDoubleToFloat(double);

// ---- Life-cycle services: declared here, defined in higher layers ----
// The only functions of a higher layer that a lower one may call by name;
// docs/ARCHITECTURE.md lists them.  Keep this list short.

// codecs/codec.cpp: installs the default of every codec slot and clears
// TIFF_NOBITREV and TIFF_NORAWREAD; tif_codecstate and tif_postdecode are
// left alone.
void _TIFFSetDefaultCodecMethods(TIFF* tif);
// tags/tif_dir.cpp: resets the directory to the defaults of the TIFF rules
// and the registry to the core table; returns 1.  The directory must have
// been freed before.
int TIFFSetupDefaultDirectory(TIFF* tif);
// tags/registry.cpp: empties the tag registry and frees the merged field
// tables.
void _TIFFFreeFieldRegistry(TIFF* tif);
// directory/dir_chain.cpp: frees both directory maps.
void _TIFFResetDirectoryMaps(TIFF* tif);
// directory/strile_arrays.cpp: makes sure the strip offset and byte count
// arrays are in memory; 1, or 0 after reporting.  Open installs it as
// tif_loadstrilearrays.
[[nodiscard]] int _TIFFLoadStrileArrays(TIFF* tif, int with_bytecounts);

// ---- Post-decode hooks (swab.cpp): put decoded samples in host byte order ----
void _TIFFPostDecodeNone(TIFF* tif, uint8_t* buf, tmsize size);
void _TIFFPostDecodeSwab16(TIFF* tif, uint8_t* buf, tmsize size);
void _TIFFPostDecodeSwab24(TIFF* tif, uint8_t* buf, tmsize size);
void _TIFFPostDecodeSwab32(TIFF* tif, uint8_t* buf, tmsize size);
void _TIFFPostDecodeSwab64(TIFF* tif, uint8_t* buf, tmsize size);

namespace quarvel {

// A read or write succeeds only when it transfers exactly the requested count.
[[nodiscard]] inline bool ReadOK(TIFF* tif, void* buf, tmsize size) {
    return tif->tif_readproc(tif->tif_clientdata, buf, size) == size;
}
[[nodiscard]] inline bool WriteOK(TIFF* tif, const void* buf, tmsize size) {
    return tif->tif_writeproc(tif->tif_clientdata, const_cast<void*>(buf), size) == size;
}
// Up to size bytes at off: the count read (short at the end of the file), or
// -1 when the position cannot be reached or the read fails.  Over the
// library's own descriptor procedures a positioned read, which leaves the
// file position alone; otherwise a checked seek and a read.
[[nodiscard]] tmsize ReadFileAt(TIFF* tif, toff off, void* buf, tmsize size);
inline toff SeekFile(TIFF* tif, toff off, int whence) {
    return tif->tif_seekproc(tif->tif_clientdata, off, whence);
}
inline toff GetFileSize(TIFF* tif) { return tif->tif_sizeproc(tif->tif_clientdata); }

// The va_list forms of TIFFErrorExtR and TIFFWarningExtR.
[[gnu::format(printf, 3, 0)]] void ReportErrorV(TIFF* tif, const char* module, const char* fmt,
                                                va_list ap);
[[gnu::format(printf, 3, 0)]] void ReportWarningV(TIFF* tif, const char* module, const char* fmt,
                                                  va_list ap);

// Reports an error and returns the failure value 0, keeping the return visible.
int fail(TIFF* tif, const char* module, const char* fmt, ...) QUARVEL_PRINTF(3, 4);
// Reports an error and returns the caller's own failure value (-1, nullptr,
// false ...), so that `return failWith(...)` keeps report and return together.
template <typename T>
[[nodiscard]] T failWith(T result, TIFF* tif, const char* module, const char* fmt, ...)
    QUARVEL_PRINTF(4, 5);
template <typename T>
T failWith(T result, TIFF* tif, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ReportErrorV(tif, module, fmt, ap);
    va_end(ap);
    return result;
}
// Reports a warning and returns 1.
int warn(TIFF* tif, const char* module, const char* fmt, ...) QUARVEL_PRINTF(3, 4);
// Reports a warning where the caller carries on regardless.
void warning(TIFF* tif, const char* module, const char* fmt, ...) QUARVEL_PRINTF(3, 4);

}  // namespace quarvel

// Bits of the directory's set-fields mask.
inline bool TIFFFieldSet(const TIFF* tif, unsigned field) {
    return (tif->tif_dir.td_fieldsset[field / 32] & (1u << (field & 31))) != 0;
}
inline void TIFFSetFieldBit(TIFF* tif, unsigned field) {
    tif->tif_dir.td_fieldsset[field / 32] |= 1u << (field & 31);
}
inline void TIFFClrFieldBit(TIFF* tif, unsigned field) {
    tif->tif_dir.td_fieldsset[field / 32] &= ~(1u << (field & 31));
}
inline bool isTiled(const TIFF* tif) { return (tif->tif_flags & TIFF_TILED) != 0; }
inline bool isBigTIFF(const TIFF* tif) { return (tif->tif_flags & TIFF_BIGTIFF) != 0; }
inline bool isMapped(const TIFF* tif) { return (tif->tif_flags & TIFF_MAPPED) != 0; }
inline bool isFillOrder(const TIFF* tif, unsigned o) { return (tif->tif_flags & o) != 0; }
inline bool isUpSampled(const TIFF* tif) { return (tif->tif_flags & TIFF_UPSAMPLED) != 0; }
