// Runs a program or a function in a child process with chosen standard streams, for tests.
#include "subprocess.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace testing_support {
namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

void check(int result, const char* what) {
  if (result != 0) {
    fail(what, result);
  }
}

struct pipe_pair {
  int read_end = -1;
  int write_end = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The filter program that refuses `calls`: for each, the call's number, then its argument's high
// and low words where it has one, each test skipping the rest of its block when it fails.
std::vector<sock_filter> filter_refusing(const std::vector<refused_call>& calls) {
  const auto load = [](std::size_t offset) {
    return sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(offset)};
  };
  const auto jump = [](std::uint16_t test, std::uint32_t k, std::uint8_t if_true,
                       std::uint8_t if_false) {
    return sock_filter{static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), if_true, if_false, k};
  };
  constexpr bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  std::vector<sock_filter> program;
  for (const refused_call& call : calls) {
    const auto number = static_cast<std::uint32_t>(call.number);
    program.push_back(load(offsetof(seccomp_data, nr)));
    if (call.argument < 0) {
      program.push_back(jump(BPF_JEQ, number, 0, 1));
    } else {
      const std::size_t arg =
          offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(call.argument);
      program.push_back(jump(BPF_JEQ, number, 0, 6));
      program.push_back(load(arg + (big_endian ? 0 : 4)));
      program.push_back(jump(BPF_JEQ, 0, 0, 4));
      program.push_back(load(arg + (big_endian ? 4 : 0)));
      program.push_back(jump(BPF_JGE, call.from, 0, 2));
      program.push_back(jump(BPF_JGE, call.to, 1, 0));
    }
    const std::uint32_t answer = call.error == 0
                                     ? SECCOMP_RET_KILL_PROCESS
                                     : SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(call.error);
    program.push_back(sock_filter{BPF_RET | BPF_K, 0, 0, answer});
  }
  program.push_back(sock_filter{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW});
  return program;
}

// Installs `program` on the calling thread: async-signal-safe, for a forked child.
bool install(std::vector<sock_filter>& program) noexcept {
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The parent's ends of the child's streams. Every descriptor is close-on-exec, so the child
// keeps only what is moved onto 0, 1 and 2 for it.
class streams {
 public:
  explicit streams(const child_options& options) : options_(options) {
    if (options.stdout_to == output_to::capture || options.stdout_to == output_to::broken_pipe) {
      out_ = make_pipe();
      if (options.stdout_to == output_to::broken_pipe) {
        close_fd(out_.read_end);  // the reader is gone before the child starts
      }
    }
    err_ = make_pipe();
  }

  streams(const streams&) = delete;
  streams& operator=(const streams&) = delete;
  streams(streams&&) = delete;
  streams& operator=(streams&&) = delete;

  ~streams() {
    for (int* fd : {&out_.read_end, &out_.write_end, &err_.read_end, &err_.write_end}) {
      close_fd(*fd);
    }
  }

  // Where descriptor 1 is opened, for a file or /dev/full; "" otherwise.
  [[nodiscard]] std::string stdout_file() const {
    switch (options_.stdout_to) {
      case output_to::file:
        return options_.stdout_path;
      case output_to::dev_full:
        return "/dev/full";
      default:
        return "";
    }
  }

  // The same streams as file actions for posix_spawn.
  void add_to(posix_spawn_file_actions_t& actions) const {
    check(::posix_spawn_file_actions_adddup2(&actions, err_.write_end, STDERR_FILENO), "dup2");
    if (out_.write_end >= 0) {
      check(::posix_spawn_file_actions_adddup2(&actions, out_.write_end, STDOUT_FILENO), "dup2");
    } else if (!stdout_file().empty()) {
      check(::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file().c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0644),
            "open");
    } else {
      check(::posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO), "close");
    }
    if (options_.stdin_closed) {
      check(::posix_spawn_file_actions_addclose(&actions, STDIN_FILENO), "close");
    }
    if (!options_.working_directory.empty()) {
      check(::posix_spawn_file_actions_addchdir_np(&actions, options_.working_directory.c_str()),
            "chdir");
    }
  }

  // The same streams set up by a forked child itself: async-signal-safe calls only. False when
  // one of them failed.
  [[nodiscard]] bool set_up_in_child(const char* stdout_file) const noexcept {
    if (::dup2(err_.write_end, STDERR_FILENO) < 0) {
      return false;
    }
    if (out_.write_end >= 0) {
      if (::dup2(out_.write_end, STDOUT_FILENO) < 0) {
        return false;
      }
    } else if (*stdout_file != '\0') {
      const int fd = ::open(stdout_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || (fd != STDOUT_FILENO && ::dup2(fd, STDOUT_FILENO) < 0)) {
        return false;
      }
      if (fd != STDOUT_FILENO) {
        ::close(fd);
      }
    } else {
      ::close(STDOUT_FILENO);
    }
    if (options_.stdin_closed) {
      ::close(STDIN_FILENO);
    }
    return options_.working_directory.empty() || ::chdir(options_.working_directory.c_str()) == 0;
  }

  // Reads both pipes until they close, so a child that fills one while we wait on the other
  // cannot deadlock, then waits for the child. The child leads a process group of its own, which
  // is killed when the timeout passes.
  child_result collect(pid_t pid) {
    close_fd(out_.write_end);
    close_fd(err_.write_end);
    child_result result;
    std::array<char, 4096> buffer{};
    const std::int64_t deadline =
        options_.timeout_seconds > 0 ? now_ms() + std::int64_t{options_.timeout_seconds} * 1000 : 0;
    while (out_.read_end >= 0 || err_.read_end >= 0) {
      std::array<pollfd, 2> fds{{{out_.read_end, POLLIN, 0}, {err_.read_end, POLLIN, 0}}};
      int wait_ms = -1;
      if (deadline != 0 && !result.timed_out) {
        wait_ms = static_cast<int>(std::max(std::int64_t{0}, deadline - now_ms()));
      }
      const int ready = ::poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail("poll", errno);
      }
      if (ready == 0) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        continue;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        int& fd = i == 0 ? out_.read_end : err_.read_end;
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
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        fail("waitpid", errno);
      }
    }
    if (WIFEXITED(status)) {
      result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.term_signal = WTERMSIG(status);
    }
    return result;
  }

 private:
  // In 64 bits: a 32-bit long of milliseconds overflows after 24.8 days of uptime.
  static std::int64_t now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
  }

  static pipe_pair make_pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
      fail("pipe2", errno);
    }
    return {fds[0], fds[1]};
  }

  const child_options& options_;
  pipe_pair out_;
  pipe_pair err_;
};

