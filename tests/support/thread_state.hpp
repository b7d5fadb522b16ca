// What /proc shows of this process's threads, and a standard error on which a report waits: for
// the tests of one report per process.
#pragma once

#include "subprocess.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

namespace testing_support {

// Waits, for up to ten seconds, until thread `tid` of this process sleeps, as /proc shows it.
inline bool wait_until_asleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');  // the state follows the command's name
    if (name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Standard error as it was before stderr_into_a_pipe_with_room() took its place, or -1.
inline int stderr_before_the_pipe = -1;

// Ends the process as set_up_failed() does, saying so where standard error was
// before the pipe, which has no room for it.
[[noreturn]] inline void set_up_failed_beside_the_pipe(const char* what, int error = errno) {
  if (stderr_before_the_pipe >= 0) {
    (void)::dup2(stderr_before_the_pipe, STDERR_FILENO);
  }
  set_up_failed(what, error);
}

// Makes standard error a pipe with `room` bytes of room left, so that a longer write waits until
// the pipe is read, and returns its ends.
inline std::array<int, 2> stderr_into_a_pipe_with_room(std::size_t room) {
  std::array<int, 2> pipe_ends{};
  stderr_before_the_pipe = ::dup(STDERR_FILENO);
  if (stderr_before_the_pipe < 0 || ::pipe(pipe_ends.data()) != 0) {
    set_up_failed("cannot keep standard error and make a pipe");
  }
  const auto size = static_cast<std::size_t>(::fcntl(pipe_ends[1], F_GETPIPE_SZ));
  const std::string filler(size - room, '.');
  if (::write(pipe_ends[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size()) ||
      ::dup2(pipe_ends[1], STDERR_FILENO) < 0) {
    set_up_failed("cannot make standard error a nearly full pipe");
  }
  return pipe_ends;
}

// Whether thread `tid` of this process is in write(2), as /proc shows it.
inline bool writing(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  call >> number;
  return number == SYS_write;
}

}  // namespace testing_support
