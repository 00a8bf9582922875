// The printer of the directory's custom values, shared by the units of
// src/print/.
#pragma once

#include <cstdio>

#include "quarvel.h"

namespace quarvel {

// One line per custom value of the current directory, in list order.
void PrintCustomValues(TIFF* tif, FILE* fd);

}  // namespace quarvel
