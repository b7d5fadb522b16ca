// Runs a program or a function in a child process with chosen standard streams, for tests.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

enum class output_to {
  capture,      // a pipe read by the parent
  file,         // the file at child_options::stdout_path, created or truncated
  closed,       // descriptor 1 closed
  dev_full,     // /dev/full, which refuses every write with ENOSPC
  broken_pipe,  // a pipe whose read end is closed before the child starts
};

// A system call that a filter refuses with the error number `error`, or, where `error` is 0,
// answers by killing the process with SIGSYS: every call of `number`, or, where `argument` is 0
// to 5, those whose argument of that index is at least `from` and below `to`.
struct refused_call {
  long number;
  int error;
  int argument = -1;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

struct child_options {
  output_to stdout_to = output_to::capture;
  std::string stdout_path;
  bool stdin_closed = false;
  bool empty_environment = false;
  // "NAME=value": each replaces an inherited variable of the same name.
  std::vector<std::string> environment;
  // Names of inherited variables the child does not get.
  std::vector<std::string> unset_environment;
  bool ignore_sigpipe = false;  // the child ignores SIGPIPE (otherwise: the default action)
  bool ignore_sigxfsz = false;  // the child ignores SIGXFSZ (otherwise: the default action)
  bool block_sigpipe = false;   // the child starts with SIGPIPE blocked
  std::string working_directory;
  // When set, the child's process group is killed after this many seconds.
  int timeout_seconds = 0;
  // When set, the child starts with this file-size limit (RLIMIT_FSIZE), in bytes.
  long file_size_limit = -1;
  // Refused to the child from its start, a program's before its first instruction.
  std::vector<refused_call> refused_calls;
};

struct child_result {
  int exit_status = -1;    // the status passed to exit, or -1 when a signal ended the child
  int term_signal = 0;     // the signal that ended the child, or 0
  bool timed_out = false;  // killed after child_options::timeout_seconds
  std::string out;         // standard output, when captured
  std::string err;         // standard error, always captured
};

// Refuses `calls` to the calling thread and every thread and program it starts, by a system-call
// filter; false where the kernel refuses the filter.
bool refuse(const std::vector<refused_call>& calls);

// Executes `argv[0]`, a path or a name looked up on PATH, with the given arguments. A program
// that cannot be started throws std::runtime_error, so a status of 127 is always the child's.
child_result run_program(const std::vector<std::string>& argv, const child_options& options = {});

// Runs `body` in a forked child that then calls exit() with its result, so the child's stdio
// buffers are flushed as at any normal exit.
child_result run_function(const std::function<int()>& body, const child_options& options = {});

// Ends a child process whose set-up failed, such as a death test's, with status 3 and the line
// "set-up failed: WHAT: ERROR" on standard error (ERROR, strerror's text of `error`, left out
// when it is 0): the status alone could be a fault's of the code under test, the line cannot.
[[noreturn]] void set_up_failed(const char* what, int error = errno) noexcept;

// The command that runs a program built for the target machine, `argv` with its arguments: the
// program itself, or, when the build is for another machine, the emulator that
// CMAKE_CROSSCOMPILING_EMULATOR names, then the program.
std::vector<std::string> on_target(std::vector<std::string> argv);

// The build's C compiler as a test calls it to compile or link for the target machine: with the
// target and the system root that the build gives a cross-compiling clang, which alone would
// compile for this machine.
std::vector<std::string> target_c_compiler();

// Whether programs built here run under an emulator, and why a test that needs them natively
// skips there. A skip for the emulator's sake says so first ("emulator: "), and one for a build
// for another machine that no emulator is needed for ("cross build: "), so that CI can tell
// them from every other skip.
bool emulated();
inline constexpr const char* emulated_skip =
    "emulator: the build's programs run under it here, and this test's tool cannot look into them";

// The path of the executable of this name that PATH finds first, or "" when there is none.
std::string find_on_path(const std::string& name);

// Whether an executable of this name is on PATH.
bool on_path(const std::string& name);

// The parts of `text` between the separators: the build hands lists down as "a|b|c".
std::vector<std::string> split(std::string_view text, char separator);

}  // namespace testing_support
