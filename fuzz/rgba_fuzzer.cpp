// Opens arbitrary bytes for reading and reads every directory through the
// RGBA reader: the whole image in a chosen orientation, then its first strip
// or tile through the one-strip and one-tile wrappers.
//
// Input layout: the file's bytes, then one byte: bits 0-1 pick the open mode,
// bit 2 stop-on-error, bits 3-5 the wanted orientation (1 to 8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "quarvel.h"

namespace {

constexpr const char* kModes[] = {"r", "rm", "rO", "rmO"};
constexpr tmsize kMaxCumulatedAlloc = tmsize{256} << 20;  // per-handle memory limit
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;        // caller raster, 16 MiB
constexpr uint32_t kMaxDirectories = 8;

void ReadRgba(TIFF* tif, int orientation, int stop) {
    uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
        return;
    char emsg[1024];
    if (!TIFFRGBAImageOK(tif, emsg)) return;
    if (w == 0 || h == 0 || static_cast<uint64_t>(w) * h > kMaxPixels) return;
    auto* raster =
        static_cast<uint32_t*>(std::malloc(static_cast<size_t>(w) * h * sizeof(uint32_t)));
    if (raster == nullptr) return;
    (void)TIFFReadRGBAImageOriented(tif, w, h, raster, orientation, stop);
    // The wrappers write a whole strip (ImageWidth x RowsPerStrip) or tile.
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        if (static_cast<uint64_t>(tw) * th <= static_cast<uint64_t>(w) * h)
            (void)TIFFReadRGBATileExt(tif, 0, 0, raster, stop);
    } else {
        uint32_t rps = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        if (rps <= h) (void)TIFFReadRGBAStripExt(tif, 0, raster, stop);
    }
    std::free(raster);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = bytes[size - 1];
    const char* mode = kModes[options & 3];
    const int stop = (options >> 2) & 1;
    const int orientation = ((options >> 3) & 7) + 1;
    quarvel::fuzz::MemFile file = quarvel::fuzz::MemFile::View(bytes, size - 1);
    TIFF* tif = quarvel::fuzz::OpenInput(&file, mode, kMaxCumulatedAlloc);
    if (tif == nullptr) return 0;
    uint32_t dirs = 0;
    do {
        ReadRgba(tif, orientation, stop);
    } while (++dirs < kMaxDirectories && TIFFReadDirectory(tif));
    TIFFClose(tif);
    return 0;
}
