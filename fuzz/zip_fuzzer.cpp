// Deflate streams (scheme 8, or 32946 as the alternative) as the strips or tiles
// of a small image.
// Input layout: see codec_fuzz.h.
#include "codec_fuzz.h"

namespace {
constexpr quarvel::fuzz::CodecTarget kTarget{COMPRESSION_ADOBE_DEFLATE, COMPRESSION_DEFLATE,
                                             quarvel::fuzz::kPredictorLayouts};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    return quarvel::fuzz::RunCodecFuzzer(kTarget, bytes, size);
}
