// Widths of the TIFF data types.
#include "directory/file_layout.h"

#include <cstring>
#include <type_traits>

extern "C" int TIFFDataWidth(TIFFDataType type) {
    // A type number from a file or a C caller may be any 16-bit value, more
    // than a C++ TIFFDataType can hold: inspect the argument as its integer.
    std::underlying_type_t<TIFFDataType> number;
    static_assert(sizeof number == sizeof type);
    std::memcpy(&number, &type, sizeof number);
    return quarvel::DataWidth(static_cast<uint32_t>(number));
}
