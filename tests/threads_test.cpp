// The node code on several threads: rendering and dropping shared trees at once, one report
// when several threads fail together or a signal comes during a report, and every way of
// rendering on a small thread stack.
// ThreadSanitizer holds the first two to the memory model in its build.
#include "ast_node.hpp"
#include "fatal.hpp"
#include "named_case.hpp"
#include "subprocess.hpp"
#include "thread_state.hpp"
#include "trees.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using testing_support::operator<<;  // each table's cases print as their names
using testing_support::after_a_long_label;
using testing_support::after_a_long_label_text;
using testing_support::chain;
using testing_support::chain_text;
using testing_support::deepest_levels;
using testing_support::nesting_report;
using testing_support::set_up_failed_beside_the_pipe;
using testing_support::stderr_into_a_pipe_with_room;
using testing_support::wait_until_asleep;
using testing_support::writing;

TEST(Threads, RenderOneSharedTree) {
  // A wide part shared by two parents.
  ast::node_ref wide = ast::make_node("w");
  std::string wide_text = "w(";
  for (std::size_t i = 0; i < 20000; ++i) {
    ast::add_child(wide, ast::make_node("leaf" + std::to_string(i)));
    wide_text += "leaf" + std::to_string(i) + (i + 1 < 20000 ? " " : ")");
  }
  ast::node_ref root = ast::make_node();
  ast::add_child(root, wide);
  ast::add_child(root, ast::make_node("middle"));
  ast::add_child(root, wide);
  const std::string expected = "(" + wide_text + " middle " + wide_text + ")";

  constexpr std::size_t threads = 8;
  std::vector<std::size_t> mismatches(threads, 0);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&root, &expected, &mismatches, t] {
      for (int call = 0; call < 50; ++call) {
        mismatches[t] += ast::to_string(root) == expected ? 0 : 1;
        mismatches[t] += ast::to_string(root->children[1]) == "middle" ? 0 : 1;
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(mismatches, std::vector<std::size_t>(threads, 0));
}

// Trees that share their nodes, each dropped on a thread of its own at the same moment: the
// thread that drops a shared node's last reference frees it, whichever that is.
TEST(Threads, DropTreesThatShareNodes) {
  constexpr std::size_t threads = 8;
  for (int round = 0; round < 20; ++round) {
    std::vector<ast::node_ref> shared;
    shared.reserve(64);
    for (int i = 0; i < 64; ++i) {
      shared.push_back(testing_support::parent_of("s", {"a", "b"}));
    }
    std::vector<ast::node_ref> trees;
    trees.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      ast::node_ref tree = chain(100);
      ast::set_children_array(tree, shared);
      trees.push_back(tree);
    }
    shared.clear();
    std::atomic<std::size_t> waiting{threads};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&trees, &waiting, t] {
        waiting.fetch_sub(1);
        while (waiting.load() != 0) {
          std::this_thread::yield();
        }
        trees[t].reset();
      });
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
  }
}

// A node with children dropped on one thread while another is freeing a long chain: each
// thread frees its own, so the node's child ends with it. The second thread drops its node once
// a tenth of the chain has gone, with nine tenths still to free on the first.
TEST(Threads, DropANodeWhileAnotherThreadFrees) {
  constexpr std::size_t levels = 200'000;
  for (int round = 0; round < 3; ++round) {
    ast::node_ref long_chain = chain(levels);
    ast::node_ref inner = long_chain;
    for (std::size_t level = 0; level < levels / 10; ++level) {
      inner = inner->children.front();
    }
    const std::weak_ptr<ast::ast_node> tenth = inner;
    inner.reset();
    ast::node_ref parent = testing_support::parent_of("p", {"c"});
    const std::weak_ptr<ast::ast_node> child = parent->children.front();
    std::thread freer([&long_chain] { long_chain.reset(); });
    std::thread dropper([&parent, &tenth] {
      while (!tenth.expired()) {
        std::this_thread::yield();
      }
      parent.reset();
    });
    freer.join();
    dropper.join();
    EXPECT_TRUE(child.expired()) << "round " << round;
  }
}

