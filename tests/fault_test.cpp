// Exhausted memory at every allocation the program makes: each one ends with the report and
// status 1, and nothing reaches standard output.
#include "subprocess.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::child_options;
using testing_support::run_program;

TEST(OutOfMemory, EveryAllocationFailureIsReported) {
  const std::string program = ASTDEMO_FAILING_ALLOC_PATH;
  std::size_t failures = 0;
  for (std::size_t n = 1; n < 1000; ++n) {
    child_options options;
    options.extra_environment = {"ASTDEMO_FAIL_ALLOCATION=" + std::to_string(n)};
    const auto result = run_program({program}, options);
    if (result.exit_status == 0) {
      // Past the last allocation: the run is the normal one.
      EXPECT_EQ(result.out, "((define x int 16) (define y double 16.2))\n");
      EXPECT_EQ(result.err, "");
      break;
    }
    ++failures;
    EXPECT_EQ(result.exit_status, 1) << "allocation " << n;
    EXPECT_EQ(result.out, "") << "allocation " << n;
    EXPECT_EQ(result.err, "astdemo: out of memory\n") << "allocation " << n;
  }
  // Nine nodes, two leaf lists, three child lists and the text at least.
  EXPECT_GE(failures, 15U);
}

}  // namespace
