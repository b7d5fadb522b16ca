// Runs the built astdemo program as a user would and checks its bytes, reports and status.
#include "expected_output.hpp"
#include "named_case.hpp"
#include "subprocess.hpp"
#include "temporary_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing_support::operator<<;  // each table's cases print as their names
using testing_support::astdemo_output;
using testing_support::child_options;
using testing_support::child_result;
using testing_support::contents_of;
using testing_support::on_target;
using testing_support::output_to;
using testing_support::run_program;
using testing_support::temporary_file;

const std::string program = ASTDEMO_PATH;

void expect_success(const child_result& result) {
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

TEST(AstdemoProcess, PrintsExactlyTheLine) {
  const child_result result = run_program(on_target({program}));
  expect_success(result);
  EXPECT_EQ(result.out, astdemo_output)
      << astdemo_output.size() << " bytes: the line and a newline";
}

// ---- Every other copy of the line ------------------------------------------------------------

// What the built program prints, without its newline.
std::string printed_line() {
  const child_result result = run_program(on_target({program}));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return result.out.substr(0, result.out.find('\n'));
}

// The documents and recipes that show the line, each where it stands in the file, hold the line
// the program prints, and the number of bytes it writes.
TEST(TheLine, EveryDocumentShowsWhatTheProgramPrints) {
  const std::string line = printed_line();
  ASSERT_FALSE(line.empty());
  const std::string bytes = "writes exactly " + std::to_string(line.size() + 1) + " bytes";
  const struct {
    const char* file;
    std::string text;
  } copies[] = {
      {"README.md", "prints the single line `" + line + "`."},
      {"README.md", bytes},
      {"astdemo/astdemo.1.in", ".nf\n" + line + "\n.fi\n"},
      {"astdemo/astdemo.1.in", bytes},
      {"packaging/rpm/astdemo.spec", "prints the single line " + line + ".\n"},
      {"packaging/debian/control", "prints the single line " + line + ".\n"},
      {"packaging/debian/tests/program", "printf '%s\\n' '" + line + "' >expected\n"},
  };
  for (const auto& copy : copies) {
    const std::string text = contents_of(std::string(SOURCE_DIR) + "/" + copy.file);
    EXPECT_TRUE(text.find(copy.text) != std::string::npos)
        << copy.file << " does not show \"" << copy.text << "\"";
  }
}

// The C program of the start-up benchmark prints the same line.
TEST(TheLine, TheStartUpBaselinePrintsIt) {
  const child_result result = run_program(on_target({BASELINE_PATH}));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, printed_line() + "\n");
}

struct quiet_case {
  const char* name;
  std::vector<std::string> arguments;
  child_options options;
};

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
                         ::testing::PrintToStringParamName());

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
  const char* const no_space = "astdemo: write error: No space left on device\n";
  return {
      {.name = "dev_full", .options = to(output_to::dev_full), .report = no_space},
      {.name = "dev_full_line_buffered",
       .options = to(output_to::dev_full),
       .report = no_space,
       .buffering = "L"},
      {.name = "dev_full_unbuffered",
       .options = to(output_to::dev_full),
       .report = no_space,
       .buffering = "0"},
      {.name = "stdout_closed",
       .options = to(output_to::closed),
       .report = "astdemo: write error: Bad file descriptor\n"},
      {.name = "reader_gone", .options = to(output_to::broken_pipe), .report = broken_pipe},
      {.name = "reader_gone_sigpipe_ignored", .options = sigpipe_ignored, .report = broken_pipe},
      {.name = "reader_gone_sigpipe_blocked", .options = sigpipe_blocked, .report = broken_pipe},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedWrite, ::testing::ValuesIn(failed_write_cases()),
                         ::testing::PrintToStringParamName());

// ---- The claim on the report without memory that a forked child loses -----------------------

// A kernel before Linux 4.14 refuses madvise's MADV_WIPEONFORK with EINVAL, and a system-call
// filter may refuse it or the claim's mapping, the one mapping of less than a page that the
// program asks for: the line and the reports are as ever. The call, made to end the process
// instead, shows that the program makes it.
struct refused_claim_memory {
  const char* name;
  testing_support::refused_call call;
};

class ClaimMemoryRefused : public ::testing::TestWithParam<refused_claim_memory> {};

