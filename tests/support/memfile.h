// Test support: an in-memory file behind the seven client procedures, and a
// recorder of every (module, message) pair the reporting handlers receive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarvel.h"

namespace quarvel::test {

// A growable byte buffer with a file position.  Failure switches let a test
// make reads or writes fail after a given number of bytes.
struct MemFile {
    std::vector<uint8_t> data;
    uint64_t pos = 0;
    bool closed = false;
    bool mappable = true;
    int64_t fail_write_after = -1;  // bytes that may still be written; -1: no limit
    int map_calls = 0;
    int seek_calls = 0;
    int unmap_calls = 0;

    MemFile() = default;
    explicit MemFile(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}

    // Opens this buffer through TIFFClientOpenExt with all seven procedures.
    TIFF* Open(const char* mode, TIFFOpenOptions* opts = nullptr, const char* name = "mem.tif");

    static tmsize Read(thandle, void*, tmsize);
    static tmsize Write(thandle, void*, tmsize);
    static toff Seek(thandle, toff, int);
    static int Close(thandle);
    static toff Size(thandle);
    static int Map(thandle, void**, toff*);
    static void Unmap(thandle, void*, toff);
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
    void Record(bool error, const char* module, const char* fmt, va_list ap, bool per_handle = false);

    std::vector<Message> messages_;
    TIFFOpenOptions* options_ = nullptr;
    TIFFErrorHandler prev_error_;
    TIFFErrorHandlerExt prev_error_ext_;
    TIFFErrorHandler prev_warning_;
    TIFFErrorHandlerExt prev_warning_ext_;
};

std::string FormatV(const char* fmt, va_list ap);

}  // namespace quarvel::test
