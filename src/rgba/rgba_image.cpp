// The RGBA reader: acceptance test, set-up, and the strip and tile walkers
// that hand rectangles of decoded samples to the put routines.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/handle.h"
#include "data/image_data.h"
#include "quarvel.h"
#include "rgba/rgba_image.h"

namespace quarvel::rgba {
namespace {

// Converts a TIFF image, a single strip or a single tile into a raster of 32-bit pixels.
// TIFFRGBAImageOK checks whether the sample depth, sample layout, photometric and compression can
// be handled. TIFFRGBAImageBegin repeats those checks while filling a TIFFRGBAImage: it copies any
// colormap, picks one of four get walkers (strip or tile, interleaved or one plane per sample) and
// calls PickContigPut or PickSeparatePut to choose the put routine. TIFFRGBAImageGet clips the
// request to the rows below row_offset and runs the walker. The walker decodes each strip or tile,
// bounds-checks the bytes to be converted and hands the put routine a rectangle with input and
// output skews, filling rows top-down or bottom-up and mirroring them afterwards to match
// wanted_orientation. TIFFRGBAImageEnd frees the tables the image holds.
constexpr size_t kMessageSize = 1024;
constexpr uint32_t kSgiLogDataFormat = 65560;  // the SGILog codec's output pseudo-tag
// Value that Begin stores in that pseudo-tag for LogL and LogLuv images, after which they are
// converted as 8-bit samples.
constexpr int kSgiLog8Bit = 3;

void Say(char* emsg, const char* fmt, ...) QUARVEL_PRINTF(2, 3);
// Formats into the caller's message buffer, which must have room for kMessageSize bytes; vsnprintf
// truncates longer text and still ends it with a terminator.
void Say(char* emsg, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(emsg, kMessageSize, fmt, ap);
    va_end(ap);
}

// Shared so that the accept test and the set-up name the tag the same way in their messages.
const char kPhotometricTag[] = "PhotometricInterpretation";

// Used only when the photometric tag is missing: one-channel data in one of these CCITT schemes
// then defaults to white-is-zero, and other one-channel data to black-is-zero.
bool IsCcitt(uint16_t compression) {
    return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
           compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
}

// ---- Orientation ----

constexpr int kFlipVertically = 1;
constexpr int kFlipHorizontally = 2;

// Returns the kFlip bits that turn the file's orientation into wanted_orientation.
int Flips(const TIFFRGBAImage* img) {
    int from = img->orientation;
    int to = img->wanted_orientation;
    // An orientation outside 1..8 on either side means no flipping at all.
    if (from < 1 || from > 8 || to < 1 || to > 8) return 0;
    // Folding 5..8 onto 1..4 keeps only each orientation's top/bottom and left/right sense; no
    // row/column transpose is ever done here.
    if (from > 4) from -= 4;
    if (to > 4) to -= 4;
    const auto is_bottom = [](int o) { return o == 3 || o == 4; };
    const auto is_right = [](int o) { return o == 2 || o == 3; };
    int flips = 0;
    // Example: file orientation 1 (top-left) read into the default 4 (bottom-left) differs only in
    // its vertical sense, so only kFlipVertically is set.
    if (is_bottom(from) != is_bottom(to)) flips |= kFlipVertically;
    if (is_right(from) != is_right(to)) flips |= kFlipHorizontally;
    return flips;
}

// Mirrors the first wmin pixels of each of h rows in place by swapping from both ends inward;
// pixels from wmin up to w are left untouched. Walkers run it once, after the whole raster is
// filled.
void FlipRows(uint32_t* raster, uint32_t w, uint32_t wmin, uint32_t h) {
    for (uint32_t y = 0; y < h; ++y) {
        uint32_t* left = raster + static_cast<size_t>(y) * w;
        uint32_t* right = left + wmin - 1;
        while (left < right) {
            const uint32_t t = *left;
            *left++ = *right;
            *right-- = t;
        }
    }
}

// Start of raster row y of a w-wide raster.
uint32_t* RowOf(uint32_t* raster, uint32_t w, uint32_t y) {
    // Widening y before the multiply keeps y * w from wrapping in 32 bits on large rasters.
    return raster + static_cast<size_t>(y) * w;
}

// Guards values that are narrowed to int32_t before being passed on as skews.
bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// ---- Get routines ----

// Bytes each pixel of interleaved data takes in a row (0 for packed bits).
uint64_t ContigPixelBytes(const TIFFRGBAImage* img) {
    // Packed samples below 8 bits give 0, so on such data callers add no byte offset for
    // col_offset.
    if (img->bitspersample < 8) return 0;
    // Example: 4 samples of 16 bits take 4 * 2 = 8 bytes per pixel.
    return static_cast<uint64_t>(img->samplesperpixel) * (img->bitspersample / 8);
}

// Walker for interleaved strips. It converts w x h pixels starting at row_offset and col_offset,
// one run of rows bounded by a strip per pass, and returns 1 on success or 0 after any failure.
int gtStripContig(TIFFRGBAImage* img, uint32_t* raster, uint32_t w, uint32_t h) {
    static const char module[] = "gtStripContig";
    TIFF* tif = img->tif;
    // A column offset outside the image would make the width subtractions below wrap.
    if (img->col_offset < 0 || static_cast<uint32_t>(img->col_offset) >= img->width) {
        return failWith(0, tif, TIFFFileName(tif),
                        "Error in %s: column offset %d exceeds image width %d", module,
                        img->col_offset, static_cast<int>(img->width));
    }
    // The default 1 x 1 means no subsampling; subv is only used to round row counts up to whole
    // vertical subsampling periods.
    uint16_t subh = 1;
    uint16_t subv = 1;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &subh, &subv);
    // Rounding rows by subv below would otherwise divide by zero.
    if (subv == 0) return failWith(0, tif, TIFFFileName(tif), "Invalid vertical YCbCr subsampling");
    const int flips = Flips(img);
    // wmin is the number of columns actually converted: the requested width clipped to what lies
    // right of col_offset. Width 120, col_offset 30 and w 100 give 90.
    const uint32_t wmin = w < img->width - static_cast<uint32_t>(img->col_offset)
                              ? w
                              : img->width - static_cast<uint32_t>(img->col_offset);
    int64_t toskew = 0;
    int64_t y = 0;
    // Bottom-up filling starts at the last raster row. After a row of wmin pixels, toskew reaches
    // the start of the next row to fill: with w 100 and wmin 90 it is -190 going up and 10 going
    // down.
    if (flips & kFlipVertically) {
        // This bound keeps w + wmin (wmin is at most w) below INT32_MAX, so the narrowed toskew
        // stays exact.
        if (w > 1073741823U) return failWith(0, tif, TIFFFileName(tif), "Width overflow");
        y = static_cast<int64_t>(h) - 1;
        toskew = -(static_cast<int64_t>(w) + wmin);
    } else {
        toskew = static_cast<int64_t>(w) - wmin;
    }
    uint32_t rowsperstrip = 0;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsperstrip);
    // The strip arithmetic below divides by rowsperstrip.
    if (rowsperstrip == 0) return failWith(0, tif, TIFFFileName(tif), "rowsperstrip is zero");
    // Each row skips the pixels it does not convert, on both sides of a
    // column offset.
    if (!FitsInt32(toskew) || img->width - wmin > INT32_MAX)
        return failWith(0, tif, TIFFFileName(tif), "Width overflow");
    // Example: width 120 and wmin 90 leave 30 input pixels per row that are not converted.
    const auto fromskew = static_cast<int32_t>(img->width - wmin);

