// Open options: a plain record the caller owns, read only during an open.
#include "core/handle.h"

extern "C" {

TIFFOpenOptions* TIFFOpenOptionsAlloc(void) {
    return static_cast<TIFFOpenOptions*>(_TIFFcalloc(1, sizeof(TIFFOpenOptions)));
}

// Frees a record from TIFFOpenOptionsAlloc; the record is only read during an open, so freeing it
// once the open has returned does not touch the handle.
void TIFFOpenOptionsFree(TIFFOpenOptions* opts) { _TIFFfree(opts); }

// Stores the value with no range check; opts must not be null, since every setter dereferences it.
void TIFFOpenOptionsSetMaxSingleMemAlloc(TIFFOpenOptions* opts, tmsize max_single_mem_alloc) {
    opts->max_single_mem_alloc = max_single_mem_alloc;
}

void TIFFOpenOptionsSetMaxCumulatedMemAlloc(TIFFOpenOptions* opts, tmsize max_cumulated_mem_alloc) {
    opts->max_cumulated_mem_alloc = max_cumulated_mem_alloc;
}

void TIFFOpenOptionsSetWarnAboutUnknownTags(TIFFOpenOptions* opts, int warn_about_unknown_tags) {
    opts->warn_about_unknown_tags = warn_about_unknown_tags;
}

// The handler and its user data are stored as a pair; _TIFFReportEarlyError hands this pair to the
// handler, with a null TIFF*, for errors raised before the handle exists.
void TIFFOpenOptionsSetErrorHandlerExtR(TIFFOpenOptions* opts, TIFFErrorHandlerExtR handler,
                                        void* errorhandler_user_data) {
    opts->errorhandler = handler;
    opts->errorhandler_user_data = errorhandler_user_data;
}

void TIFFOpenOptionsSetWarningHandlerExtR(TIFFOpenOptions* opts, TIFFErrorHandlerExtR handler,
                                          void* warnhandler_user_data) {
    opts->warnhandler = handler;
    opts->warnhandler_user_data = warnhandler_user_data;
}

}  // extern "C"
