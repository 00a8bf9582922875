// Strip geometry: where a row lives and how many bytes scanlines and strips
// occupy, computed from the current directory in 64-bit arithmetic.
//
// The YCbCr subsampling is read from the directory members, which hold the
// default factors (2, 2) until the tag is set.
#include "data/geometry.h"

namespace {

// Packed YCbCr means contiguous planes, YCbCr photometric and data that isUpSampled does not
// report as upsampled; only then do the size functions count subsampled blocks instead of pixel
// samples.
bool StripIsPackedYCbCr(const TIFF* tif) {
    const TIFFDir& td = tif->tif_dir;
    return td.td_planarconfig == PLANARCONFIG_CONTIG && td.td_photometric == PHOTOMETRIC_YCBCR &&
           !isUpSampled(tif);
}

}  // namespace

namespace quarvel {

// Each block holds h*v luma samples plus two chroma samples, so a block row has blocks times h*v+2
// samples, times BitsPerSample bits. With width 100, 2x2 and 8 bits: 50 blocks, 300 samples, 2400
// bits, 300 bytes.
uint64_t YCbCrBlockRowSize(TIFF* tif, uint32_t width, uint16_t h, uint16_t v, const char* module) {
    const uint32_t blocks = HowMany32(width, h);
    const uint64_t samples = _TIFFMultiply64(tif, blocks, uint64_t{h} * v + 2, module);
    return BitsToBytes64(_TIFFMultiply64(tif, samples, tif->tif_dir.td_bitspersample, module));
}

// Strips of about 8 KiB.
uint32_t DefaultStripSize(TIFF* tif, uint32_t request) {
    // The signed cast sends 0, and any value of 0x80000000 or above, to the default.
    if (static_cast<int32_t>(request) > 0) return request;
    uint64_t scanline = TIFFScanlineSize64(tif);
    if (scanline > 8192) return 1;
    // A zero scanline size, the error result of TIFFScanlineSize64, is taken as 1 byte, giving
    // 8192 rows; a scanline of 1000 bytes gives 8 rows.
    if (scanline == 0) scanline = 1;
    return static_cast<uint32_t>(8192 / scanline);
}

}  // namespace quarvel

extern "C" {

uint32_t TIFFComputeStrip(TIFF* tif, uint32_t row, uint16_t sample) {
    static const char module[] = "TIFFComputeStrip";
    const TIFFDir& td = tif->tif_dir;
    if (td.td_rowsperstrip == 0) {
        return quarvel::failWith(uint32_t{0}, tif, module,
                                 "Cannot compute strip: RowsPerStrip is zero");
    }
    // Separate planes are numbered plane after plane: with 16 rows per strip and 10 strips per
    // image, row 40 of sample 1 is strip 2 + 10 = 12.
    uint32_t strip = row / td.td_rowsperstrip;
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE) {
        if (sample >= td.td_samplesperpixel) {
            return quarvel::failWith(uint32_t{0}, tif, module, "%lu: Sample out of range, max %lu",
                                     static_cast<unsigned long>(sample),
                                     static_cast<unsigned long>(td.td_samplesperpixel));
        }
        strip += uint32_t{sample} * td.td_stripsperimage;
    }
    return strip;
}

uint32_t TIFFNumberOfStrips(TIFF* tif) {
    static const char module[] = "TIFFNumberOfStrips";
    const TIFFDir& td = tif->tif_dir;
    if (td.td_rowsperstrip == 0) {
        TIFFWarningExtR(tif, module, "RowsPerStrip is zero");
        return 0;
    }
    // RowsPerStrip of all ones means one strip per plane, whatever the image length.
    uint32_t n = td.td_rowsperstrip == 0xFFFFFFFFu
                     ? 1
                     : quarvel::HowMany32(td.td_imagelength, td.td_rowsperstrip);
    // With separate planes each sample has its own set of strips.
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE)
        n = _TIFFMultiply32(tif, n, td.td_samplesperpixel, module);
    return n;
}

uint64_t TIFFScanlineSize64(TIFF* tif) {
    static const char module[] = "TIFFScanlineSize64";
    const TIFFDir& td = tif->tif_dir;
    uint64_t size;
    if (td.td_planarconfig == PLANARCONFIG_CONTIG) {
        if (StripIsPackedYCbCr(tif) && td.td_samplesperpixel == 3) {
            const uint16_t h = td.td_ycbcrsubsampling[0];
            const uint16_t v = td.td_ycbcrsubsampling[1];
            if (!quarvel::ValidYCbCrSubsampling(h) || !quarvel::ValidYCbCrSubsampling(v)) {
                return quarvel::failWith(uint64_t{0}, tif, module, "Invalid YCbCr subsampling");
            }
            // A block row covers v image rows.
            size = quarvel::YCbCrBlockRowSize(tif, td.td_imagewidth, h, v, module) / v;
        } else {
            const uint64_t samples =
                _TIFFMultiply64(tif, td.td_imagewidth, td.td_samplesperpixel, module);
            size =
                quarvel::BitsToBytes64(_TIFFMultiply64(tif, samples, td.td_bitspersample, module));
        }
    } else {
        // A separate-plane scanline holds one sample per pixel, so SamplesPerPixel is left out.
        size = quarvel::BitsToBytes64(
            _TIFFMultiply64(tif, td.td_imagewidth, td.td_bitspersample, module));
    }
    if (size == 0) {
        return quarvel::failWith(uint64_t{0}, tif, module, "Computed scanline size is zero");
    }
    return size;
}