    // Subsampled YCbCr is stored in whole blocks: address it by block rows
    // (a row count rounded down would cut the last block of each row short).
    uint32_t bh = 1;
    uint32_t bv = 1;
    // PutBlock sets the block width and height used below; 1 x 1 selects plain scanline
    // addressing.
    PutBlock(img, &bh, &bv);
    const uint64_t scanline = static_cast<uint64_t>(TIFFScanlineSize(tif));
    // A block row holds ceil(width / bh) blocks, each of bh * bv luma samples plus 2 chroma
    // samples. Width 10 with 2 x 2 blocks gives 5 * 6 = 30 bytes.
    const uint64_t block_row =
        bh == 1 && bv == 1 ? scanline
                           : (static_cast<uint64_t>(img->width) + bh - 1) / bh * (bh * bv + 2);
    // The walker never decodes or addresses more than one strip's decoded size.
    const tmsize capacity = TIFFStripSize(tif);
    if (capacity <= 0) return 0;
    const uint64_t pixel_bytes = ContigPixelBytes(img);

    void* buf = nullptr;
    int ret = 1;
    // Each pass covers the rows from r up to the end of r's strip or up to h, whichever comes
    // first.
    for (uint32_t row = 0; row < h;) {
        const uint32_t r = row + static_cast<uint32_t>(img->row_offset);
        // Example: rowsperstrip 16, row_offset 20 and row 0 give r 20, in_strip 4, and at most 12
        // rows in this pass.
        const uint32_t in_strip = r % rowsperstrip;
        uint32_t nrow = rowsperstrip - in_strip;
        if (nrow > h - row) nrow = h - row;
        uint64_t nrowsub = nrow;
        // Rounds up to whole subsampling periods, so the last partial period is decoded too: 5
        // rows with subv 2 become 6.
        if (nrowsub % subv) nrowsub += subv - nrowsub % subv;
        uint64_t start = 0;
        uint64_t bytes = 0;
        if (bv > 1 || bh > 1) {
            // Block addressing: in_strip / bv whole block rows come before the first wanted row,
            // and bytes covers those plus enough block rows for nrowsub rows.
            start = in_strip / bv * block_row;
            bytes = start + (nrowsub + bv - 1) / bv * block_row;
        } else {
            // Plain rows: bytes is how far into the strip decoding must reach to cover the wanted
            // rows.
            start = in_strip * scanline;
            bytes = (in_strip + nrowsub) * scanline;
        }
        // Keeps bytes far below the int64 limit before it is compared with capacity and narrowed
        // to tmsize.
        if (bytes > static_cast<uint64_t>(INT64_MAX / 2)) {
            ret = fail(tif, TIFFFileName(tif), "Integer overflow in %s", module);
            ret = 0;
            break;
        }
        // The buffer holds capacity bytes: never ask for more.
        const tmsize read =
            bytes < static_cast<uint64_t>(capacity) ? static_cast<tmsize>(bytes) : capacity;
        // Decodes only read bytes of strip r into buf, which is allocated with capacity bytes
        // while still null. A failed decode is tolerated when a buffer exists and stop_on_error is
        // 0; the put routine then converts whatever the buffer holds.
        if (_TIFFReadEncodedStripAndAllocBuffer(tif, TIFFComputeStrip(tif, r, 0), &buf, capacity,
                                                read) == -1 &&
            (buf == nullptr || img->stop_on_error)) {
            ret = 0;
            break;
        }
        // Interleaved data of 8 or more bits skips col_offset whole pixels; packed data gets no
        // byte offset here.
        const uint64_t offset =
            start + (pixel_bytes ? static_cast<uint64_t>(img->col_offset) * pixel_bytes : 0);
        // The order of the checks avoids overflow. First offset is checked against capacity, then
        // the bytes ContigInputBytes reports for wmin x nrow with fromskew are compared with the
        // room left after offset.
        if (offset > static_cast<uint64_t>(capacity) ||
            ContigInputBytes(img, wmin, nrow, fromskew) >
                static_cast<uint64_t>(capacity) - offset) {
            ret = fail(tif, TIFFFileName(tif), "Strip %u is too small for its rows",
                       TIFFComputeStrip(tif, r, 0));
            break;
        }
        // Going up, y stays non-negative while rows remain and reaches -1 only after the last
        // pass.
        uint32_t* cp = RowOf(raster, w, static_cast<uint32_t>(y));
        img->put.contig(img, cp, 0, static_cast<uint32_t>(y), wmin, nrow, fromskew,
                        static_cast<int32_t>(toskew), static_cast<unsigned char*>(buf) + offset);
        // Going up, y drops by the rows just written, so the next strip lands above them.
        y += (flips & kFlipVertically) ? -static_cast<int64_t>(nrow) : static_cast<int64_t>(nrow);
        row += nrow;
    }
    // Mirroring is done once over the whole filled raster, and only after success.
    if (ret && (flips & kFlipHorizontally)) FlipRows(raster, w, wmin, h);
    _TIFFfreeExt(tif, buf);
    return ret;
}

