// Test kit: an in-memory file behind the seven client procedures, shared by
// the tests, the fuzz targets and the benchmarks (no GoogleTest here), and a
// recorder of every (module, message) pair the reporting handlers receive.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarvel.h"

namespace quarvel::test {

// A byte buffer with a file position, in one of two forms:
// - owning (the constructors): a growable, writable `data`; failure
//   switches let a test make writes fail after a given number of bytes, and
//   counters record the seek, map and unmap calls;
// - a view (View()) of bytes owned elsewhere, which are never copied for
//   reading: Map hands out the bytes themselves, so a fuzz target's const
//   input stays checked for writes.  The first write copies them into `data`
//   and the file goes on as an owning one that is no longer mapped (the copy
//   moves when it grows).
// The procedures are inline so that a benchmark's read path costs a memcpy.
struct MemFile {
    std::vector<uint8_t> data;
    uint64_t pos = 0;
    bool closed = false;
    bool mappable = true;
    int64_t fail_write_after = -1;     // bytes that may still be written; -1: no limit
    uint64_t max_size = ~uint64_t{0};  // writes that would end beyond this fail
    int map_calls = 0;
    int seek_calls = 0;
    int unmap_calls = 0;

    MemFile() = default;
    explicit MemFile(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}

    static MemFile View(const uint8_t* bytes, size_t size) {
        MemFile f;
        f.view_ = bytes;
        f.view_size_ = size;
        f.is_view_ = true;
        return f;
    }
    static MemFile View(const std::vector<uint8_t>& bytes) {
        return View(bytes.data(), bytes.size());
    }
    static MemFile View(const std::vector<uint8_t>&&) = delete;  // would dangle

    const uint8_t* bytes() const { return is_view_ ? view_ : data.data(); }
    uint64_t size() const { return is_view_ ? view_size_ : data.size(); }
    bool isView() const { return is_view_; }

    // Opens this buffer through TIFFClientOpenExt with all seven procedures.
    TIFF* Open(const char* mode, TIFFOpenOptions* opts = nullptr, const char* name = "mem.tif") {
        pos = 0;
        return TIFFClientOpenExt(name, mode, this, Read, Write, Seek, Close, Size, Map, Unmap,
                                 opts);
    }

    static tmsize Read(thandle h, void* buf, tmsize n) {
        MemFile* f = Self(h);
        const uint64_t size = f->size();
        if (n <= 0) return -1;
        if (f->pos >= size) return 0;
        const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), size - f->pos);
        std::memcpy(buf, f->bytes() + f->pos, count);
        f->pos += count;
        return static_cast<tmsize>(count);
    }

    static tmsize Write(thandle h, void* buf, tmsize n) {
        MemFile* f = Self(h);
        if (n <= 0) return -1;
        uint64_t count = static_cast<uint64_t>(n);
        if (f->pos > f->max_size || count > f->max_size - f->pos) return -1;
        if (f->fail_write_after >= 0) {
            count = std::min<uint64_t>(count, static_cast<uint64_t>(f->fail_write_after));
            f->fail_write_after -= static_cast<int64_t>(count);
            if (count == 0) return -1;
        }
        if (f->is_view_) {
            f->data.assign(f->view_, f->view_ + f->view_size_);
            f->is_view_ = false;
            f->mappable = false;
        }
        if (f->pos + count > f->data.size()) f->data.resize(f->pos + count);
        std::memcpy(f->data.data() + f->pos, buf, count);
        f->pos += count;
        return static_cast<tmsize>(count);
    }

    // Fails for an unknown whence and for targets beyond 1 TiB, which is
    // also where a negative target lands.
    static toff Seek(thandle h, toff off, int whence) {
        MemFile* f = Self(h);
        ++f->seek_calls;
        uint64_t base = 0;
        if (whence == SEEK_CUR) {
            base = f->pos;
        } else if (whence == SEEK_END) {
            base = f->size();
        } else if (whence != SEEK_SET) {
            return static_cast<toff>(-1);
        }
        const uint64_t target = base + off;
        if (target > (uint64_t{1} << 40)) return static_cast<toff>(-1);
        f->pos = target;
        return target;
    }

    static int Close(thandle h) {
        Self(h)->closed = true;
        return 0;
    }

    static toff Size(thandle h) { return Self(h)->size(); }

    static int Map(thandle h, void** base, toff* size) {
        MemFile* f = Self(h);
        ++f->map_calls;
        if (!f->mappable || f->size() == 0) return 0;
        *base = const_cast<uint8_t*>(f->bytes());
        *size = f->size();
        return 1;
    }

    static void Unmap(thandle h, void*, toff) { ++Self(h)->unmap_calls; }

  private:
    static MemFile* Self(thandle h) { return static_cast<MemFile*>(h); }

    const uint8_t* view_ = nullptr;
    uint64_t view_size_ = 0;
    bool is_view_ = false;
};

struct Message {
    bool error;
    std::string module;
    std::string text;
    bool per_handle = false;  // received by a handler installed through Options()
};

// While alive, replaces the four process-wide handlers with recorders (and
// restores the previous ones on destruction).  Per-handle handlers installed
// through Options() record into the same list.
class MessageLog {
  public:
    MessageLog();
    ~MessageLog();
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    const std::vector<Message>& messages() const { return messages_; }
    std::vector<std::string> errors() const;
    std::vector<std::string> warnings() const;
    bool HasError(const std::string& text) const;
    bool HasWarning(const std::string& text) const;
    void Clear() { messages_.clear(); }

    // Open options (owned by the log) whose per-handle error and warning
    // handlers record here and report the message as handled, so the
    // process-wide handlers do not see it.  Tests may set limits on it.
    TIFFOpenOptions* Options();

  private:
    static void OnError(const char* module, const char* fmt, va_list ap);
    static void OnWarning(const char* module, const char* fmt, va_list ap);
    static int OnHandleError(TIFF*, void* self, const char* module, const char* fmt, va_list ap);
    static int OnHandleWarning(TIFF*, void* self, const char* module, const char* fmt, va_list ap);
    void Record(bool error, const char* module, const char* fmt, va_list ap,
                bool per_handle = false);

    std::vector<Message> messages_;
    TIFFOpenOptions* options_ = nullptr;
    TIFFErrorHandler prev_error_;
    TIFFErrorHandlerExt prev_error_ext_;
    TIFFErrorHandler prev_warning_;
    TIFFErrorHandlerExt prev_warning_ext_;
};

std::string FormatV(const char* fmt, va_list ap);

}  // namespace quarvel::test
