// The platform layer: default message handlers writing to standard error.
#pragma once

#include <cstdarg>

namespace quarvel {

[[gnu::format(printf, 2, 0)]] void DefaultErrorHandler(const char* module, const char* fmt,
                                                       va_list ap);
[[gnu::format(printf, 2, 0)]] void DefaultWarningHandler(const char* module, const char* fmt,
                                                         va_list ap);

}  // namespace quarvel