// Walker for interleaved tiles. Each pass covers the rows from r down to the bottom of r's tile
// row, and walks the tiles left to right across wmin columns, clipping the first and last tile.
int gtTileContig(TIFFRGBAImage* img, uint32_t* raster, uint32_t w, uint32_t h) {
    static const char module[] = "gtTileContig";
    TIFF* tif = img->tif;
    if (img->col_offset < 0 || static_cast<uint32_t>(img->col_offset) >= img->width) {
        return failWith(0, tif, TIFFFileName(tif),
                        "Error in %s: column offset %d exceeds image width %d", module,
                        img->col_offset, static_cast<int>(img->width));
    }
    // Every tile is decoded into one buffer the size of a full tile.
    const tmsize capacity = TIFFTileSize(tif);
    if (capacity == 0) return failWith(0, tif, TIFFFileName(tif), "%s", "No space for tile buffer");
    uint32_t tw = 0;
    uint32_t th = 0;
    (void)TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    (void)TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const int flips = Flips(img);
    int64_t toskew = 0;
    int64_t y = 0;
    // Base skews assume a full tile of tw input pixels per row: w - tw going down, or -(tw + w)
    // going up. Each tile then adds its own skew.
    if (flips & kFlipVertically) {
        // Going up, tw + w must fit in int32 before the skew is narrowed.
        if (static_cast<uint64_t>(tw) + w > INT32_MAX)
            return failWith(0, tif, TIFFFileName(tif), "%s", "unsupported tile size (too wide)");
        y = static_cast<int64_t>(h) - 1;
        toskew = -(static_cast<int64_t>(tw) + w);
    } else {
        // Going down, w - tw stays above INT32_MIN as long as tw exceeds w by no more than
        // INT32_MAX.
        if (tw > static_cast<uint64_t>(INT32_MAX) + w)
            return failWith(0, tif, TIFFFileName(tif), "%s", "unsupported tile size (too wide)");
        toskew = static_cast<int64_t>(w) - tw;
    }
    // Checked before tw and th are used as divisors below.
    if (tw == 0 || th == 0)
        return failWith(0, tif, TIFFFileName(tif), "tile width or height is zero");
    const uint32_t wmin = w < img->width - static_cast<uint32_t>(img->col_offset)
                              ? w
                              : img->width - static_cast<uint32_t>(img->col_offset);
    // The first tile in each tile row starts col_offset % tw columns in: tw 16 and col_offset 20
    // give 4 skipped and 12 converted columns.
    const uint32_t leftmost_fromskew = static_cast<uint32_t>(img->col_offset) % tw;
    const uint32_t leftmost_width = tw - leftmost_fromskew;
    // Skipping more input per row shortens the raster step by the same amount. Width plus skew
    // thus stays tw in the input, and the raster step stays w minus the tile's converted width.
    const int64_t leftmost_toskew = toskew + leftmost_fromskew;
    if (!FitsInt32(leftmost_toskew))
        return failWith(0, tif, TIFFFileName(tif), "%s %ld", "Invalid skew",
                        static_cast<long>(leftmost_toskew));
    // Bytes in one decoded row of a tile.
    const uint64_t tile_row = static_cast<uint64_t>(TIFFTileRowSize(tif));
    const uint64_t pixel_bytes = ContigPixelBytes(img);
    uint32_t bh = 1;
    uint32_t bv = 1;
    PutBlock(img, &bh, &bv);

    void* buf = nullptr;
    int ret = 1;
    for (uint32_t row = 0; ret && row < h;) {
        const uint32_t r = row + static_cast<uint32_t>(img->row_offset);
        // Rows left in the tile row that holds r, capped by the rows still wanted.
        uint32_t nrow = th - r % th;
        if (nrow > h - row) nrow = h - row;
        uint32_t fromskew = leftmost_fromskew;
        uint32_t this_width = leftmost_width;
        int64_t this_toskew = leftmost_toskew;
        uint32_t col = static_cast<uint32_t>(img->col_offset);
        uint32_t written = 0;
        // Tiles are read at successive columns until wmin pixels of this tile row are written. col
        // advances by the converted width, which moves it onto the next tile boundary after the
        // first tile.
        while (written < wmin) {
            // A failed decode is tolerated when a buffer already exists and stop_on_error is 0.
            if (_TIFFReadTileAndAllocBuffer(tif, &buf, capacity, col, r, 0, 0) == -1 &&
                (buf == nullptr || img->stop_on_error)) {
                ret = 0;
                break;
            }
            uint64_t pos = 0;
            // Subsampled data: the whole block rows above r inside the tile, plus the whole blocks
            // left of fromskew. Plain data uses row and pixel offsets inside the tile.
            if (bh > 1 || bv > 1)
                pos = (r % th) / bv * ((static_cast<uint64_t>(tw) + bh - 1) / bh * (bh * bv + 2)) +
                      uint64_t{fromskew} / bh * (uint64_t{bh} * bv + 2);
            else
                pos = (r % th) * tile_row + fromskew * pixel_bytes;
            int32_t skew = static_cast<int32_t>(fromskew);
            // Right-clipped tile: only wmin - written columns remain. With tw 16, wmin 40 and
            // written 28, 12 columns remain and skew is 4, so width plus skew is still tw.
            if (written + this_width > wmin) {
                skew = static_cast<int32_t>(tw - (wmin - written));
                this_width = tw - static_cast<uint32_t>(skew);
                this_toskew = toskew + skew;
            } else {
                // A left-clipped tile skips its clipped columns at each row end.
                skew = static_cast<int32_t>(fromskew);
            }
            // The same overflow-free bounds check as in the strip walker, using this tile's width
            // and skew.
            if (pos > static_cast<uint64_t>(capacity) ||
                ContigInputBytes(img, this_width, nrow, skew) >
                    static_cast<uint64_t>(capacity) - pos) {
                ret = fail(tif, TIFFFileName(tif),
                           "Tile at column %u, row %u is too small for its rows", col, r);
                break;
            }
            // written moves the raster pointer to this tile's first column within the row.
            uint32_t* cp = RowOf(raster, w, static_cast<uint32_t>(y)) + written;
            img->put.contig(img, cp, col, static_cast<uint32_t>(y), this_width, nrow, skew,
                            static_cast<int32_t>(this_toskew),
                            static_cast<unsigned char*>(buf) + pos);
            written += this_width;
            col += this_width;
            // Only the first tile of a row is left-clipped; later tiles start at tile column 0
            // with full width and the base skews.
            fromskew = 0;
            this_width = tw;
            this_toskew = toskew;
        }
        y += (flips & kFlipVertically) ? -static_cast<int64_t>(nrow) : static_cast<int64_t>(nrow);
        row += nrow;
    }
    if (ret && (flips & kFlipHorizontally)) FlipRows(raster, w, wmin, h);
    _TIFFfreeExt(tif, buf);
    return ret;
}

// Separate planes: one buffer holding the colour planes (and alpha).
struct Planes {
    // 1 for grey or palette data, 3 otherwise.
    int colour_channels = 3;
    int count = 3;  // planes read, alpha included
};

// Derives the plane counts from the photometric and alpha set by Begin; grey data with alpha reads
// 2 planes.
Planes PlanesOf(const TIFFRGBAImage* img) {
    Planes p;
    const uint16_t ph = img->photometric;
    p.colour_channels =
        ph == PHOTOMETRIC_MINISWHITE || ph == PHOTOMETRIC_MINISBLACK || ph == PHOTOMETRIC_PALETTE
            ? 1
            : 3;
    p.count = p.colour_channels + (img->alpha ? 1 : 0);
    return p;
}

// Splits the plane buffer into red, green, blue and alpha pointers for the separate put routine.
void CallSeparate(TIFFRGBAImage* img, uint32_t* cp, uint32_t col, uint32_t y, uint32_t width,
                  uint32_t nrow, int32_t skew, int32_t toskew, unsigned char* buf, tmsize plane,
                  uint64_t pos, const Planes& p) {
    // Plane i starts plane * i bytes into buf, moved on by pos to the wanted row and column;
    // unused entries stay null.
    unsigned char* planes[4] = {};
    for (int i = 0; i < p.count; ++i) planes[i] = buf + plane * i + pos;
    unsigned char* r = planes[0];
    // One-channel data passes plane 0 as red, green and blue alike.
    unsigned char* g = p.colour_channels == 3 ? planes[1] : planes[0];
    unsigned char* b = p.colour_channels == 3 ? planes[2] : planes[0];
    // Alpha, when present, is the plane right after the colour planes: plane 1 for grey data,
    // plane 3 for colour.
    unsigned char* a = img->alpha ? planes[p.colour_channels] : nullptr;
    img->put.separate(img, cp, col, y, width, nrow, skew, toskew, r, g, b, a);
}

