/*
 * quarvelstream.h: open TIFF data held in C++ standard streams.
 *
 * The stream stays the caller's: it must outlive the handle, and the
 * library never closes or flushes it (flush it after TIFFClose).  Offsets
 * in the TIFF data count from the stream's position at open, so the data
 * may follow other bytes in the stream.  A stream that fails or throws is
 * a failed read or write for the library; no exception leaves it.
 */
#ifndef QUARVELSTREAM_H
#define QUARVELSTREAM_H

#include "quarvel.h"

#ifdef __cplusplus
#include <iosfwd>

#pragma GCC visibility push(default)
/* Starts a new TIFF at the stream's put position (mode "wm").  Any output
 * stream takes several directories; going back to a written directory or
 * rewriting one reads through the stream's buffer, so it needs a buffer that
 * allows input (std::stringstream, std::fstream).  Returns NULL after
 * reporting on failure. */
TIFF *TIFFStreamOpen(const char *name, std::ostream *os);
/* Reads a TIFF that starts at the stream's get position (mode "rm").
 * Returns NULL after reporting on failure. */
TIFF *TIFFStreamOpen(const char *name, std::istream *is);
#pragma GCC visibility pop
#endif

#endif /* QUARVELSTREAM_H */
