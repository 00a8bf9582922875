// Strip and tile offset and byte count arrays.
//
// Stand-in until deferred strile loading lands: directories keep their strip
// arrays in memory from the moment they are set up, so there is nothing to
// load yet.  Deferred loading of the offsets and byte-count entries replaces
// this file's contents.
#include "core/tiffiop.h"

int _TIFFLoadStrileArrays(TIFF*, int) { return 1; }
