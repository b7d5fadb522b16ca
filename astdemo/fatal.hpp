// Fatal failure reports and the process's handlers for fatal signals.
#pragma once

#include <new>
#include <string_view>

namespace ast {

// Writes "astdemo: <what>" and a newline to standard error in one write(2) and ends the
// process with status 1. The handled signals are blocked first, so that a signal arriving
// meanwhile cannot add a second report. Nothing is unwound, no destructor or atexit handler
// runs and standard output is not flushed, so a half-built result never reaches the output.
[[noreturn]] void fatal(std::string_view what) noexcept;

// As fatal(), with ": " and the system's description of the error number `err` appended.
[[noreturn]] void fatal_errno(std::string_view what, int err) noexcept;

// Runs `operation` and turns whatever the standard library throws from it into a fatal report,
// so that no caller ever sees an exception. Allocation failures are "out of memory"; the
// containers' only other failure is a length beyond their max_size(), an overflow.
template <typename Operation>
auto fatal_on_exception(Operation operation) noexcept -> decltype(operation()) {
#if defined(__cpp_exceptions)
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  } catch (...) {
    fatal("arithmetic overflow");
  }
#else
  return operation();
#endif
}

// Installs one handler for SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGPIPE that reports
// the signal and ends the process with status 1, running on an alternate stack so that a
// stack overflow is reported too, and unblocks those six signals. Every other signal keeps
// the disposition the process inherited. Call it once, before any other work.
void install_signal_handlers() noexcept;

}  // namespace ast
