#include "koutil.h"

#include <cstdlib>

#include "export.h"

// koerror: end the process after a failed step.
//
// Given:
//   error_text  names the failed step; it is not shown anywhere.
// Notes:
//   - Ends the calling process (the host) through exit() with status 1 and
//     writes nothing. Never returns.
SK_EXPORT void koerror(const char *error_text) {
  (void)error_text;
  std::exit(1);
}
