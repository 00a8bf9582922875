// The JPEG codec for 12-bit samples: jpeg.cpp compiled a second time against
// the libjpeg built for 12-bit samples, whose global names all carry the
// prefix quarvel12_ so that it links beside the 8-bit library.  This file is
// compiled only when that build exists, with its include directory first.
#define QUARVEL_JPEG12 1

#include <cstdio>

#include <quarvel_jpeg12_rename.h>
// The rename header comes first so that every libjpeg name below is the
// 12-bit library's.
#include <jpeglib.h>

#include "jpeg.cpp"  // NOLINT(bugprone-suspicious-include): the same codec, again