// Walker for strips stored one plane per sample. Each pass decodes the same strip of every plane
// into its own slot of one buffer, then converts the rows with the same clipping and skews as the
// interleaved strip walker.
int gtStripSeparate(TIFFRGBAImage* img, uint32_t* raster, uint32_t w, uint32_t h) {
    static const char module[] = "gtStripSeparate";
    TIFF* tif = img->tif;
    if (img->col_offset < 0 || static_cast<uint32_t>(img->col_offset) >= img->width) {
        return failWith(0, tif, TIFFFileName(tif),
                        "Error in %s: column offset %d exceeds image width %d", module,
                        img->col_offset, static_cast<int>(img->width));
    }
    const Planes p = PlanesOf(img);
    // One strip's decoded size, which is also the spacing between slots in buf.
    const tmsize plane = TIFFStripSize(tif);
    // Room for four slots with alpha and three otherwise, even when fewer planes are read; the
    // walk stops if this yields 0.
    const tmsize total = _TIFFMultiplySSize(tif, p.count == 4 ? 4 : 3, plane, module);
    if (total == 0) return 0;
    const int flips = Flips(img);
    const uint32_t wmin = w < img->width - static_cast<uint32_t>(img->col_offset)
                              ? w
                              : img->width - static_cast<uint32_t>(img->col_offset);
    int64_t toskew = 0;
    int64_t y = 0;
    if (flips & kFlipVertically) {
        if (w > 1073741823U) return failWith(0, tif, TIFFFileName(tif), "Width overflow");
        y = static_cast<int64_t>(h) - 1;
        toskew = -(static_cast<int64_t>(w) + wmin);
    } else {
        toskew = static_cast<int64_t>(w) - wmin;
    }
    uint32_t rowsperstrip = 0;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsperstrip);
    if (rowsperstrip == 0) return failWith(0, tif, TIFFFileName(tif), "rowsperstrip is zero");
    // Each row skips the pixels it does not convert, on both sides of a
    // column offset.
    if (!FitsInt32(toskew) || img->width - wmin > INT32_MAX)
        return failWith(0, tif, TIFFFileName(tif), "Width overflow");
    const auto fromskew = static_cast<int32_t>(img->width - wmin);
    const uint64_t scanline = static_cast<uint64_t>(TIFFScanlineSize(tif));
    // Per-sample byte step used to skip col_offset columns in each plane: 2 for 16-bit samples, 1
    // otherwise.
    const uint64_t sample_bytes = img->bitspersample == 16 ? 2 : 1;

    unsigned char* buf = nullptr;
    int ret = 1;
    for (uint32_t row = 0; ret && row < h;) {
        const uint32_t r = row + static_cast<uint32_t>(img->row_offset);
        const uint32_t in_strip = r % rowsperstrip;
        uint32_t nrow = rowsperstrip - in_strip;
        if (nrow > h - row) nrow = h - row;
        // Decoding reaches only to the end of the wanted rows in each plane's strip.
        const uint64_t bytes = (static_cast<uint64_t>(in_strip) + nrow) * scanline;
        if (bytes > static_cast<uint64_t>(INT64_MAX / 2)) {
            ret = fail(tif, TIFFFileName(tif), "Integer overflow in %s", module);
            break;
        }
        const tmsize read =
            bytes < static_cast<uint64_t>(plane) ? static_cast<tmsize>(bytes) : plane;
        for (int i = 0; i < p.count; ++i) {
            // Plane i of the same rows has its own strip index.
            const uint32_t strip = TIFFComputeStrip(tif, r, static_cast<uint16_t>(i));
            // The first read allocates the buffer with room for all slots. Later reads, including
            // plane 0 on later passes, decode straight into slot i.
            if (!buf) {
                void* first = nullptr;
                const tmsize got =
                    _TIFFReadEncodedStripAndAllocBuffer(tif, strip, &first, total, read);
                buf = static_cast<unsigned char*>(first);
                // A failed first read aborts if no buffer came back or stop_on_error is set;
                // failures on later reads abort only under stop_on_error.
                if (got == -1 && (buf == nullptr || img->stop_on_error)) {
                    ret = 0;
                    break;
                }
            } else if (TIFFReadEncodedStrip(tif, strip, buf + plane * i, read) == -1 &&
                       img->stop_on_error) {
                ret = 0;
                break;
            }
        }
        if (!ret) break;
        // pos is the same in every slot, since each plane holds one sample per pixel: in_strip 4,
        // scanline 200 and col_offset 30 at 8 bits give 830.
        const uint64_t pos = static_cast<uint64_t>(in_strip) * scanline +
                             static_cast<uint64_t>(img->col_offset) * sample_bytes;
        // The bytes SeparateInputBytes reports must fit after pos within a single slot.
        if (pos > static_cast<uint64_t>(plane) ||
            SeparateInputBytes(img, wmin, nrow, fromskew) > static_cast<uint64_t>(plane) - pos) {
            ret = fail(tif, TIFFFileName(tif), "Strip of row %u is too small for its rows", r);
            break;
        }
        CallSeparate(img, RowOf(raster, w, static_cast<uint32_t>(y)), 0, static_cast<uint32_t>(y),
                     wmin, nrow, fromskew, static_cast<int32_t>(toskew), buf, plane, pos, p);
        y += (flips & kFlipVertically) ? -static_cast<int64_t>(nrow) : static_cast<int64_t>(nrow);
        row += nrow;
    }
    if (ret && (flips & kFlipHorizontally)) FlipRows(raster, w, wmin, h);
    _TIFFfreeExt(tif, buf);
    return ret;
}

