// Shared by the directory reader and its repairs of what common writers get
// wrong.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "directory/dir_read.h"

namespace quarvel {

// Arrays above 100 MiB are allocated only when the file could back them.
inline constexpr uint64_t kLargeArrayBytes = uint64_t{100} * 1024 * 1024;

// Reports a required tag the directory lacks; 0.
inline int MissingRequired(TIFF* tif, const char* tagname) {
    return quarvel::fail(tif, "MissingRequired", "TIFF directory is missing required \"%s\" field",
                         tagname);
}

inline bool OpenForUpdate(const TIFF* tif) { return tif->tif_mode != O_RDONLY; }

// Old-style JPEG files often lack or misstate the colour tags.  0 to fail.
[[nodiscard]] int RepairOldJpegTags(TIFF* tif);
// Samples beyond the colour channels that ExtraSamples does not describe
// become extra samples of unspecified kind.  0 to fail.
[[nodiscard]] int RepairExtraSamples(TIFF* tif);
// The strip-count based repairs of StripByteCounts, from the entries of the
// directory just read.  0 to fail.
[[nodiscard]] int RepairByteCounts(TIFF* tif, const DirEntry* dir, uint16_t dircount);

}  // namespace quarvel
