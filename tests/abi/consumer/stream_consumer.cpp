// Links the stream adaptor; its usage requirements must bring quarvel along.
// Writes one small image to a string stream and reads it back through the
// installed libraries.
#include <quarvelstream.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

int main() {
    const char* banner = TIFFGetVersion();
    if (banner == nullptr || std::strncmp(banner, "QUARVEL, Version ", 17) != 0) return 1;
    std::ostringstream out;
    TIFF* tif = TIFFStreamOpen("consumer.tif", &out);
    if (tif == nullptr) return 2;
    uint8_t row[4] = {1, 2, 3, 4};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    const int written = TIFFWriteScanline(tif, row, 0, 0);
    TIFFClose(tif);
    if (written != 1) return 3;
    std::istringstream in(out.str());
    tif = TIFFStreamOpen("consumer.tif", &in);
    if (tif == nullptr) return 4;
    uint8_t back[4] = {};
    const int read = TIFFReadScanline(tif, back, 0, 0);
    TIFFClose(tif);
    if (read != 1 || std::memcmp(row, back, sizeof row) != 0) return 5;
    std::printf("stream consumer: linked, round trip through a string stream\n");
    return 0;
}
