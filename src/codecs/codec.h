// The codec slots' defaults, the codec table and the codec initialisers.
#pragma once

#include <span>

#include "core/handle.h"
#include "data/image_data.h"
#include "tags/tif_dir.h"

// Codec initialisers: called after the defaults are installed, they fill the
// slots they implement; 1, or 0 after reporting.
extern "C" {
int TIFFInitNone(TIFF* tif, int scheme);
int TIFFInitNotConfigured(TIFF* tif, int scheme);
int TIFFInitLZW(TIFF* tif, int scheme);
int TIFFInitPackBits(TIFF* tif, int scheme);
int TIFFInitThunderScan(TIFF* tif, int scheme);
int TIFFInitNeXT(TIFF* tif, int scheme);
int TIFFInitJPEG(TIFF* tif, int scheme);
int TIFFInitOJPEG(TIFF* tif, int scheme);
int TIFFInitCCITTRLE(TIFF* tif, int scheme);
int TIFFInitCCITTRLEW(TIFF* tif, int scheme);
int TIFFInitCCITTFax3(TIFF* tif, int scheme);
int TIFFInitCCITTFax4(TIFF* tif, int scheme);
int TIFFInitZIP(TIFF* tif, int scheme);
int TIFFInitPixarLog(TIFF* tif, int scheme);
int TIFFInitSGILog(TIFF* tif, int scheme);
int TIFFInitLZMA(TIFF* tif, int scheme);
int TIFFInitZSTD(TIFF* tif, int scheme);
int TIFFInitWebP(TIFF* tif, int scheme);
}

namespace quarvel {

// The built-in codec table, without its terminating row of zeros.
std::span<const TIFFCodecEntry> BuiltinCodecs();

}  // namespace quarvel
