// Error and warning reporting: process-wide and per-handle handlers.
#include <cstdarg>

#include "core/default_handlers.h"
#include "core/handle.h"

namespace {

// Process-wide handlers used when no per-handle handler takes a message: the plain slots start at
// the default handlers, the Ext slots start empty, and ReportGlobal skips any slot that is null.
constinit TIFFErrorHandler gErrorHandler = quarvel::DefaultErrorHandler;
constinit TIFFErrorHandlerExt gErrorHandlerExt = nullptr;
constinit TIFFErrorHandler gWarningHandler = quarvel::DefaultWarningHandler;
constinit TIFFErrorHandlerExt gWarningHandlerExt = nullptr;

// Every handler receives a fresh copy of the argument list from its start.
void ReportGlobal(TIFFErrorHandler plain, TIFFErrorHandlerExt ext, thandle clientdata,
                  const char* module, const char* fmt, va_list ap) {
    // Both the plain and the Ext handler run when both are set, each on its own va_copy, because a
    // va_list may be read only once and the caller's ap must stay usable.
    if (plain) {
        va_list copy;
        va_copy(copy, ap);
        plain(module, fmt, copy);
        va_end(copy);
    }
    if (ext) {
        va_list copy;
        va_copy(copy, ap);
        ext(clientdata, module, fmt, copy);
        va_end(copy);
    }
}

// Returns true when the per-handle handler took the message.
bool ReportToHandle(TIFF* tif, TIFFErrorHandlerExtR handler, void* user_data, const char* module,
                    const char* fmt, va_list ap) {
    // A handler that returns 0, like a missing one, makes this return false, and the caller then
    // passes the message on to the process-wide handlers.
    if (!handler) return false;
    va_list copy;
    va_copy(copy, ap);
    const int handled = handler(tif, user_data, module, fmt, copy);
    va_end(copy);
    return handled != 0;
}

}  // namespace

namespace quarvel {

void ReportErrorV(TIFF* tif, const char* module, const char* fmt, va_list ap) {
    // The per-handle handler is tried first; the global handlers see the message only when the
    // handle is null or its handler declined it.
    if (tif && ReportToHandle(tif, tif->tif_errorhandler, tif->tif_errorhandler_user_data, module,
                              fmt, ap))
        return;
    // Ext handlers get the handle's client data, or null when there is no handle.
    ReportGlobal(gErrorHandler, gErrorHandlerExt, tif ? tif->tif_clientdata : nullptr, module, fmt,
                 ap);
}

void ReportWarningV(TIFF* tif, const char* module, const char* fmt, va_list ap) {
    if (tif &&
        ReportToHandle(tif, tif->tif_warnhandler, tif->tif_warnhandler_user_data, module, fmt, ap))
        return;
    ReportGlobal(gWarningHandler, gWarningHandlerExt, tif ? tif->tif_clientdata : nullptr, module,
                 fmt, ap);
}

}  // namespace quarvel

extern "C" {

// Each setter returns the previous handler so a caller can restore it later; passing null silences
// that slot, since ReportGlobal skips null handlers.
TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) {
    const TIFFErrorHandler prev = gErrorHandler;
    gErrorHandler = handler;
    return prev;
}

TIFFErrorHandlerExt TIFFSetErrorHandlerExt(TIFFErrorHandlerExt handler) {
    const TIFFErrorHandlerExt prev = gErrorHandlerExt;
    gErrorHandlerExt = handler;
    return prev;
}

TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) {
    const TIFFErrorHandler prev = gWarningHandler;
    gWarningHandler = handler;
    return prev;
}

TIFFErrorHandlerExt TIFFSetWarningHandlerExt(TIFFErrorHandlerExt handler) {
    const TIFFErrorHandlerExt prev = gWarningHandlerExt;
    gWarningHandlerExt = handler;
    return prev;
}

// The plain entry points bypass any per-handle handler and pass null client data.
void TIFFError(const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ReportGlobal(gErrorHandler, gErrorHandlerExt, nullptr, module, fmt, ap);
    va_end(ap);
}

void TIFFErrorExt(thandle clientdata, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ReportGlobal(gErrorHandler, gErrorHandlerExt, clientdata, module, fmt, ap);
    va_end(ap);
}

// The R variants take a handle, so its own error handler, when set and accepting, takes precedence
// over the global ones.
void TIFFErrorExtR(TIFF* tif, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    quarvel::ReportErrorV(tif, module, fmt, ap);
    va_end(ap);
}

void TIFFWarning(const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ReportGlobal(gWarningHandler, gWarningHandlerExt, nullptr, module, fmt, ap);
    va_end(ap);
}

void TIFFWarningExt(thandle clientdata, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ReportGlobal(gWarningHandler, gWarningHandlerExt, clientdata, module, fmt, ap);
    va_end(ap);
}

void TIFFWarningExtR(TIFF* tif, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    quarvel::ReportWarningV(tif, module, fmt, ap);
    va_end(ap);
}

}  // extern "C"

// For errors raised during an open, before a TIFF exists: the options' handler is called with a
// null TIFF*, and opts itself may be null, in which case only the global handlers run.
void _TIFFReportEarlyError(TIFFOpenOptions* opts, thandle clientdata, const char* module,
                           const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (!(opts && ReportToHandle(nullptr, opts->errorhandler, opts->errorhandler_user_data, module,
                                 fmt, ap)))
        ReportGlobal(gErrorHandler, gErrorHandlerExt, clientdata, module, fmt, ap);
    va_end(ap);
}

namespace quarvel {

// Returns 0 so that an int function failing with 0 can report and return in one statement, as in
// return fail(...).
int fail(TIFF* tif, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    quarvel::ReportErrorV(tif, module, fmt, ap);
    va_end(ap);
    return 0;
}

// Returns 1, the success value, for paths that warn and then carry on.
int warn(TIFF* tif, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    quarvel::ReportWarningV(tif, module, fmt, ap);
    va_end(ap);
    return 1;
}

void warning(TIFF* tif, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    quarvel::ReportWarningV(tif, module, fmt, ap);
    va_end(ap);
}

}  // namespace quarvel
