// The in-memory directory.
//
// Stand-in until tag access lands: the directory holds no values yet, so
// setting it up only resets the record and freeing it only runs the codec's
// cleanup.
#include <cstring>

#include "core/tiffiop.h"

int TIFFSetupDefaultDirectory(TIFF* tif) {
    std::memset(&tif->tif_dir, 0, sizeof tif->tif_dir);
    tif->tif_dir.td_rowsperstrip = 0xFFFFFFFFu;
    tif->tif_dir.td_bitspersample = 1;
    tif->tif_dir.td_compression = 1;
    return 1;
}

void TIFFFreeDirectory(TIFF* tif) {
    if (tif->tif_codeccleanup) tif->tif_codeccleanup(tif);
}
