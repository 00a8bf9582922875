// Widths of the TIFF data types.
#include "directory/layout.h"

#include <cstring>
#include <type_traits>

extern "C" int TIFFDataWidth(TIFFDataType type) {
    // A type number from a file or a C caller may be any 16-bit value, more
    // than a C++ TIFFDataType can hold: inspect the argument as its integer.
    std::underlying_type_t<TIFFDataType> number;
    static_assert(sizeof number == sizeof type);
    std::memcpy(&number, &type, sizeof number);
    switch (number) {
        case TIFF_NOTYPE:
        case TIFF_BYTE:
        case TIFF_ASCII:
        case TIFF_SBYTE:
        case TIFF_UNDEFINED:
            return 1;
        case TIFF_SHORT:
        case TIFF_SSHORT:
            return 2;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_FLOAT:
        case TIFF_IFD:
            return 4;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_DOUBLE:
        case TIFF_LONG8:
        case TIFF_SLONG8:
        case TIFF_IFD8:
            return 8;
        default:
            return 0;
    }
}
