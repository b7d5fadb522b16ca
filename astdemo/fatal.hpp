// Fatal failure reports and the process's handlers for fatal signals.
#pragma once

#include <string_view>

namespace ast {

// Writes "astdemo: <what>" and a newline to standard error and ends the process with status 1.
// Nothing is unwound, no destructor or atexit handler runs and standard output is not flushed.
// The line is cut at 511 bytes, and written again after a short write or an interruption, up to
// the 100th interruption. Async-signal-safe.
//
// One report per process, before main() too: the first failure, on any thread, a handled
// signal's included, writes its report, and cancelling its thread does not stop it. A failure on
// another thread meanwhile writes nothing and waits for the end; a second failure on the
// reporting thread (a handler of the program's own) ends the process at once, the report
// unfinished. A child forked during a report has a report of its own, except where the kernel
// refuses to clear memory in a forked child (before Linux 4.14, or a system-call filter that
// refuses madvise(2) or mmap(2)): there its first failure writes nothing, and either waits for
// ever or ends it at once with status 1. Outside the promise: a thread with asynchronous
// cancellation enabled, a child of vfork(2), and a child forked by a handler of the program's own
// on a waiting thread, which waits on. docs/node-code.md says how.
[[noreturn]] void fatal(std::string_view what) noexcept;

// As fatal(), with ": " and the system's description of the error number `err` appended; an
// `err` of 0 appends nothing.
[[noreturn]] void fatal_errno(std::string_view what, int err) noexcept;

// Installs one handler for SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGPIPE that reports
// the signal as fatal() does, and unblocks those six signals; every other signal keeps the
// disposition the process inherited. Call it once, before any other work. The handler runs on an
// alternate stack of the calling thread's, so that a stack overflow there is reported too; one
// on another thread ends the process by SIGSEGV with no report, unless that thread has set up an
// alternate stack of its own with sigaltstack(2).
void install_signal_handlers() noexcept;

}  // namespace ast
