// WebP images as the strips or tiles of a small 8-bit RGB or RGBA image.
// Input layout: see codec_fuzz.h.
#include "codec_fuzz.h"

namespace {
constexpr quarvel::fuzz::SampleLayout kLayouts[] = {
    {8, 3, 1, 1, 1},  // RGB
    {8, 4, 1, 1, 1},  // RGBA
};
constexpr quarvel::fuzz::CodecTarget kTarget{COMPRESSION_WEBP, COMPRESSION_WEBP, kLayouts};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    return quarvel::fuzz::RunCodecFuzzer(kTarget, bytes, size);
}
