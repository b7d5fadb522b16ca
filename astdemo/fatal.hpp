// Fatal failure reports and the process's handlers for fatal signals.
#pragma once

#include <string_view>

namespace ast {

// Writes "astdemo: <what>" and a newline to standard error in one write(2) and ends the
// process with status 1. A line longer than 511 bytes is cut short. Nothing is unwound, no
// destructor or atexit handler runs and standard output is not flushed, so a half-built result
// never reaches the output.
//
// One report per process: the first failure, on any thread and a handled signal included,
// writes its report and ends the process; a failure on another thread meanwhile writes nothing
// and waits for the end. The handled signals are blocked on the reporting thread first.
[[noreturn]] void fatal(std::string_view what) noexcept;

// As fatal(), with ": " and the system's description of the error number `err` appended; an
// `err` of 0 appends nothing.
[[noreturn]] void fatal_errno(std::string_view what, int err) noexcept;

// Installs one handler for SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGPIPE that reports
// the signal and ends the process with status 1, and unblocks those six signals. Every other
// signal keeps the disposition the process inherited. Call it once, before any other work.
//
// The handler runs on an alternate stack set up for the calling thread, so a stack overflow
// there is reported too. An alternate stack belongs to one thread: a stack overflow on any
// other thread ends the process by SIGSEGV with no report, unless that thread has set up an
// alternate stack of its own with sigaltstack(2).
void install_signal_handlers() noexcept;

}  // namespace ast
