// Runs a program or a function in a child process with chosen standard streams, for tests.
#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace testing_support {
namespace {

// Both entry points end in run_child, which opens the stdout target and a stderr pipe, forks, and
// lets the child rearrange its streams before it runs its body. The parent then drains the pipes
// and only afterwards reaps the child, since a child blocked on a full pipe would never exit.
// Failed system calls in the parent become exceptions carrying errno's text; a child that cannot
// be set up leaves by _exit instead.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An end of -1 is absent: close_fd skips it and drain treats it as finished.
struct pipe_pair {
  int read_end = -1;
  int write_end = -1;
};

pipe_pair make_pipe() {
  std::array<int, 2> fds{};
  // With O_CLOEXEC an exec'd program keeps only the dup2 copies, which do not inherit the flag.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  return {fds[0], fds[1]};
}

// Resetting the caller's variable makes a second close harmless and is what ends the loop in
// drain.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// What the child does between fork and its work: only async-signal-safe calls.
[[noreturn]] void child_exit_failure(const char* what) {
  const std::size_t length = std::strlen(what);
  if (::write(STDERR_FILENO, what, length) < 0) {
    ::_exit(126);
  }
  ::_exit(127);
}

void set_up_child(const child_options& options, int out_fd, int err_fd, int file_fd) {
  // Stderr goes first, because the later steps report their failures through it into the parent's
  // result.err.
  if (::dup2(err_fd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  switch (options.stdout_to) {
    case output_to::closed:
      ::close(STDOUT_FILENO);
      break;
    case output_to::capture:
    case output_to::broken_pipe:
      if (::dup2(out_fd, STDOUT_FILENO) < 0) {
        child_exit_failure("dup2 stdout\n");
      }
      break;
    case output_to::file:
    case output_to::dev_full:
      if (::dup2(file_fd, STDOUT_FILENO) < 0) {
        child_exit_failure("dup2 stdout\n");
      }
      break;
  }
  if (options.stdin_closed) {
    ::close(STDIN_FILENO);
  }
  // An ignored signal and a blocked mask both survive execve, so each is set explicitly either way
  // and the parent's own state does not leak into the test.
  struct sigaction action {};
  action.sa_handler = options.ignore_sigpipe ? SIG_IGN : SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t mask;
  ::sigemptyset(&mask);
  ::sigaddset(&mask, SIGPIPE);
  ::sigprocmask(options.block_sigpipe ? SIG_BLOCK : SIG_UNBLOCK, &mask, nullptr);
  // This applies only to the child: a relative stdout_path was already opened against the parent's
  // directory, while a relative program path is resolved against this one.
  if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
    child_exit_failure("chdir\n");
  }
}

// Reads both pipes until they close, so a child that fills one while we wait on the other
// cannot deadlock.
void drain(int& out_fd, int& err_fd, child_result& result) {
  std::array<char, 4096> buffer{};
  while (out_fd >= 0 || err_fd >= 0) {
    // poll skips negative descriptors and gives them revents of 0, so a pipe that has already
    // closed can stay in the array.
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      // Any event counts, not just POLLIN: a hang-up without data must reach read, whose 0 closes
      // the descriptor.
      if (fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(fd);
      }
    }
  }
}

// child_body must not return, or the child would carry on into the parent's half of this function.
template <typename ChildBody>
child_result run_child(const child_options& options, ChildBody child_body) {
  pipe_pair out{};
  int file_fd = -1;
  switch (options.stdout_to) {
    case output_to::capture:
      out = make_pipe();
      break;
    case output_to::broken_pipe:
      out = make_pipe();
      close_fd(out.read_end);  // the reader is gone before the child starts
      break;
    case output_to::file:
      file_fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      break;
    case output_to::dev_full:
      file_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case output_to::closed:
      break;
  }
  // For the other targets -1 is the normal value of file_fd, so it is an error only for these two.
  if ((options.stdout_to == output_to::file || options.stdout_to == output_to::dev_full) &&
      file_fd < 0) {
    fail("open stdout target");
  }
  pipe_pair err = make_pipe();

  // Whatever the parent's stdio still buffers would otherwise be copied into the child and
  // written a second time when the child exits.
  (void)std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid == 0) {
    set_up_child(options, out.write_end, err.write_end, file_fd);
    child_body();
  }
  // The parent's copies of the write ends must go before draining, or the pipes would never report
  // end of file.
  close_fd(out.write_end);
  close_fd(err.write_end);
  close_fd(file_fd);
  child_result result;
  // Without a captured stdout, out.read_end is -1 here and only stderr is read.
  drain(out.read_end, err.read_end, result);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      fail("waitpid");
    }
  }
  // Only the field that matches how the child ended is set; the other keeps its default.
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

child_result run_program(const std::vector<std::string>& argv, const child_options& options) {
  // Everything the child needs is built before fork: after it only exec-safe calls remain.
  const auto c_string = [](const std::string& text) { return const_cast<char*>(text.c_str()); };
  // The pointers refer into the caller's strings, which outlive the call.
  std::vector<char*> args(argv.size());
  std::transform(argv.begin(), argv.end(), args.begin(), c_string);
  args.push_back(nullptr);
  std::vector<char*> env;
  if (!options.empty_environment) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      env.push_back(*entry);
    }
  }
  // Extra entries are appended after the inherited ones and do not replace an entry of the same
  // name.
  std::transform(options.extra_environment.begin(), options.extra_environment.end(),
                 std::back_inserter(env), c_string);
  env.push_back(nullptr);
  // execve does no PATH search, so argv[0] has to be a path, such as one from find_on_path.
  return run_child(options, [&] {
    ::execve(args[0], args.data(), env.data());
    child_exit_failure("execve failed\n");
  });
}

child_result run_function(const std::function<int()>& body, const child_options& options) {
  // std::exit flushes stdio and runs atexit handlers, so output that body left buffered still
  // reaches the pipes.
  return run_child(options, [&] { std::exit(body()); });
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // The clamp turns "no more colons" into the end of the string. For "/a:/b" the ends are 2 and
    // 5; start then becomes 6, past the size of 5, and the loop stops.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

bool on_path(const std::string& name) {
  return !find_on_path(name).empty();
}

}  // namespace testing_support
