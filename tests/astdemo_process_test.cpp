// Runs the built astdemo program as a user would and checks its bytes, reports and status.
#include "expected_output.hpp"
#include "subprocess.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing_support::child_options;
using testing_support::child_result;
using testing_support::output_to;
using testing_support::run_program;

using testing_support::astdemo_output;

const std::string program = ASTDEMO_PATH;

void expect_success(const child_result& result) {
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

TEST(AstdemoProcess, PrintsExactlyTheLine) {
  const child_result result = run_program({program});
  expect_success(result);
  EXPECT_EQ(result.out, astdemo_output) << "43 bytes: the line and a newline";
}

struct quiet_case {
  const char* name;
  std::vector<std::string> arguments;
  child_options options;
};

void PrintTo(const quiet_case& c, std::ostream* os) {
  *os << c.name;
}

class IgnoresItsSurroundings : public ::testing::TestWithParam<quiet_case> {};

TEST_P(IgnoresItsSurroundings, SameLineAndStatusZero) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const child_result result = run_program(argv, GetParam().options);
  expect_success(result);
  EXPECT_EQ(result.out, astdemo_output);
}

std::vector<quiet_case> quiet_cases() {
  child_options stdin_closed;
  stdin_closed.stdin_closed = true;
  child_options empty_environment;
  empty_environment.empty_environment = true;
  child_options odd_environment;
  odd_environment.environment = {"POSIXLY_CORRECT=1", "LC_ALL=xx_YY", "MALLOC_PERTURB_=85"};
  return {
      {"arguments", {"--help", "-x", "", "((", "--version"}, {}},
      {"stdin_closed", {}, stdin_closed},
      {"empty_environment", {}, empty_environment},
      {"odd_environment", {}, odd_environment},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoresItsSurroundings, ::testing::ValuesIn(quiet_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AstdemoProcess, WritesTheLineToAFile) {
  const std::string path = ::testing::TempDir() + "astdemo_output.txt";
  child_options options;
  options.stdout_to = output_to::file;
  options.stdout_path = path;
  const child_result result = run_program({program}, options);
  expect_success(result);
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), astdemo_output);
  (void)std::remove(path.c_str());
}

struct failed_write_case {
  const char* name;
  output_to target;
  const char* report;
};

void PrintTo(const failed_write_case& c, std::ostream* os) {
  *os << c.name;
}

class FailedWrite : public ::testing::TestWithParam<failed_write_case> {};

TEST_P(FailedWrite, IsReportedWithStatusOne) {
  child_options options;
  options.stdout_to = GetParam().target;
  const child_result result = run_program({program}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedWrite,
    ::testing::Values(failed_write_case{"dev_full", output_to::dev_full,
                                        "astdemo: write error: No space left on device\n"},
                      failed_write_case{"stdout_closed", output_to::closed,
                                        "astdemo: write error: Bad file descriptor\n"},
                      failed_write_case{"reader_gone", output_to::broken_pipe,
                                        "astdemo: fatal signal SIGPIPE (broken pipe)\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FailedWrite, BrokenPipeIsReportedWhenTheParentIgnoresOrBlocksSigpipe) {
  for (const bool ignore : {true, false}) {
    child_options options;
    options.stdout_to = output_to::broken_pipe;
    options.ignore_sigpipe = ignore;
    options.block_sigpipe = !ignore;
    const child_result result = run_program({program}, options);
    EXPECT_EQ(result.exit_status, 1) << (ignore ? "ignored" : "blocked");
    EXPECT_EQ(result.err, "astdemo: fatal signal SIGPIPE (broken pipe)\n")
        << (ignore ? "ignored" : "blocked");
  }
}

// A signal that arrives while a failure is being reported adds no second report: strace
// delivers SIGINT as the program makes the write(2) of its report of the failed write. Which
// write that is, is read off a first traced run (sanitizer runtimes make writes of their own).
TEST(FailedWrite, SignalDuringTheReportAddsNoSecondReport) {
  const std::string strace = testing_support::find_on_path("strace");
  if (strace.empty()) {
    GTEST_SKIP() << "strace is not on PATH";
  }
  const std::string trace = ::testing::TempDir() + "astdemo_writes.txt";
  child_options options;
  options.stdout_to = output_to::dev_full;
  const child_result traced =
      run_program({strace, "-o", trace, "-e", "trace=write", program}, options);
  if (traced.exit_status != 1) {
    GTEST_SKIP() << "strace cannot trace here: " << traced.err;
  }
  std::ifstream lines(trace);
  std::size_t report_write = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("write(", 0) == 0) {
      ++report_write;
      if (line.rfind("write(2,", 0) == 0) {
        break;
      }
    }
  }
  (void)std::remove(trace.c_str());
  ASSERT_GT(report_write, 1U) << "the failed write comes before the report";

  const child_result result =
      run_program({strace, "-o", "/dev/null", "-e", "trace=write", "-e",
                   "inject=write:signal=SIGINT:when=" + std::to_string(report_write), program},
                  options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "astdemo: write error: No space left on device\n");
}

}  // namespace
