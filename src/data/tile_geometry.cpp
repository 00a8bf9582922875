// Tile geometry: which tile holds a pixel and how many bytes tile rows and
// tiles occupy, computed from the current directory in 64-bit arithmetic.
//
// A tile dimension of all ones stands for the whole image extent when tiles
// are numbered and counted; the size functions take the dimensions as stored.
#include "data/geometry.h"

namespace {

// Tile extent in pixels along width, length and depth; any zero leaves nothing to divide by.
struct TileExtent {
    uint32_t dx, dy, dz;
    [[nodiscard]] bool Empty() const { return dx == 0 || dy == 0 || dz == 0; }
};

TileExtent TileNumberingExtent(const TIFFDir& td) {
    // All ones in a tile dimension is replaced by the image's extent, so such a tile spans the
    // image in that direction.
    return {td.td_tilewidth == 0xFFFFFFFFu ? td.td_imagewidth : td.td_tilewidth,
            td.td_tilelength == 0xFFFFFFFFu ? td.td_imagelength : td.td_tilelength,
            td.td_tiledepth == 0xFFFFFFFFu ? td.td_imagedepth : td.td_tiledepth};
}

}  // namespace

namespace quarvel {

void DefaultTileSize(TIFF*, uint32_t* width, uint32_t* length) {
    // The signed cast treats 0, and any value of 0x80000000 or above, as unset, giving 256.
    if (static_cast<int32_t>(*width) < 1) *width = 256;
    if (static_cast<int32_t>(*length) < 1) *length = 256;
    // At most 0x7FFFFFFF here, so rounding up cannot wrap.
    if (*width & 0xF) *width = (*width + 15) & ~0xFu;
    // Each dimension is rounded up to a multiple of 16: 100 becomes 112, 256 stays.
    if (*length & 0xF) *length = (*length + 15) & ~0xFu;
}

}  // namespace quarvel

extern "C" {

// Numbering wraps in 32 bits; callers compare the result with the tile count.
uint32_t TIFFComputeTile(TIFF* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
    const TIFFDir& td = tif->tif_dir;
    // With ImageDepth 1 any z is taken as depth 0.
    if (td.td_imagedepth == 1) z = 0;
    const TileExtent t = TileNumberingExtent(td);
    // A zero extent would divide by zero below, so such a directory yields 1 without a message.
    if (t.Empty()) return 1;
    const uint32_t across = quarvel::HowMany32(td.td_imagewidth, t.dx);
    const uint32_t down = quarvel::HowMany32(td.td_imagelength, t.dy);
    const uint32_t deep = quarvel::HowMany32(td.td_imagedepth, t.dz);
    const uint32_t plane = td.td_planarconfig == PLANARCONFIG_SEPARATE ? sample : 0;
    // Image 1024x768 with 256x256 tiles has 4 across, 3 down, 1 deep; pixel (600, 300) gives
    // 4*(3*0+1)+2 = 6, and with separate planes sample 1 skips a plane of 12 tiles, giving 18.
    return across * (down * (deep * plane + z / t.dz) + y / t.dy) + x / t.dx;
}

int TIFFCheckTile(TIFF* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
    const TIFFDir& td = tif->tif_dir;
    // Coordinates are checked against the image extent, not the tile extent; each message reports
    // the last valid index, with tif_name as the module.
    if (x >= td.td_imagewidth)
        return quarvel::fail(tif, tif->tif_name, "%lu: Col out of range, max %lu",
                             static_cast<unsigned long>(x),
                             static_cast<unsigned long>(td.td_imagewidth - 1));
    if (y >= td.td_imagelength)
        return quarvel::fail(tif, tif->tif_name, "%lu: Row out of range, max %lu",
                             static_cast<unsigned long>(y),
                             static_cast<unsigned long>(td.td_imagelength - 1));
    if (z >= td.td_imagedepth)
        return quarvel::fail(tif, tif->tif_name, "%lu: Depth out of range, max %lu",
                             static_cast<unsigned long>(z),
                             static_cast<unsigned long>(td.td_imagedepth - 1));
    // The sample is only checked for separate planes, the only case in which TIFFComputeTile uses
    // it.
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE && sample >= td.td_samplesperpixel)
        return quarvel::fail(tif, tif->tif_name, "%lu: Sample out of range, max %lu",
                             static_cast<unsigned long>(sample),
                             static_cast<unsigned long>(uint32_t{td.td_samplesperpixel} - 1));
    return 1;
}

