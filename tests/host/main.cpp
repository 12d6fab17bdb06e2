/*
 * Runs the requested child case, or else every registered test.
 */
#include <gtest/gtest.h>

#include "host.h"

int main(int argc, char **argv) {
  if (host::run_child_if_requested(argc, argv)) return 0;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