// Walker for tiles stored one plane per sample. At each tile position it decodes the tile of every
// plane into its own slot, then clips and places the tile as the interleaved tile walker does.
int gtTileSeparate(TIFFRGBAImage* img, uint32_t* raster, uint32_t w, uint32_t h) {
    static const char module[] = "gtTileSeparate";
    TIFF* tif = img->tif;
    if (img->col_offset < 0 || static_cast<uint32_t>(img->col_offset) >= img->width) {
        return failWith(0, tif, TIFFFileName(tif),
                        "Error in %s: column offset %d exceeds image width %d", module,
                        img->col_offset, static_cast<int>(img->width));
    }
    const Planes p = PlanesOf(img);
    const tmsize plane = TIFFTileSize(tif);
    // Room for four tiles with alpha and three otherwise; the walk stops if this yields 0.
    const tmsize total = _TIFFMultiplySSize(tif, p.count == 4 ? 4 : 3, plane, module);
    if (total == 0) return 0;
    uint32_t tw = 0;
    uint32_t th = 0;
    (void)TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    (void)TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const int flips = Flips(img);
    int64_t toskew = 0;
    int64_t y = 0;
    if (flips & kFlipVertically) {
        if (static_cast<uint64_t>(tw) + w > INT32_MAX)
            return failWith(0, tif, TIFFFileName(tif), "%s", "unsupported tile size (too wide)");
        y = static_cast<int64_t>(h) - 1;
        toskew = -(static_cast<int64_t>(tw) + w);
    } else {
        if (tw > static_cast<uint64_t>(INT32_MAX) + w)
            return failWith(0, tif, TIFFFileName(tif), "%s", "unsupported tile size (too wide)");
        toskew = static_cast<int64_t>(w) - tw;
    }
    if (tw == 0 || th == 0)
        return failWith(0, tif, TIFFFileName(tif), "tile width or height is zero");
    const uint32_t wmin = w < img->width - static_cast<uint32_t>(img->col_offset)
                              ? w
                              : img->width - static_cast<uint32_t>(img->col_offset);
    const uint32_t leftmost_fromskew = static_cast<uint32_t>(img->col_offset) % tw;
    const int64_t leftmost_toskew = toskew + leftmost_fromskew;
    if (!FitsInt32(leftmost_toskew))
        return failWith(0, tif, TIFFFileName(tif), "%s %ld", "Invalid skew",
                        static_cast<long>(leftmost_toskew));
    const uint64_t tile_row = static_cast<uint64_t>(TIFFTileRowSize(tif));
    const uint64_t sample_bytes = img->bitspersample == 16 ? 2 : 1;

    unsigned char* buf = nullptr;
    int ret = 1;
    for (uint32_t row = 0; ret && row < h;) {
        const uint32_t r = row + static_cast<uint32_t>(img->row_offset);
        uint32_t nrow = th - r % th;
        if (nrow > h - row) nrow = h - row;
        uint32_t fromskew = leftmost_fromskew;
        // The first tile of a tile row is left-clipped by col_offset % tw columns.
        uint32_t this_width = tw - leftmost_fromskew;
        int64_t this_toskew = leftmost_toskew;
        uint32_t col = static_cast<uint32_t>(img->col_offset);
        uint32_t written = 0;
        while (ret && written < wmin) {
            // Every plane's tile at (col, r) is decoded before the put, plane i into slot i.
            for (int i = 0; i < p.count; ++i) {
                if (!buf) {
                    void* first = nullptr;
                    const tmsize got = _TIFFReadTileAndAllocBuffer(tif, &first, total, col, r, 0,
                                                                   static_cast<uint16_t>(i));
                    buf = static_cast<unsigned char*>(first);
                    if (got == -1 && (buf == nullptr || img->stop_on_error)) {
                        ret = 0;
                        break;
                    }
                } else if (TIFFReadTile(tif, buf + plane * i, col, r, 0,
                                        static_cast<uint16_t>(i)) == -1 &&
                           img->stop_on_error) {
                    ret = 0;
                    break;
                }
            }
            if (!ret) break;
            // Offset within a slot: the rows above r in the tile plus the skipped columns at the
            // plane's sample size.
            const uint64_t pos = (r % th) * tile_row + fromskew * sample_bytes;
            int32_t skew = static_cast<int32_t>(fromskew);
            // Right-clipped last tile, handled as in the interleaved tile walker.
            if (written + this_width > wmin) {
                skew = static_cast<int32_t>(tw - (wmin - written));
                this_width = tw - static_cast<uint32_t>(skew);
                this_toskew = toskew + skew;
            }
            if (pos > static_cast<uint64_t>(plane) ||
                SeparateInputBytes(img, this_width, nrow, skew) >
                    static_cast<uint64_t>(plane) - pos) {
                ret = fail(tif, TIFFFileName(tif),
                           "Tile at column %u, row %u is too small for its rows", col, r);
                break;
            }
            CallSeparate(img, RowOf(raster, w, static_cast<uint32_t>(y)) + written, col,
                         static_cast<uint32_t>(y), this_width, nrow, skew,
                         static_cast<int32_t>(this_toskew), buf, plane, pos, p);
            written += this_width;
            col += this_width;
            fromskew = 0;
            this_width = tw;
            this_toskew = toskew;
        }
        y += (flips & kFlipVertically) ? -static_cast<int64_t>(nrow) : static_cast<int64_t>(nrow);
        row += nrow;
    }
    if (ret && (flips & kFlipHorizontally)) FlipRows(raster, w, wmin, h);
    _TIFFfreeExt(tif, buf);
    return ret;
}

// Refuses interleaved data that packs several samples below 8 bits; single-sample data and planar
// data pass.
int ContiguousDataCheck(TIFF* tif, char* emsg, uint16_t photometric, uint16_t spp, uint16_t bits) {
    uint16_t planar = PLANARCONFIG_CONTIG;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (planar == PLANARCONFIG_CONTIG && spp != 1 && bits < 8) {
        Say(emsg, "Sorry, can not handle contiguous data with %s=%u, and %s=%u and Bits/Sample=%u",
            kPhotometricTag, photometric, "Samples/pixel", spp, bits);
        return 0;
    }
    return 1;
}

}  // namespace
}  // namespace quarvel::rgba

using quarvel::rgba::Say;

