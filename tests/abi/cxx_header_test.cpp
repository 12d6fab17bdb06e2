// The C consumer program, compiled as C++: the public header and its typed
// wrappers are valid C++ too.
#include "c_header_test.c"
