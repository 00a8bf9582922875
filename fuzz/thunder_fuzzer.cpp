// ThunderScan streams read as strips and scanlines (and refused as tiles).
// Input layout: see codec_fuzz.h.
#include "codec_fuzz.h"

namespace {
// 4-bit samples of any width; 8 bits are refused.
constexpr quarvel::fuzz::SampleLayout kLayouts[] = {
    {4, 1, 1, 1, 1}, {4, 1, 1, 1, 1}, {4, 3, 1, 1, 1}, {4, 2, 1, 1, 2}, {8, 1, 1, 1, 1},
};
constexpr quarvel::fuzz::CodecTarget kTarget{COMPRESSION_THUNDERSCAN, COMPRESSION_THUNDERSCAN,
                                             kLayouts};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    return quarvel::fuzz::RunCodecFuzzer(kTarget, bytes, size);
}
