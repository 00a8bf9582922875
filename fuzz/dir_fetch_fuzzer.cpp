// Loads the first IFD of arbitrary bytes and reads every entry with every
// scalar and array entry reader, then stores it by its tag definition and as
// a strip array.
//
// Input layout: the file's bytes, then one byte whose lowest bit picks the
// open mode: 0 "rh" (mapped), 1 "rhm" (read through the client procedures).
// The file is opened header-only, so the directory reading above this layer
// is not involved.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/handle.h"
#include "directory/dir_read.h"
#include "fuzz_input.h"

namespace {

constexpr tmsize kMaxCumulatedAlloc = tmsize{64} << 20;  // per-handle memory limit

template <class T>
void Scalar(DirEntryStatus (*fn)(TIFF*, DirEntry*, T*), TIFF* tif, DirEntry* d) {
    T v{};
    (void)fn(tif, d, &v);
}

template <class T>
void Array(DirEntryStatus (*fn)(TIFF*, DirEntry*, T**), TIFF* tif, DirEntry* d) {
    T* v = nullptr;
    if (fn(tif, d, &v) == DIRENTRY_OK && v != nullptr) {
        // Touch the first and last values: the array must hold de_count of them.
        volatile T first = v[0];
        volatile T last = v[d->de_count - 1];
        (void)first;
        (void)last;
    }
    _TIFFfreeExt(tif, v);
}

void ReadEntry(TIFF* tif, DirEntry* d) {
    Scalar(TIFFReadDirEntryByte, tif, d);
    Scalar(TIFFReadDirEntrySbyte, tif, d);
    Scalar(TIFFReadDirEntryShort, tif, d);
    Scalar(TIFFReadDirEntrySshort, tif, d);
    Scalar(TIFFReadDirEntryLong, tif, d);
    Scalar(TIFFReadDirEntrySlong, tif, d);
    Scalar(TIFFReadDirEntryLong8, tif, d);
    Scalar(TIFFReadDirEntrySlong8, tif, d);
    Scalar(TIFFReadDirEntryFloat, tif, d);
    Scalar(TIFFReadDirEntryDouble, tif, d);
    Scalar(TIFFReadDirEntryIfd8, tif, d);
    Scalar(TIFFReadDirEntryPerSampleShort, tif, d);
    Array(TIFFReadDirEntryByteArray, tif, d);
    Array(TIFFReadDirEntrySbyteArray, tif, d);
    Array(TIFFReadDirEntryShortArray, tif, d);
    Array(TIFFReadDirEntrySshortArray, tif, d);
    Array(TIFFReadDirEntryLongArray, tif, d);
    Array(TIFFReadDirEntrySlongArray, tif, d);
    Array(TIFFReadDirEntryLong8Array, tif, d);
    Array(TIFFReadDirEntrySlong8Array, tif, d);
    Array(TIFFReadDirEntryFloatArray, tif, d);
    Array(TIFFReadDirEntryDoubleArray, tif, d);
    Array(TIFFReadDirEntryIfd8Array, tif, d);

    uint64_t* strips = nullptr;
    const uint32_t nstrips = static_cast<uint32_t>(d->de_count % 64) + 1;
    if (TIFFFetchStripThing(tif, d, nstrips, &strips) && strips) {
        volatile uint64_t last = strips[nstrips - 1];
        (void)last;
    }
    _TIFFfreeExt(tif, strips);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const char* mode = (bytes[size - 1] & 1) ? "rhm" : "rh";
    quarvel::fuzz::MemFile file = quarvel::fuzz::MemFile::View(bytes, size - 1);
    TIFF* tif = quarvel::fuzz::OpenInput(&file, mode, kMaxCumulatedAlloc);
    if (tif == nullptr) return 0;

    const uint64_t first = (tif->tif_flags & TIFF_BIGTIFF) ? tif->tif_header.big.tiff_diroff
                                                           : tif->tif_header.classic.tiff_diroff;
    DirEntry* dir = nullptr;
    uint64_t next = 0;
    const uint16_t n = TIFFFetchDirectory(tif, first, &dir, &next);
    // SamplesPerPixel from the input, for the per-sample reader.
    tif->tif_dir.td_samplesperpixel = static_cast<uint16_t>(n % 5 + 1);
    for (uint16_t i = 0; i < n; ++i) {
        ReadEntry(tif, &dir[i]);
        (void)EvaluateIFDdatasizeReading(tif, &dir[i]);
        (void)TIFFFetchNormalTag(tif, &dir[i], 1);
    }
    _TIFFfreeExt(tif, dir);
    TIFFClose(tif);
    return 0;
}