extern "C" {

// Accept test: returns 1 if the image can be converted, or 0 with a reason in emsg. It only reads
// tags and sets nothing up.
int TIFFRGBAImageOK(TIFF* tif, char emsg[1024]) {
    // Cleared first, so a success leaves an empty message.
    emsg[0] = '\0';
    // Checked before any tag is read, so a missing decoder is reported first.
    if (!tif->tif_candecode) {
        Say(emsg, "Sorry, requested compression method is not configured");
        return 0;
    }
    uint16_t bits = 1;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    // Only these depths are accepted; 12-bit samples, for example, are refused.
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) {
        Say(emsg, "Sorry, can not handle images with %u-bit samples", bits);
        return 0;
    }
    uint16_t sampleformat = SAMPLEFORMAT_UINT;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleformat);
    if (sampleformat == SAMPLEFORMAT_IEEEFP) {
        Say(emsg, "Sorry, can not handle images with IEEE floating-point samples");
        return 0;
    }
    uint16_t spp = 1;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    uint16_t extrasamples = 0;
    uint16_t* sampleinfo = nullptr;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extrasamples, &sampleinfo);
    // The samples that are not extra samples: 4 samples with 1 extra give 3.
    const int colorchannels = static_cast<int>(spp) - static_cast<int>(extrasamples);
    uint16_t photometric = 0;
    // Without the tag, one channel is taken as black-is-zero and checked further, three channels
    // are accepted at once, and any other count is refused.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
        switch (colorchannels) {
            case 1:
                photometric = PHOTOMETRIC_MINISBLACK;
                break;
            case 3:
                return 1;
            default:
                Say(emsg, "Missing needed %s tag", quarvel::rgba::kPhotometricTag);
                return 0;
        }
    }
    uint16_t planar = PLANARCONFIG_CONTIG;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    uint16_t compression = COMPRESSION_NONE;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_PALETTE:
            // Grey and palette data fail only for interleaved multi-sample data below 8 bits.
            return quarvel::rgba::ContiguousDataCheck(tif, emsg, photometric, spp, bits);
        case PHOTOMETRIC_YCBCR:
            return 1;
        case PHOTOMETRIC_RGB:
            if (colorchannels < 3) {
                Say(emsg, "Sorry, can not handle RGB image with %s=%d", "Color channels",
                    colorchannels);
                return 0;
            }
            return 1;
        case PHOTOMETRIC_SEPARATED: {
            uint16_t inkset = INKSET_CMYK;
            (void)TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
            // Only the CMYK ink set with at least four samples is handled.
            if (inkset != INKSET_CMYK) {
                Say(emsg, "Sorry, can not handle separated image with %s=%d", "InkSet", inkset);
                return 0;
            }
            if (spp < 4) {
                Say(emsg, "Sorry, can not handle separated image with %s=%u", "Samples/pixel", spp);
                return 0;
            }
            return 1;
        }
        case PHOTOMETRIC_LOGL:
            // LogL data is only decoded through the SGILog codec, which Begin then sets to 8-bit
            // output.
            if (compression != COMPRESSION_SGILOG) {
                Say(emsg, "Sorry, LogL data must have %s=%d", "Compression", COMPRESSION_SGILOG);
                return 0;
            }
            return 1;
        case PHOTOMETRIC_LOGLUV:
            // LogLuv needs the SGILog or SGILog24 codec, interleaved layout, and exactly three
            // colour samples.
            if (compression != COMPRESSION_SGILOG && compression != COMPRESSION_SGILOG24) {
                Say(emsg, "Sorry, LogLuv data must have %s=%d or %d", "Compression",
                    COMPRESSION_SGILOG, COMPRESSION_SGILOG24);
                return 0;
            }
            if (planar != PLANARCONFIG_CONTIG) {
                Say(emsg, "Sorry, can not handle LogLuv images with %s=%u", "Planarconfiguration",
                    planar);
                return 0;
            }
            if (spp != 3 || colorchannels != 3) {
                Say(emsg, "Sorry, can not handle image with %s=%u, %s=%d", "Samples/pixel", spp,
                    "colorchannels", colorchannels);
                return 0;
            }
            return 1;
        case PHOTOMETRIC_CIELAB:
            // CIELab needs three colour samples at 8 or 16 bits.
            if (spp != 3 || colorchannels != 3 || (bits != 8 && bits != 16)) {
                Say(emsg, "Sorry, can not handle image with %s=%u, %s=%d and %s=%u",
                    "Samples/pixel", spp, "colorchannels", colorchannels, "Bits/sample", bits);
                return 0;
            }
            return 1;
        default:
            Say(emsg, "Sorry, can not handle image with %s=%u", quarvel::rgba::kPhotometricTag,
                photometric);
            return 0;
    }
}

// Frees each table pointer held in img and sets it to null.
void TIFFRGBAImageEnd(TIFFRGBAImage* img) {
    TIFF* tif = img->tif;
    // Addresses of the owned pointers, so that one loop can free and clear them all.
    void** owned[] = {
        reinterpret_cast<void**>(&img->samplemap),    reinterpret_cast<void**>(&img->greymap),
        reinterpret_cast<void**>(&img->palettemap),   reinterpret_cast<void**>(&img->ycbcr),
        reinterpret_cast<void**>(&img->cielab),       reinterpret_cast<void**>(&img->UaToAa),
        reinterpret_cast<void**>(&img->Bitdepth16To8)};
    for (void** p : owned) {
        _TIFFfreeExt(tif, *p);
        *p = nullptr;
    }
    // The three colormap copies are freed together whenever the red copy exists.
    if (img->cmap_red) {
        _TIFFfreeExt(tif, img->cmap_red);
        _TIFFfreeExt(tif, img->cmap_green);
        _TIFFfreeExt(tif, img->cmap_blue);
        img->cmap_red = img->cmap_green = img->cmap_blue = nullptr;
    }
}