// Eight threads reach the nesting limit together, many times over: each time, one report.
TEST(ThreadsDeathTest, FailingTogetherGivesOneReport) {
  for (int round = 0; round < 20; ++round) {
    EXPECT_EXIT(
        {
          const ast::node_ref tree = chain(ast::nesting_limit);
          constexpr std::size_t threads = 8;
          std::atomic<std::size_t> waiting{threads};
          std::vector<std::thread> workers;
          for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&tree, &waiting] {
              waiting.fetch_sub(1);
              while (waiting.load() != 0) {
                std::this_thread::yield();
              }
              (void)ast::to_string(tree);
            });
          }
          for (std::thread& worker : workers) {
            worker.join();
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), nesting_report)
        << "round " << round;
  }
}

// Waits, for up to ten seconds, until `signo` waits on thread `tid` of this process, as /proc
// shows it: pending, and blocked.
bool wait_until_waiting(pid_t tid, int signo) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  const auto has_it = [signo](const std::string& line, const char* field) {
    const std::size_t length = std::char_traits<char>::length(field);
    return line.compare(0, length, field) == 0 &&
           ((std::stoull(line.substr(length), nullptr, 16) >> (signo - 1)) & 1U) != 0;
  };
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::ifstream status(path);
    bool pending = false;
    bool blocked = false;
    for (std::string line; std::getline(status, line);) {
      pending = pending || has_it(line, "SigPnd:");
      blocked = blocked || has_it(line, "SigBlk:");
    }
    if (pending && blocked) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A handled signal that comes while a report is being written adds nothing and waits for that
// report, whether the report is a failure's or another signal's, and whether the signal reaches
// the reporting thread or another. The report's write blocks on a pipe with too little room for
// it. Once the signal waits (blocked on the reporting thread, or in its handler on another), the
// process says so on the real standard error and empties the pipe, and the report ends the
// process; a signal that did not wait would have ended it first.
struct second_signal {
  const char* name;
  bool first_by_signal;  // the report is SIGINT's, raised on the reporting thread, or fatal()'s
  bool to_the_reporter;  // the signal reaches the reporting thread, or the main one
  int signo;
};

void signal_during_a_report(const second_signal& c) {
  ast::install_signal_handlers();
  const int real_stderr = ::dup(STDERR_FILENO);
  if (real_stderr < 0) {
    testing_support::set_up_failed("cannot keep standard error");
  }
  const std::array<int, 2> pipe_ends = stderr_into_a_pipe_with_room(20);
  const auto say_it_waited_and_drain = [real_stderr, &pipe_ends] {
    constexpr std::string_view waited = "the signal waited\n";
    if (::write(real_stderr, waited.data(), waited.size()) != static_cast<ssize_t>(waited.size())) {
      set_up_failed_beside_the_pipe("cannot say that the signal waited");
    }
    std::array<char, 4096> drained{};
    while (::read(pipe_ends[0], drained.data(), drained.size()) > 0) {
    }
  };
  std::atomic<pid_t> reporter{0};
  std::thread reporting([&reporter, &c] {
    reporter = ::gettid();
    if (c.first_by_signal) {
      (void)::raise(SIGINT);
    }
    ast::fatal(std::string(400, 'r'));
  });
  while (reporter == 0) {
    std::this_thread::yield();
  }
  if (!wait_until_asleep(reporter)) {
    set_up_failed_beside_the_pipe("the reporting thread never waited on the pipe", 0);
  }
  if (c.to_the_reporter) {
    (void)::pthread_kill(reporting.native_handle(), c.signo);
    if (!wait_until_waiting(reporter, c.signo)) {
      set_up_failed_beside_the_pipe("the signal never waited on the reporting thread", 0);
    }
    say_it_waited_and_drain();
  } else {
    const pid_t signalled = ::gettid();
    std::thread([signalled, &say_it_waited_and_drain] {
      if (!wait_until_asleep(signalled) || writing(signalled)) {
        std::_Exit(4);  // the signal's handler writes a report of its own
      }
      say_it_waited_and_drain();
    }).detach();
    (void)::pthread_kill(::pthread_self(), c.signo);  // handled on this thread, before it returns
  }
  std::_Exit(5);
}

class SignalDuringAReportDeathTest : public ::testing::TestWithParam<second_signal> {};

