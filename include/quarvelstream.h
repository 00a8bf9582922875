/*
 * quarvelstream.h: open TIFF data held in C++ standard streams.
 * The stream functions arrive with the stream adaptor; for now this header
 * only ties the library to quarvel.h.
 */
#ifndef QUARVELSTREAM_H
#define QUARVELSTREAM_H

#include "quarvel.h"

#endif /* QUARVELSTREAM_H */
