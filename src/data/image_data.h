// Reading and writing image data: the internal operations other folders
// (the directory writer, the codecs) and the tests use.
#pragma once

#include <cstdint>

#include "core/handle.h"

// ---- Reading image data (image_read.cpp) ----
// Load the raw bytes of a strip or tile and start the codec on them; 1 or 0.
[[nodiscard]] int TIFFFillStrip(TIFF* tif, uint32_t strip);
[[nodiscard]] int TIFFFillTile(TIFF* tif, uint32_t tile);
// Start the codec on the loaded bytes of a strip or tile; 1 or 0.
[[nodiscard]] int TIFFStartStrip(TIFF* tif, uint32_t strip);
[[nodiscard]] int TIFFStartTile(TIFF* tif, uint32_t tile);
// Decode into *buf, allocating alloc_size bytes (at least the decoded count)
// when *buf is null, only after the encoded bytes were loaded; the decoded
// count or -1.  The caller frees *buf with _TIFFfreeExt.
tmsize _TIFFReadEncodedStripAndAllocBuffer(TIFF* tif, uint32_t strip, void** buf, tmsize alloc_size,
                                           tmsize read_size);
tmsize _TIFFReadEncodedTileAndAllocBuffer(TIFF* tif, uint32_t tile, void** buf, tmsize alloc_size,
                                          tmsize read_size);
tmsize _TIFFReadTileAndAllocBuffer(TIFF* tif, void** buf, tmsize alloc_size, uint32_t x, uint32_t y,
                                   uint32_t z, uint16_t sample);

// ---- Writing image data (image_write.cpp, strile_append.cpp) ----
// Appends cc encoded bytes to a strip or tile, placing a strip or tile that
// starts (in its old space when they fit, else at the end of the file); the
// only writer of image bytes.  1, or 0 after reporting.
[[nodiscard]] int TIFFAppendToStrip(TIFF* tif, uint32_t strile, const uint8_t* data, tmsize cc);
// Writes the encoded bytes buffered in tif_rawdata to the current strip or
// tile and empties the buffer; 1 when there was nothing to write.
[[nodiscard]] int _TIFFFlushRawData(TIFF* tif);