TEST_P(SignalDuringAReportDeathTest, WaitsForIt) {
  if (testing_support::emulated()) {
    GTEST_SKIP() << testing_support::emulated_skip;
  }
  EXPECT_EXIT(signal_during_a_report(GetParam()), ::testing::ExitedWithCode(1),
              "^the signal waited\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalDuringAReportDeathTest,
    ::testing::Values(second_signal{.name = "failure_then_signal_elsewhere",
                                    .first_by_signal = false,
                                    .to_the_reporter = false,
                                    .signo = SIGINT},
                      second_signal{.name = "failure_then_signal_to_the_reporter",
                                    .first_by_signal = false,
                                    .to_the_reporter = true,
                                    .signo = SIGINT},
                      second_signal{.name = "signal_then_the_same_elsewhere",
                                    .first_by_signal = true,
                                    .to_the_reporter = false,
                                    .signo = SIGINT},
                      second_signal{.name = "signal_then_another_to_the_reporter",
                                    .first_by_signal = true,
                                    .to_the_reporter = true,
                                    .signo = SIGPIPE}),
    ::testing::PrintToStringParamName());

// The reporting thread's report waits on a full pipe, and a handler of the program's own on that
// thread fails in turn: the process ends at once, with status 1 and the report unfinished. Nothing
// ever reads the pipe, so a process that waited for the report would never end.
int failure_in_a_handler_on_the_reporting_thread() {
  ast::install_signal_handlers();
  (void)std::fputs("half-built", stdout);  // a pipe: fully buffered, and never flushed
  struct sigaction own {};
  own.sa_handler = [](int /*signo*/) { ast::fatal("the handler failed"); };
  if (::sigaction(SIGUSR1, &own, nullptr) != 0) {
    set_up_failed_beside_the_pipe("cannot install the handler");
  }
  (void)stderr_into_a_pipe_with_room(0);
  std::atomic<pid_t> reporter{0};
  std::thread thread([&reporter] {
    reporter = ::gettid();
    ast::fatal("the first failure");
  });
  while (reporter == 0) {
    std::this_thread::yield();
  }
  if (!wait_until_asleep(reporter)) {
    set_up_failed_beside_the_pipe("the reporting thread never waited on the pipe", 0);
  }
  (void)::pthread_kill(thread.native_handle(), SIGUSR1);
  thread.join();
  return 5;
}

// Eight threads fail together while standard error is a full pipe: one of them writes its report,
// and the seven others wait for it, writing nothing. Returns how many threads write.
int failures_together_on_a_full_pipe() {
  (void)stderr_into_a_pipe_with_room(0);
  constexpr std::size_t threads = 8;
  std::array<std::atomic<pid_t>, threads> failing{};
  std::atomic<std::size_t> waiting{threads};
  for (std::atomic<pid_t>& tid : failing) {
    std::thread([&tid, &waiting] {
      tid = ::gettid();
      waiting.fetch_sub(1);
      while (waiting.load() != 0) {
        std::this_thread::yield();
      }
      ast::fatal("failed together");
    }).detach();
  }
  int writers = 0;
  for (std::atomic<pid_t>& tid : failing) {
    while (tid == 0) {
      std::this_thread::yield();
    }
    if (!wait_until_asleep(tid)) {
      set_up_failed_beside_the_pipe("a failing thread never waited", 0);
    }
    writers += writing(tid) ? 1 : 0;
  }
  return writers;
}

// A thread fails while another's report waits on a full pipe, and a handler of the program's own
// interrupts its wait and returns: it waits again, writing nothing. Returns how many threads
// write.
int waiter_woken_by_a_handler_of_its_own() {
  static std::atomic<bool> woken{false};
  struct sigaction own {};
  own.sa_handler = [](int /*signo*/) { woken = true; };
  if (::sigaction(SIGUSR1, &own, nullptr) != 0) {
    testing_support::set_up_failed("cannot install the handler");
  }
  (void)stderr_into_a_pipe_with_room(0);
  std::array<std::atomic<pid_t>, 2> failing{};  // the reporting thread, then the waiting one
  std::array<pthread_t, 2> threads{};
  for (std::size_t t = 0; t < failing.size(); ++t) {
    std::atomic<pid_t>& tid = failing.at(t);
    std::thread thread([&tid] {
      tid = ::gettid();
      ast::fatal("failed");
    });
    threads.at(t) = thread.native_handle();
    thread.detach();
    while (tid == 0) {
      std::this_thread::yield();
    }
    if (!wait_until_asleep(tid)) {
      set_up_failed_beside_the_pipe("a failing thread never waited", 0);
    }
  }
  (void)::pthread_kill(threads[1], SIGUSR1);
  while (!woken) {
    std::this_thread::yield();
  }
  if (!wait_until_asleep(failing[1])) {
    set_up_failed_beside_the_pipe("the woken thread never slept again", 0);
  }
  return (writing(failing[0]) ? 1 : 0) + (writing(failing[1]) ? 1 : 0);
}

// The reporting thread is cancelled while its report, a failure's or a signal's, waits on a full
// pipe: pthread_cancel(3) acts at a cancellation point, and the report has none. Once the pipe has
// room, the report ends the process; a thread cancelled instead could be joined.
int reporter_cancelled(bool by_signal) {
  ast::install_signal_handlers();
  const std::array<int, 2> pipe_ends = stderr_into_a_pipe_with_room(0);
  static std::atomic<pid_t> reporter{0};
  static std::atomic<bool> signalled{false};
  signalled = by_signal;
  const auto report = [](void* /*unused*/) -> void* {
    reporter = ::gettid();
    if (signalled) {
      (void)::raise(SIGINT);
    }
    ast::fatal("the cancelled thread's report");
  };
  pthread_t thread{};
  if (const int error = ::pthread_create(&thread, nullptr, report, nullptr); error != 0) {
    set_up_failed_beside_the_pipe("cannot start the reporting thread", error);
  }
  while (reporter == 0) {
    std::this_thread::yield();
  }
  if (!wait_until_asleep(reporter)) {
    set_up_failed_beside_the_pipe("the reporting thread never waited on the pipe", 0);
  }
  if (const int error = ::pthread_cancel(thread); error != 0) {
    set_up_failed_beside_the_pipe("cannot cancel the reporting thread", error);
  }
  // Only the filler: the report then fits, and nothing is left to wait for it.
  std::array<char, 4096> filler{};
  for (auto left = static_cast<std::size_t>(::fcntl(pipe_ends[0], F_GETPIPE_SZ)); left > 0;) {
    const ssize_t got = ::read(pipe_ends[0], filler.data(), std::min(left, filler.size()));
    if (got <= 0) {
      set_up_failed_beside_the_pipe("cannot read the pipe");
    }
    left -= static_cast<std::size_t>(got);
  }
  (void)::pthread_join(thread, nullptr);
  return 4;  // the cancelled thread's report lost
}

// The probes below return this, with the reason on standard error, where the kernel refuses
// what they need.
constexpr int refused = 77;

int refuse(int fd, const std::string& what) {
  const std::string line = what + ": " + std::strerror(errno) + "\n";
  const ssize_t written = ::write(fd, line.data(), line.size());
  static_cast<void>(written);  // with nowhere else to say it, the status still tells
  return refused;
}

struct parents_report {
  std::array<int, 2> pipe_ends;
  pid_t reporter;  // as gettid() gives it, in this process's pid namespace
};

// The reporting thread's IDs: as gettid() gives it, and as /proc shows it, which differs in a
// pid namespace of the process's own.
std::atomic<pid_t> parents_reporter{0};
std::atomic<pid_t> parents_reporter_in_proc{0};

// Started with pthread_create, whose thread holds nothing on the heap: a child that starts
// threads of its own may reuse this one's stack, and memory only it pointed to would leak.
void* report_of_the_parent(void* /*unused*/) {
  std::array<char, 64> link{};
  const ssize_t length = ::readlink("/proc/thread-self", link.data(), link.size() - 1);
  const char* const last = std::strrchr(link.data(), '/');
  parents_reporter_in_proc =
      length > 0 && last != nullptr ? static_cast<pid_t>(std::strtol(last + 1, nullptr, 10)) : 0;
  parents_reporter = ::gettid();
  ast::fatal("the parent's report");
}

// Starts a thread that fails while standard error is a full pipe, waits until it writes its
// report, and returns the pipe's ends and the thread's ID; ends the process where it cannot.
parents_report a_report_in_progress() {
  const std::array<int, 2> pipe_ends = stderr_into_a_pipe_with_room(0);
  pthread_t thread{};
  if (const int error = ::pthread_create(&thread, nullptr, report_of_the_parent, nullptr);
      error != 0) {
    set_up_failed_beside_the_pipe("cannot start the reporting thread", error);
  }
  while (parents_reporter == 0) {
    std::this_thread::yield();
  }
  if (!wait_until_asleep(parents_reporter_in_proc)) {
    set_up_failed_beside_the_pipe("the parent's reporting thread never waited on the pipe", 0);
  }
  return {pipe_ends, parents_reporter};
}

// A process forked while another thread of its parent writes a report has neither that thread
// nor its claim: `child` runs there, its failures reported all the same.
int forked_during_a_report(int (*child)()) {
  const int real_stderr = ::dup(STDERR_FILENO);
  if (real_stderr < 0) {
    testing_support::set_up_failed("cannot keep standard error");
  }
  (void)a_report_in_progress();
  const pid_t forked = ::fork();
  if (forked == 0) {
    (void)::dup2(real_stderr, STDERR_FILENO);
    std::_Exit(child());
  }
  int status = 0;
  if (forked < 0 || ::waitpid(forked, &status, 0) != forked) {
    testing_support::set_up_failed("cannot fork the child, or wait for it");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 104;
}

int failure() {
  ast::fatal("the child's report");
}

// Makes `id` the next thread ID of this process's pid namespace.
bool next_thread_id_is(pid_t id) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  const std::string last = std::to_string(id - 1);
  const bool set =
      fd >= 0 && ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  if (fd >= 0) {
    ::close(fd);
  }
  return set;
}

// In a child forked during its parent's report, once the parent has ended: a thread is given
// the parent's reporting thread's ID, and then either that thread fails or the main one does.
struct reused_id {
  bool new_pid_namespace;  // the child is the first process of a pid namespace of its own
  bool the_thread_fails;
};

[[noreturn]] void fail_beside_the_reporters_id(const reused_id& c, const parents_report& parent) {
  ::close(parent.pipe_ends[1]);
  std::array<char, 4096> drained{};
  while (::read(parent.pipe_ends[0], drained.data(), drained.size()) > 0) {
  }
  // The parent's report is written, and the parent gone; its threads' IDs are free once the
  // kernel has released them.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (!next_thread_id_is(parent.reporter)) {
      std::_Exit(refuse(STDERR_FILENO, "cannot choose the next thread ID (ns_last_pid)"));
    }
    std::atomic<pid_t> tid{0};
    std::atomic<int> verdict{0};  // 1: fail, 2: end
    std::thread thread([&tid, &verdict] {
      tid = ::gettid();
      while (verdict == 0) {
        std::this_thread::yield();
      }
      if (verdict == 1) {
        ast::fatal("the child's report");
      }
    });
    while (tid == 0) {
      std::this_thread::yield();
    }
    if (tid == parent.reporter) {
      if (c.the_thread_fails) {
        verdict = 1;
        thread.join();
      }
      ast::fatal("the child's report");
    }
    verdict = 2;
    thread.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  testing_support::set_up_failed("the reporting thread's ID never came free", 0);
}

