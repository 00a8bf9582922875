// Reading directories: IFD fetch and entry decoding, the directory chain and
// deferred strip/tile arrays.  Shared by the directory-reading sources and by
// custom (EXIF, GPS) directory reading.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "directory/file_layout.h"
#include "tags/tif_dir.h"

// ---- IFD fetch and entry decoding (dir_fetch.cpp) ----

// Result of every entry reader.
enum DirEntryStatus {
    DIRENTRY_OK = 0,
    DIRENTRY_ERR_COUNT = 1,
    DIRENTRY_ERR_TYPE = 2,
    DIRENTRY_ERR_IO = 3,
    DIRENTRY_ERR_RANGE = 4,
    DIRENTRY_ERR_PSDIFF = 5,
    DIRENTRY_ERR_SIZESANITY = 6,
    DIRENTRY_ERR_ALLOC = 7,
};

// Loads the IFD at diroff: returns its entry count (1..4096) with a new array
// the caller frees with _TIFFfreeExt, or 0 after reporting.  nextdiroff, when
// given, receives the IFD's next offset (0 when unreadable).
uint16_t TIFFFetchDirectory(TIFF* tif, uint64_t diroff, DirEntry** pdir, uint64_t* nextdiroff);

// Scalar readers: de_count must be 1; the value is converted with range checks.
DirEntryStatus TIFFReadDirEntryByte(TIFF* tif, DirEntry* direntry, uint8_t* value);
DirEntryStatus TIFFReadDirEntrySbyte(TIFF* tif, DirEntry* direntry, int8_t* value);
DirEntryStatus TIFFReadDirEntryShort(TIFF* tif, DirEntry* direntry, uint16_t* value);
DirEntryStatus TIFFReadDirEntrySshort(TIFF* tif, DirEntry* direntry, int16_t* value);
DirEntryStatus TIFFReadDirEntryLong(TIFF* tif, DirEntry* direntry, uint32_t* value);
DirEntryStatus TIFFReadDirEntrySlong(TIFF* tif, DirEntry* direntry, int32_t* value);
DirEntryStatus TIFFReadDirEntryLong8(TIFF* tif, DirEntry* direntry, uint64_t* value);
DirEntryStatus TIFFReadDirEntrySlong8(TIFF* tif, DirEntry* direntry, int64_t* value);
DirEntryStatus TIFFReadDirEntryFloat(TIFF* tif, DirEntry* direntry, float* value);
DirEntryStatus TIFFReadDirEntryDouble(TIFF* tif, DirEntry* direntry, double* value);
DirEntryStatus TIFFReadDirEntryIfd8(TIFF* tif, DirEntry* direntry, uint64_t* value);
// One SHORT given once per sample; the values must agree.
DirEntryStatus TIFFReadDirEntryPerSampleShort(TIFF* tif, DirEntry* direntry, uint16_t* value);

// Array readers: de_count values in a new array (accounted, freed by the
// caller); a null array with DIRENTRY_OK means the entry has no values.
DirEntryStatus TIFFReadDirEntryByteArray(TIFF* tif, DirEntry* direntry, uint8_t** value);
DirEntryStatus TIFFReadDirEntrySbyteArray(TIFF* tif, DirEntry* direntry, int8_t** value);
DirEntryStatus TIFFReadDirEntryShortArray(TIFF* tif, DirEntry* direntry, uint16_t** value);
DirEntryStatus TIFFReadDirEntrySshortArray(TIFF* tif, DirEntry* direntry, int16_t** value);
DirEntryStatus TIFFReadDirEntryLongArray(TIFF* tif, DirEntry* direntry, uint32_t** value);
DirEntryStatus TIFFReadDirEntrySlongArray(TIFF* tif, DirEntry* direntry, int32_t** value);
DirEntryStatus TIFFReadDirEntryLong8Array(TIFF* tif, DirEntry* direntry, uint64_t** value);
DirEntryStatus TIFFReadDirEntrySlong8Array(TIFF* tif, DirEntry* direntry, int64_t** value);
DirEntryStatus TIFFReadDirEntryFloatArray(TIFF* tif, DirEntry* direntry, float** value);
DirEntryStatus TIFFReadDirEntryDoubleArray(TIFF* tif, DirEntry* direntry, double** value);
DirEntryStatus TIFFReadDirEntryIfd8Array(TIFF* tif, DirEntry* direntry, uint64_t** value);
// The strip-array form: reads at most maxcount values.
DirEntryStatus TIFFReadDirEntryLong8ArrayWithLimit(TIFF* tif, DirEntry* direntry, uint64_t** value,
                                                   uint64_t maxcount);