// Fills img for converting tif. It validates with TIFFRGBAImageOK, works out the bit depth, alpha
// and photometric, copies the colormap, and picks the get and put routines. Returns 1, or 0 with a
// reason in emsg.
int TIFFRGBAImageBegin(TIFFRGBAImage* img, TIFF* tif, int stop, char emsg[1024]) {
    using quarvel::rgba::Say;
    // On this early failure img is not modified.
    if (!TIFFRGBAImageOK(tif, emsg)) return 0;
    // Every owned pointer is nulled before any failure path can reach TIFFRGBAImageEnd, so End
    // releases only what this call allocated.
    img->cmap_red = img->cmap_green = img->cmap_blue = nullptr;
    img->get = nullptr;
    img->put.any = nullptr;
    img->samplemap = nullptr;
    img->greymap = img->palettemap = nullptr;
    img->ycbcr = nullptr;
    img->cielab = nullptr;
    img->UaToAa = img->Bitdepth16To8 = nullptr;
    img->row_offset = 0;
    img->col_offset = 0;
    // Default target orientation; callers may change it after Begin returns, as
    // TIFFReadRGBAImageOriented does.
    img->wanted_orientation = ORIENTATION_BOTLEFT;
    img->tif = tif;
    img->stop_on_error = stop;
    // Every failure after this point releases partial state and returns 0.
    auto failed = [img]() {
        TIFFRGBAImageEnd(img);
        return 0;
    };

    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &img->bitspersample);
    switch (img->bitspersample) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
            break;
        default:
            Say(emsg, "Sorry, can not handle images with %u-bit samples", img->bitspersample);
            return failed();
    }
    img->alpha = 0;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &img->samplesperpixel);
    uint16_t extrasamples = 0;
    uint16_t* sampleinfo = nullptr;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extrasamples, &sampleinfo);
    // Only the first extra sample decides alpha.
    if (extrasamples >= 1 && sampleinfo) {
        switch (sampleinfo[0]) {
            case EXTRASAMPLE_UNSPECIFIED:
                // An unspecified extra sample on data with more than three samples is treated as
                // associated alpha.
                if (img->samplesperpixel > 3) img->alpha = EXTRASAMPLE_ASSOCALPHA;
                break;
            case EXTRASAMPLE_ASSOCALPHA:
            case EXTRASAMPLE_UNASSALPHA:
                img->alpha = sampleinfo[0];
                break;
            default:
                break;
        }
    }
    const bool has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &img->photometric) != 0;
    // A placeholder until the real default is chosen below, once the compression is known.
    if (!has_photometric) img->photometric = PHOTOMETRIC_MINISWHITE;
    // Four-sample RGB without an ExtraSamples tag counts its fourth sample as associated alpha,
    // which makes colorchannels 3.
    if (extrasamples == 0 && img->samplesperpixel == 4 && img->photometric == PHOTOMETRIC_RGB) {
        img->alpha = EXTRASAMPLE_ASSOCALPHA;
        extrasamples = 1;
    }
    const int colorchannels =
        static_cast<int>(img->samplesperpixel) - static_cast<int>(extrasamples);
    uint16_t compression = COMPRESSION_NONE;
    uint16_t planar = PLANARCONFIG_CONTIG;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (!has_photometric) {
        switch (colorchannels) {
            case 1:
                // Example: one-channel CCITT fax data with no photometric tag is read as
                // white-is-zero.
                img->photometric = quarvel::rgba::IsCcitt(compression) ? PHOTOMETRIC_MINISWHITE
                                                                       : PHOTOMETRIC_MINISBLACK;
                break;
            case 3:
                img->photometric = PHOTOMETRIC_RGB;
                break;
            default:
                Say(emsg, "Missing needed %s tag", quarvel::rgba::kPhotometricTag);
                return failed();
        }
    }
    switch (img->photometric) {
        case PHOTOMETRIC_PALETTE: {
            uint16_t* red = nullptr;
            uint16_t* green = nullptr;
            uint16_t* blue = nullptr;
            if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green ||
                !blue) {
                Say(emsg, "Missing required \"Colormap\" tag");
                return failed();
            }
            // One entry for each possible sample value: 8 bits give 256 entries, or 512 bytes per
            // colour.
            const auto n = static_cast<tmsize>(static_cast<size_t>(1) << img->bitspersample);
            const tmsize bytes = n * static_cast<tmsize>(sizeof(uint16_t));
            img->cmap_red = static_cast<uint16_t*>(_TIFFmallocExt(tif, bytes));
            img->cmap_green = static_cast<uint16_t*>(_TIFFmallocExt(tif, bytes));
            img->cmap_blue = static_cast<uint16_t*>(_TIFFmallocExt(tif, bytes));
            if (!img->cmap_red || !img->cmap_green || !img->cmap_blue) {
                Say(emsg, "Out of memory for colormap copy");
                return failed();
            }
            // The colormap is copied, so img owns tables that TIFFRGBAImageEnd can free.
            std::memcpy(img->cmap_red, red, static_cast<size_t>(bytes));
            std::memcpy(img->cmap_green, green, static_cast<size_t>(bytes));
            std::memcpy(img->cmap_blue, blue, static_cast<size_t>(bytes));
            if (!quarvel::rgba::ContiguousDataCheck(tif, emsg, img->photometric,
                                                    img->samplesperpixel, img->bitspersample))
                return failed();
            break;
        }
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            if (!quarvel::rgba::ContiguousDataCheck(tif, emsg, img->photometric,
                                                    img->samplesperpixel, img->bitspersample))
                return failed();
            break;
        case PHOTOMETRIC_YCBCR:
            if (planar == PLANARCONFIG_CONTIG && compression == COMPRESSION_JPEG) {
                // The codec converts to RGB for us.
                (void)TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
                // The decoded data is then RGB, so the RGB put path is chosen.
                img->photometric = PHOTOMETRIC_RGB;
            }
            break;
        case PHOTOMETRIC_RGB:
            if (colorchannels < 3) {
                Say(emsg, "Sorry, can not handle RGB image with %s=%d", "Color channels",
                    colorchannels);
                return failed();
            }
            break;
        case PHOTOMETRIC_SEPARATED: {
            uint16_t inkset = INKSET_CMYK;
            (void)TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
            if (inkset != INKSET_CMYK) {
                Say(emsg, "Sorry, can not handle separated image with %s=%d", "InkSet", inkset);
                return failed();
            }
            if (img->samplesperpixel < 4) {
                Say(emsg, "Sorry, can not handle separated image with %s=%u", "Samples/pixel",
                    img->samplesperpixel);
                return failed();
            }
            break;
        }
        case PHOTOMETRIC_LOGL:
            if (compression != COMPRESSION_SGILOG) {
                Say(emsg, "Sorry, LogL data must have %s=%d", "Compression", COMPRESSION_SGILOG);
                return failed();
            }
            (void)TIFFSetField(tif, quarvel::rgba::kSgiLogDataFormat, quarvel::rgba::kSgiLog8Bit);
            // With 8-bit SGILog output, LogL is converted as ordinary 8-bit grey.
            img->photometric = PHOTOMETRIC_MINISBLACK;
            img->bitspersample = 8;
            break;
        case PHOTOMETRIC_LOGLUV:
            if (compression != COMPRESSION_SGILOG && compression != COMPRESSION_SGILOG24) {
                Say(emsg, "Sorry, LogLuv data must have %s=%d or %d", "Compression",
                    COMPRESSION_SGILOG, COMPRESSION_SGILOG24);
                return failed();
            }
            if (planar != PLANARCONFIG_CONTIG) {
                Say(emsg, "Sorry, can not handle LogLuv images with %s=%u", "Planarconfiguration",
                    planar);
                return failed();
            }
            (void)TIFFSetField(tif, quarvel::rgba::kSgiLogDataFormat, quarvel::rgba::kSgiLog8Bit);
            // LogLuv likewise becomes 8-bit RGB.
            img->photometric = PHOTOMETRIC_RGB;
            img->bitspersample = 8;
            break;
        case PHOTOMETRIC_CIELAB:
            break;
        default:
            Say(emsg, "Sorry, can not handle image with %s=%u", quarvel::rgba::kPhotometricTag,
                img->photometric);
            return failed();
    }
    (void)TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &img->width);
    (void)TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &img->height);
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &img->orientation);
    // Planar data with a single sample is laid out like interleaved data and uses the contiguous
    // walkers.
    img->contiguous = !(planar == PLANARCONFIG_SEPARATE && img->samplesperpixel > 1);
    bool picked = false;
    if (img->contiguous) {
        // Tiled files get a tile walker and other files a strip walker.
        img->get = TIFFIsTiled(tif) ? quarvel::rgba::gtTileContig : quarvel::rgba::gtStripContig;
        picked = quarvel::rgba::PickContigPut(img);
    } else {
        img->get =
            TIFFIsTiled(tif) ? quarvel::rgba::gtTileSeparate : quarvel::rgba::gtStripSeparate;
        picked = quarvel::rgba::PickSeparatePut(img);
    }
    // With no matching put routine the layout passed the checks above but still cannot be
    // converted.
    if (!picked) {
        Say(emsg, "Sorry, can not handle image");
        return failed();
    }
    return 1;
}

