// Opens arbitrary bytes for reading and walks every directory of the chain,
// with the EXIF and GPS directories each one points at.
//
// Input layout: the file's bytes, then one byte that picks the open mode:
// plain, deferred ('D') or lazy ('O') strip arrays, mapped or not.  The map
// procedure hands out the input itself, which libFuzzer checks is never
// written to.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "quarvel.h"

namespace {

constexpr const char* kModes[] = {"r", "rD", "rO", "rm", "rmD", "rmO", "rc", "rcO"};
constexpr size_t kModeCount = sizeof kModes / sizeof kModes[0];

constexpr tmsize kMaxCumulatedAlloc = tmsize{256} << 20;  // per-handle memory limit
constexpr uint32_t kMaxDirectories = 64;                  // enough to reach every branch

// Reads the EXIF and GPS directories of the current image directory, then
// selects that image directory again; false when it cannot be.
bool WalkCustomDirectories(TIFF* tif) {
    const uint32_t dirn = TIFFCurrentDirectory(tif);
    uint64_t exif = 0;
    uint64_t gps = 0;
    const bool has_exif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif) == 1;
    const bool has_gps = TIFFGetField(tif, TIFFTAG_GPSIFD, &gps) == 1;
    if (!has_exif && !has_gps) return true;
    if (has_exif && TIFFReadEXIFDirectory(tif, exif)) {
        float f = 0;
        (void)TIFFGetField(tif, EXIFTAG_SUBJECTDISTANCE, &f);
        (void)TIFFGetTagListCount(tif);
    }
    if (has_gps && TIFFReadGPSDirectory(tif, gps)) {
        const double* latitude = nullptr;
        (void)TIFFGetField(tif, GPSTAG_LATITUDE, &latitude);
    }
    return TIFFSetDirectory(tif, dirn) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const char* mode = kModes[bytes[size - 1] % kModeCount];
    quarvel::fuzz::MemFile file = quarvel::fuzz::MemFile::View(bytes, size - 1);
    TIFF* tif = quarvel::fuzz::OpenInput(&file, mode, kMaxCumulatedAlloc, 1);
    if (tif == nullptr) return 0;

    uint32_t dirs = 0;
    do {
        // Touch what a reader touches first: the geometry and the first and
        // last strile (which loads deferred arrays).
        uint32_t width = 0;
        (void)TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        (void)TIFFGetStrileOffset(tif, 0);
        if (n > 0) (void)TIFFGetStrileByteCount(tif, n - 1);
        (void)TIFFScanlineSize64(tif);
        if (!WalkCustomDirectories(tif)) break;
    } while (++dirs < kMaxDirectories && TIFFReadDirectory(tif));
    TIFFClose(tif);
    return 0;
}
