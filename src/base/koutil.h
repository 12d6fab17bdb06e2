// Unit-offset allocators and the error exit (exported C functions; see
// slitkit.h for the declarations).
#ifndef SLITKIT_KOUTIL_H
#define SLITKIT_KOUTIL_H

#include "slitkit.h"

#endif
