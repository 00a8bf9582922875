// Reading a directory.
//
// Stand-in until directory reading lands: it refuses, so that opening an
// existing file without 'h' fails with a message instead of pretending.
#include "core/tiffiop.h"

int TIFFReadDirectory(TIFF* tif) {
    return quarvel::fail(tif, "TIFFReadDirectory",
                         "%s: Reading image directories is not supported by this build",
                         tif->tif_name);
}
