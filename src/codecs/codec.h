// The codec slots' defaults, the codec table and the codec initialisers.
#pragma once

#include <span>

#include "core/handle.h"

// Installs the default of every codec slot and clears TIFF_NOBITREV and
// TIFF_NORAWREAD; tif_codecstate and tif_postdecode are left alone.
void _TIFFSetDefaultCodecMethods(TIFF* tif);

// Writes the encoded bytes buffered in tif_rawdata to the current strip or
// tile and empties the buffer; 1 when there was nothing to write.
[[nodiscard]] int _TIFFFlushRawData(TIFF* tif);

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
