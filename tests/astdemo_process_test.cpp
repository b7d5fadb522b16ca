// Runs the built astdemo program as a user would and checks its bytes, reports and status.
#include "expected_output.hpp"
#include "subprocess.hpp"
#include "temporary_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing_support::astdemo_output;
using testing_support::child_options;
using testing_support::child_result;
using testing_support::on_target;
using testing_support::output_to;
using testing_support::run_program;
using testing_support::temporary_file;

const std::string program = ASTDEMO_PATH;

void expect_success(const child_result& result) {
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

std::string contents_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(AstdemoProcess, PrintsExactlyTheLine) {
  const child_result result = run_program(on_target({program}));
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
  const child_result result = run_program(on_target(argv), GetParam().options);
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
  const temporary_file output("astdemo_output");
  child_options options;
  options.stdout_to = output_to::file;
  options.stdout_path = output.path();
  const child_result result = run_program(on_target({program}), options);
  expect_success(result);
  EXPECT_EQ(contents_of(output.path()), astdemo_output);
}

// ---- Standard output that refuses the line --------------------------------------------------

struct failed_write_case {
  const char* name;
  child_options options;
  const char* report;
  const char* buffering = nullptr;  // of standard output, as stdbuf -o sets it; or the default
};

void PrintTo(const failed_write_case& c, std::ostream* os) {
  *os << c.name;
}

// Why a build for another machine leaves out the cases that stdbuf sets up.
constexpr const char* stdbuf_of_this_machine =
    "cross build: stdbuf sets the buffering through LD_PRELOAD, and its library is this "
    "machine's, not the program's";

class FailedWrite : public ::testing::TestWithParam<failed_write_case> {};

TEST_P(FailedWrite, IsReportedWithStatusOne) {
  std::vector<std::string> argv = on_target({program});
  if (GetParam().buffering != nullptr) {
    if (ASTDEMO_SANITIZED) {
      GTEST_SKIP() << "stdbuf sets the buffering through LD_PRELOAD, which a sanitizer's runtime "
                      "refuses";
    }
    if (ASTDEMO_CROSS_BUILT) {
      GTEST_SKIP() << stdbuf_of_this_machine;
    }
    argv = {"stdbuf", std::string("-o") + GetParam().buffering, program};
  }
  const child_result result = run_program(argv, GetParam().options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, GetParam().report);
}

std::vector<failed_write_case> failed_write_cases() {
  const auto to = [](output_to target) {
    child_options options;
    options.stdout_to = target;
    return options;
  };
  child_options sigpipe_ignored = to(output_to::broken_pipe);
  sigpipe_ignored.ignore_sigpipe = true;
  child_options sigpipe_blocked = to(output_to::broken_pipe);
  sigpipe_blocked.block_sigpipe = true;
  const char* const broken_pipe = "astdemo: fatal signal SIGPIPE (broken pipe)\n";
  return {
      {"dev_full", to(output_to::dev_full), "astdemo: write error: No space left on device\n"},
      {"dev_full_line_buffered", to(output_to::dev_full),
       "astdemo: write error: No space left on device\n", "L"},
      {"dev_full_unbuffered", to(output_to::dev_full),
       "astdemo: write error: No space left on device\n", "0"},
      {"stdout_closed", to(output_to::closed), "astdemo: write error: Bad file descriptor\n"},
      {"reader_gone", to(output_to::broken_pipe), broken_pipe},
      {"reader_gone_sigpipe_ignored", sigpipe_ignored, broken_pipe},
      {"reader_gone_sigpipe_blocked", sigpipe_blocked, broken_pipe},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedWrite, ::testing::ValuesIn(failed_write_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A file-size limit below the line's 43 bytes: SIGXFSZ keeps the disposition the program
// inherited, so by default it ends the program, with part of the line written and no report.
TEST(FileSizeLimit, EndsTheProgramBySigxfszUnlessIgnored) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ by default");
    const temporary_file output("astdemo_limited");
    child_options options;
    options.stdout_to = output_to::file;
    options.stdout_path = output.path();
    options.file_size_limit = 10;
    options.ignore_sigxfsz = ignored;
    const child_result result = run_program(on_target({program}), options);
    EXPECT_EQ(contents_of(output.path()), astdemo_output.substr(0, 10));
    if (ignored) {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, "astdemo: write error: File too large\n");
    } else {
      EXPECT_EQ(result.term_signal, SIGXFSZ);
      EXPECT_EQ(result.err, "");
    }
  }
}

// ---- System calls that fail, injected by strace ---------------------------------------------

// Runs the program under strace once, tracing `syscalls`: the lines of the trace, which end with
// strace's line for the program's exit, or none when strace cannot trace here.
std::vector<std::string> traced_calls(const std::string& strace, const std::string& syscalls,
                                      const child_options& options = {},
                                      const std::vector<std::string>& command = {program}) {
  const temporary_file trace("astdemo_trace");
  std::vector<std::string> argv{strace, "-o", trace.path(), "-e", "trace=" + syscalls};
  argv.insert(argv.end(), command.begin(), command.end());
  (void)run_program(argv, options);
  std::ifstream lines(trace.path());
  std::vector<std::string> calls;
  for (std::string line; std::getline(lines, line);) {
    calls.push_back(line);
  }
  return calls;
}

// Which call of `syscall` (counting from 1, as strace's "when" does) is the first whose line
// contains `marker`; 0 when none is.
std::size_t call_number(const std::vector<std::string>& calls, const std::string& syscall,
                        const std::string& marker) {
  std::size_t number = 0;
  for (const std::string& line : calls) {
    if (line.rfind(syscall + "(", 0) == 0) {
      ++number;
      if (line.find(marker) != std::string::npos) {
        return number;
      }
    }
  }
  return 0;
}

// Tests that run the program under strace, which skip where it is missing or cannot look into
// the program.
class Traced : public ::testing::Test {
 protected:
  void SetUp() override {
    if (strace.empty() || testing_support::emulated()) {
      GTEST_SKIP() << (strace.empty() ? "strace is not on PATH" : testing_support::emulated_skip);
    }
  }

  const std::string strace = testing_support::find_on_path("strace");
};

struct injected_failure {
  const char* name;
  const char* syscall;  // or several, "|" between them: the first the program makes
  const char* marker;   // in the traced line of the call to fail
  const char* error;
  const char* report;
  bool line_written = false;        // before the call fails
  const char* buffering = nullptr;  // of standard output, as stdbuf -o sets it; or the default
};

void PrintTo(const injected_failure& c, std::ostream* os) {
  *os << c.name;
}

class InjectedFailure : public Traced, public ::testing::WithParamInterface<injected_failure> {};

TEST_P(InjectedFailure, IsReportedWithStatusOne) {
  if (ASTDEMO_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's runtime makes calls like the program's, as many as it needs "
                    "in each run, so the call strace counts to is not the program's";
  }
  const injected_failure& c = GetParam();
  std::vector<std::string> command{program};
  if (c.buffering != nullptr) {
    if (ASTDEMO_CROSS_BUILT) {
      GTEST_SKIP() << stdbuf_of_this_machine;
    }
    command.insert(command.begin(), {"stdbuf", std::string("-o") + c.buffering});
  }
  std::string syscall;
  std::size_t when = 0;
  bool traced = false;
  for (std::string_view names = c.syscall; when == 0 && !names.empty();) {
    syscall = names.substr(0, names.find('|'));
    names.remove_prefix(std::min(names.size(), syscall.size() + 1));
    const std::vector<std::string> calls = traced_calls(strace, syscall, {}, command);
    traced = traced || !calls.empty();
    when = call_number(calls, syscall, c.marker);
  }
  if (!traced) {
    GTEST_SKIP() << "strace cannot trace the program here";
  }
  ASSERT_NE(when, 0U) << "the program makes no " << c.syscall << " call like " << c.marker;
  child_options options;
  options.timeout_seconds = 60;
  std::vector<std::string> argv{
      strace,
      "-o",
      "/dev/null",
      "-e",
      "trace=" + syscall,
      "-e",
      "inject=" + syscall + ":error=" + c.error + ":when=" + std::to_string(when)};
  argv.insert(argv.end(), command.begin(), command.end());
  const child_result result = run_program(argv, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, c.line_written ? astdemo_output : "");
  EXPECT_EQ(result.err, c.report);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InjectedFailure,
    ::testing::Values(
        // 32-bit x86 maps memory with mmap2.
        injected_failure{"signal_stack_not_mapped", "mmap|mmap2", "MAP_STACK", "ENOMEM",
                         "astdemo: out of memory\n"},
        injected_failure{"signal_stack_refused", "sigaltstack", "ss_sp=", "ENOMEM",
                         "astdemo: cannot set up the signal stack: Cannot allocate memory\n"},
        injected_failure{"handler_refused", "rt_sigaction", "SA_ONSTACK", "EINVAL",
                         "astdemo: cannot install a signal handler: Invalid argument\n"},
        injected_failure{"signals_left_blocked", "rt_sigprocmask", "SIG_UNBLOCK, [INT", "EINVAL",
                         "astdemo: cannot unblock the handled signals: Invalid argument\n"},
        injected_failure{"write_fails", "write", "write(1,", "EIO",
                         "astdemo: write error: Input/output error\n"},
        // Unbuffered, the line and its newline are written apart: the newline's write would
        // succeed, and the failure is the line's.
        injected_failure{"first_of_the_unbuffered_writes_fails", "write", "write(1,", "EIO",
                         "astdemo: write error: Input/output error\n", false, "0"},
        injected_failure{"close_fails", "close", "close(1)", "EIO",
                         "astdemo: write error: Input/output error\n", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

const char* const full_disk_report = "astdemo: write error: No space left on device\n";

// Standard output on /dev/full, where the line's write fails; a time limit for runs under strace.
child_options to_full() {
  child_options options;
  options.stdout_to = output_to::dev_full;
  options.timeout_seconds = 60;
  return options;
}

// A signal that arrives while a failure is being reported adds no second report: strace
// delivers SIGINT as the program makes the write(2) of its report of the failed write.
using InjectedSignal = Traced;

TEST_F(InjectedSignal, DuringTheReportAddsNoSecondReport) {
  const std::vector<std::string> calls = traced_calls(strace, "write", to_full());
  if (calls.empty()) {
    GTEST_SKIP() << "strace cannot trace the program here";
  }
  const std::size_t report_write = call_number(calls, "write", "write(2,");
  ASSERT_GT(report_write, 1U) << "the failed write comes before the report";

  const child_result result =
      run_program({strace, "-o", "/dev/null", "-e", "trace=write", "-e",
                   "inject=write:signal=SIGINT:when=" + std::to_string(report_write), program},
                  to_full());
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, full_disk_report);
}

// Blocking the handled signals for the report fails, and one of them comes as the report is
// written: its handler, on the reporting thread, ends the process instead of waiting for a
// report that its own thread can no longer finish.
TEST_F(InjectedSignal, AfterBlockingFailedEndsTheProcess) {
  const std::vector<std::string> masks = traced_calls(strace, "rt_sigprocmask", to_full());
  const std::vector<std::string> writes = traced_calls(strace, "write", to_full());
  if (masks.empty() || writes.empty()) {
    GTEST_SKIP() << "strace cannot trace the program here";
  }
  const std::size_t block = call_number(masks, "rt_sigprocmask", "SIG_BLOCK, [INT");
  const std::size_t report_write = call_number(writes, "write", "write(2,");
  ASSERT_NE(block, 0U);
  ASSERT_NE(report_write, 0U);
  const child_result result =
      run_program({strace, "-o", "/dev/null", "-e", "trace=rt_sigprocmask,write", "-e",
                   "inject=rt_sigprocmask:error=EINVAL:when=" + std::to_string(block), "-e",
                   "inject=write:signal=SIGINT:when=" + std::to_string(report_write), program},
                  to_full());
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
}

// Blocking the handled signals for a report fails, and SIGINT comes at that moment: the report is
// not claimed until the signals are blocked, so the signal, the first to claim it, is reported.
TEST_F(InjectedSignal, AtARefusedBlockIsTheReportedFailure) {
  const std::vector<std::string> masks = traced_calls(strace, "rt_sigprocmask", to_full());
  if (masks.empty()) {
    GTEST_SKIP() << "strace cannot trace the program here";
  }
  const std::size_t block = call_number(masks, "rt_sigprocmask", "SIG_BLOCK, [INT");
  ASSERT_NE(block, 0U);
  const child_result result = run_program(
      {strace, "-o", "/dev/null", "-e", "trace=rt_sigprocmask", "-e",
       "inject=rt_sigprocmask:error=EINVAL:signal=SIGINT:when=" + std::to_string(block), program},
      to_full());
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "astdemo: fatal signal SIGINT (interrupted)\n");
}

// The report's write(2), interrupted or cut short by strace: the report is written whole after
// up to 99 interruptions, the rest of it after a short write, and given up at the 100th.
struct report_write_case {
  const char* name;
  const char* injection;
  std::size_t times;  // of the report's write and those after it; 0 for all of them
  std::string report;
};

void PrintTo(const report_write_case& c, std::ostream* os) {
  *os << c.name;
}

class ReportWrite : public Traced, public ::testing::WithParamInterface<report_write_case> {};

TEST_P(ReportWrite, EndsWithStatusOne) {
  const std::vector<std::string> calls = traced_calls(strace, "write", to_full());
  if (calls.empty()) {
    GTEST_SKIP() << "strace cannot trace the program here";
  }
  const std::size_t report_write = call_number(calls, "write", "write(2,");
  ASSERT_NE(report_write, 0U);
  const std::size_t times = GetParam().times;
  std::string when = std::to_string(report_write);
  if (times == 0) {
    when += "+";
  } else if (times > 1) {
    when += ".." + std::to_string(report_write + times - 1);
  }
  const child_result result =
      run_program({strace, "-o", "/dev/null", "-e", "trace=write", "-e",
                   "inject=write:" + std::string(GetParam().injection) + ":when=" + when, program},
                  to_full());
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportWrite,
    ::testing::Values(report_write_case{"interrupted_once", "error=EINTR", 1, full_disk_report},
                      report_write_case{"interrupted_99_times", "error=EINTR", 99,
                                        full_disk_report},
                      report_write_case{"interrupted_100_times", "error=EINTR", 100, ""},
                      report_write_case{"interrupted_every_time", "error=EINTR", 0, ""},
                      report_write_case{"five_bytes_written", "retval=5", 1,
                                        std::string(full_disk_report).substr(5)},
                      report_write_case{"nothing_written", "retval=0", 1, full_disk_report}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
