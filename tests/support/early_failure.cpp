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

[[gnu::constructor(101)]] void fail_early() {
  (void)testing_support::stderr_into_a_pipe_with_room(0);
  std::thread([] {
    early_failure = ::gettid();
    ast::fatal("the early failure");
  }).detach();
  while (early_failure == 0) {
    std::this_thread::yield();
  }
  if (!testing_support::wait_until_asleep(early_failure)) {
    testing_support::set_up_failed_beside_the_pipe("the early failure never waited on the pipe", 0);
  }
}

}  // namespace

int main() {
  std::atomic<pid_t> later_failure{0};
  std::thread([&later_failure] {
    later_failure = ::gettid();
    ast::fatal("the later failure");
  }).detach();
  while (later_failure == 0) {
    std::this_thread::yield();
  }
  if (!testing_support::wait_until_asleep(later_failure)) {
    testing_support::set_up_failed_beside_the_pipe("the later failure never waited", 0);
  }
  std::_Exit((testing_support::writing(early_failure) ? 1 : 0) +
             (testing_support::writing(later_failure) ? 1 : 0));
}