// The child's environment: the inherited one (unless empty) without the names the test sets or
// unsets, then the test's own variables. Unless the test chooses a locale, the child runs in the
// C locale: the tools whose output the tests read (readelf, nm, strace, pkg-config) would speak
// the caller's language otherwise, and the program and the library never set a locale.
std::vector<std::string> environment_for(const child_options& options) {
  std::vector<std::string> names = options.unset_environment;
  std::transform(options.environment.begin(), options.environment.end(), std::back_inserter(names),
                 [](const std::string& entry) { return entry.substr(0, entry.find('=')); });
  const bool chooses_locale = std::find(names.begin(), names.end(), "LC_ALL") != names.end();
  names.emplace_back("LC_ALL");
  std::vector<std::string> env;
  if (!options.empty_environment) {
    char** end = environ;
    while (*end != nullptr) {
      ++end;
    }
    std::copy_if(environ, end, std::back_inserter(env), [&names](const char* entry) {
      const std::string_view text(entry);
      return std::find(names.begin(), names.end(), text.substr(0, text.find('='))) == names.end();
    });
  }
  if (!options.empty_environment && !chooses_locale) {
    env.emplace_back("LC_ALL=C");
  }
  env.insert(env.end(), options.environment.begin(), options.environment.end());
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers(strings.size());
  std::transform(strings.begin(), strings.end(), pointers.begin(),
                 [](std::string& text) { return text.data(); });
  pointers.push_back(nullptr);
  return pointers;
}

// The child's signal mask: the parent's, with SIGPIPE blocked or not as asked.
sigset_t child_mask(const child_options& options) {
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  (options.block_sigpipe ? ::sigaddset : ::sigdelset)(&mask, SIGPIPE);
  return mask;
}

