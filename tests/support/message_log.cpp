/*
 * Records the library's error and warning reports into a MessageLog. The constructor installs
 * process-wide recorders and keeps the four handlers they replace, and a file-scope pointer routes
 * those process-wide callbacks to the most recently constructed log. The per-handle handlers from
 * Options() carry the log itself as their context pointer, mark their messages per_handle and
 * return 1. Every route ends in Record, which expands the format with FormatV; the query methods
 * then scan the recorded list in insertion order.
 */
#include "support/memfile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quarvel::test {

namespace {
// Points at the most recently constructed log; a destructor clears it only while it still names
// that log.
MessageLog* gActiveLog = nullptr;
}  // namespace

// The handlers hand over the library's own formats; the kit only expands them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string FormatV(const char* fmt, va_list ap) {
    // vsnprintf consumes the va_list, so the sizing pass works on a copy and leaves the original
    // ap for the second pass.
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A negative size result, which is a format error, yields an empty string. The second pass is
    // given n+1 bytes so that its terminating NUL lands on the string's own terminator slot and
    // all n characters fit.
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}
#pragma GCC diagnostic pop

// Each setter returns the handler it replaced, so these initializers capture the previous four
// handlers while installing the recorders; the Ext handlers are set to null, leaving only the
// recorders on the process-wide path.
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
    if (gActiveLog == this) gActiveLog = nullptr;
    // options_ stays null unless Options() was called; it is freed only after the handlers are
    // restored.
    TIFFOpenOptionsFree(options_);
}

// Allocated on the first call and reused afterwards, so repeated calls return the same object and
// any limits a test set on it persist.
TIFFOpenOptions* MessageLog::Options() {
    if (!options_) {
        options_ = TIFFOpenOptionsAlloc();
        // The log passes itself as the handlers' context, so per-handle messages reach this log
        // without going through gActiveLog.
        TIFFOpenOptionsSetErrorHandlerExtR(options_, OnHandleError, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options_, OnHandleWarning, this);
    }
    return options_;
}

int MessageLog::OnHandleError(TIFF*, void* self, const char* module, const char* fmt, va_list ap) {
    static_cast<MessageLog*>(self)->Record(true, module, fmt, ap, true);
    // Returning 1 reports the message as handled, so the process-wide recorders do not record it a
    // second time.
    return 1;
}

int MessageLog::OnHandleWarning(TIFF*, void* self, const char* module, const char* fmt,
                                va_list ap) {
    static_cast<MessageLog*>(self)->Record(false, module, fmt, ap, true);
    return 1;
}

void MessageLog::OnError(const char* module, const char* fmt, va_list ap) {
    if (gActiveLog) gActiveLog->Record(true, module, fmt, ap);
}

void MessageLog::OnWarning(const char* module, const char* fmt, va_list ap) {
    if (gActiveLog) gActiveLog->Record(false, module, fmt, ap);
}

void MessageLog::Record(bool error, const char* module, const char* fmt, va_list ap,
                        bool per_handle) {
    // A null module is stored as an empty string.
    messages_.push_back({error, module ? module : "", FormatV(fmt, ap), per_handle});
}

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