// The process that reports, and forks the child, in a pid namespace that this test owns, so that
// the child can choose its threads' IDs.
[[noreturn]] void report_and_fork(const reused_id& c) {
  const int real_stderr = ::dup(STDERR_FILENO);
  const parents_report parent = a_report_in_progress();
  if (c.new_pid_namespace && ::unshare(CLONE_NEWPID) != 0) {
    std::_Exit(refuse(real_stderr, "cannot make a pid namespace"));
  }
  if (::fork() == 0) {
    (void)::dup2(real_stderr, STDERR_FILENO);
    fail_beside_the_reporters_id(c, parent);
  }
  for (;;) {
    ::pause();  // until the report ends this process
  }
}

// Runs the reporting process as the second of a user and pid namespace of its own, the first
// reaping every process there: 1 when each ended with status 1.
int with_the_reporters_id_reused(const reused_id& c) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
    return refuse(STDERR_FILENO, "cannot make a user and a pid namespace");
  }
  const pid_t first = ::fork();
  if (first == 0) {
    if (::fork() == 0) {
      report_and_fork(c);
    }
    int result = 1;
    int status = 0;
    while (::wait(&status) > 0) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      result = result == 1 || code == refused ? code : result;
    }
    std::_Exit(result);
  }
  int status = 0;
  if (first < 0 || ::waitpid(first, &status, 0) != first) {
    testing_support::set_up_failed("cannot fork the namespace's first process, or wait for it");
  }
  // Ended at once: a sanitizer's leak check at exit cannot stop this process's threads from a
  // user namespace of its own.
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 104);
}