// Converts an h x w region starting at row_offset and col_offset into raster with the routines
// Begin chose, and returns the walker's result.
int TIFFRGBAImageGet(TIFFRGBAImage* img, uint32_t* raster, uint32_t w, uint32_t h) {
    TIFF* tif = img->tif;
    if (!img->get) return quarvel::fail(tif, TIFFFileName(tif), "No \"get\" routine setup");
    if (!img->put.any) {
        return quarvel::fail(tif, TIFFFileName(tif),
                             "No \"put\" routine setupl; probably can not handle image format");
    }
    if (img->row_offset < 0 || static_cast<uint32_t>(img->row_offset) >= img->height) {
        return quarvel::fail(tif, TIFFFileName(tif),
                             "Error in TIFFRGBAImageGet: row offset %d exceeds image height %d",
                             img->row_offset, static_cast<int>(img->height));
    }
    // Rows left below row_offset. A taller request is clipped and its rows land at the end of
    // raster: height 100, row_offset 90 and h 16 skip the first 6 raster rows and fill the last
    // 10.
    const uint32_t left = img->height - static_cast<uint32_t>(img->row_offset);
    if (h > left) {
        raster += static_cast<size_t>(h - left) * w;
        h = left;
    }
    return img->get(img, raster, w, h);
}

// One-shot read of the whole image into raster in the given orientation, via Begin, Get and End;
// raster must hold w * h pixels.
int TIFFReadRGBAImageOriented(TIFF* tif, uint32_t w, uint32_t h, uint32_t* raster, int orientation,
                              int stop) {
    // Begin writes its reason here, and it is then reported through the file's error handler.
    char emsg[1024] = {};
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif, stop, emsg)) {
        TIFFErrorExtR(tif, TIFFFileName(tif), "%s", emsg);
        return 0;
    }
    // Set after Begin, because Begin resets it to bottom-left.
    img.wanted_orientation = static_cast<uint16_t>(orientation);
    const int ok = TIFFRGBAImageGet(&img, raster, w, h);
    // Released whether or not the get succeeded.
    TIFFRGBAImageEnd(&img);
    return ok;
}

// Reads with the bottom-left target orientation, the same default that Begin sets.
int TIFFReadRGBAImage(TIFF* tif, uint32_t w, uint32_t h, uint32_t* raster, int stop) {
    return TIFFReadRGBAImageOriented(tif, w, h, raster, ORIENTATION_BOTLEFT, stop);
}

// Converts the single strip starting at row into raster at the full image width; row must be the
// first row of a strip.
int TIFFReadRGBAStripExt(TIFF* tif, uint32_t row, uint32_t* raster, int stop) {
    if (TIFFIsTiled(tif))
        return quarvel::fail(tif, TIFFFileName(tif),
                             "Can't use TIFFReadRGBAStrip() with tiled file.");
    uint32_t rowsperstrip = 0;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsperstrip);
    if (rowsperstrip == 0) return quarvel::fail(tif, TIFFFileName(tif), "rowsperstrip is zero");
    // Example: with 16 rows per strip, rows 0, 16 and 32 are accepted and row 20 is refused.
    if (row % rowsperstrip != 0)
        return quarvel::fail(tif, TIFFFileName(tif),
                             "Row passed to TIFFReadRGBAStrip() must be first in a strip.");
    char emsg[1024] = {};
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif, stop, emsg)) {
        TIFFErrorExtR(tif, TIFFFileName(tif), "%s", emsg);
        return 0;
    }
    if (row >= img.height) {
        TIFFErrorExtR(tif, TIFFFileName(tif), "Invalid row passed to TIFFReadRGBAStrip().");
        TIFFRGBAImageEnd(&img);
        return 0;
    }
    img.row_offset = static_cast<int>(row);
    img.col_offset = 0;
    // The last strip may be short: height 40, rowsperstrip 16 and row 32 give 8 rows, so raster
    // needs only width * 8 pixels there.
    const uint32_t rows = rowsperstrip < img.height - row ? rowsperstrip : img.height - row;
    const int ok = TIFFRGBAImageGet(&img, raster, img.width, rows);
    TIFFRGBAImageEnd(&img);
    return ok;
}

// The same as the Ext form with stop_on_error 0, so decode errors that still leave a buffer are
// tolerated.
int TIFFReadRGBAStrip(TIFF* tif, uint32_t row, uint32_t* raster) {
    return TIFFReadRGBAStripExt(tif, row, raster, 0);
}

// Converts the tile whose top-left corner is (col, row) into raster as a full tw x th block. An
// edge tile is clipped to the image and placed at the bottom left, and the rest of the block is
// zeroed.
int TIFFReadRGBATileExt(TIFF* tif, uint32_t col, uint32_t row, uint32_t* raster, int stop) {
    if (!TIFFIsTiled(tif))
        return quarvel::fail(tif, TIFFFileName(tif),
                             "Can't use TIFFReadRGBATile() with striped file.");
    uint32_t tw = 0;
    uint32_t th = 0;
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_TILEWIDTH, &tw);
    (void)TIFFGetFieldDefaulted(tif, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0)
        return quarvel::fail(tif, TIFFFileName(tif), "tile_xsize or tile_ysize is zero");
    // The corner must be tile-aligned: with 16 x 16 tiles, (32, 16) is accepted and (20, 16) is
    // refused.
    if (col % tw != 0 || row % th != 0) {
        return quarvel::fail(
            tif, TIFFFileName(tif),
            "Row/col passed to TIFFReadRGBATile() must be topleft corner of a tile.");
    }
    char emsg[1024] = {};
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif, stop, emsg)) {
        TIFFErrorExtR(tif, TIFFFileName(tif), "%s", emsg);
        return 0;
    }
    if (col >= img.width || row >= img.height) {
        TIFFErrorExtR(tif, TIFFFileName(tif), "Invalid row/col passed to TIFFReadRGBATile().");
        TIFFRGBAImageEnd(&img);
        return 0;
    }
    // Width and height that lie inside the image: image width 40 and col 32 give 8 of 16 columns.
    const uint32_t rw = tw < img.width - col ? tw : img.width - col;
    const uint32_t rh = th < img.height - row ? th : img.height - row;
    img.row_offset = static_cast<int>(row);
    img.col_offset = static_cast<int>(col);
    // Get writes rw x rh pixels packed with stride rw, not tw.
    const int ok = TIFFRGBAImageGet(&img, raster, rw, rh);
    TIFFRGBAImageEnd(&img);
    // Full tiles already have the tw stride and need no rearranging.
    if (rw == tw && rh == th) return ok;
    // Move the clipped block to the bottom left of a full tile, last row first.
    for (uint32_t i = rh; i-- > 0;) {
        // Rows are moved from the last one up because each destination row starts at or after its
        // source row; moving forward would overwrite source rows not yet moved.
        uint32_t* to = raster + static_cast<size_t>(th - rh + i) * tw;
        std::memmove(to, raster + static_cast<size_t>(i) * rw,
                     static_cast<size_t>(rw) * sizeof(uint32_t));
        // Columns right of the image are zeroed.
        std::memset(to + rw, 0, static_cast<size_t>(tw - rw) * sizeof(uint32_t));
    }
    // Rows above the image are zeroed.
    std::memset(raster, 0, static_cast<size_t>(th - rh) * tw * sizeof(uint32_t));
    return ok;
}

// The same as the Ext form with stop_on_error 0.
int TIFFReadRGBATile(TIFF* tif, uint32_t col, uint32_t row, uint32_t* raster) {
    return TIFFReadRGBATileExt(tif, col, row, raster, 0);
}

}  // extern "C"
