// Tests of fatal reports and the fatal signal handlers: the report's form, the status, the
// alternate stack, the signals that are left alone, and the C++ library's failures as reports.
#include "fatal.hpp"
#include "library_failures.hpp"
#include "named_case.hpp"
#include "subprocess.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testing_support::operator<<;  // each table's cases print as their names
struct report_case {
  const char* name;
  std::function<void()> fail;
  const char* report;  // a regular expression for all of standard error
};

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
    ::testing::PrintToStringParamName());

// What the process has put into stdout's buffer stays unwritten, and no atexit handler runs, when
// a failure or a handled signal ends it: a half-built result never reaches the output.
struct ending_case {
  const char* name;
  void (*fail)();
  const char* report;
};

class EndsWithoutFlushing : public ::testing::TestWithParam<ending_case> {};

TEST_P(EndsWithoutFlushing, LeavesStdoutAndAtexitAlone) {
  static void (*fail)() = nullptr;
  fail = GetParam().fail;
  const testing_support::child_result result = testing_support::run_function([] {
    (void)std::atexit([] {
      if (::write(STDOUT_FILENO, "atexit\n", 7) != 7) {
        std::_Exit(2);
      }
    });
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
    ::testing::PrintToStringParamName());

// The C++ library's own failures, each through the hook it calls, end the process with the report
// of their kind: the program is built without exceptions, so none is thrown.
constexpr const char* bounds = "astdemo: bounds check failed\n";
constexpr const char* overflow = "astdemo: arithmetic overflow\n";
constexpr const char* memory = "astdemo: out of memory\n";
constexpr const char* internal = "astdemo: internal error\n";

// Where LLVM's libc++ meets each failure: as libstdc++ does, with the report of its kind (a
// function of the program's, such as operator new, or a failed check of the library's own); in
// its headers, which end it in abort() before libc++ 17; or in its compiled library, built with
// exceptions, which throws (the program calls none of that: the ELF test holds it); or nowhere,
// the failure being one of libstdc++'s hooks or of a function that libc++ lacks.
enum class under_libcxx { as_reported, in_headers, thrown, absent };

struct library_case {
  const char* name;
  void (*fail)();
  const char* report;
  under_libcxx met;
};

class LibraryFailure : public ::testing::TestWithParam<library_case> {};

TEST_P(LibraryFailure, IsReportedAsItsKind) {
  std::string report = GetParam().report;
#if defined(_LIBCPP_VERSION)
  if (GetParam().met == under_libcxx::thrown) {
    GTEST_SKIP() << "LLVM's libc++ throws this failure from its compiled library, which the "
                    "program does not call";
  }
  if (GetParam().met == under_libcxx::absent) {
    GTEST_SKIP() << "LLVM's libc++ has no such hook or function";
  }
  if (GetParam().met == under_libcxx::in_headers && _LIBCPP_VERSION < 170000) {
    report = "astdemo: fatal signal SIGABRT (aborted)\n";
  }
#endif
  static void (*fail)() = nullptr;
  fail = GetParam().fail;
  const testing_support::child_result result = testing_support::run_function([] {
    ast::install_signal_handlers();  // as the program does first
    fail();
    return 0;
  });
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, report);
}

std::vector<library_case> library_failures() {
  namespace failure = testing_support::library_failure;
  using enum under_libcxx;
  return {
      {"element_past_the_end", failure::element_past_the_end, bounds, in_headers},
      {"number_out_of_range", failure::number_out_of_range, bounds, thrown},
      {"vector_longer_than_it_can_be", failure::vector_longer_than_it_can_be, overflow, in_headers},
      {"more_than_an_allocator_can_count", failure::more_than_an_allocator_can_count, overflow,
       in_headers},
      {"more_than_an_allocator_can_give", failure::more_than_an_allocator_can_give, memory,
       as_reported},
      {"bits_past_an_unsigned_long", failure::bits_past_an_unsigned_long, overflow, in_headers},
      {"string_of_no_text", failure::string_of_no_text, internal, as_reported},
      {"number_of_no_digits", failure::number_of_no_digits, internal, thrown},
      {"locale_that_does_not_exist", failure::locale_that_does_not_exist, internal, thrown},
      {"facet_that_is_not_there", failure::facet_that_is_not_there, internal, thrown},
      {"library_assertion", failure::element_past_the_end_unchecked, internal, as_reported},
      {"elliptic_integral_past_its_domain", failure::elliptic_integral_past_its_domain, internal,
       absent},
      {"bytes_that_are_not_utf8", failure::bytes_that_are_not_utf8, internal, in_headers},
      {"underflow_hook", failure::underflow_hook, overflow, absent},
      {"bad_typeid_hook", failure::bad_typeid_hook, internal, absent},
      {"bad_exception_hook", failure::bad_exception_hook, internal, absent},
  };
}

INSTANTIATE_TEST_SUITE_P(Hooks, LibraryFailure, ::testing::ValuesIn(library_failures()),
                         ::testing::PrintToStringParamName());

struct handled_signal {
  const char* name;
  int signo;
  const char* report;
};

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
    ::testing::PrintToStringParamName());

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

