// NeXT streams read as strips, tiles and scanlines.
// Input layout: see codec_fuzz.h.
#include "codec_fuzz.h"

namespace {
// 2-bit samples of any width; 4 bits are refused.
constexpr quarvel::fuzz::SampleLayout kLayouts[] = {
    {2, 1, 1, 1, 1}, {2, 1, 1, 1, 1}, {2, 3, 1, 1, 1}, {2, 2, 1, 1, 2}, {4, 1, 1, 1, 1},
};
constexpr quarvel::fuzz::CodecTarget kTarget{COMPRESSION_NEXT, COMPRESSION_NEXT, kLayouts};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    return quarvel::fuzz::RunCodecFuzzer(kTarget, bytes, size);
}
