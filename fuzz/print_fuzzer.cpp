// Opens arbitrary bytes for reading and prints every directory of the chain
// with every table, to a stream that discards the text.
//
// Input layout: the file's bytes, then one byte that picks the open mode:
// plain, deferred ('D') or lazy ('O') strip arrays, mapped or not.  The map
// procedure hands out the input itself, which libFuzzer checks is never
// written to.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_input.h"
#include "quarvel.h"

namespace {

constexpr const char* kModes[] = {"r", "rD", "rO", "rm", "rmD", "rmO"};
constexpr size_t kModeCount = sizeof kModes / sizeof kModes[0];

constexpr tmsize kMaxCumulatedAlloc = tmsize{256} << 20;  // per-handle memory limit
constexpr uint32_t kMaxDirectories = 16;
// The strip table prints one line per strip: a directory may claim millions.
constexpr uint32_t kMaxTableStriles = 4096;

FILE* gSink = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gSink = std::fopen("/dev/null", "w");
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0 || gSink == nullptr) return 0;
    const char* mode = kModes[bytes[size - 1] % kModeCount];
    quarvel::fuzz::MemFile file = quarvel::fuzz::MemFile::View(bytes, size - 1);
    TIFF* tif = quarvel::fuzz::OpenInput(&file, mode, kMaxCumulatedAlloc, 1);
    if (tif == nullptr) return 0;

    uint32_t dirs = 0;
    do {
        const uint32_t striles =
            TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        long flags = TIFFPRINT_CURVES | TIFFPRINT_COLORMAP;
        if (striles <= kMaxTableStriles) flags |= TIFFPRINT_STRIPS;
        TIFFPrintDirectory(tif, gSink, flags);
    } while (++dirs < kMaxDirectories && TIFFReadDirectory(tif));
    TIFFClose(tif);
    return 0;
}