TEST_P(ClaimMemoryRefused, TheLineAndTheReportsAsEver) {
  if (testing_support::emulated()) {
    GTEST_SKIP() << "emulator: the filter would judge the emulator's own system calls";
  }
  testing_support::refused_call fatal_call = GetParam().call;
  fatal_call.error = 0;
  child_options options;
  options.refused_calls = {fatal_call};
  EXPECT_EQ(run_program({program}, options).term_signal, SIGSYS);

  options.refused_calls = {GetParam().call};
  const child_result result = run_program({program}, options);
  expect_success(result);
  EXPECT_EQ(result.out, astdemo_output);
  options.stdout_to = output_to::broken_pipe;
  const child_result broken = run_program({program}, options);
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_EQ(broken.err, "astdemo: fatal signal SIGPIPE (broken pipe)\n");
}

// 32-bit x86 and Arm map memory with mmap2.
#if defined(SYS_mmap2)
constexpr long mmap_call = SYS_mmap2;
#else
constexpr long mmap_call = SYS_mmap;
#endif

INSTANTIATE_TEST_SUITE_P(
    Calls, ClaimMemoryRefused,
    ::testing::Values(
        refused_claim_memory{.name = "wipe_on_fork_refused",
                             .call = {.number = SYS_madvise,
                                      .error = EINVAL,
                                      .argument = 2,
                                      .from = MADV_WIPEONFORK,
                                      .to = MADV_WIPEONFORK + 1}},
        refused_claim_memory{
            .name = "mapping_refused",
            .call = {.number = mmap_call, .error = ENOMEM, .argument = 1, .from = 0, .to = 4096}}),
    ::testing::PrintToStringParamName());

// A file-size limit below the line's length: SIGXFSZ keeps the disposition the program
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

  // Runs `command` under strace, tracing `syscalls` and making each of `injections` (strace's
  // "SYSCALL:ACTION:when=N").
  [[nodiscard]] child_result injected(const std::string& syscalls,
                                      const std::vector<std::string>& injections,
                                      const child_options& options,
                                      const std::vector<std::string>& command = {program}) const {
    std::vector<std::string> argv{strace, "-o", "/dev/null", "-e", "trace=" + syscalls};
    for (const std::string& injection : injections) {
      argv.insert(argv.end(), {"-e", "inject=" + injection});
    }
    argv.insert(argv.end(), command.begin(), command.end());
    return run_program(argv, options);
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
  const child_result result = injected(
      syscall, {syscall + ":error=" + c.error + ":when=" + std::to_string(when)}, options, command);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, c.line_written ? astdemo_output : "");
  EXPECT_EQ(result.err, c.report);
}

const char* const io_error = "astdemo: write error: Input/output error\n";

INSTANTIATE_TEST_SUITE_P(
    Calls, InjectedFailure,
    ::testing::Values(
        // 32-bit x86 maps memory with mmap2.
        injected_failure{.name = "signal_stack_not_mapped",
                         .syscall = "mmap|mmap2",
                         .marker = "MAP_STACK",
                         .error = "ENOMEM",
                         .report = "astdemo: out of memory\n"},
        injected_failure{
            .name = "signal_stack_refused",
            .syscall = "sigaltstack",
            .marker = "ss_sp=",
            .error = "ENOMEM",
            .report = "astdemo: cannot set up the signal stack: Cannot allocate memory\n"},
        injected_failure{.name = "handler_refused",
                         .syscall = "rt_sigaction",
                         .marker = "SA_ONSTACK",
                         .error = "EINVAL",
                         .report = "astdemo: cannot install a signal handler: Invalid argument\n"},
        injected_failure{
            .name = "signals_left_blocked",
            .syscall = "rt_sigprocmask",
            .marker = "SIG_UNBLOCK, [INT",
            .error = "EINVAL",
            .report = "astdemo: cannot unblock the handled signals: Invalid argument\n"},
        injected_failure{.name = "write_fails",
                         .syscall = "write",
                         .marker = "write(1,",
                         .error = "EIO",
                         .report = io_error},
        // Unbuffered, the line and its newline are written apart: the newline's write would
        // succeed, and the failure is the line's.
        injected_failure{.name = "first_of_the_unbuffered_writes_fails",
                         .syscall = "write",
                         .marker = "write(1,",
                         .error = "EIO",
                         .report = io_error,
                         .buffering = "0"},
        injected_failure{.name = "close_fails",
                         .syscall = "close",
                         .marker = "close(1)",
                         .error = "EIO",
                         .report = io_error,
                         .line_written = true}),
    ::testing::PrintToStringParamName());