// Caps the address space 512 KiB above what the process has, as a tight `ulimit -v` leaves it,
// and sets up the handlers.
[[noreturn]] void set_up_with_the_address_space_capped() {
  std::array<char, 64> statm{};  // read without allocating, which would move the limit
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, statm.data(), statm.size() - 1) <= 0) {
    testing_support::set_up_failed("cannot read /proc/self/statm");
  }
  const auto pages = static_cast<rlim_t>(std::strtoull(statm.data(), nullptr, 10));
  const rlim_t cap = pages * static_cast<rlim_t>(::getpagesize()) + (rlim_t{512} << 10);
  const rlimit limit{cap, cap};
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
    testing_support::set_up_failed("cannot cap the address space");
  }
  ast::install_signal_handlers();
  std::_Exit(0);
}

// The alternate stack asks for no more address space than it needs.
TEST(HandledSignalDeathTest, SetUpWithinATightAddressSpaceLimit) {
  if (ASTDEMO_SANITIZED) {
    GTEST_SKIP() << "the sanitizers' shadow memory needs an address space without a limit";
  }
  if (testing_support::emulated()) {
    GTEST_SKIP() << "emulator: it keeps an address-space limit for itself, not the program";
  }
  EXPECT_EXIT(set_up_with_the_address_space_capped(), ::testing::ExitedWithCode(0), "^$");
}

// The alternate stack is the process's own: a forked child's handler builds its frames on a
// copy, leaving its parent's stack as it was. Returns 0 where the parent's stack is untouched.
int alternate_stack_after_a_childs_report() {
  ast::install_signal_handlers();
  stack_t stack{};
  if (::sigaltstack(nullptr, &stack) != 0 || stack.ss_sp == nullptr) {
    testing_support::set_up_failed("cannot find the alternate stack");
  }
  auto* const bytes = static_cast<unsigned char*>(stack.ss_sp);
  std::memset(bytes, 0x5a, stack.ss_size);
  const pid_t child = ::fork();
  if (child == 0) {
    std::_Exit(2 + ::raise(SIGINT));  // which the child reports on its alternate stack
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    testing_support::set_up_failed("cannot fork the child, or wait for it");
  }
  return std::all_of(bytes, bytes + stack.ss_size, [](unsigned char b) { return b == 0x5a; }) ? 0
                                                                                              : 4;
}

TEST(HandledSignalDeathTest, AChildsReportLeavesTheAlternateStackAlone) {
  EXPECT_EXIT(std::exit(alternate_stack_after_a_childs_report()), ::testing::ExitedWithCode(0),
              "^astdemo: fatal signal SIGINT \\(interrupted\\)\n$");
}

TEST(OtherSignalDeathTest, KeepsItsDefaultDisposition) {
  EXPECT_EXIT(
      {
        ast::install_signal_handlers();
        (void)::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "^$");
}

// Leaves the stack below the caller set to all ones, so that whatever a function called next
// leaves uninitialised there is not zero.
[[gnu::noinline]] void paint_the_stack() {
  std::array<unsigned char, std::size_t{64} << 10> paint;
  std::memset(paint.data(), 0xff, paint.size());
  asm volatile("" : : "r"(paint.data()) : "memory");  // the stores are kept
}

// Only the six handled signals are unblocked; a signal the parent left blocked stays blocked.
TEST(OtherSignalDeathTest, KeepsAnInheritedBlock) {
  EXPECT_EXIT(
      {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        (void)sigprocmask(SIG_BLOCK, &blocked, nullptr);
        paint_the_stack();
        ast::install_signal_handlers();
        sigset_t now;
        (void)sigprocmask(SIG_BLOCK, nullptr, &now);
        std::exit(sigismember(&now, SIGUSR1) == 1 ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "^$");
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
