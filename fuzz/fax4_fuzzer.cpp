// Group 4 streams as the strips or tiles of a small bilevel image.
// Input layout: see codec_fuzz.h.
#include "codec_fuzz.h"

namespace {
constexpr quarvel::fuzz::SampleLayout kLayouts[] = {{1, 1, 1, 1, 1}, {1, 2, 1, 1, 2}};
constexpr quarvel::fuzz::CodecTarget kTarget{COMPRESSION_CCITTFAX4, COMPRESSION_CCITTFAX4,
                                             kLayouts};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    return quarvel::fuzz::RunCodecFuzzer(kTarget, bytes, size);
}
