// Client procedures over a fuzzer's const input, shared by the read-only
// targets.  Writes fail; the map procedure hands out the input itself, which
// libFuzzer checks is never written to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "quarvel.h"

namespace quarvel::fuzz {

struct FuzzFile {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

inline FuzzFile* Self(thandle h) { return static_cast<FuzzFile*>(h); }

inline tmsize Read(thandle h, void* buf, tmsize n) {
    FuzzFile* f = Self(h);
    if (n < 0) return -1;
    if (f->pos >= f->size || n == 0) return 0;
    const uint64_t left = f->size - f->pos;
    const uint64_t count = left < static_cast<uint64_t>(n) ? left : static_cast<uint64_t>(n);
    std::memcpy(buf, f->data + f->pos, count);
    f->pos += count;
    return static_cast<tmsize>(count);
}

inline tmsize Write(thandle, void*, tmsize) { return -1; }

// Where a seek from pos in a file of size bytes lands; false for an unknown
// whence or a negative target (offsets are unsigned, so it shows as a wrap).
inline bool SeekTarget(uint64_t pos, uint64_t size, toff off, int whence, uint64_t* target) {
    uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = pos;
    } else if (whence == SEEK_END) {
        base = size;
    } else if (whence != SEEK_SET) {
        return false;
    }
    *target = base + off;
    return !(*target < base && off != 0);
}

inline toff Seek(thandle h, toff off, int whence) {
    FuzzFile* f = Self(h);
    uint64_t target = 0;
    if (!SeekTarget(f->pos, f->size, off, whence, &target)) return static_cast<toff>(-1);
    f->pos = target;
    return target;
}

inline int Close(thandle) { return 0; }

inline toff Size(thandle h) { return Self(h)->size; }

inline int Map(thandle h, void** base, toff* size) {
    FuzzFile* f = Self(h);
    if (f->size == 0) return 0;
    *base = const_cast<uint8_t*>(f->data);
    *size = f->size;
    return 1;
}

inline void Unmap(thandle, void*, toff) {}

// Per-handle handlers that take every message, so nothing is printed.
inline int Swallow(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Opens the input through all seven procedures with a cumulated memory limit
// and message-swallowing handlers; null when the open fails.
inline TIFF* OpenInput(FuzzFile* file, const char* mode, tmsize max_cumulated_alloc,
                       int warn_about_unknown_tags = 0) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr) return nullptr;
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts, max_cumulated_alloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, Swallow, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, Swallow, nullptr);
    TIFFOpenOptionsSetWarnAboutUnknownTags(opts, warn_about_unknown_tags);
    TIFF* tif = TIFFClientOpenExt("fuzz.tif", mode, file, Read, Write, Seek, Close, Size, Map,
                                  Unmap, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

// Silences the process-wide handlers (LLVMFuzzerInitialize).
inline void SilenceGlobalHandlers() {
    TIFFSetErrorHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
}

}  // namespace quarvel::fuzz
