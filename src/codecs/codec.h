// The codec slots' defaults and the codec table.
#pragma once

#include "core/tiffiop.h"

// Installs the default of every codec slot.
void _TIFFSetDefaultCodecMethods(TIFF* tif);
