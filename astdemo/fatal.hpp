// Fatal failure reports and the process's handlers for fatal signals.
#pragma once

#include <string_view>

namespace ast {

// Writes "astdemo: <what>" and a newline to standard error and ends the process with status 1.
// A line longer than 511 bytes is cut short. The line is written with write(2), again after a
// short write, and again after a signal handler interrupts it, 99 times at most: the 100th
// interruption gives the report up. Nothing is unwound, no destructor or atexit handler runs and
// standard output is not flushed, so a half-built result never reaches the output.
//
// One report per process: the first failure, on any thread and a handled signal included,
// writes its report and ends the process. The handled signals are blocked on the reporting
// thread before it claims the report, so that they wait for the end. A failure on another thread
// meanwhile writes nothing and waits for the end; a second failure on the reporting thread
// itself (a handler of the program's own that calls fatal() while the report is written, or a
// handled signal that could not be blocked) ends the process at once, with the report
// unfinished.
//
// A child forked while a thread of its parent reports has its own one report: the claim lies in
// memory that the kernel clears in a forked child (madvise(2)'s MADV_WIPEONFORK, Linux 4.14 and
// later), mapped before main(), and names a thread by an address of its own, not by a thread
// ID. Where that memory is refused (an older kernel, or a system-call filter that refuses
// madvise), the claim is copied into a child like any memory: a child forked during a report of
// another thread then waits for ever at its first failure. Outside the promise: a child of
// vfork(2), which shares its parent's memory and so its claim, may only exec or _exit, as
// vfork(2) says; and a child forked by a handler of the program's own on a thread waiting for
// another's report goes on waiting, for ever, once the handler returns.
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
