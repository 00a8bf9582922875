// Opens arbitrary bytes as a file through the client procedures.
//
// Input layout: the file's bytes, then one byte that picks the open mode from
// kModes (the value modulo the table size).  The file is a view of the input
// (support/memfile.h): until the first write, reads and the map procedure see
// the input itself, which libFuzzer checks is never written to; the first
// write moves the file to a private copy that may grow up to kMaxFileSize and
// is not mapped.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "quarvel.h"

namespace {

constexpr const char* kModes[] = {
    "r",  "rh",  "rm",  "rc", "rC", "rD", "rO", "rDO", "rb", "rl", "rB",  "rL", "rH",
    "r+", "r+h", "r+m", "a",  "ah", "am", "w",  "wb",  "wl", "w8", "w8b", "wm", "rhm",
};
constexpr size_t kModeCount = sizeof kModes / sizeof kModes[0];

constexpr uint64_t kMaxFileSize = uint64_t{64} << 20;     // writes beyond this fail
constexpr tmsize kMaxCumulatedAlloc = tmsize{256} << 20;  // per-handle memory limit

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const char* mode = kModes[bytes[size - 1] % kModeCount];
    quarvel::fuzz::MemFile file = quarvel::fuzz::MemFile::View(bytes, size - 1);
    file.max_size = kMaxFileSize;
    TIFF* tif = quarvel::fuzz::OpenInput(&file, mode, kMaxCumulatedAlloc, 1);
    if (tif != nullptr) {
        (void)TIFFIsBigEndian(tif);
        (void)TIFFIsBigTIFF(tif);
        (void)TIFFCurrentDirectory(tif);
        TIFFClose(tif);
    }
    return 0;
}
