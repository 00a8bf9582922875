/*
 * Forwards any type number, unchecked, to TIFFDataWidth through a C cast.
 */
#include "quarvel.h"

int quarvel_test_data_width_from_c(unsigned number);

int quarvel_test_data_width_from_c(unsigned number) { return TIFFDataWidth((TIFFDataType)number); }
