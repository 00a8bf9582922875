// The stream adaptor: client procedures over std::ostream and std::istream.
//
// Positions handed to the library count from the stream position at open,
// for seek, tell and size alike, so TIFF data may follow other bytes in the
// stream.  Streams may throw (exceptions()), and their buffers may throw
// anything: every procedure catches, reports and fails the call, so no
// exception reaches the C library.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <istream>
#include <new>
#include <ostream>
#include <streambuf>

#include "quarvelstream.h"

namespace {

constexpr toff kSeekError = ~toff{0};
constexpr char kOpenModule[] = "TIFFStreamOpen";

// One per handle, deleted by the close procedure.  The stream is the caller's.
struct StreamRecord {
    std::ostream* os = nullptr;
    std::istream* is = nullptr;
    std::streamoff start = 0;    // absolute position of the TIFF's first byte; -1: unusable
    const char* name = nullptr;  // the caller's name, for messages while opening
    TIFF* tif = nullptr;         // for messages once opened
};

StreamRecord* StreamRec(thandle h) { return static_cast<StreamRecord*>(h); }

void StreamReport(const StreamRecord* r, const char* what) noexcept {
    const char* module = r->tif != nullptr ? TIFFFileName(r->tif) : r->name;
    TIFFErrorExtR(r->tif, module != nullptr ? module : kOpenModule, "Stream failure: %s", what);
}

// Runs body; a thrown exception is reported and gives `failed`.
template <typename Result, typename Body>
Result StreamGuard(const StreamRecord* r, Result failed, Body body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        StreamReport(r, e.what());
    } catch (...) {
        StreamReport(r, "unknown exception");
    }
    return failed;
}

// The absolute target of a client seek from origin, or -1 when it lies
// before the TIFF's start or overflows.  SEEK_CUR and SEEK_END offsets are
// two's complement, so they may move backwards.
std::streamoff StreamSeekTarget(const StreamRecord* r, std::streamoff origin, toff offset,
                                int whence) {
    std::streamoff target = 0;
    if (whence == SEEK_SET) {
        if (offset > static_cast<toff>(INT64_MAX - r->start)) return -1;
        target = r->start + static_cast<std::streamoff>(offset);
    } else if (__builtin_add_overflow(origin, static_cast<int64_t>(offset), &target)) {
        return -1;
    }
    return target < r->start ? -1 : target;
}

toff StreamRelative(const StreamRecord* r, std::streamoff pos) {
    return pos < r->start ? kSeekError : static_cast<toff>(pos - r->start);
}

// ---- Output streams ------------------------------------------------------

// Reads back what was written, where the stream's buffer allows input (a
// string or file stream opened both ways); an output-only buffer gives 0.
tmsize OStreamRead(thandle h, void* buf, tmsize size) {
    StreamRecord* r = StreamRec(h);
    return StreamGuard(r, tmsize{-1}, [&]() -> tmsize {
        std::ostream& os = *r->os;
        std::streambuf* sb = os.rdbuf();
        if (size < 0 || os.fail() || sb == nullptr) return -1;
        const std::streamoff pos = os.tellp();
        if (pos < 0) return -1;
        if (sb->pubseekpos(pos, std::ios::in) != std::streampos(pos)) return 0;
        const std::streamsize n = sb->sgetn(static_cast<char*>(buf), size);
        // The library sees one position: move the put position past what was read.
        os.seekp(pos + n);
        return os.fail() ? -1 : n;
    });
}

tmsize OStreamWrite(thandle h, void* buf, tmsize size) {
    StreamRecord* r = StreamRec(h);
    return StreamGuard(r, tmsize{-1}, [&]() -> tmsize {
        std::ostream& os = *r->os;
        if (size < 0 || os.fail()) return -1;
        os.write(static_cast<const char*>(buf), size);
        return os.fail() ? -1 : size;
    });
}

toff OStreamSeek(thandle h, toff offset, int whence) {
    StreamRecord* r = StreamRec(h);
    return StreamGuard(r, kSeekError, [&]() -> toff {
        std::ostream& os = *r->os;
        if (os.fail() || r->start < 0) return kSeekError;
        std::streamoff origin = r->start;
        if (whence == SEEK_CUR) {
            origin = os.tellp();
        } else if (whence == SEEK_END) {
            os.seekp(0, std::ios::end);
            origin = os.tellp();
        } else if (whence != SEEK_SET) {
            return StreamRelative(r, os.tellp());
        }
        if (os.fail()) return kSeekError;
        const std::streamoff target = StreamSeekTarget(r, origin, offset, whence);
        if (target < 0) return kSeekError;
        os.seekp(target);
        if (os.fail() && !os.bad()) {
            // A string stream cannot seek past its end: fill the gap with
            // zeros, as a file would read there.
            static constexpr char kZeros[4096] = {};
            os.clear();
            os.seekp(0, std::ios::end);
            std::streamoff end = os.tellp();
            while (!os.fail() && end < target) {
                const std::streamoff n = std::min<std::streamoff>(target - end, sizeof kZeros);
                os.write(kZeros, n);
                end += n;
            }
            os.seekp(target);
        }
        return os.fail() ? kSeekError : StreamRelative(r, os.tellp());
    });
}

