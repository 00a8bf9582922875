// Opens arbitrary bytes as a file through the client procedures, over an
// in-memory copy of the input.
//
// Input layout: the file's bytes, then one byte that picks the open mode from
// kModes (the value modulo the table size).  Reads, seeks and the size come
// from a private copy that writes may change and grow (up to kMaxFileSize);
// the map procedure hands out the untouched input itself, which libFuzzer
// checks is never written to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "quarvel.h"

namespace {

constexpr const char* kModes[] = {
    "r",  "rh",  "rm",  "rc", "rC", "rD", "rO", "rDO", "rb", "rl", "rB",  "rL", "rH",
    "r+", "r+h", "r+m", "a",  "ah", "am", "w",  "wb",  "wl", "w8", "w8b", "wm", "rhm",
};
constexpr size_t kModeCount = sizeof kModes / sizeof kModes[0];

constexpr uint64_t kMaxFileSize = uint64_t{64} << 20;     // writes beyond this fail
constexpr tmsize kMaxCumulatedAlloc = tmsize{256} << 20;  // per-handle memory limit

struct FuzzFile {
    const uint8_t* input;  // the const input, handed out by Map
    size_t input_size;
    uint8_t* data;  // private copy: what Read/Write/Seek/Size see
    uint64_t size;
    uint64_t capacity;
    uint64_t pos;
    bool written;
};

FuzzFile* Self(thandle h) { return static_cast<FuzzFile*>(h); }

tmsize Read(thandle h, void* buf, tmsize n) {
    FuzzFile* f = Self(h);
    if (n < 0) return -1;
    if (f->pos >= f->size || n == 0) return 0;
    const uint64_t count =
        f->size - f->pos < static_cast<uint64_t>(n) ? f->size - f->pos : static_cast<uint64_t>(n);
    std::memcpy(buf, f->data + f->pos, count);
    f->pos += count;
    return static_cast<tmsize>(count);
}

tmsize Write(thandle h, void* buf, tmsize n) {
    FuzzFile* f = Self(h);
    if (n < 0) return -1;
    if (n == 0) return 0;
    const uint64_t count = static_cast<uint64_t>(n);
    if (f->pos > kMaxFileSize || count > kMaxFileSize - f->pos) return -1;
    const uint64_t end = f->pos + count;
    if (end > f->capacity) {
        uint64_t capacity = f->capacity ? f->capacity : 64;
        while (capacity < end) capacity *= 2;
        auto* grown = static_cast<uint8_t*>(std::realloc(f->data, capacity));
        if (grown == nullptr) return -1;
        f->data = grown;
        f->capacity = capacity;
    }
    if (f->pos > f->size) std::memset(f->data + f->size, 0, f->pos - f->size);
    std::memcpy(f->data + f->pos, buf, count);
    f->pos = end;
    if (end > f->size) f->size = end;
    f->written = true;
    return n;
}

toff Seek(thandle h, toff off, int whence) {
    FuzzFile* f = Self(h);
    uint64_t target = 0;
    if (!quarvel::fuzz::SeekTarget(f->pos, f->size, off, whence, &target)) return static_cast<toff>(-1);
    f->pos = target;
    return target;
}

int Close(thandle) { return 0; }

toff Size(thandle h) { return Self(h)->size; }

int Map(thandle h, void** base, toff* size) {
    FuzzFile* f = Self(h);
    // Only the unmodified input is offered: it is read-only and libFuzzer
    // reports any write to it.
    if (f->written || f->input_size == 0) return 0;
    *base = const_cast<uint8_t*>(f->input);
    *size = f->input_size;
    return 1;
}

void Unmap(thandle, void*, toff) {}

int Swallow(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Messages issued before a handle exists go to the process-wide handlers.
    TIFFSetErrorHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const char* mode = kModes[bytes[size - 1] % kModeCount];
    const size_t file_size = size - 1;

    FuzzFile file{};
    file.input = bytes;
    file.input_size = file_size;
    if (file_size > 0) {
        file.data = static_cast<uint8_t*>(std::malloc(file_size));
        if (file.data == nullptr) return 0;
        std::memcpy(file.data, bytes, file_size);
    }
    file.size = file_size;
    file.capacity = file_size;

    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr) {
        std::free(file.data);
        return 0;
    }
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts, kMaxCumulatedAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, Swallow, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, Swallow, nullptr);
    TIFFOpenOptionsSetWarnAboutUnknownTags(opts, 1);

    TIFF* tif = TIFFClientOpenExt("fuzz.tif", mode, &file, Read, Write, Seek, Close, Size, Map,
                                  Unmap, opts);
    TIFFOpenOptionsFree(opts);
    if (tif != nullptr) {
        (void)TIFFIsBigEndian(tif);
        (void)TIFFIsBigTIFF(tif);
        (void)TIFFCurrentDirectory(tif);
        TIFFClose(tif);
    }
    std::free(file.data);
    return 0;
}
