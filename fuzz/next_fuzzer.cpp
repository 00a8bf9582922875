// NeXT streams read as strips, tiles and scanlines.  Input layout: see
// codec_image.h.
#include "codec_image.h"

namespace {

using quarvel::fuzz::CodecLayout;

constexpr CodecLayout kLayouts[] = {
    {2, 1, 1, 1, 1}, {2, 1, 1, 1, 1}, {2, 3, 1, 1, 1}, {2, 2, 1, 1, 2}, {4, 1, 1, 1, 1},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quarvel::fuzz::SilenceGlobalHandlers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    return quarvel::fuzz::FuzzCodec(COMPRESSION_NEXT, kLayouts, sizeof kLayouts / sizeof kLayouts[0], bytes, size);
}
