// Colour conversion helpers shared inside the RGBA reader.
#ifndef QUARVEL_RGBA_COLOR_H
#define QUARVEL_RGBA_COLOR_H

#include <cstdint>

#include "quarvel.h"

// 16-bit L*a*b* (L 0..65535, a and b in 1/256 units) to XYZ.
void _TIFFCIELab16ToXYZ(TIFFCIELabToRGB*, uint32_t l, int32_t a, int32_t b, float* X, float* Y,
                        float* Z);

#endif  // QUARVEL_RGBA_COLOR_H
