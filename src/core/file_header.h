// The file header: the records the handle keeps and their sizes on disk.
#pragma once

#include <cstdint>

// The header as kept in the handle, always in host byte order.
struct TIFFHeaderCommon {
    uint16_t tiff_magic;
    uint16_t tiff_version;
};

struct TIFFHeaderClassic {
    uint16_t tiff_magic;
    uint16_t tiff_version;
    uint32_t tiff_diroff;
};

struct TIFFHeaderBig {
    uint16_t tiff_magic;
    uint16_t tiff_version;
    uint16_t tiff_offsetsize;
    uint16_t tiff_unused;
    uint64_t tiff_diroff;
};

union TIFFHeaderUnion {
    TIFFHeaderCommon common;
    TIFFHeaderClassic classic;
    TIFFHeaderBig big;
};
static_assert(sizeof(TIFFHeaderClassic) == 8 && sizeof(TIFFHeaderBig) == 16);

namespace quarvel {

inline constexpr uint16_t kClassicHeaderSize = 8;
inline constexpr uint16_t kBigHeaderSize = 16;
inline constexpr uint16_t kBigOffsetSize = 8;

}  // namespace quarvel
