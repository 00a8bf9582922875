// Decodes arbitrary bytes as the LZMA payload of every strip or tile of
// a small image (layout in codec_fuzz.h).
#include "codec_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quarvel::fuzz::SilenceGlobalHandlers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    return quarvel::fuzz::RunCodecFuzzer(COMPRESSION_LZMA, COMPRESSION_LZMA, bytes, size);
}
