// Arithmetic shared by the strip and tile geometry and the data paths.
#pragma once

#include <cstdint>

#include "core/handle.h"

namespace quarvel {

// Ceiling division of 32-bit values; 0 when x + y - 1 would not fit in 32 bits
// (and for y = 0, which callers never pass).
constexpr uint32_t HowMany32(uint32_t x, uint32_t y) {
    if (y == 0 || uint64_t{x} >= (uint64_t{1} << 32) - y) return 0;
    return (x + y - 1) / y;
}
static_assert(HowMany32(7, 2) == 4 && HowMany32(0, 5) == 0 && HowMany32(0xFFFFFFFFu, 2) == 0);

// Bytes that hold a number of bits.
constexpr uint64_t BitsToBytes64(uint64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }
static_assert(BitsToBytes64(0) == 0 && BitsToBytes64(9) == 2 &&
              BitsToBytes64(~uint64_t{0}) == uint64_t{1} << 61);

// YCbCr subsampling factors allowed in either direction.
constexpr bool ValidYCbCrSubsampling(uint16_t factor) {
    return factor == 1 || factor == 2 || factor == 4;
}

// Bytes of one row of YCbCr sampling blocks across width luma samples: each
// h x v block holds h*v luma samples, then Cb and Cr.  Factors must be valid;
// products report overflow under module and give 0.
uint64_t YCbCrBlockRowSize(TIFF* tif, uint32_t width, uint16_t h, uint16_t v, const char* module);

// The default tif_defaultstripsize and tif_defaulttilesize slots.
uint32_t DefaultStripSize(TIFF* tif, uint32_t request);
void DefaultTileSize(TIFF* tif, uint32_t* width, uint32_t* length);

}  // namespace quarvel
