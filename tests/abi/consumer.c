/* A consumer of the installed library: includes the header, links, runs
   one routine. Exit status 0 when the result is right. */
#include <slitkit.h>
int main(void) {
  IDL_LONG ndim = 2, dim[2] = {1, 1};
  double val[1] = {0.0}, org[1] = {2.0}, map[1] = {0.0};
  void *argv[5] = {&ndim, dim, val, org, map};
  return (rectify(5, argv) == 1 && val[0] == 2.0) ? 0 : 1;
}
