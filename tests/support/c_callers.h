// Calls made from C, where an enum parameter may carry any value of its
// integer type (a C++ caller cannot form such a value without undefined
// behaviour).
#pragma once

extern "C" {
// TIFFDataWidth for any type number, as a C application or file data passes it.
int quarvel_test_data_width_from_c(unsigned number);
}