toff OStreamSize(thandle h) {
    StreamRecord* r = StreamRec(h);
    return StreamGuard(r, toff{0}, [&]() -> toff {
        std::ostream& os = *r->os;
        if (os.fail() || r->start < 0) return 0;
        const std::streamoff pos = os.tellp();
        os.seekp(0, std::ios::end);
        const std::streamoff end = os.tellp();
        os.seekp(pos);
        return os.fail() || end < r->start ? 0 : static_cast<toff>(end - r->start);
    });
}

// ---- Input streams -------------------------------------------------------

tmsize IStreamRead(thandle h, void* buf, tmsize size) {
    StreamRecord* r = StreamRec(h);
    return StreamGuard(r, tmsize{-1}, [&]() -> tmsize {
        if (size < 0) return -1;
        std::istream& is = *r->is;
        is.read(static_cast<char*>(buf), size);
        return is.gcount();
    });
}

tmsize IStreamWrite(thandle, void*, tmsize) { return 0; }

toff IStreamSeek(thandle h, toff offset, int whence) {
    StreamRecord* r = StreamRec(h);
    return StreamGuard(r, kSeekError, [&]() -> toff {
        std::istream& is = *r->is;
        if (is.bad()) return kSeekError;
        // A short read leaves the stream failed; the library may well go on
        // reading elsewhere, as it can in a file.
        is.clear();
        std::streamoff origin = r->start;
        if (whence == SEEK_CUR) {
            origin = is.tellg();
        } else if (whence == SEEK_END) {
            is.seekg(0, std::ios::end);
            origin = is.tellg();
        } else if (whence != SEEK_SET) {
            return StreamRelative(r, is.tellg());
        }
        if (is.fail()) return kSeekError;
        const std::streamoff target = StreamSeekTarget(r, origin, offset, whence);
        if (target < 0) return kSeekError;
        is.seekg(target);
        return is.fail() ? kSeekError : StreamRelative(r, is.tellg());
    });
}

toff IStreamSize(thandle h) {
    StreamRecord* r = StreamRec(h);
    return StreamGuard(r, toff{0}, [&]() -> toff {
        std::istream& is = *r->is;
        if (is.bad()) return 0;
        is.clear();
        const std::streamoff pos = is.tellg();
        is.seekg(0, std::ios::end);
        const std::streamoff end = is.tellg();
        is.seekg(pos);
        return is.fail() || end < r->start ? 0 : static_cast<toff>(end - r->start);
    });
}

// ---- Both ------------------------------------------------------------------

int StreamClose(thandle h) {
    delete StreamRec(h);
    return 0;
}

// Opens the handle over a filled-in record; the record is deleted on failure.
TIFF* StreamOpenRecord(StreamRecord* r, const char* name, const char* mode,
                       TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc,
                       TIFFSeekProc seekproc, TIFFSizeProc sizeproc) {
    TIFF* tif = TIFFClientOpen(name, mode, r, readproc, writeproc, seekproc, StreamClose, sizeproc,
                               nullptr, nullptr);
    if (tif == nullptr) {
        delete r;
        return nullptr;
    }
    r->tif = tif;
    r->name = nullptr;
    return tif;
}

StreamRecord* StreamNewRecord(const char* name, const void* stream) {
    const char* shown = name != nullptr ? name : "";
    if (stream == nullptr) {
        TIFFErrorExtR(nullptr, kOpenModule, "%s: No stream", shown);
        return nullptr;
    }
    auto* r = new (std::nothrow) StreamRecord;
    if (r == nullptr) {
        TIFFErrorExtR(nullptr, kOpenModule, "%s: Out of memory", shown);
        return nullptr;
    }
    r->name = name;
    return r;
}

}  // namespace

TIFF* TIFFStreamOpen(const char* name, std::ostream* os) {
    StreamRecord* r = StreamNewRecord(name, os);
    if (r == nullptr) return nullptr;
    r->os = os;
    const bool ok = StreamGuard(r, false, [&] {
        // A stream that cannot tell its position yet (an empty string stream
        // of some libraries) gets one byte, which the header overwrites.
        if (!os->fail() && os->tellp() < 0) {
            os->put('\0');
            os->seekp(0);
        }
        r->start = os->fail() ? -1 : static_cast<std::streamoff>(os->tellp());
        return true;
    });
    if (!ok) {
        delete r;
        return nullptr;
    }
    return StreamOpenRecord(r, name, "wm", OStreamRead, OStreamWrite, OStreamSeek, OStreamSize);
}

TIFF* TIFFStreamOpen(const char* name, std::istream* is) {
    StreamRecord* r = StreamNewRecord(name, is);
    if (r == nullptr) return nullptr;
    r->is = is;
    const bool ok = StreamGuard(r, false, [&] {
        // An unusable stream fails at the first read.
        const std::streamoff pos = is->tellg();
        r->start = pos < 0 ? 0 : pos;
        return true;
    });
    if (!ok) {
        delete r;
        return nullptr;
    }
    return StreamOpenRecord(r, name, "rm", IStreamRead, IStreamWrite, IStreamSeek, IStreamSize);
}
