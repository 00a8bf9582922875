// Custom, EXIF and GPS directories: directories outside the main chain,
// whose tags come from a table of their own.
#include "core/handle.h"
#include "tags/tif_dir.h"

extern "C" {

int TIFFCreateCustomDirectory(TIFF* tif, const TIFFFieldTable* table) {
    TIFFFreeDirectory(tif);
    TIFFSetupDefaultDirectory(tif);
    _TIFFSetupFields(tif, table);
    tif->tif_row = 0xFFFFFFFFu;
    tif->tif_curdir = TIFF_NON_EXISTENT_DIR_NUMBER;
    tif->tif_curoff = 0;
    tif->tif_diroff = 0;
    tif->tif_nextdiroff = 0;
    tif->tif_curstrip = quarvel::kNoStrile;
    // A custom directory is not part of the main chain.
    _TIFFResetDirectoryMaps(tif);
    tif->tif_setdirabsolute = 1;
    return 0;
}

int TIFFCreateEXIFDirectory(TIFF* tif) {
    return TIFFCreateCustomDirectory(tif, _TIFFGetExifFields());
}

int TIFFCreateGPSDirectory(TIFF* tif) {
    return TIFFCreateCustomDirectory(tif, _TIFFGetGpsFields());
}

}  // extern "C"
