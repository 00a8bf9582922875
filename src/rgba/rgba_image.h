// Inside the RGBA reader: the choice of put routine and the tables it needs.
#ifndef QUARVEL_RGBA_RGBA_IMAGE_H
#define QUARVEL_RGBA_RGBA_IMAGE_H

#include <cstdint>

#include "quarvel.h"

namespace quarvel::rgba {

// Set img->put for interleaved or separate samples; false when no routine
// applies or a table could not be built (reported).
[[nodiscard]] bool PickContigPut(TIFFRGBAImage* img);
[[nodiscard]] bool PickSeparatePut(TIFFRGBAImage* img);

// Bytes of input the selected contiguous put routine reads for a w x h
// rectangle with fromskew pixels skipped after each row; lets the readers
// refuse a call that would run past their buffer.
uint64_t ContigInputBytes(const TIFFRGBAImage* img, uint32_t w, uint32_t h, int32_t fromskew);
// The same for one plane of a separate image.
uint64_t SeparateInputBytes(const TIFFRGBAImage* img, uint32_t w, uint32_t h, int32_t fromskew);

// Horizontal and vertical subsampling the selected put routine works in
// (1, 1 for everything but subsampled YCbCr).
void PutBlock(const TIFFRGBAImage* img, uint32_t* h, uint32_t* v);

}  // namespace quarvel::rgba

#endif  // QUARVEL_RGBA_RGBA_IMAGE_H
