// Opens arbitrary bytes for reading and reads every strip and tile of every
// directory, decoded and raw.
//
// Input layout: the file's bytes, then one byte that picks the open mode:
// mapped or not, strip arrays loaded whole or on demand.  The map procedure
// hands out the input itself, which libFuzzer checks is never written to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "quarvel.h"

namespace {

constexpr const char* kModes[] = {"r", "rm", "rO", "rmO"};
constexpr size_t kModeCount = sizeof kModes / sizeof kModes[0];

constexpr tmsize kMaxCumulatedAlloc = tmsize{256} << 20;  // per-handle memory limit
constexpr tmsize kMaxBuffer = tmsize{64} << 20;           // caller buffer for one strip or tile
constexpr uint32_t kMaxDirectories = 16;
constexpr uint32_t kMaxStriles = 4096;  // per directory, to keep runs short

void ReadAll(TIFF* tif) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    const tmsize size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (size <= 0 || size > kMaxBuffer) return;
    void* buf = std::malloc(static_cast<size_t>(size));
    if (buf == nullptr) return;
    const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t i = 0; i < n && i < kMaxStriles; ++i) {
        if (tiled) {
            (void)TIFFReadEncodedTile(tif, i, buf, size);
            (void)TIFFReadRawTile(tif, i, buf, size);
        } else {
            (void)TIFFReadEncodedStrip(tif, i, buf, size);
            (void)TIFFReadRawStrip(tif, i, buf, size);
        }
    }
    if (!tiled) {
        const tmsize line = TIFFScanlineSize(tif);
        if (line > 0 && line <= size) (void)TIFFReadScanline(tif, buf, 0, 0);
    }
    std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const char* mode = kModes[bytes[size - 1] % kModeCount];
    quarvel::fuzz::MemFile file = quarvel::fuzz::MemFile::View(bytes, size - 1);
    TIFF* tif = quarvel::fuzz::OpenInput(&file, mode, kMaxCumulatedAlloc);
    if (tif == nullptr) return 0;
    uint32_t dirs = 0;
    do {
        ReadAll(tif);
    } while (++dirs < kMaxDirectories && TIFFReadDirectory(tif));
    TIFFClose(tif);
    return 0;
}
