// Shared by the directory writer and the rewriting of directories.
#pragma once

#include <cstdint>

#include "core/handle.h"

namespace quarvel {

// Unlinks the current directory from the main chain and writes it anew at
// the end of the file.  from_writer is set when the writer found that the
// directory outgrew its place.  1 or 0.
int RewriteDirectory(TIFF* tif, bool imagedone, uint64_t* pdiroff, bool from_writer);

// TIFFStripSize64 or TIFFTileSize64, as the directory is striped or tiled.
uint64_t StrileSizeForByteCounts(TIFF* tif);
// Whether a strip or tile's byte count may exceed limit once compressed;
// decides the type of byte-count arrays.
bool StrileByteCountsMayExceed(TIFF* tif, uint64_t limit);

// Reads the entry count of the IFD at off and its next-IFD link; linkpos
// receives the link field's position.  1, or 0 after reporting under module.
int ReadIfdCountAndLink(TIFF* tif, uint64_t off, uint64_t* next, uint64_t* linkpos,
                        const char* module);
// Writes an offset (4 bytes classic, 8 BigTIFF, file byte order) at pos.
[[nodiscard]] bool WriteOffsetAt(TIFF* tif, uint64_t pos, uint64_t value);

}  // namespace quarvel