// Each of the reports above ends its process, within seconds, with status 1: what the body
// returns, where it returns at all.
struct ending_child {
  const char* name;
  int (*body)();
  const char* out;  // the child's standard output, or nullptr where it does not matter
  const char* err;  // the same of its standard error
  bool threads_after_a_fork = false;      // started in a child forked from a process of several
  bool handler_during_the_write = false;  // of the program's own, interrupting the report's write
};

// ThreadSanitizer's _exit flushes stdio before it ends the process; the C library's does not.
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitized = true;
#elif defined(__has_feature)
constexpr bool thread_sanitized = __has_feature(thread_sanitizer);
#else
constexpr bool thread_sanitized = false;
#endif
constexpr bool exit_flushes_stdio = thread_sanitized;

class ReportEndsDeathTest : public ::testing::TestWithParam<ending_child> {};

TEST_P(ReportEndsDeathTest, WithStatusOneAtOnce) {
  if (testing_support::emulated()) {
    GTEST_SKIP() << testing_support::emulated_skip;
  }
  if (GetParam().threads_after_a_fork && thread_sanitized) {
    GTEST_SKIP() << "ThreadSanitizer does not support threads started in a child forked from a "
                    "process of several threads";
  }
  if (GetParam().handler_during_the_write && thread_sanitized) {
    GTEST_SKIP() << "ThreadSanitizer holds a handler of the program's own back until its thread "
                    "next calls the C library, which a report blocked in the write system call "
                    "never does";
  }
  testing_support::child_options options;
  options.timeout_seconds = 10;
  const testing_support::child_result result =
      testing_support::run_function(GetParam().body, options);
  if (result.exit_status == refused) {
    GTEST_SKIP() << "the kernel refuses this probe what it needs here: " << result.err;
  }
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  if (GetParam().out != nullptr && !exit_flushes_stdio) {
    EXPECT_EQ(result.out, GetParam().out);
  }
  if (GetParam().err != nullptr) {
    EXPECT_EQ(result.err, GetParam().err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportEndsDeathTest,
    ::testing::Values(
        ending_child{.name = "failure_in_a_handler_on_the_reporting_thread",
                     .body = failure_in_a_handler_on_the_reporting_thread,
                     .out = "",
                     .err = nullptr,
                     .handler_during_the_write = true},
        // Its status counts the threads that write a report.
        ending_child{.name = "failing_together_on_a_full_pipe",
                     .body = failures_together_on_a_full_pipe,
                     .out = nullptr,
                     .err = nullptr},
        ending_child{.name = "failure_beside_a_report_woken_by_a_handler_of_its_own",
                     .body = waiter_woken_by_a_handler_of_its_own,
                     .out = nullptr,
                     .err = nullptr},
        ending_child{.name = "failures_report_of_a_cancelled_thread",
                     .body = [] { return reporter_cancelled(false); },
                     .out = nullptr,
                     .err = nullptr},
        ending_child{.name = "signals_report_of_a_cancelled_thread",
                     .body = [] { return reporter_cancelled(true); },
                     .out = nullptr,
                     .err = nullptr},
        ending_child{.name = "failing_together_with_tgkill_refused",
                     .body =
                         [] {
                           // as a system-call filter may refuse it
                           return testing_support::refuse({{.number = SYS_tgkill, .error = EPERM}})
                                      ? failures_together_on_a_full_pipe()
                                      : refuse(STDERR_FILENO,
                                               "cannot install a system-call filter");
                         },
                     .out = nullptr,
                     .err = nullptr},
        ending_child{.name = "failure_in_a_child_forked_during_a_report",
                     .body = [] { return forked_during_a_report(failure); },
                     .out = nullptr,
                     .err = "astdemo: the child's report\n"},
        ending_child{
            .name = "second_failure_in_a_child_forked_during_a_report",
            .body =
                [] { return forked_during_a_report(failure_in_a_handler_on_the_reporting_thread); },
            .out = nullptr,
            .err = "",
            .threads_after_a_fork = true,
            .handler_during_the_write = true},
        ending_child{.name = "failure_of_the_thread_given_the_reporters_id",
                     .body =
                         [] {
                           return with_the_reporters_id_reused(
                               {.new_pid_namespace = false, .the_thread_fails = true});
                         },
                     .out = nullptr,
                     .err = "astdemo: the child's report\n",
                     .threads_after_a_fork = true},
        ending_child{.name = "failure_beside_the_thread_given_the_reporters_id",
                     .body =
                         [] {
                           return with_the_reporters_id_reused(
                               {.new_pid_namespace = false, .the_thread_fails = false});
                         },
                     .out = nullptr,
                     .err = "astdemo: the child's report\n",
                     .threads_after_a_fork = true},
        ending_child{.name = "failure_in_a_pid_namespace_of_its_own",
                     .body =
                         [] {
                           return with_the_reporters_id_reused(
                               {.new_pid_namespace = true, .the_thread_fails = false});
                         },
                     .out = nullptr,
                     .err = "astdemo: the child's report\n",
                     .threads_after_a_fork = true}),
    ::testing::PrintToStringParamName());

// A failure before the claim's constructor has run, in a constructor that runs first, still
// makes the process's one report: a thread that fails in main() meanwhile writes nothing.
TEST(FailureBeforeMain, GivesTheOneReport) {
  if (testing_support::emulated()) {
    GTEST_SKIP() << testing_support::emulated_skip;
  }
  testing_support::child_options options;
  options.timeout_seconds = 10;
  const testing_support::child_result result =
      testing_support::run_program({EARLY_FAILURE_PATH}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1) << "the status counts the threads that write a report\n"
                                   << result.err;
}

// ---- A small thread stack: 128 KiB, as musl gives a thread by default --------------------

// The same in every build: the walks keep their own stacks, so even the sanitizers' larger
// frames stay far below it (at most about 46 KiB with AddressSanitizer, measured).
constexpr std::size_t small_stack = 128 << 10;

// Runs `body` on a new thread whose stack is exactly `small_stack` bytes.
void on_a_small_stack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, small_stack), 0);
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)),
            0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attributes);
}

