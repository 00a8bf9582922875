// The file-descriptor backend: client procedures over POSIX descriptors, the
// open functions built on them, the plain allocator and the default handlers.
// This is the only place that talks to the operating system and the C heap.
#include "core/default_handlers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/handle.h"

namespace {

// The client handle of a descriptor-backed file is the descriptor itself.
int FdFromHandle(thandle h) { return static_cast<int>(reinterpret_cast<uintptr_t>(h)); }
// The descriptor passes through uint32_t before it is widened to a pointer, so a value such as 5
// becomes the handle value 5 without sign extension; FdFromHandle narrows it back to int.
thandle HandleFromFd(int fd) {
    return reinterpret_cast<thandle>(static_cast<uintptr_t>(static_cast<uint32_t>(fd)));
}

// read() and write() move at most this much per call.
constexpr size_t kMaxChunk = 2147483647;

// Calls transfer repeatedly until size bytes have moved, and caps each call at kMaxChunk. For
// example, 3221225472 bytes take one call of 2147483647 and then one of 1073741825. It returns the
// total moved, or -1 when the last call failed, even if earlier calls did move data. A size of
// zero or less returns -1 without touching the descriptor.
template <typename Transfer>
tmsize FdLoop(thandle h, void* buf, tmsize size, Transfer transfer) {
    if (size <= 0) return -1;
    const int fd = FdFromHandle(h);
    auto* p = static_cast<uint8_t*>(buf);
    const auto total = static_cast<size_t>(size);
    size_t done = 0;
    ssize_t last = 0;
    while (done < total) {
        size_t chunk = total - done;
        if (chunk > kMaxChunk) chunk = kMaxChunk;
        last = transfer(fd, p + done, chunk);
        // A zero count means end of file for read, or nothing accepted for write; breaking here
        // stops the loop from spinning, and the partial total is what gets returned.
        if (last <= 0) break;
        done += static_cast<size_t>(last);
    }
    // Only a negative result from the last call fails the whole transfer; a short total caused by
    // end of file comes back as a count.
    if (last < 0) return -1;
    return static_cast<tmsize>(done);
}

tmsize FdRead(thandle h, void* buf, tmsize size) {
    return FdLoop(h, buf, size, [](int fd, uint8_t* p, size_t n) { return ::read(fd, p, n); });
}

tmsize FdWrite(thandle h, void* buf, tmsize size) {
    return FdLoop(h, buf, size, [](int fd, uint8_t* p, size_t n) { return ::write(fd, p, n); });
}

toff FdSeek(thandle h, toff off, int whence) {
    return static_cast<toff>(::lseek(FdFromHandle(h), static_cast<off_t>(off), whence));
}

int FdClose(thandle h) { return ::close(FdFromHandle(h)); }

// A failed fstat reports size 0, which callers cannot tell apart from an empty file.
toff FdSize(thandle h) {
    struct stat sb;
    if (::fstat(FdFromHandle(h), &sb) < 0) return 0;
    return static_cast<toff>(sb.st_size);
}

// Maps the whole file read-only and shared. An empty file, a failed fstat or a failed mmap returns
// 0, and OpenExisting then clears TIFF_MAPPED and falls back to reads. *size is written only on
// success.
int FdMap(thandle h, void** base, toff* size) {
    struct stat sb;
    const int fd = FdFromHandle(h);
    if (::fstat(fd, &sb) < 0 || sb.st_size <= 0) return 0;
    const auto length = static_cast<size_t>(sb.st_size);
    *base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (*base == MAP_FAILED) return 0;
    *size = static_cast<toff>(length);
    return 1;
}

// The handle is ignored; size must be the length that FdMap stored.
void FdUnmap(thandle, void* base, toff size) { ::munmap(base, static_cast<size_t>(size)); }

}  // namespace

