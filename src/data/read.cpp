// Reading image data.
#include "core/tiffiop.h"

// Post-decode hooks: the directory model installs one when the file's byte
// order differs from the host's (BitsPerSample, SampleFormat).  A trailing
// partial value is left as it is.
void _TIFFPostDecodeNone(TIFF*, uint8_t*, tmsize) {}

void _TIFFPostDecodeSwab16(TIFF*, uint8_t* buf, tmsize size) {
    TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(buf), size / 2);
}

void _TIFFPostDecodeSwab24(TIFF*, uint8_t* buf, tmsize size) {
    TIFFSwabArrayOfTriples(buf, size / 3);
}

void _TIFFPostDecodeSwab32(TIFF*, uint8_t* buf, tmsize size) {
    TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(buf), size / 4);
}

void _TIFFPostDecodeSwab64(TIFF*, uint8_t* buf, tmsize size) {
    TIFFSwabArrayOfDouble(reinterpret_cast<double*>(buf), size / 8);
}
