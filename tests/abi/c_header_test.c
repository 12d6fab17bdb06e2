/* The public header is plain C: this program includes it, links against the
 * library and calls an entry point through the frame. */
#include <stdio.h>

#include "slitkit.h"

int main(void) {
  IDL_LONG ndim = 2;
  IDL_LONG dim[2] = {1, 2};
  double val[2] = {0.0, 0.0};
  double org[2] = {3.0, 5.0};
  double map[2] = {0.0, 0.0};
  void *argv[5];
  argv[0] = &ndim;
  argv[1] = dim;
  argv[2] = val;
  argv[3] = org;
  argv[4] = map;
  if (rectify(5, argv) != 1 || val[0] != 3.0 || val[1] != 5.0) {
    printf("rectify through the C header failed\n");
    return 1;
  }
  return 0;
}