// The raw reader under all array readers: values stay in the file's type and
// byte order.
DirEntryStatus TIFFReadDirEntryArray(TIFF* tif, DirEntry* direntry, uint32_t* count,
                                     uint32_t desttypesize, void** value, uint64_t maxcount);

// Reports a status with the fixed words: a warning "...; tag ignored" when
// recover is set, else an error.  DIRENTRY_OK reports nothing.
void TIFFReportDirEntryError(TIFF* tif, DirEntryStatus err, const char* module, const char* tagname,
                             int recover);

// Stores one entry into the current directory by its tag definition; 1 when
// stored.
[[nodiscard]] int TIFFFetchNormalTag(TIFF* tif, DirEntry* dp, int recover);
// Exactly nstrips uint64 values (missing ones 0) in a new array, or 0.
[[nodiscard]] int TIFFFetchStripThing(TIFF* tif, DirEntry* dir, uint32_t nstrips, uint64_t** lpp);
// The EXIF SubjectDistance rational, with its special values.
[[nodiscard]] int TIFFFetchSubjectDistance(TIFF* tif, DirEntry* dir);
// Directory-space accounting of one entry's out-of-line value; 0 after
// reporting "Too large IFD data size".
[[nodiscard]] int EvaluateIFDdatasizeReading(TIFF* tif, DirEntry* dp);
// The final directory-space computation, once all entries are read.
void CalcFinalIFDdatasizeReading(TIFF* tif, uint16_t dircount);
// Lowest index in tif_fields of a definition of tag, or -1.
int TIFFFindTagIndex(TIFF* tif, uint32_t tag);

// ---- Entry checks shared by image and custom directories (dir_read.cpp) ----
namespace quarvel {
// Warns once when the tags are not in ascending order.
void CheckOrder(TIFF* tif, const DirEntry* dir, uint16_t dircount);
// Every entry whose tag an earlier entry already has is ignored.
void IgnoreDuplicates(DirEntry* dir, uint16_t dircount);
// The registry index of the entry's tag, registering an anonymous definition
// for a tag nobody declared; -1 when the entry must be ignored.  A failed
// registration is reported always, or only with unknown-tag warnings on.
int FindOrRegisterField(TIFF* tif, const DirEntry& dp, const char* module,
                        bool always_report_failure);
}  // namespace quarvel

// ---- Directory chain (dir_chain.cpp, pointer_set.cpp) ----

// Records that directory dirn lies at diroff; 0 when that would close a loop
// or cannot be recorded (reported).
[[nodiscard]] int _TIFFCheckDirNumberAndOffset(TIFF* tif, uint32_t dirn, uint64_t diroff);
[[nodiscard]] int _TIFFRemoveEntryFromDirectoryListByOffset(TIFF* tif, uint64_t diroff);
[[nodiscard]] int _TIFFDirNumberOfOffset(TIFF* tif, uint64_t diroff, uint32_t* dirn);
[[nodiscard]] int _TIFFDirOffsetOfNumber(TIFF* tif, uint32_t dirn, uint64_t* diroff);
// Steps from the IFD at *off to the next one; linkpos (may be null) receives
// the file position of the next-offset field.
[[nodiscard]] int TIFFAdvanceDirectory(TIFF* tif, uint64_t* off, uint64_t* linkpos,
                                       uint32_t* nextdirnum);
namespace quarvel {
// The offset of the first directory as the file header holds it.
inline uint64_t FirstDirOffset(const TIFF* tif) {
    return isBigTIFF(tif) ? tif->tif_header.big.tiff_diroff : tif->tif_header.classic.tiff_diroff;
}
}  // namespace quarvel

// ---- Deferred strile arrays (strile_arrays.cpp) ----
// _TIFFLoadStrileArrays is declared in core/handle.h; the strile accessors
// TIFFGetStrileOffset... are exported.
namespace quarvel {
// Lazy mode: the value held for element strile of the offsets (or byte
// counts) without fetching anything; all ones when not fetched yet.
uint64_t PeekLazyStrile(const TIFF* tif, bool offsets, uint32_t strile);
// Lazy mode: the number of 512-value pages held for both arrays.
uint32_t LazyStrilePageCount(const TIFF* tif);
}  // namespace quarvel
