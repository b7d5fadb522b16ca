// Fatal failure reports and the process's handlers for fatal signals.
#include "fatal.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>

namespace ast {
namespace {

constexpr std::string_view program_prefix = "astdemo: ";

// The claim on the process's one report, as docs/node-code.md describes it: the address of the
// reporting thread's `thread_mark`, or null. Signal handlers take part, so it is lock-free:
// ATOMIC_POINTER_LOCK_FREE is 1 where the operations are functions that are lock-free on the
// processor they run on (as on ARMv5, where the kernel provides the compare-and-swap).
using report_claim = std::atomic<const void*>;
static_assert(ATOMIC_POINTER_LOCK_FREE >= 1, "signal handlers take part in the claim");

thread_local char thread_mark = 0;

// Constant-initialised, so that a failure before any constructor has run finds them in place.
constinit report_claim fallback_claim{};
constinit std::atomic<report_claim*> claim{nullptr};

// The claim is the page that the kernel clears in a forked child, or the fallback where the page
// cannot be had or a failure came first: whichever is set first, for good.
[[gnu::constructor]] void map_the_claim() noexcept {
  void* const page = ::mmap(nullptr, sizeof(report_claim), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    return;
  }
  // Where the kernel refuses to clear it, the page is as good as the fallback.
  (void)::madvise(page, sizeof(report_claim), MADV_WIPEONFORK);
  // A failure that came first keeps the fallback: its process is ending.
  report_claim* unset = nullptr;
  (void)claim.compare_exchange_strong(unset, new (page) report_claim{});
}

report_claim& the_claim() noexcept {
  report_claim* current = claim.load();
  if (current == nullptr && claim.compare_exchange_strong(current, &fallback_claim)) {
    return fallback_claim;
  }
  return *current;
}

// Claims the one report of the process for the calling thread. A second failure on the thread
// that holds it ends the process at once: that thread cannot finish the report it interrupted.
// On any other thread a failure waits, writing nothing, until the reporting thread's _exit ends
// the process; in a loop, since a handler of the program's own may interrupt the wait and return.
void claim_the_report() noexcept {
  const void* const self = &thread_mark;
  const void* holder = nullptr;
  if (the_claim().compare_exchange_strong(holder, self)) {
    return;
  }
  if (holder == self) {
    ::_exit(1);
  }
  for (;;) {
    ::pause();
  }
}

// The interruption of a report's write that gives it up, so that a handler of the program's own
// that interrupts it without end cannot keep the process from ending.
constexpr int last_interruption = 100;

// Writes all of `text` to standard error, retrying short writes and interrupted ones until the
// last interruption; a write that fails otherwise is abandoned: there is nowhere left to report
// it. By the system call itself, which, unlike the C library's write(), is no cancellation point:
// pthread_cancel(3) cannot end the reporting thread with its report unwritten.
void write_stderr(std::span<const char> text) noexcept {
  int interruptions = 0;
  while (!text.empty()) {
    const long written = ::syscall(SYS_write, STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR && ++interruptions < last_interruption) {
        continue;
      }
      return;
    }
    text = text.subspan(static_cast<std::size_t>(written));
  }
}

struct signal_report {
  int signo;
  std::string_view text;
};

// One finished line per handled signal, so the handler only has to pick one and write it.
constexpr std::array<signal_report, 6> signal_reports{{
    {SIGINT, "astdemo: fatal signal SIGINT (interrupted)\n"},
    {SIGSEGV, "astdemo: fatal signal SIGSEGV (segmentation fault)\n"},
    {SIGABRT, "astdemo: fatal signal SIGABRT (aborted)\n"},
    {SIGFPE, "astdemo: fatal signal SIGFPE (floating-point exception)\n"},
    {SIGILL, "astdemo: fatal signal SIGILL (illegal instruction)\n"},
    {SIGPIPE, "astdemo: fatal signal SIGPIPE (broken pipe)\n"},
}};

sigset_t handled_signals() noexcept {
  sigset_t handled;
  ::sigemptyset(&handled);
  for (const signal_report& report : signal_reports) {
    ::sigaddset(&handled, report.signo);
  }
  return handled;
}

// Blocked on the reporting thread, they wait until its report is written. Should blocking them
// fail, one that comes during the report ends the process before the report is finished.
void block_handled_signals() noexcept {
  const sigset_t handled = handled_signals();
  (void)::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
}

// Builds "astdemo: <parts...>\n" in a fixed buffer (cut short if it would not fit), writes it
// and ends the process. No allocation: exhausted memory is one of the failures reported here.
template <std::size_t N>
[[noreturn]] void report_and_exit(const std::array<std::string_view, N>& parts) noexcept {
  block_handled_signals();
  claim_the_report();
  std::array<char, 512> line{};
  std::size_t used = 0;
  const auto append = [&](std::string_view piece) {
    const std::size_t room = line.size() - 1 - used;
    const std::size_t count = std::min(piece.size(), room);
    std::copy_n(piece.data(), count, line.data() + used);
    used += count;
  };
  append(program_prefix);
  for (const std::string_view part : parts) {
    append(part);
  }
  line.at(used++) = '\n';
  write_stderr(std::span<const char>(line.data(), used));
  ::_exit(1);
}

// Runs in signal context: only the write(2) system call and _exit(2), both async-signal-safe. stdio
// is out of the question because SIGPIPE arrives while the interrupted flush holds the stream's
// lock. Static, since a name of C language linkage is one name across namespaces.
extern "C" {
static void on_fatal_signal(int signo) {
  claim_the_report();
  const auto* report = std::find_if(signal_reports.begin(), signal_reports.end(),
                                    [signo](const signal_report& r) { return r.signo == signo; });
  if (report != signal_reports.end()) {
    write_stderr(std::span<const char>(report->text.data(), report->text.size()));
  }
  ::_exit(1);
}
}

}  // namespace

void fatal(std::string_view what) noexcept {
  report_and_exit(std::array{what});
}

void fatal_errno(std::string_view what, int err) noexcept {
  if (err == 0) {
    fatal(what);  // a failure that left no error number: say what failed, not "Success"
  }
  report_and_exit(std::array<std::string_view, 3>{what, ": ", std::strerror(err)});
}

void install_signal_handlers() noexcept {
  // The alternate stack is mapped for the rest of the process's life and never unmapped: the
  // kernel holds on to it, not any object of ours. Its size is asked at run time, since this C
  // library no longer has a constant SIGSTKSZ.
  const long asked = ::sysconf(_SC_SIGSTKSZ);
  const std::size_t size = std::max<std::size_t>(asked > 0 ? static_cast<std::size_t>(asked) : 0,
                                                 std::size_t{64} * 1024);
  void* alternate_stack =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (alternate_stack == MAP_FAILED) {
    fatal("out of memory");
  }
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    fatal_errno("cannot set up the signal stack", errno);
  }

  const sigset_t handled = handled_signals();
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_mask = handled;  // one report only, even when a second signal follows at once
  action.sa_flags = SA_ONSTACK;
  for (const signal_report& report : signal_reports) {
    if (::sigaction(report.signo, &action, nullptr) != 0) {
      fatal_errno("cannot install a signal handler", errno);
    }
  }
  // A blocked mask survives exec, so a parent could otherwise keep these signals from us.
  if (::sigprocmask(SIG_UNBLOCK, &handled, nullptr) != 0) {
    fatal_errno("cannot unblock the handled signals", errno);
  }
}

}  // namespace ast
