// Opens arbitrary bytes for reading and walks every directory of the chain.
//
// Input layout: the file's bytes, then one byte that picks the open mode:
// plain, deferred ('D') or lazy ('O') strip arrays, mapped or not.  The map
// procedure hands out the input itself, which libFuzzer checks is never
// written to.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quarvel.h"

namespace {

constexpr const char* kModes[] = {"r", "rD", "rO", "rm", "rmD", "rmO", "rc", "rcO"};
constexpr size_t kModeCount = sizeof kModes / sizeof kModes[0];

constexpr tmsize kMaxCumulatedAlloc = tmsize{256} << 20;  // per-handle memory limit
constexpr uint32_t kMaxDirectories = 64;                    // enough to reach every branch

struct FuzzFile {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

FuzzFile* Self(thandle h) { return static_cast<FuzzFile*>(h); }

tmsize Read(thandle h, void* buf, tmsize n) {
    FuzzFile* f = Self(h);
    if (n < 0) return -1;
    if (f->pos >= f->size || n == 0) return 0;
    const uint64_t left = f->size - f->pos;
    const uint64_t count = left < static_cast<uint64_t>(n) ? left : static_cast<uint64_t>(n);
    std::memcpy(buf, f->data + f->pos, count);
    f->pos += count;
    return static_cast<tmsize>(count);
}

tmsize Write(thandle, void*, tmsize) { return -1; }

toff Seek(thandle h, toff off, int whence) {
    FuzzFile* f = Self(h);
    uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = f->pos;
    } else if (whence == SEEK_END) {
        base = f->size;
    } else if (whence != SEEK_SET) {
        return static_cast<toff>(-1);
    }
    const uint64_t target = base + off;
    if (target < base && off != 0) return static_cast<toff>(-1);
    f->pos = target;
    return target;
}

int Close(thandle) { return 0; }

toff Size(thandle h) { return Self(h)->size; }

int Map(thandle h, void** base, toff* size) {
    FuzzFile* f = Self(h);
    if (f->size == 0) return 0;
    *base = const_cast<uint8_t*>(f->data);
    *size = f->size;
    return 1;
}

void Unmap(thandle, void*, toff) {}

int Swallow(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const char* mode = kModes[bytes[size - 1] % kModeCount];
    FuzzFile file{bytes, size - 1, 0};

    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr) return 0;
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts, kMaxCumulatedAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, Swallow, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, Swallow, nullptr);
    TIFFOpenOptionsSetWarnAboutUnknownTags(opts, 1);
    TIFF* tif = TIFFClientOpenExt("fuzz.tif", mode, &file, Read, Write, Seek, Close, Size, Map,
                                  Unmap, opts);
    TIFFOpenOptionsFree(opts);
    if (tif == nullptr) return 0;

    uint32_t dirs = 0;
    do {
        // Touch what a reader touches first: the geometry and the first and
        // last strile (which loads deferred arrays).
        uint32_t width = 0;
        (void)TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        (void)TIFFGetStrileOffset(tif, 0);
        if (n > 0) (void)TIFFGetStrileByteCount(tif, n - 1);
        (void)TIFFScanlineSize64(tif);
    } while (++dirs < kMaxDirectories && TIFFReadDirectory(tif));
    TIFFClose(tif);
    return 0;
}
