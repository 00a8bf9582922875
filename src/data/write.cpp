// Flushing written data.
//
// Stand-in until data and directory writing land: no image data or tag can
// be pending yet, so there is nothing to flush.
#include "core/tiffiop.h"

int TIFFFlush(TIFF*) { return 1; }
