// Calls libsidecar.so the ways its users do: dlopen, several threads, a linked C program and
// Python's ctypes, each in a child process whose standard output is captured.
#include "elf_reader.hpp"
#include "expected_output.hpp"
#include "subprocess.hpp"
#include "temporary_file.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::child_options;
using testing_support::child_result;
using testing_support::output_to;
using testing_support::run_function;
using testing_support::run_program;

const std::string library = SIDECAR_PATH;
const std::string& line = testing_support::sidecar_line;  // 26 bytes

using sidecar_function = std::int32_t (*)();

// Loads the library as a plugin host would and returns `function`, or null with a message.
// The library stays loaded until the child process that called this exits.
sidecar_function load_function() {
  static void* handle = nullptr;
  handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    (void)std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
    return nullptr;
  }
  void* symbol = ::dlsym(handle, "function");
  if (symbol == nullptr) {
    (void)std::fprintf(stderr, "dlsym: %s\n", ::dlerror());
    return nullptr;
  }
  return reinterpret_cast<sidecar_function>(symbol);
}

// Calls `function` `calls` times; the child's status is 0 only when every call returned 1.
int call_repeatedly(int calls) {
  const sidecar_function call = load_function();
  if (call == nullptr) {
    return 2;
  }
  for (int i = 0; i < calls; ++i) {
    if (call() != 1) {
      return 3;
    }
  }
  return 0;
}

std::string lines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += line;
  }
  return text;
}

TEST(SidecarDlopen, EachCallAddsOneLineAndReturnsOne) {
  for (const int calls : {0, 1, 7}) {
    const child_result result = run_function([calls] { return call_repeatedly(calls); });
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, lines(static_cast<std::size_t>(calls))) << calls << " calls";
    EXPECT_EQ(result.err, "");
  }
}

TEST(SidecarDlopen, LinesReachAFileWhenTheCallerNeverFlushes) {
  const testing_support::temporary_file output("sidecar_output");
  const std::string& path = output.path();
  child_options options;
  options.stdout_to = output_to::file;
  options.stdout_path = path;
  // The child returns from its body into exit() without touching stdout itself.
  const child_result result = run_function([] { return call_repeatedly(100); }, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(testing_support::contents_of(path), lines(100));
}

// Loaded into a namespace of its own with dlmopen, the library writes into that namespace's C
// library's stdout, which the caller's exit never flushes: the line reaches a pipe only when the
// caller flushes that stream, with the fflush and the stdout that the library's handle finds.
// (The stream itself: alpha's C library, alone in a namespace, leaves stdout out of what
// fflush(NULL) flushes.)
int call_in_a_namespace_of_its_own(bool flush_its_stdout) {
  void* handle = ::dlmopen(LM_ID_NEWLM, library.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    (void)std::fprintf(stderr, "dlmopen: %s\n", ::dlerror());
    return 2;
  }
  void* function = ::dlsym(handle, "function");
  void* flush = ::dlsym(handle, "fflush");
  void* its_stdout = ::dlsym(handle, "stdout");
  if (function == nullptr || flush == nullptr || its_stdout == nullptr) {
    (void)std::fprintf(stderr, "dlsym: %s\n", ::dlerror());
    return 3;
  }
  if (reinterpret_cast<sidecar_function>(function)() != 1) {
    return 4;
  }
  if (flush_its_stdout &&
      reinterpret_cast<int (*)(std::FILE*)>(flush)(*static_cast<std::FILE**>(its_stdout)) != 0) {
    return 5;
  }
  return 0;
}

TEST(SidecarDlmopen, TheLineWaitsForTheNamespacesOwnFlush) {
  if (ASTDEMO_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's runtime serves one namespace only";
  }
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed through the library's handle" : "left to the caller's exit");
    const child_result result =
        run_function([flushed] { return call_in_a_namespace_of_its_own(flushed); });
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, flushed ? line : "");
  }
}

TEST(SidecarThreads, ConcurrentCallsKeepEveryLineWhole) {
  constexpr std::size_t threads = 8;
  constexpr std::size_t calls = 2000;
  const child_result result = run_function([] {
    const sidecar_function call = load_function();
    if (call == nullptr) {
      return 2;
    }
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([call, &failures, t] {
        for (std::size_t i = 0; i < calls; ++i) {
          failures[t] += call() != 1 ? 1 : 0;
        }
      });
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
    return std::any_of(failures.begin(), failures.end(), [](int failed) { return failed != 0; })
               ? 3
               : 0;
  });
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, lines(threads * calls)) << "a line was torn or lost";
}

// Where the loader finds libsidecar.so for `consumer`, as the program's own loader lists what it
// would load: a path, or "not found".
std::string where_the_loader_finds_it(const std::string& consumer, const child_options& options) {
  const child_result listed =
      run_program({testing_support::interpreter(consumer), "--list", consumer}, options);
  std::istringstream listing_lines(listed.out);
  for (std::string entry; std::getline(listing_lines, entry);) {
    const std::size_t arrow = entry.find("libsidecar.so => ");
    if (arrow != std::string::npos) {
      const std::string found = entry.substr(arrow + 17);
      return found.substr(0, found.find(" ("));
    }
  }
  return "(not listed)";
}

TEST(SidecarLinked, CProgramRecordsTheBareNameAndRunsFromElsewhere) {
  const std::string consumer = SIDECAR_CONSUMER_PATH;
  const std::string library_dir = library.substr(0, library.rfind('/'));

  child_options found;
  found.working_directory = ::testing::TempDir();
  found.environment = {"LD_LIBRARY_PATH=" + library_dir};
  const child_result run = run_program(testing_support::on_target({consumer}), found);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, lines(3));

  // Started beside the library without a search path, the loader does not look there: the
  // program names the library, not the place it was built in. (Where a copy is installed on
  // the system, the loader finds that one instead.) Under an emulator the target's loader lives
  // where the emulator's own settings put it, so only the run above is checked there.
  if (!testing_support::emulated()) {
    EXPECT_EQ(where_the_loader_finds_it(consumer, found), library);
    child_options beside;
    beside.working_directory = library_dir;
    beside.unset_environment = {"LD_LIBRARY_PATH"};
    EXPECT_NE(where_the_loader_finds_it(consumer, beside).rfind(library_dir + "/", 0), 0U);
  }

  // The bare name, never a path (sanitizer builds add their runtimes beside it).
  const std::vector<std::string> needed = testing_support::dynamic_names(consumer, "NEEDED");
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libsidecar.so"), needed.end());
  EXPECT_TRUE(std::none_of(needed.begin(), needed.end(), [](const std::string& name) {
    return name.find('/') != std::string::npos;
  }));
}

TEST(SidecarCtypes, CallFromPythonReturnsOneAndPrints) {
  if (ASTDEMO_SANITIZED) {
    GTEST_SKIP() << "a sanitized library cannot be loaded into an uninstrumented python3";
  }
  if (ASTDEMO_CROSS_BUILT) {
    GTEST_SKIP() << "cross build: python3 is a program of the build machine, which cannot load a "
                    "library built for another";
  }
  if (!testing_support::on_path("python3")) {
    GTEST_SKIP() << "python3 is not on PATH";
  }
  const std::string script =
      "import ctypes, sys\n"
      "result = ctypes.CDLL(sys.argv[1]).function()\n"
      "sys.exit(0 if result == 1 else 3)\n";
  const child_result result = run_program({"python3", "-c", script, library});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, line);
}

}  // namespace
