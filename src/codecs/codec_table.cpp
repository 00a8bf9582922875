// The built-in codec table and the initialiser of schemes this build cannot
// code.
//
// A codec is plugged in by naming its initialiser in its row; a row whose
// initialiser is TIFFInitNotConfigured lets the tag be set and the directory
// be read or written, but refuses to decode or encode.
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "codecs/codec.h"

namespace {

// The last row (null name) ends the table for walkers of the raw array.
constexpr TIFFCodecEntry kBuiltinCodecs[] = {
    {"None", COMPRESSION_NONE, TIFFInitNone},
    {"LZW", COMPRESSION_LZW, TIFFInitLZW},
    {"PackBits", COMPRESSION_PACKBITS, TIFFInitPackBits},
    {"ThunderScan", COMPRESSION_THUNDERSCAN, TIFFInitThunderScan},
    {"NeXT", COMPRESSION_NEXT, TIFFInitNeXT},
    {"JPEG", COMPRESSION_JPEG, TIFFInitJPEG},
    {"Old-style JPEG", COMPRESSION_OJPEG, TIFFInitOJPEG},
    {"CCITT RLE", COMPRESSION_CCITTRLE, TIFFInitCCITTRLE},
    {"CCITT RLE/W", COMPRESSION_CCITTRLEW, TIFFInitCCITTRLEW},
    {"CCITT Group 3", COMPRESSION_CCITTFAX3, TIFFInitCCITTFax3},
    {"CCITT Group 4", COMPRESSION_CCITTFAX4, TIFFInitCCITTFax4},
    {"ISO JBIG", COMPRESSION_JBIG, TIFFInitNotConfigured},
    {"Deflate", COMPRESSION_DEFLATE, TIFFInitZIP},
    {"AdobeDeflate", COMPRESSION_ADOBE_DEFLATE, TIFFInitZIP},
    {"PixarLog", COMPRESSION_PIXARLOG, TIFFInitNotConfigured},
    {"SGILog", COMPRESSION_SGILOG, TIFFInitNotConfigured},
    {"SGILog24", COMPRESSION_SGILOG24, TIFFInitNotConfigured},
    {"LZMA", COMPRESSION_LZMA, TIFFInitLZMA},
    {"ZSTD", COMPRESSION_ZSTD, TIFFInitZSTD},
    {"WEBP", COMPRESSION_WEBP, TIFFInitWebP},
    {"LERC", COMPRESSION_LERC, TIFFInitNotConfigured},
    {nullptr, 0, nullptr},
};
static_assert(std::size(kBuiltinCodecs) == 22);

constexpr bool CodecTableSchemesUnique() {
    for (size_t i = 0; i + 1 < std::size(kBuiltinCodecs); ++i)
        for (size_t j = i + 1; j + 1 < std::size(kBuiltinCodecs); ++j)
            if (kBuiltinCodecs[i].scheme == kBuiltinCodecs[j].scheme) return false;
    return true;
}
static_assert(CodecTableSchemesUnique());

// Installed in the setup and fix-up slots of a scheme this build cannot code.
[[nodiscard]] int CodecNotConfigured(TIFF* tif) {
    const TIFFCodecEntry* c = TIFFFindCODEC(tif->tif_dir.td_compression);
    if (c && c->name)
        return quarvel::fail(tif, tif->tif_name, "%s compression support is not configured",
                             c->name);
    char number[20];
    std::snprintf(number, sizeof number, "%" PRIu16, tif->tif_dir.td_compression);
    return quarvel::fail(tif, tif->tif_name, "%s compression support is not configured", number);
}

constexpr quarvel::CodecSlots kNotConfiguredSlots{.fixuptags = CodecNotConfigured,
                                                  .decode = {.setup = CodecNotConfigured},
                                                  .encode = {.setup = CodecNotConfigured}};

}  // namespace

namespace quarvel {

std::span<const TIFFCodecEntry> BuiltinCodecs() {
    return {kBuiltinCodecs, std::size(kBuiltinCodecs) - 1};
}

}  // namespace quarvel

extern "C" int TIFFInitNotConfigured(TIFF* tif, int) {
    quarvel::CodecInstallSlots(tif, kNotConfiguredSlots);
    tif->tif_candecode = 0;
    tif->tif_canencode = 0;
    return 1;
}
