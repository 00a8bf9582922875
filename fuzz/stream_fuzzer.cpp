// Opens arbitrary bytes through an input string stream and reads every
// strip and tile of every directory.
//
// Input layout: the file's bytes, then one byte whose value modulo 4 is the
// number of leading bytes skipped before the TIFF starts, so the stream's
// start position is not always 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_input.h"
#include "quarvelstream.h"

namespace {

constexpr tmsize kMaxBuffer = tmsize{64} << 20;  // caller buffer for one strip or tile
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
        if (tiled)
            (void)TIFFReadEncodedTile(tif, i, buf, size);
        else
            (void)TIFFReadEncodedStrip(tif, i, buf, size);
    }
    std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const size_t skip = bytes[size - 1] % 4u;
    if (skip > size - 1) return 0;
    std::istringstream in(std::string(reinterpret_cast<const char*>(bytes), size - 1));
    in.seekg(static_cast<std::streamoff>(skip));
    TIFF* tif = TIFFStreamOpen("fuzz.tif", &in);
    if (tif == nullptr) return 0;
    uint32_t dirs = 0;
    do {
        ReadAll(tif);
    } while (++dirs < kMaxDirectories && TIFFReadDirectory(tif));
    TIFFClose(tif);
    return 0;
}
