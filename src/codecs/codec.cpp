// Codec slots of the handle.
//
// Stand-in until the codec framework lands: every slot gets a procedure that
// does nothing and succeeds, or (the coders) refuses, so that no slot is ever
// null.  The codec table and registration replace this file's contents.
#include "codecs/codec.h"

namespace {

int CodecNoop(TIFF*) { return 1; }
int CodecNoopSample(TIFF*, uint16_t) { return 1; }
void CodecNoopVoid(TIFF*) {}

int CodecNotDecoding(TIFF* tif, uint8_t*, tmsize, uint16_t) {
    return quarvel::fail(tif, tif->tif_name, "Decoding is not available in this build");
}

int CodecNotEncoding(TIFF* tif, uint8_t*, tmsize, uint16_t) {
    TIFFErrorExtR(tif, tif->tif_name, "Encoding is not available in this build");
    return -1;
}

int CodecNoRowSeek(TIFF* tif, uint32_t) {
    return quarvel::fail(tif, tif->tif_name, "Compression algorithm does not support random access");
}

uint32_t CodecDefaultStripSize(TIFF*, uint32_t request) { return request; }
void CodecDefaultTileSize(TIFF*, uint32_t*, uint32_t*) {}

}  // namespace

void _TIFFSetDefaultCodecMethods(TIFF* tif) {
    tif->tif_fixuptags = CodecNoop;
    tif->tif_setupdecode = CodecNoop;
    tif->tif_predecode = CodecNoopSample;
    tif->tif_setupencode = CodecNoop;
    tif->tif_preencode = CodecNoopSample;
    tif->tif_postencode = CodecNoop;
    tif->tif_decoderow = CodecNotDecoding;
    tif->tif_encoderow = CodecNotEncoding;
    tif->tif_decodestrip = CodecNotDecoding;
    tif->tif_encodestrip = CodecNotEncoding;
    tif->tif_decodetile = CodecNotDecoding;
    tif->tif_encodetile = CodecNotEncoding;
    tif->tif_codecclose = CodecNoopVoid;
    tif->tif_rowseek = CodecNoRowSeek;
    tif->tif_codeccleanup = CodecNoopVoid;
    tif->tif_defaultstripsize = CodecDefaultStripSize;
    tif->tif_defaulttilesize = CodecDefaultTileSize;
    tif->tif_candecode = 1;
    tif->tif_canencode = 1;
    tif->tif_flags &= ~(TIFF_NOBITREV | TIFF_NORAWREAD);
}

// Stand-in: no codec table yet, so every scheme keeps the default slots.
extern "C" int TIFFSetCompressionScheme(TIFF* tif, int) {
    _TIFFSetDefaultCodecMethods(tif);
    return 1;
}
