// Cases for gtest_main_test.sh, which runs them through qrl_gtest_main in
// each combination (--gtest_filter) and checks the exit status.
#include <gtest/gtest.h>

TEST(Probe, Skips) { GTEST_SKIP() << "nothing to run here"; }
TEST(Probe, Passes) { SUCCEED(); }
TEST(Probe, Fails) { ADD_FAILURE() << "fails on purpose"; }
