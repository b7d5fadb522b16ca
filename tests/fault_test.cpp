// Every allocation the shipped program makes, failed in turn: each one ends with the report and
// status 1 and nothing on standard output, or, where the C library copes by itself (an output
// buffer it cannot get), the run is the normal one. The same for a Ctrl-C at each allocation:
// the handlers are in place before the program's first allocation.
#include "expected_output.hpp"
#include "named_case.hpp"
#include "subprocess.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace {

using testing_support::operator<<;  // each table's cases print as their names
using testing_support::child_options;
using testing_support::run_program;

struct fault_case {
  const char* name;
  bool interrupt;  // the allocation raises SIGINT, or fails
  const char* report;
};

class AtEveryAllocation : public ::testing::TestWithParam<fault_case> {};

TEST_P(AtEveryAllocation, TheProgramReportsIt) {
  if (ASTDEMO_SANITIZED) {
    GTEST_SKIP() << "the sanitizers' allocators cannot be replaced by a preloaded one";
  }
  if (testing_support::emulated()) {
    GTEST_SKIP() << "emulator: LD_PRELOAD, which puts the failing malloc into the program, would "
                    "reach the emulator's own loader first";
  }
  const std::filesystem::path mark = std::filesystem::path(::testing::TempDir()) /
                                     ("astdemo_fail_malloc_" + std::to_string(::getpid()));
  std::size_t reported = 0;
  std::size_t n = 1;
  // Until a run no longer reaches its n-th allocation: then every one has been tried once.
  for (; n < 100000; ++n) {
    std::filesystem::remove(mark);
    child_options options;
    options.environment = {"ASTDEMO_FAIL_MALLOC=" + std::to_string(n),
                           "ASTDEMO_FAIL_MALLOC_MARK=" + mark.string()};
    if (GetParam().interrupt) {
      options.environment.emplace_back("ASTDEMO_FAIL_MALLOC_SIGINT=1");
    } else {
      options.unset_environment.emplace_back("ASTDEMO_FAIL_MALLOC_SIGINT");
    }
    options.environment.emplace_back("LD_PRELOAD=" FAIL_MALLOC_PATH);
    const auto result = run_program({ASTDEMO_PATH}, options);
    const bool reached = std::filesystem::exists(mark);
    if (result.exit_status == 0) {
      EXPECT_EQ(result.out, testing_support::astdemo_output) << "malloc " << n;
      EXPECT_EQ(result.err, "") << "malloc " << n;
      if (!reached) {
        break;
      }
      EXPECT_FALSE(GetParam().interrupt) << "malloc " << n << " was interrupted unnoticed";
      continue;
    }
    EXPECT_TRUE(reached) << "malloc " << n << " failed a run that never made it";
    ++reported;
    EXPECT_EQ(result.exit_status, 1) << "malloc " << n;
    EXPECT_EQ(result.out, "") << "malloc " << n;
    EXPECT_EQ(result.err, GetParam().report) << "malloc " << n;
  }
  std::filesystem::remove(mark);
  EXPECT_LT(n, 100000U) << "the program never stopped allocating";
  // Nine nodes, two leaf lists, three child lists and the text: at least 15 of the program's.
  EXPECT_GE(reported, 15U);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AtEveryAllocation,
    ::testing::Values(
        fault_case{.name = "failed", .interrupt = false, .report = "astdemo: out of memory\n"},
        fault_case{.name = "interrupted",
                   .interrupt = true,
                   .report = "astdemo: fatal signal SIGINT (interrupted)\n"}),
    ::testing::PrintToStringParamName());

}  // namespace
