/*
 * Backs libtiff client I/O with an in-memory byte vector and captures libtiff's error and warning
 * messages for tests. Open hands a MemFile to TIFFClientOpenExt as the client handle, and each
 * static callback casts that handle back to reach the buffer, cursor and call counters. MessageLog
 * replaces the process-wide handlers while it lives and points a file-scope pointer at itself so
 * the global callbacks can find it. Options gives per-handle routing to the same log, and both
 * routes format each message and append it in arrival order.
 */
#include "support/memfile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quarvel::test {

namespace {
MemFile* Self(thandle h) { return static_cast<MemFile*>(h); }
MessageLog* gActiveLog = nullptr;
}  // namespace

// Rewinds, so a buffer filled through an earlier handle is read from the start.
TIFF* MemFile::Open(const char* mode, TIFFOpenOptions* opts, const char* name) {
    pos = 0;
    return TIFFClientOpenExt(name, mode, this, Read, Write, Seek, Close, Size, Map, Unmap, opts);
}

tmsize MemFile::Read(thandle h, void* buf, tmsize size) {
    MemFile* f = Self(h);
    // Non-positive requests fail; reads at or past the end return 0 (end of file), and a read near
    // the end returns fewer bytes than asked.
    if (size <= 0) return -1;
    if (f->pos >= f->data.size()) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), f->data.size() - f->pos);
    std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return static_cast<tmsize>(n);
}

tmsize MemFile::Write(thandle h, void* buf, tmsize size) {
    MemFile* f = Self(h);
    if (size <= 0) return -1;
    uint64_t n = static_cast<uint64_t>(size);
    // fail_write_after is a byte budget, negative for unlimited: with 10 left, a 16-byte write
    // stores 10 and reports 10, and the next write returns -1.
    if (f->fail_write_after >= 0) {
        n = std::min<uint64_t>(n, static_cast<uint64_t>(f->fail_write_after));
        f->fail_write_after -= static_cast<int64_t>(n);
        if (n == 0) return -1;
    }
    // Writing past the end grows the buffer; a gap left by an earlier seek beyond the end is
    // zero-filled by resize.
    if (f->pos + n > f->data.size()) f->data.resize(f->pos + n);
    std::memcpy(f->data.data() + f->pos, buf, n);
    f->pos += n;
    return static_cast<tmsize>(n);
}

toff MemFile::Seek(thandle h, toff off, int whence) {
    MemFile* f = Self(h);
    ++f->seek_calls;
    uint64_t base = 0;
    // Any whence other than SEEK_CUR and SEEK_END is taken as SEEK_SET.
    if (whence == SEEK_CUR) base = f->pos;
    if (whence == SEEK_END) base = f->data.size();
    const uint64_t target = base + off;
    // Targets beyond 2^40 bytes are refused with -1 and leave pos unchanged.
    if (target > (uint64_t{1} << 40)) return static_cast<toff>(-1);
    f->pos = target;
    return target;
}

int MemFile::Close(thandle h) {
    // Only records that libtiff closed the handle; the buffer stays for inspection or reopening.
    Self(h)->closed = true;
    return 0;
}

toff MemFile::Size(thandle h) { return Self(h)->data.size(); }

int MemFile::Map(thandle h, void** base, toff* size) {
    MemFile* f = Self(h);
    ++f->map_calls;
    // Returning 0 tells libtiff the file is not mapped, so it reads through Read instead; an empty
    // buffer is never offered.
    if (!f->mappable || f->data.empty()) return 0;
    *base = f->data.data();
    *size = f->data.size();
    return 1;
}

// Nothing to release, as Map hands out the vector's own storage; only the call is counted.
void MemFile::Unmap(thandle h, void*, toff) { ++Self(h)->unmap_calls; }

std::string FormatV(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    // Measures on a copy because the sizing pass consumes the va_list; the writing pass below
    // needs the original.
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // size() + 1 lets vsnprintf put its terminator in the string's trailing slot; a negative or
    // zero length yields an empty string.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

// Each previous handler is saved as the new one is installed; the Ext handlers are cleared so
// global messages arrive once, through OnError and OnWarning.
MessageLog::MessageLog()
    : prev_error_(TIFFSetErrorHandler(OnError)),
      prev_error_ext_(TIFFSetErrorHandlerExt(nullptr)),
      prev_warning_(TIFFSetWarningHandler(OnWarning)),
      prev_warning_ext_(TIFFSetWarningHandlerExt(nullptr)) {
    gActiveLog = this;
}

MessageLog::~MessageLog() {
    TIFFSetErrorHandler(prev_error_);
    TIFFSetErrorHandlerExt(prev_error_ext_);
    TIFFSetWarningHandler(prev_warning_);
    TIFFSetWarningHandlerExt(prev_warning_ext_);
    // Clears the pointer only if no later log has taken it over.
    if (gActiveLog == this) gActiveLog = nullptr;
    TIFFOpenOptionsFree(options_);
}

// Allocated on first call and freed with the log; passed to Open, it routes that handle's messages
// to this log whichever log is active.
TIFFOpenOptions* MessageLog::Options() {
    if (!options_) {
        options_ = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options_, OnHandleError, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options_, OnHandleWarning, this);
    }
    return options_;
}

int MessageLog::OnHandleError(TIFF*, void* self, const char* module, const char* fmt, va_list ap) {
    static_cast<MessageLog*>(self)->Record(true, module, fmt, ap, true);
    // A nonzero return stops libtiff from also calling the global handlers, so the message is not
    // recorded twice.
    return 1;
}

int MessageLog::OnHandleWarning(TIFF*, void* self, const char* module, const char* fmt, va_list ap) {
    static_cast<MessageLog*>(self)->Record(false, module, fmt, ap, true);
    return 1;
}

void MessageLog::OnError(const char* module, const char* fmt, va_list ap) {
    // Messages that arrive while no log is active are dropped.
    if (gActiveLog) gActiveLog->Record(true, module, fmt, ap);
}

void MessageLog::OnWarning(const char* module, const char* fmt, va_list ap) {
    if (gActiveLog) gActiveLog->Record(false, module, fmt, ap);
}

void MessageLog::Record(bool error, const char* module, const char* fmt, va_list ap, bool per_handle) {
    // A null module is stored as empty; per_handle tells which route delivered the message.
    messages_.push_back({error, module ? module : "", FormatV(fmt, ap), per_handle});
}

// Message texts in arrival order, errors only; the module is not included.
std::vector<std::string> MessageLog::errors() const {
    std::vector<std::string> out;
    for (const auto& m : messages_)
        if (m.error) out.push_back(m.text);
    return out;
}

std::vector<std::string> MessageLog::warnings() const {
    std::vector<std::string> out;
    for (const auto& m : messages_)
        if (!m.error) out.push_back(m.text);
    return out;
}

// Exact match on the formatted text, not a substring.
bool MessageLog::HasError(const std::string& text) const {
    for (const auto& m : messages_)
        if (m.error && m.text == text) return true;
    return false;
}

bool MessageLog::HasWarning(const std::string& text) const {
    for (const auto& m : messages_)
        if (!m.error && m.text == text) return true;
    return false;
}

}  // namespace quarvel::test