namespace quarvel {

// The positioned-read path runs only when both the read and the seek procedures are this backend's
// own, because only then is tif_clientdata known to be a descriptor. Any other client gets a
// checked seek followed by its own read.
tmsize ReadFileAt(TIFF* tif, toff off, void* buf, tmsize size) {
    if (tif->tif_readproc != FdRead || tif->tif_seekproc != FdSeek) {
        if (!_TIFFSeekChecked(tif, off)) return -1;
        return tif->tif_readproc(tif->tif_clientdata, buf, size);
    }
    // lseek refuses what off_t cannot hold; so does this.
    if (off > static_cast<toff>(INT64_MAX)) return -1;
    const int fd = FdFromHandle(tif->tif_clientdata);
    // Each pread starts at off plus how far the loop has already advanced into buf. A 10-byte read
    // at offset 100 that first returns 4 bytes continues with 6 bytes at offset 104. The
    // descriptor argument the loop passes is ignored in favour of the captured one, which is the
    // same value.
    return FdLoop(tif->tif_clientdata, buf, size, [fd, off, buf](int, uint8_t* p, size_t n) {
        const auto at = static_cast<off_t>(off + static_cast<toff>(p - static_cast<uint8_t*>(buf)));
        return ::pread(fd, p, n, at);
    });
}

// Prints "module: message.\n"; a null module drops the prefix, and the period is added here, so
// formats carry none of their own.
void DefaultErrorHandler(const char* module, const char* fmt, va_list ap) {
    if (module) std::fprintf(stderr, "%s: ", module);
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, ".\n");
}

// Same layout as the error handler, with "Warning, " placed before the message.
void DefaultWarningHandler(const char* module, const char* fmt, va_list ap) {
    if (module) std::fprintf(stderr, "%s: ", module);
    std::fprintf(stderr, "Warning, ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, ".\n");
}

}  // namespace quarvel

extern "C" {

// tif_fd is recorded only on success, so TIFFFileno can report it; after a failure the descriptor
// stays the caller's to close.
TIFF* TIFFFdOpenExt(int fd, const char* name, const char* mode, TIFFOpenOptions* opts) {
    TIFF* tif = TIFFClientOpenExt(name, mode, HandleFromFd(fd), FdRead, FdWrite, FdSeek, FdClose,
                                  FdSize, FdMap, FdUnmap, opts);
    if (tif) tif->tif_fd = fd;
    return tif;
}

TIFF* TIFFFdOpen(int fd, const char* name, const char* mode) {
    return TIFFFdOpenExt(fd, name, mode, nullptr);
}

// The mode is parsed here only to get open() flags; TIFFClientOpenExt parses it again. Newly
// created files ask for 0666, which the process umask then reduces.
TIFF* TIFFOpenExt(const char* name, const char* mode, TIFFOpenOptions* opts) {
    static const char module[] = "TIFFOpen";
    const int flags = _TIFFParseOpenMode(opts, nullptr, mode, module);
    if (flags < 0) return nullptr;
    const int fd = ::open(name, flags, 0666);
    if (fd < 0) {
        const int err = errno;
        // strerror is used only for a positive errno; otherwise a generic message is given.
        const char* text = err > 0 ? std::strerror(err) : nullptr;
        if (text)
            _TIFFReportEarlyError(opts, nullptr, module, "%s: %s", name, text);
        else
            _TIFFReportEarlyError(opts, nullptr, module, "%s: Cannot open", name);
        return nullptr;
    }
    TIFF* tif = TIFFFdOpenExt(fd, name, mode, opts);
    // TIFFClientOpenExt does not call the close procedure when it fails, so the descriptor opened
    // above is closed here.
    if (!tif) ::close(fd);
    return tif;
}

TIFF* TIFFOpen(const char* name, const char* mode) { return TIFFOpenExt(name, mode, nullptr); }

// Sizes of zero or less return nullptr instead of reaching malloc.
void* _TIFFmalloc(tmsize s) {
    if (s <= 0) return nullptr;
    return std::malloc(static_cast<size_t>(s));
}

// Non-positive counts or sizes return nullptr instead of reaching calloc.
void* _TIFFcalloc(tmsize nmemb, tmsize siz) {
    if (nmemb <= 0 || siz <= 0) return nullptr;
    return std::calloc(static_cast<size_t>(nmemb), static_cast<size_t>(siz));
}

void* _TIFFrealloc(void* p, tmsize s) { return std::realloc(p, static_cast<size_t>(s)); }

void _TIFFfree(void* p) { std::free(p); }

void _TIFFmemset(void* p, int v, tmsize c) { std::memset(p, v, static_cast<size_t>(c)); }

void _TIFFmemcpy(void* d, const void* s, tmsize c) { std::memcpy(d, s, static_cast<size_t>(c)); }

int _TIFFmemcmp(const void* p1, const void* p2, tmsize c) {
    return std::memcmp(p1, p2, static_cast<size_t>(c));
}

}  // extern "C"
