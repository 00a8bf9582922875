// The per-type entry writers of the directory writer: each turns one value
// into an IFD entry of a chosen type in the file's byte order, inline or
// behind the IFD.  With a null entry array (the counting pass) they only
// count the entry and its out-of-line bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/handle.h"
#include "core/owned_buffer.h"
#include "directory/dir_read.h"

namespace quarvel::entry_write {

inline bool Swabbed(const TIFF* tif) { return (tif->tif_flags & TIFF_SWAB) != 0; }
inline uint64_t ValueFieldSize(const TIFF* tif) { return isBigTIFF(tif) ? 8 : 4; }
inline uint64_t RoundUpEven(uint64_t v) { return v + (v & 1); }

// The entries of the IFD under construction; dir is null while counting.
struct DirWrite {
    DirEntry* dir;
    uint32_t n;
    uint32_t cap;
};

// Stores v at dst in the file's byte order.
template <typename T>
void PutFileOrder(const TIFF* tif, uint8_t* dst, T v) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 2) {
        uint16_t u;
        std::memcpy(&u, &v, 2);
        if (Swabbed(tif)) TIFFSwabShort(&u);
        std::memcpy(dst, &u, 2);
    } else if constexpr (sizeof(T) == 4) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        if (Swabbed(tif)) TIFFSwabLong(&u);
        std::memcpy(dst, &u, 4);
    } else if constexpr (sizeof(T) == 8) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        if (Swabbed(tif)) TIFFSwabLong8(&u);
        std::memcpy(dst, &u, 8);
    } else {
        std::memcpy(dst, &v, 1);
    }
}

// Element i of an array whose elements take stride bytes in memory.  The
// directory model stores custom values in the size of their set/get kind,
// which may differ from the width of the data type: only the leading bytes
// of such an element count, and nothing beyond the array is read.
template <typename T>
T LoadAt(const void* base, size_t stride, uint32_t i) {
    T v{};
    std::memcpy(&v, static_cast<const uint8_t*>(base) + size_t{i} * stride,
                std::min(stride, sizeof(T)));
    return v;
}

// Reports a value of more than 2147483647 bytes; true when it is one.
[[nodiscard]] bool TooLargeForTag(TIFF* tif, uint64_t len);
// The counting pass: one entry, and its out-of-line bytes.
[[nodiscard]] int CountEntry(TIFF* tif, DirWrite& w, uint64_t len);
// Inserts one entry at its sorted place and writes its value (inline, or at
// tif_dirdataoff).  data holds len bytes already in the file's byte order.
[[nodiscard]] int TIFFWriteDirectoryTagData(TIFF* tif, DirWrite& w, uint16_t tag, uint16_t type,
                                            uint64_t count, uint64_t len, const void* data);

// count values of file type F, element i given by get(i) (already range
// checked); nelem F elements make up the count values (two per rational).
template <typename F, typename Get>
[[nodiscard]] int EmitArray(TIFF* tif, DirWrite& w, uint16_t tag, uint16_t type, uint32_t count,
                            uint64_t nelem, Get get, const char* module) {
    const uint64_t len = nelem * sizeof(F);
    if (!w.dir) return CountEntry(tif, w, len);
    if (TooLargeForTag(tif, len)) return 0;
    quarvel::ScratchBuffer buf(tif);
    if (!buf.allocate(len)) return quarvel::fail(tif, module, "Out of memory");
    for (uint64_t i = 0; i < nelem; ++i)
        PutFileOrder<F>(tif, buf.data() + i * sizeof(F), get(static_cast<uint32_t>(i)));
    return TIFFWriteDirectoryTagData(tif, w, tag, type, count, len, buf.data());
}

// An array of T values that the file holds as they are.
template <typename T>
[[nodiscard]] int EmitPlain(TIFF* tif, DirWrite& w, uint16_t tag, uint16_t type, uint32_t count,
                            const void* values, size_t stride, const char* module) {
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    return EmitArray<T>(
        tif, w, tag, type, count, count, [&](uint32_t i) { return LoadAt<T>(values, stride, i); },
        module);
}

// The writers, one per value form (comments at the definitions); 1, or 0
// after reporting.
[[nodiscard]] int TIFFWriteDirectoryTagAscii(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                             const char* value);
[[nodiscard]] int TIFFWriteDirectoryTagUndefinedArray(TIFF* tif, DirWrite& w, uint16_t tag,
                                                      uint32_t count, const void* value);
[[nodiscard]] int TIFFWriteDirectoryTagShort(TIFF* tif, DirWrite& w, uint16_t tag, uint16_t value);
[[nodiscard]] int TIFFWriteDirectoryTagLong(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t value);
[[nodiscard]] int TIFFWriteDirectoryTagShortLong(TIFF* tif, DirWrite& w, uint16_t tag,
                                                 uint32_t value);
[[nodiscard]] int TIFFWriteDirectoryTagShortArray(TIFF* tif, DirWrite& w, uint16_t tag,
                                                  uint32_t count, const uint16_t* value);
[[nodiscard]] int TIFFWriteDirectoryTagShortPerSample(TIFF* tif, DirWrite& w, uint16_t tag,
                                                      uint16_t value);
int TIFFWriteDirectoryTagLong8Array(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                    const void* values, size_t stride);
int TIFFWriteDirectoryTagSlong8Array(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                     const void* values, size_t stride);
int TIFFWriteDirectoryTagIfdIfd8Array(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                      const void* values, size_t stride);
[[nodiscard]] int TIFFWriteDirectoryTagIfdArray(TIFF* tif, DirWrite& w, uint16_t tag,
                                                uint32_t count, const void* values, size_t stride);
[[nodiscard]] int TIFFWriteDirectoryTagCheckedRational(TIFF* tif, DirWrite& w, uint16_t tag,
                                                       double value);
[[nodiscard]] int TIFFWriteDirectoryTagCheckedRationalArray(TIFF* tif, DirWrite& w, uint16_t tag,
                                                            uint32_t count, const void* values,
                                                            size_t stride);
[[nodiscard]] int TIFFWriteDirectoryTagCheckedRationalDoubleArray(TIFF* tif, DirWrite& w,
                                                                  uint16_t tag, uint32_t count,
                                                                  const void* values,
                                                                  size_t stride);
[[nodiscard]] int TIFFWriteDirectoryTagCheckedSrationalArray(TIFF* tif, DirWrite& w, uint16_t tag,
                                                             uint32_t count, const void* values,
                                                             size_t stride);
[[nodiscard]] int TIFFWriteDirectoryTagCheckedSrationalDoubleArray(TIFF* tif, DirWrite& w,
                                                                   uint16_t tag, uint32_t count,
                                                                   const void* values,
                                                                   size_t stride);
[[nodiscard]] int TIFFWriteDirectoryTagSampleformatArray(TIFF* tif, DirWrite& w, uint16_t tag,
                                                         uint32_t count, const double* values);
int TIFFWriteDirectoryTagLongLong8Array(TIFF* tif, DirWrite& w, uint16_t tag, bool offsets,
                                        uint32_t count, const uint64_t* values);
[[nodiscard]] int TIFFWriteDirectoryTagColormap(TIFF* tif, DirWrite& w);
[[nodiscard]] int TIFFWriteDirectoryTagTransferfunction(TIFF* tif, DirWrite& w);
[[nodiscard]] int TIFFWriteDirectoryTagSubifd(TIFF* tif, DirWrite& w);

}  // namespace quarvel::entry_write
