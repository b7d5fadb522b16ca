// Tests of fatal reports and the fatal signal handlers: the report's form, the status, the
// alternate stack, and the signals that are left alone.
#include "fatal.hpp"
#include "subprocess.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

namespace {

struct report_case {
  const char* name;
  std::function<void()> fail;
  const char* report;  // a regular expression for all of standard error
};

void PrintTo(const report_case& c, std::ostream* os) {
  *os << c.name;
}

class FatalReportDeathTest : public ::testing::TestWithParam<report_case> {};

TEST_P(FatalReportDeathTest, IsOneLineAndStatusOne) {
  EXPECT_EXIT(GetParam().fail(), ::testing::ExitedWithCode(1), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FatalReportDeathTest,
    ::testing::Values(
        report_case{"message", [] { ast::fatal("out of memory"); }, "^astdemo: out of memory\n$"},
        report_case{"error_number", [] { ast::fatal_errno("write error", ENOSPC); },
                    "^astdemo: write error: No space left on device\n$"},
        report_case{"error_number_zero", [] { ast::fatal_errno("write error", 0); },
                    "^astdemo: write error\n$"},
        // "astdemo: " and 502 bytes of the message make the longest line, 511 bytes.
        report_case{"long_message_cut_short", [] { ast::fatal(std::string(600, 'x')); },
                    "^astdemo: x{502}\n$"},
        report_case{"long_error_cut_short", [] { ast::fatal_errno(std::string(500, 'y'), ENOSPC); },
                    "^astdemo: y{500}: \n$"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What the process has put into stdout's buffer stays unwritten, and no atexit handler runs, when
// a failure or a handled signal ends it: a half-built result never reaches the output.
struct ending_case {
  const char* name;
  void (*fail)();
  const char* report;
};

void PrintTo(const ending_case& c, std::ostream* os) {
  *os << c.name;
}

class EndsWithoutFlushing : public ::testing::TestWithParam<ending_case> {};

TEST_P(EndsWithoutFlushing, LeavesStdoutAndAtexitAlone) {
  static void (*fail)() = nullptr;
  fail = GetParam().fail;
  const testing_support::child_result result = testing_support::run_function([] {
    (void)std::atexit([] { (void)!::write(STDOUT_FILENO, "atexit\n", 7); });
    (void)std::fputs("half-built", stdout);  // a pipe: fully buffered
    fail();
    return 0;
  });
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndsWithoutFlushing,
    ::testing::Values(ending_case{"failure", [] { ast::fatal("out of memory"); },
                                  "astdemo: out of memory\n"},
                      ending_case{"handled_signal",
                                  [] {
                                    ast::install_signal_handlers();
                                    (void)::raise(SIGINT);
                                  },
                                  "astdemo: fatal signal SIGINT (interrupted)\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct handled_signal {
  const char* name;
  int signo;
  const char* report;
};

void PrintTo(const handled_signal& c, std::ostream* os) {
  *os << c.name;
}

class HandledSignalDeathTest : public ::testing::TestWithParam<handled_signal> {};

TEST_P(HandledSignalDeathTest, ReportsAndExitsWithStatusOne) {
  const handled_signal s = GetParam();
  EXPECT_EXIT(
      {
        ast::install_signal_handlers();
        (void)::raise(s.signo);
      },
      ::testing::ExitedWithCode(1), std::string("^astdemo: fatal signal ") + s.report + "\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Six, HandledSignalDeathTest,
    ::testing::Values(handled_signal{"SIGINT", SIGINT, "SIGINT \\(interrupted\\)"},
                      handled_signal{"SIGSEGV", SIGSEGV, "SIGSEGV \\(segmentation fault\\)"},
                      handled_signal{"SIGABRT", SIGABRT, "SIGABRT \\(aborted\\)"},
                      handled_signal{"SIGFPE", SIGFPE, "SIGFPE \\(floating-point exception\\)"},
                      handled_signal{"SIGILL", SIGILL, "SIGILL \\(illegal instruction\\)"},
                      handled_signal{"SIGPIPE", SIGPIPE, "SIGPIPE \\(broken pipe\\)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HandledSignalDeathTest, BlockedByTheParentAndStillHandled) {
  EXPECT_EXIT(
      {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGINT);
        (void)sigprocmask(SIG_BLOCK, &mask, nullptr);  // as an exec'ing parent could leave it
        ast::install_signal_handlers();
        (void)::raise(SIGINT);
      },
      ::testing::ExitedWithCode(1), "^astdemo: fatal signal SIGINT");
}

TEST(HandledSignalDeathTest, IgnoredByTheParentAndStillHandled) {
  EXPECT_EXIT(
      {
        (void)::signal(SIGPIPE, SIG_IGN);
        ast::install_signal_handlers();
        (void)::raise(SIGPIPE);
      },
      ::testing::ExitedWithCode(1), "^astdemo: fatal signal SIGPIPE");
}

// Recurses until the stack runs out: the bound is never reached, but the compiler cannot know
// that, and the volatile buffer keeps every frame and defeats tail calls.
volatile int recursion_bound = 1 << 30;

[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == recursion_bound) {
    return 0;
  }
  return overflow_stack(depth + 1) + frame[0];
}

TEST(HandledSignalDeathTest, StackOverflowIsReported) {
  EXPECT_EXIT(
      {
        ast::install_signal_handlers();
        std::exit(overflow_stack(0));
      },
      ::testing::ExitedWithCode(1), "^astdemo: fatal signal SIGSEGV \\(segmentation fault\\)\n$");
}

TEST(OtherSignalDeathTest, KeepsItsDefaultDisposition) {
  EXPECT_EXIT(
      {
        ast::install_signal_handlers();
        (void)::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "^$");
}

TEST(OtherSignalDeathTest, KeepsAnInheritedIgnore) {
  EXPECT_EXIT(
      {
        (void)::signal(SIGUSR1, SIG_IGN);
        ast::install_signal_handlers();
        (void)::raise(SIGUSR1);
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "^$");
}

}  // namespace
