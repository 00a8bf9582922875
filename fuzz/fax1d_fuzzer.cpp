// One-dimensional fax streams as the strips or tiles of a small bilevel
// image: Group 3 rows behind EOLs (scheme 3) or RLE rows (bit 7 of option
// byte 3: scheme 2), each under a FaxMode picked by the low two bits of
// option byte 3 (the scheme's own, without EOLs, with EOLs, 16-bit aligned
// rows as RLE/W has them).
// Input layout: see codec_fuzz.h.
#include "codec_fuzz.h"

namespace {

constexpr quarvel::fuzz::SampleLayout kLayouts[] = {{1, 1, 1, 1, 1}, {1, 2, 1, 1, 2}};
constexpr quarvel::fuzz::CodecTarget kTarget{COMPRESSION_CCITTFAX3, COMPRESSION_CCITTRLE, kLayouts};
constexpr int kModes[] = {-1, FAXMODE_NO_RTC | FAXMODE_NO_EOL, 0,
                          FAXMODE_NO_RTC | FAXMODE_NO_EOL | FAXMODE_WORD_ALIGNED};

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
    if (const int mode = kModes[bytes[3] & 0x03]; mode >= 0)
        (void)TIFFSetField(tif, TIFFTAG_FAXMODE, mode);
    DecodeEverything(tif);
    TIFFClose(tif);
    return 0;
}
