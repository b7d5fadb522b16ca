// Fatal failure reports and the process's handlers for fatal signals.
#pragma once

#include <string_view>

namespace ast {

// Writes "astdemo: <what>" and a newline to standard error in one write(2) and ends the
// process with status 1. Nothing is unwound, no destructor or atexit handler runs and
// standard output is not flushed, so a half-built result can never reach the caller's output.
[[noreturn]] void fatal(std::string_view what) noexcept;

// As fatal(), with ": " and the system's description of the error number `err` appended.
[[noreturn]] void fatal_errno(std::string_view what, int err) noexcept;

// Installs one handler for SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGPIPE that reports
// the signal and ends the process with status 1, running on an alternate stack so that a
// stack overflow is reported too, and unblocks those six signals. Every other signal keeps
// the disposition the process inherited. Call it once, before any other work.
void install_signal_handlers() noexcept;

}  // namespace ast