// A chain, as it is, below a long first label, or below one with every link held twice.
struct rendering_way {
  const char* name;
  std::function<ast::node_ref(std::size_t levels, std::vector<ast::node_ref>& held)> tree;
  std::function<std::string(std::size_t levels)> text;
};

class SmallStack : public ::testing::TestWithParam<rendering_way> {};
using SmallStackDeathTest = SmallStack;

TEST_P(SmallStack, TheDeepestTreeRenders) {
  std::vector<ast::node_ref> held;
  const ast::node_ref tree = GetParam().tree(deepest_levels, held);
  std::string text;
  on_a_small_stack([&] { text = ast::to_string(tree); });
  EXPECT_TRUE(text == GetParam().text(deepest_levels)) << text.size() << " bytes";
}

TEST_P(SmallStackDeathTest, OneLevelDeeperIsReported) {
  std::vector<ast::node_ref> held;
  const ast::node_ref tree = GetParam().tree(ast::nesting_limit, held);
  EXPECT_EXIT(on_a_small_stack([&] { (void)ast::to_string(tree); }), ::testing::ExitedWithCode(1),
              nesting_report);
}

const std::vector<rendering_way> rendering_ways = {
    {"one_pass", [](std::size_t levels, std::vector<ast::node_ref>&) { return chain(levels); },
     chain_text},
    {"measured",
     [](std::size_t levels, std::vector<ast::node_ref>&) {
       return after_a_long_label(chain(levels - 1));
     },
     [](std::size_t levels) { return after_a_long_label_text(chain_text(levels - 1)); }},
    {"measured_shared",
     [](std::size_t levels, std::vector<ast::node_ref>& held) {
       return after_a_long_label(chain(levels - 1, &held));
     },
     [](std::size_t levels) { return after_a_long_label_text(chain_text(levels - 1)); }},
};

INSTANTIATE_TEST_SUITE_P(Ways, SmallStack, ::testing::ValuesIn(rendering_ways),
                         ::testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(Ways, SmallStackDeathTest, ::testing::ValuesIn(rendering_ways),
                         ::testing::PrintToStringParamName());

TEST(SmallStackDeathTest, CyclesAreReported) {
  const testing_support::cycle loop;
  EXPECT_EXIT(on_a_small_stack([&] { (void)ast::to_string(loop.first); }),
              ::testing::ExitedWithCode(1), nesting_report);
  EXPECT_EXIT(on_a_small_stack([&] { (void)ast::to_string(after_a_long_label(loop.first)); }),
              ::testing::ExitedWithCode(1), nesting_report);
}

}  // namespace