pid_t spawn(std::vector<char*>& args, std::vector<char*>& env, const child_options& options,
            const streams& io) {
  posix_spawn_file_actions_t actions;
  check(::posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  posix_spawnattr_t attributes;
  check(::posix_spawnattr_init(&attributes), "posix_spawnattr_init");
  pid_t pid = -1;
  int spawned = 0;
  try {
    io.add_to(actions);
    const sigset_t mask = child_mask(options);
    sigset_t to_default;
    ::sigemptyset(&to_default);
    ::sigaddset(&to_default, SIGPIPE);
    ::sigaddset(&to_default, SIGXFSZ);
    check(::posix_spawnattr_setsigmask(&attributes, &mask), "posix_spawnattr_setsigmask");
    check(::posix_spawnattr_setsigdefault(&attributes, &to_default),
          "posix_spawnattr_setsigdefault");
    check(::posix_spawnattr_setpgroup(&attributes, 0), "posix_spawnattr_setpgroup");
    check(::posix_spawnattr_setflags(
              &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP),
          "posix_spawnattr_setflags");
    spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
  } catch (...) {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    throw;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    fail(std::string("cannot start ") + args[0], spawned);
  }
  return pid;
}

// In a forked child: hands `err` to the parent through the report pipe and ends the child.
// There is nothing left to do if the write fails.
[[noreturn]] void report_error(int report, int err) noexcept {
  const ssize_t written = ::write(report, &err, sizeof err);
  static_cast<void>(written);
  ::_exit(127);
}

// Forks a child that sets up its streams, signals and limits, and runs `body`. A failure before
// `body` is reported to the parent through a close-on-exec pipe, so it is never mistaken for a
// status of the program's.
template <typename Body>
pid_t fork_child(const child_options& options, const streams& io, Body body) {
  const std::string stdout_file = io.stdout_file();
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) {
    fail("pipe2", errno);
  }
  const sigset_t mask = child_mask(options);
  // Whatever the parent's stdio still buffers would otherwise be copied into the child and
  // written a second time when the child exits.
  (void)std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    fail("fork", errno);
  }
  if (pid == 0) {
    ::close(report[0]);
    struct sigaction pipe_action {};
    pipe_action.sa_handler = options.ignore_sigpipe ? SIG_IGN : SIG_DFL;
    struct sigaction file_size_action {};
    file_size_action.sa_handler = options.ignore_sigxfsz ? SIG_IGN : SIG_DFL;
    const rlimit file_size{static_cast<rlim_t>(options.file_size_limit),
                           static_cast<rlim_t>(options.file_size_limit)};
    if (::setpgid(0, 0) != 0 || !io.set_up_in_child(stdout_file.c_str()) ||
        ::sigaction(SIGPIPE, &pipe_action, nullptr) != 0 ||
        ::sigaction(SIGXFSZ, &file_size_action, nullptr) != 0 ||
        (options.file_size_limit >= 0 && ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ||
        ::sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) {
      report_error(report[1], errno);
    }
    body(report[1]);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    (void)::waitpid(pid, nullptr, 0);
    fail("cannot start the child", err);
  }
  return pid;
}

}  // namespace

child_result run_program(const std::vector<std::string>& argv, const child_options& options) {
  std::vector<std::string> arg_strings = argv;
  std::vector<std::string> env_strings = environment_for(options);
  std::vector<char*> args = pointers_to(arg_strings);
  std::vector<char*> env = pointers_to(env_strings);
  streams io(options);
  if (!options.ignore_sigpipe && !options.ignore_sigxfsz && options.file_size_limit < 0 &&
      options.refused_calls.empty()) {
    return io.collect(spawn(args, env, options, io));
  }
  // Ignored signals, limits and filters cannot be asked of posix_spawn: the child sets them
  // before exec.
  std::vector<sock_filter> filter = filter_refusing(options.refused_calls);
  return io.collect(fork_child(options, io, [&args, &env, &options, &filter](int report) {
    if (!options.refused_calls.empty() && !install(filter)) {
      report_error(report, errno);
    }
    ::execvpe(args[0], args.data(), env.data());
    report_error(report, errno);
  }));
}

bool refuse(const std::vector<refused_call>& calls) {
  std::vector<sock_filter> program = filter_refusing(calls);
  return install(program);
}

child_result run_function(const std::function<int()>& body, const child_options& options) {
  streams io(options);
  return io.collect(fork_child(options, io, [&body](int report) {
    ::close(report);
    std::exit(body());
  }));
}

std::vector<std::string> on_target(std::vector<std::string> argv) {
  std::vector<std::string> command = split(TARGET_EMULATOR, '|');
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

void set_up_failed(const char* what, int error) noexcept {
  const char* const reason = error != 0 ? std::strerror(error) : "";
  std::array<iovec, 5> parts{{{const_cast<char*>("set-up failed: "), 15},
                              {const_cast<char*>(what), std::strlen(what)},
                              {const_cast<char*>(": "), error != 0 ? 2U : 0U},
                              {const_cast<char*>(reason), std::strlen(reason)},
                              {const_cast<char*>("\n"), 1}}};
  const ssize_t written = ::writev(STDERR_FILENO, parts.data(), static_cast<int>(parts.size()));
  static_cast<void>(written);  // with nowhere to say it, the status still ends the child
  std::_Exit(3);
}

std::vector<std::string> target_c_compiler() {
  return split(TARGET_C_COMPILER, '|');
}

bool emulated() {
  return !on_target({}).empty();
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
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

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace testing_support