tmsize TIFFScanlineSize(TIFF* tif) {
    return _TIFFUInt64ToSSize(tif, TIFFScanlineSize64(tif), "TIFFScanlineSize");
}

uint64_t TIFFVStripSize64(TIFF* tif, uint32_t nrows) {
    static const char module[] = "TIFFVStripSize64";
    const TIFFDir& td = tif->tif_dir;
    // nrows of all ones means the whole image length.
    if (nrows == 0xFFFFFFFFu) nrows = td.td_imagelength;
    if (!StripIsPackedYCbCr(tif))
        return _TIFFMultiply64(tif, nrows, TIFFScanlineSize64(tif), module);
    if (td.td_samplesperpixel != 3) {
        return quarvel::failWith(uint64_t{0}, tif, module, "Invalid td_samplesperpixel value");
    }
    const uint16_t h = td.td_ycbcrsubsampling[0];
    const uint16_t v = td.td_ycbcrsubsampling[1];
    if (!quarvel::ValidYCbCrSubsampling(h) || !quarvel::ValidYCbCrSubsampling(v)) {
        return quarvel::failWith(uint64_t{0}, tif, module, "Invalid YCbCr subsampling (%dx%d)", h,
                                 v);
    }
    const uint64_t block_row = quarvel::YCbCrBlockRowSize(tif, td.td_imagewidth, h, v, module);
    // Rows are counted in block rows: 16 rows with v = 2 make 8 block rows, 8 × 300 = 2400 bytes
    // in the width 100 example.
    return _TIFFMultiply64(tif, block_row, quarvel::HowMany32(nrows, v), module);
}

tmsize TIFFVStripSize(TIFF* tif, uint32_t nrows) {
    return _TIFFUInt64ToSSize(tif, TIFFVStripSize64(tif, nrows), "TIFFVStripSize");
}

uint64_t TIFFStripSize64(TIFF* tif) {
    const TIFFDir& td = tif->tif_dir;
    // Clamping to ImageLength keeps a RowsPerStrip of all ones, or one larger than the image, from
    // sizing a strip past the image's rows.
    const uint32_t rows =
        td.td_rowsperstrip < td.td_imagelength ? td.td_rowsperstrip : td.td_imagelength;
    return TIFFVStripSize64(tif, rows);
}

tmsize TIFFStripSize(TIFF* tif) {
    return _TIFFUInt64ToSSize(tif, TIFFStripSize64(tif), "TIFFStripSize");
}

uint64_t TIFFRawStripSize64(TIFF* tif, uint32_t strip) {
    const uint64_t bytecount = TIFFGetStrileByteCount(tif, strip);
    if (bytecount == 0) {
        // A byte count of zero is reported and turned into all ones, which TIFFRawStripSize maps
        // to -1.
        return quarvel::failWith(~uint64_t{0}, tif, "TIFFRawStripSize64",
                                 "%lu: Invalid strip byte count, strip %lu", 0ul,
                                 static_cast<unsigned long>(strip));
    }
    return bytecount;
}

tmsize TIFFRawStripSize(TIFF* tif, uint32_t strip) {
    const uint64_t size = TIFFRawStripSize64(tif, strip);
    if (size == ~uint64_t{0}) return -1;
    return _TIFFUInt64ToSSize(tif, size, "TIFFRawStripSize");
}

uint32_t TIFFDefaultStripSize(TIFF* tif, uint32_t request) {
    // The result depends on the function installed in tif_defaultstripsize.
    return tif->tif_defaultstripsize(tif, request);
}

uint64_t TIFFRasterScanlineSize64(TIFF* tif) {
    static const char module[] = "TIFFRasterScanlineSize64";
    const TIFFDir& td = tif->tif_dir;
    const uint64_t bits = _TIFFMultiply64(tif, td.td_bitspersample, td.td_imagewidth, module);
    if (td.td_planarconfig == PLANARCONFIG_CONTIG)
        return quarvel::BitsToBytes64(_TIFFMultiply64(tif, bits, td.td_samplesperpixel, module));
    // Each plane's row is whole bytes before the planes are added up.
    return _TIFFMultiply64(tif, quarvel::BitsToBytes64(bits), td.td_samplesperpixel, module);
}

tmsize TIFFRasterScanlineSize(TIFF* tif) {
    return _TIFFUInt64ToSSize(tif, TIFFRasterScanlineSize64(tif), "TIFFRasterScanlineSize");
}

}  // extern "C"
