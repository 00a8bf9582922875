// Two-dimensional Group 3 streams (Group3Options with 2-D coding) as the
// strips or tiles of a small bilevel image, with or without EOLs (bit 0 of
// option byte 3).
// Input layout: see codec_fuzz.h.
#include "codec_fuzz.h"

namespace {

constexpr quarvel::fuzz::SampleLayout kLayouts[] = {{1, 1, 1, 1, 1}, {1, 2, 1, 1, 2}};
constexpr quarvel::fuzz::CodecTarget kTarget{COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX3,
                                             kLayouts};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    using namespace quarvel::fuzz;
    if (size < kOptionBytes) return 0;
    const std::vector<uint8_t> file =
        BuildCodecImage(kTarget, bytes, bytes + kOptionBytes, size - kOptionBytes);
    MemFile f = MemFile::View(file);
    TIFF* tif = OpenInput(&f, (bytes[3] & 0x40) ? "rm" : "r", kCodecMaxAlloc);
    if (tif == nullptr) return 0;
    (void)TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS,
                       uint32_t{GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS});
    if (bytes[3] & 0x01) (void)TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_NO_EOL);
    DecodeEverything(tif);
    TIFFClose(tif);
    return 0;
}
