// Opening a fuzzer's input: a view of the const input (support/memfile.h),
// so the map procedure hands out the input itself, which libFuzzer checks is
// never written to.
#pragma once

#include <cstdint>

#include "quarvel.h"
#include "support/memfile.h"

namespace quarvel::fuzz {

using test::MemFile;

// Per-handle handlers that take every message, so nothing is printed.
inline int Swallow(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Opens the file through all seven procedures with a cumulated memory limit
// and message-swallowing handlers; null when the open fails.
inline TIFF* OpenInput(MemFile* file, const char* mode, tmsize max_cumulated_alloc,
                       int warn_about_unknown_tags = 0) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr) return nullptr;
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts, max_cumulated_alloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, Swallow, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, Swallow, nullptr);
    TIFFOpenOptionsSetWarnAboutUnknownTags(opts, warn_about_unknown_tags);
    TIFF* tif = file->Open(mode, opts, "fuzz.tif");
    TIFFOpenOptionsFree(opts);
    return tif;
}

// Silences the process-wide handlers, which see the messages issued before
// a handle exists (LLVMFuzzerInitialize).
inline int SilenceGlobalHandlers() {
    TIFFSetErrorHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
    return 0;
}

}  // namespace quarvel::fuzz
