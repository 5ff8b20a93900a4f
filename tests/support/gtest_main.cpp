// The main of every GoogleTest program here: GoogleTest's own, except that a
// run in which every case that ran was skipped (GTEST_SKIP) and none failed
// exits 77, which CTest reports as skipped (SKIP_RETURN_CODE 77) instead of
// passed. A program that CTest runs whole (one test for all its cases, as the
// tests that start one DC or one host for all their cases do) then reads as
// skipped when nothing in it could run, and as passed when anything did.
// Tests that gtest_discover_tests adds, one case each, are skipped by its
// own SKIP_REGULAR_EXPRESSION either way.
#include <gtest/gtest.h>

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const ::testing::UnitTest &run = *::testing::UnitTest::GetInstance();
  if (rc == 0 && run.successful_test_count() == 0 &&
      run.skipped_test_count() > 0)
    return 77;
  return rc;
}
