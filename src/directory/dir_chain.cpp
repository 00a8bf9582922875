// Bookkeeping of the directory chain.
//
// Stand-in until chain navigation lands: no offset or number map is built
// yet, so resetting the maps only clears the fields.
#include "core/tiffiop.h"

void _TIFFResetDirectoryMaps(TIFF* tif) {
    tif->tif_map_dir_offset_to_number = nullptr;
    tif->tif_map_dir_number_to_offset = nullptr;
}
