// Tag defaults, the tag extender and client information.
#pragma once

#include "tags/tif_dir.h"

namespace quarvel {

// Runs the application's tag extender, if one is installed.  Called on every
// reset of a directory to defaults, after the core tags are registered.
void CallTagExtender(TIFF* tif);

}  // namespace quarvel
