// The child-process runner itself: it must tell a silent exit from one that
// prints, and report the status and both streams.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host.h"

HOST_CHILD_CASE(exit_silently) { std::exit(std::atoi(args.at(0).c_str())); }

HOST_CHILD_CASE(exit_printing) {
  std::printf("to stdout");
  std::fflush(stdout);
  (void)!write(2, "to stderr", 9);
  std::exit(1);
}

HOST_CHILD_CASE(return_normally) {}

TEST(HostChild, ReportsStatusAndStreams) {
  host::ChildResult r = host::run_child("exit_silently", {"3"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  r = host::run_child("exit_printing");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "to stdout");
  EXPECT_EQ(r.err, "to stderr");

  r = host::run_child("return_normally");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
}
