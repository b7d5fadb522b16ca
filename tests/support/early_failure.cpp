// A program whose constructor, run before any other, starts a thread that fails while standard
// error is a full pipe; main() then fails on a thread of its own. It ends with the report of the
// first failure unwritten, its status the number of threads that write a report.
#include "fatal.hpp"
#include "thread_state.hpp"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<pid_t> early_failure{0};

// Starts a thread that fails with `what` and returns its ID once it waits, in its report's
// write or for another's report.
pid_t fail_on_a_thread(const char* what) {
  std::atomic<pid_t> failing{0};
  std::thread([&failing, what] {
    failing = ::gettid();
    ast::fatal(what);
  }).detach();
  while (failing == 0) {
    std::this_thread::yield();
  }
  const pid_t id = failing;
  if (!testing_support::wait_until_asleep(id)) {
    testing_support::set_up_failed_beside_the_pipe("a failing thread never waited", 0);
  }
  return id;
}

[[gnu::constructor(101)]] void fail_early() {
  (void)testing_support::stderr_into_a_pipe_with_room(0);
  early_failure = fail_on_a_thread("the early failure");
}

}  // namespace

int main() {
  const pid_t later_failure = fail_on_a_thread("the later failure");
  std::_Exit((testing_support::writing(early_failure) ? 1 : 0) +
             (testing_support::writing(later_failure) ? 1 : 0));
}
