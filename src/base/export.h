// Host interface types and the export macro.
//
// IDL_LONG is the host's 32-bit signed integer: the type of every count,
// dimension, flag and index that crosses the external-call interface. We
// define it ourselves (the public header carries the same guarded typedef).
#ifndef SLITKIT_EXPORT_H
#define SLITKIT_EXPORT_H

#include <stdint.h>

#ifndef SLITKIT_IDL_LONG_DEFINED
#define SLITKIT_IDL_LONG_DEFINED
typedef int32_t IDL_LONG;
#endif

// Marks a definition as part of the exported C interface. Everything else is
// hidden: the build sets -fvisibility=hidden and links with a version script.
#define SK_EXPORT extern "C" __attribute__((visibility("default")))

#endif
