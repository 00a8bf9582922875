// Writing directories: shared by the directory writer, the rewriting of
// directories and the rational conversion.
#pragma once

#include <cstdint>

#include "core/handle.h"

// Writes the current directory: isimage for image directories (main chain
// or SubIFD), clear for custom ones; imagedone when the image is complete and
// a fresh directory is to follow.  *pdiroff (may be null) receives the
// directory's offset.  1 or 0.
[[nodiscard]] int TIFFWriteDirectorySec(TIFF* tif, int isimage, int imagedone, uint64_t* pdiroff);
// The nearest RATIONAL and SRATIONAL of a double.
void DoubleToRational(double value, uint32_t* num, uint32_t* den);
void DoubleToSrational(double value, int32_t* num, int32_t* den);

namespace quarvel {

// Unlinks the current directory from the main chain and writes it anew at
// the end of the file.  from_writer is set when the writer found that the
// directory outgrew its place.  1 or 0.
[[nodiscard]] int RewriteDirectory(TIFF* tif, bool imagedone, uint64_t* pdiroff, bool from_writer);

// TIFFStripSize64 or TIFFTileSize64, as the directory is striped or tiled.
uint64_t StrileSizeForByteCounts(TIFF* tif);
// Whether a strip or tile's byte count may exceed limit once compressed;
// decides the type of byte-count arrays.
bool StrileByteCountsMayExceed(TIFF* tif, uint64_t limit);

// Reads the entry count of the IFD at off and its next-IFD link; linkpos
// receives the link field's position.  1, or 0 after reporting under module.
[[nodiscard]] int ReadIfdCountAndLink(TIFF* tif, uint64_t off, uint64_t* next, uint64_t* linkpos,
                                      const char* module);
// Writes an offset (4 bytes classic, 8 BigTIFF, file byte order) at pos.
[[nodiscard]] bool WriteOffsetAt(TIFF* tif, uint64_t pos, uint64_t value);

}  // namespace quarvel