uint32_t TIFFNumberOfTiles(TIFF* tif) {
    static const char module[] = "TIFFNumberOfTiles";
    const TIFFDir& td = tif->tif_dir;
    const TileExtent t = TileNumberingExtent(td);
    uint32_t n = 0;
    // With an empty extent the count stays 0. The 1024x768 example gives 4 × 3 × 1 = 12 tiles, 36
    // with three separate planes.
    if (!t.Empty()) {
        const uint32_t plane_tiles =
            _TIFFMultiply32(tif, quarvel::HowMany32(td.td_imagewidth, t.dx),
                            quarvel::HowMany32(td.td_imagelength, t.dy), module);
        n = _TIFFMultiply32(tif, plane_tiles, quarvel::HowMany32(td.td_imagedepth, t.dz), module);
    }
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE)
        n = _TIFFMultiply32(tif, n, td.td_samplesperpixel, module);
    return n;
}

uint64_t TIFFTileRowSize64(TIFF* tif) {
    static const char module[] = "TIFFTileRowSize64";
    static const char product[] = "TIFFTileRowSize";
    const TIFFDir& td = tif->tif_dir;
    if (td.td_tilelength == 0) {
        return quarvel::failWith(uint64_t{0}, tif, module, "Tile length is zero");
    }
    if (td.td_tilewidth == 0) {
        return quarvel::failWith(uint64_t{0}, tif, module, "Tile width is zero");
    }
    // TileWidth is used as stored, so all ones is not replaced by the image width. Example: 256
    // wide, 8 bits, 3 contiguous samples make 6144 bits, 768 bytes.
    uint64_t bits = _TIFFMultiply64(tif, td.td_bitspersample, td.td_tilewidth, product);
    if (td.td_planarconfig == PLANARCONFIG_CONTIG) {
        if (td.td_samplesperpixel == 0) {
            return quarvel::failWith(uint64_t{0}, tif, module, "Samples per pixel is zero");
        }
        bits = _TIFFMultiply64(tif, bits, td.td_samplesperpixel, product);
    }
    const uint64_t size = quarvel::BitsToBytes64(bits);
    if (size == 0) {
        return quarvel::failWith(uint64_t{0}, tif, module, "Computed tile row size is zero");
    }
    return size;
}

tmsize TIFFTileRowSize(TIFF* tif) {
    return _TIFFUInt64ToSSize(tif, TIFFTileRowSize64(tif), "TIFFTileRowSize");
}

uint64_t TIFFVTileSize64(TIFF* tif, uint32_t nrows) {
    static const char module[] = "TIFFVTileSize64";
    const TIFFDir& td = tif->tif_dir;
    // A zero tile dimension yields 0 with no message, unlike TIFFTileRowSize64.
    if (td.td_tilelength == 0 || td.td_tilewidth == 0 || td.td_tiledepth == 0) return 0;
    if (td.td_planarconfig == PLANARCONFIG_CONTIG && td.td_photometric == PHOTOMETRIC_YCBCR &&
        td.td_samplesperpixel == 3 && !isUpSampled(tif)) {
        const uint16_t h = td.td_ycbcrsubsampling[0];
        const uint16_t v = td.td_ycbcrsubsampling[1];
        if (!quarvel::ValidYCbCrSubsampling(h) || !quarvel::ValidYCbCrSubsampling(v)) {
            return quarvel::failWith(uint64_t{0}, tif, module, "Invalid YCbCr subsampling (%dx%d)",
                                     h, v);
        }
        const uint64_t block_row = quarvel::YCbCrBlockRowSize(tif, td.td_tilewidth, h, v, module);
        // With tiles 256 wide, 2x2 subsampling and 8 bits: 128 blocks of 6 samples are 768 bytes
        // per block row, and 256 rows make 128 block rows, 98304 bytes.
        return _TIFFMultiply64(tif, block_row, quarvel::HowMany32(nrows, v), module);
    }
    // Without subsampling, the 256-row tile of the same example takes 256 × 768 = 196608 bytes.
    return _TIFFMultiply64(tif, nrows, TIFFTileRowSize64(tif), module);
}

tmsize TIFFVTileSize(TIFF* tif, uint32_t nrows) {
    return _TIFFUInt64ToSSize(tif, TIFFVTileSize64(tif, nrows), "TIFFVTileSize");
}

// TileLength is passed as stored, so all ones is not mapped to the image length here.
uint64_t TIFFTileSize64(TIFF* tif) { return TIFFVTileSize64(tif, tif->tif_dir.td_tilelength); }

tmsize TIFFTileSize(TIFF* tif) {
    return _TIFFUInt64ToSSize(tif, TIFFTileSize64(tif), "TIFFTileSize");
}

void TIFFDefaultTileSize(TIFF* tif, uint32_t* width, uint32_t* length) {
    // A null pointer returns before the hook, which would otherwise write through it.
    if (!width || !length) return;
    tif->tif_defaulttilesize(tif, width, length);
}

}  // extern "C"