const char* const full_disk_report = "astdemo: write error: No space left on device\n";

// Standard output on /dev/full, where the line's write fails; a time limit for runs under strace.
child_options to_full() {
  child_options options;
  options.stdout_to = output_to::dev_full;
  options.timeout_seconds = 60;
  return options;
}

// Tests that inject into the report of the line's failed write to /dev/full: a first run,
// traced, finds the calls of that report to inject into.
class FullDiskTraced : public Traced {
 protected:
  void SetUp() override {
    Traced::SetUp();
    if (IsSkipped()) {
      return;
    }
    const std::vector<std::string> calls = traced_calls(strace, "rt_sigprocmask,write", to_full());
    if (calls.empty()) {
      GTEST_SKIP() << "strace cannot trace the program here";
    }
    report_write = call_number(calls, "write", "write(2,");
    block = call_number(calls, "rt_sigprocmask", "SIG_BLOCK, [INT");
    ASSERT_GT(report_write, 1U) << "the failed write comes before the report";
    ASSERT_NE(block, 0U) << "the handled signals are blocked for the report";
  }

  std::size_t report_write = 0;  // the write(2) of the report, counted as strace's "when" counts
  std::size_t block = 0;         // the rt_sigprocmask that blocks the handled signals for it
};

// A signal that arrives while a failure is being reported adds no second report: strace
// delivers SIGINT as the program makes the write(2) of its report of the failed write.
using InjectedSignal = FullDiskTraced;

TEST_F(InjectedSignal, DuringTheReportAddsNoSecondReport) {
  const child_result result =
      injected("write", {"write:signal=SIGINT:when=" + std::to_string(report_write)}, to_full());
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, full_disk_report);
}

// Blocking the handled signals for the report fails, and one of them comes as the report is
// written: its handler, on the reporting thread, ends the process instead of waiting for a
// report that its own thread can no longer finish.
TEST_F(InjectedSignal, AfterBlockingFailedEndsTheProcess) {
  const child_result result = injected("rt_sigprocmask,write",
                                       {"rt_sigprocmask:error=EINVAL:when=" + std::to_string(block),
                                        "write:signal=SIGINT:when=" + std::to_string(report_write)},
                                       to_full());
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
}

// Blocking the handled signals for a report fails, and SIGINT comes at that moment: the report is
// not claimed until the signals are blocked, so the signal, the first to claim it, is reported.
TEST_F(InjectedSignal, AtARefusedBlockIsTheReportedFailure) {
  const child_result result = injected(
      "rt_sigprocmask", {"rt_sigprocmask:error=EINVAL:signal=SIGINT:when=" + std::to_string(block)},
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

class ReportWrite : public FullDiskTraced,
                    public ::testing::WithParamInterface<report_write_case> {};

TEST_P(ReportWrite, EndsWithStatusOne) {
  const std::size_t times = GetParam().times;
  std::string when = std::to_string(report_write);
  if (times == 0) {
    when += "+";
  } else if (times > 1) {
    when += ".." + std::to_string(report_write + times - 1);
  }
  const child_result result = injected(
      "write", {"write:" + std::string(GetParam().injection) + ":when=" + when}, to_full());
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportWrite,
                         ::testing::Values(report_write_case{.name = "interrupted_once",
                                                             .injection = "error=EINTR",
                                                             .times = 1,
                                                             .report = full_disk_report},
                                           report_write_case{.name = "interrupted_99_times",
                                                             .injection = "error=EINTR",
                                                             .times = 99,
                                                             .report = full_disk_report},
                                           report_write_case{.name = "interrupted_100_times",
                                                             .injection = "error=EINTR",
                                                             .times = 100,
                                                             .report = ""},
                                           report_write_case{.name = "interrupted_every_time",
                                                             .injection = "error=EINTR",
                                                             .times = 0,
                                                             .report = ""},
                                           report_write_case{
                                               .name = "five_bytes_written",
                                               .injection = "retval=5",
                                               .times = 1,
                                               .report = std::string(full_disk_report).substr(5)},
                                           report_write_case{.name = "nothing_written",
                                                             .injection = "retval=0",
                                                             .times = 1,
                                                             .report = full_disk_report}),
                         ::testing::PrintToStringParamName());

}  // namespace
