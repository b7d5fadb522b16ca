// Uses the installed tree as its users do: exactly the product's files in their configured
// directories, the CMake package, the pkg-config module from a plain compiler and from Meson, and
// the manual page. The install_tree tests have installed the build into INSTALL_PREFIX and under
// /usr in INSTALL_DESTDIR, and the consumer_cmake test has built the outside CMake project against
// the first.
#include "elf_reader.hpp"
#include "expected_output.hpp"
#include "subprocess.hpp"
#include "temporary_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::astdemo_output;
using testing_support::child_options;
using testing_support::child_result;
using testing_support::contents_of;
using testing_support::dynamic_names;
using testing_support::on_target;
using testing_support::run_program;
using testing_support::sidecar_line;

// Checks the installed product from outside, by running it, its consumers and tools such as
// pkg-config, Meson and dpkg-deb as child processes and comparing their exit status and output.
// Most children start from isolated() with the few settings they need added, and each way of
// building a consumer ends in expect_linked_by_name(). Intermediate files go below this one
// directory and may remain from an earlier run, so steps that an old result could upset remove it
// first.
const fs::path work = INSTALL_WORK;
const fs::path prefix = INSTALL_PREFIX;
// An absolute directory stays as it is below any prefix.
const fs::path libdir = prefix / INSTALL_LIBDIR;

// Nothing the caller's environment holds may steer where a test installs, finds or loads: the
// tools start without the variables of tests/caller-environment.txt.
child_options isolated() {
  child_options options;
  options.unset_environment = testing_support::split(CALLER_ENVIRONMENT, '|');
  return options;
}

// Runs a program built against the installed library from a directory of its own, with the
// installed library directory as the only place to find libsidecar.so.
child_result run_against_install(const fs::path& program) {
  child_options options = isolated();
  options.working_directory = work.string();
  options.environment = {"LD_LIBRARY_PATH=" + libdir.string()};
  return run_program(on_target({program.string()}), options);
}

// A consumer program: it runs against the install and records the library by its bare name.
void expect_linked_by_name(const fs::path& program) {
  const child_result run = run_against_install(program);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, sidecar_line + sidecar_line + sidecar_line);
  std::vector<std::string> needed = {"libsidecar.so"};
  const std::vector<std::string> c_library = testing_support::c_library();
  needed.insert(needed.end(), c_library.begin(), c_library.end());
  EXPECT_EQ(dynamic_names(program.string(), "NEEDED"), needed);
}

TEST(Installed, ExactlyTheProductInTheConfiguredDirectories) {
  const fs::path bin = INSTALL_BINDIR;
  const fs::path lib = INSTALL_LIBDIR;
  const fs::path doc = INSTALL_DOCDIR;
  const std::set<fs::path> expected = {
      prefix / bin / "astdemo",
      prefix / INSTALL_MANDIR / "man1/astdemo.1.gz",
      prefix / doc / "README.md",
      prefix / doc / "NEWS",
      libdir / "libsidecar.so",
      prefix / INSTALL_INCLUDEDIR / "sidecar.h",
      libdir / "cmake/sidecar/sidecarConfig.cmake",
      libdir / "cmake/sidecar/sidecarConfigVersion.cmake",
      libdir / "cmake/sidecar/sidecarTargets.cmake",
      libdir / "pkgconfig/sidecar.pc",
  };
  std::set<fs::path> installed;
  for (const fs::path& top : {prefix, libdir, prefix / INSTALL_INCLUDEDIR}) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      // The export's file for this build's configuration has the configuration in its name.
      const bool config_file = entry.path().filename().string().rfind("sidecarTargets-", 0) == 0;
      if (!entry.is_directory() && !config_file) {
        installed.insert(entry.path());
        EXPECT_FALSE(entry.is_symlink()) << entry.path() << " is a link, not a file of its own";
      }
    }
  }
  EXPECT_EQ(installed, expected);
  for (const fs::path& binary : {prefix / bin / "astdemo", libdir / "libsidecar.so"}) {
    EXPECT_FALSE(testing_support::has_run_path(binary.string())) << binary;
  }
  const child_result run =
      run_program(on_target({(prefix / bin / "astdemo").string()}), isolated());
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, astdemo_output);
}

TEST(Installed, CMakePackageConsumerLinksByName) {
  expect_linked_by_name(work / "consumer-cmake" / "sidecar_consumer");
}

// The flags that pkg-config prints for the module in `directory`.
std::vector<std::string> pkg_config_flags(const fs::path& directory) {
  child_options options = isolated();
  options.environment = {"PKG_CONFIG_PATH=" + directory.string()};
  const child_result flags = run_program({"pkg-config", "--cflags", "--libs", "sidecar"}, options);
  // ASSERT_ macros need a function that returns void, so a failure is only recorded here and the
  // caller goes on with whatever was printed.
  EXPECT_EQ(flags.exit_status, 0) << flags.err;
  std::vector<std::string> words;
  std::istringstream in(flags.out);
  // Splits at white space without a shell's unquoting: "-I/p/include -L/p/lib -lsidecar" becomes
  // three words, each passed to the compiler as one argument.
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

TEST(Installed, PkgConfigModuleBuildsAConsumer) {
  if (!testing_support::on_path("pkg-config")) {
    GTEST_SKIP() << "pkg-config (pkgconf) is not on PATH";
  }
  child_options options = isolated();
  options.environment = {"PKG_CONFIG_PATH=" + (libdir / "pkgconfig").string()};
  const child_result version = run_program({"pkg-config", "--modversion", "sidecar"}, options);
  EXPECT_EQ(version.out, PROJECT_VERSION "\n");

  const fs::path program = work / "consumer-pkg-config";
  std::vector<std::string> compile = testing_support::target_c_compiler();
  compile.insert(compile.end(),
                 {CONSUMER_SOURCE_DIR "/sidecar_consumer.c", "-o", program.string()});
  const std::vector<std::string> flags = pkg_config_flags(libdir / "pkgconfig");
  compile.insert(compile.end(), flags.begin(), flags.end());
  const child_result built = run_program(compile, isolated());
  ASSERT_EQ(built.exit_status, 0) << built.err;
  expect_linked_by_name(program);
}

// Installed under /usr, the module spells the system's directories as such, so that pkg-config
// leaves them out of what it prints, as for any library of the system.
TEST(Installed, PkgConfigModuleUnderUsrNamesTheSystemDirectories) {
  if (fs::path(INSTALL_LIBDIR).is_absolute() || fs::path(INSTALL_INCLUDEDIR).is_absolute()) {
    GTEST_SKIP() << "the library and include directories are absolute, so they are not /usr's";
  }
  // The file lies below the staging directory, but its text must name /usr: DESTDIR says where
  // files are copied, not where they will be used.
  const fs::path module = fs::path(INSTALL_DESTDIR) / "usr" / INSTALL_LIBDIR / "pkgconfig";
  const std::string text = contents_of(module / "sidecar.pc");
  // The newlines on both sides make each search match a whole line. With a library directory of
  // lib64 the next one looks for "libdir=${prefix}/lib64", where ${prefix} is pkg-config's own
  // variable, left unexpanded.
  EXPECT_NE(text.find("\nprefix=/usr\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nlibdir=${prefix}/" INSTALL_LIBDIR "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nincludedir=${prefix}/" INSTALL_INCLUDEDIR "\n"), std::string::npos)
      << text;
  if (testing_support::on_path("pkg-config") && std::string(INSTALL_INCLUDEDIR) == "include") {
    const std::vector<std::string> flags = pkg_config_flags(module);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "-lsidecar"), 1);
    EXPECT_TRUE(std::none_of(flags.begin(), flags.end(), [](const std::string& flag) {
      return flag.rfind("-I", 0) == 0;
    })) << "/usr/include is the system's";
  }
}

// A command as Meson's machine files spell it: an array of quoted words.
std::string meson_array(const std::vector<std::string>& words) {
  std::string array = "[";
  for (const std::string& word : words) {
    array += (array.size() == 1 ? "'" : ", '") + word + "'";
  }
  return array + "]";
}

// Meson builds for another machine only with a cross file naming its compiler and emulator.
std::vector<std::string> meson_cross_file() {
  if (!testing_support::emulated()) {
    return {};
  }
  const std::string processor = TARGET_PROCESSOR;
  const std::string family = processor == "i686" || processor == "i386" ? "x86" : processor;
  const fs::path file = work / "meson-cross.ini";
  std::ofstream out(file);
  out << "[binaries]\nc = " << meson_array(testing_support::target_c_compiler())
      << "\npkgconfig = 'pkg-config'\nexe_wrapper = " << meson_array(on_target({}))
      << "\n[host_machine]\nsystem = 'linux'\ncpu_family = '" << family << "'\ncpu = '" << processor
      << "'\nendian = '" << (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? "big" : "little") << "'\n";
  return {"--cross-file", file.string()};
}

TEST(Installed, MesonConsumerLinksByName) {
  if (!testing_support::on_path("meson") || !testing_support::on_path("ninja")) {
    GTEST_SKIP() << "meson or ninja is not on PATH";
  }
  const fs::path build = work / "consumer-meson";
  fs::remove_all(build);
  child_options options = isolated();
  std::string compiler;
  for (const std::string& word : testing_support::target_c_compiler()) {
    compiler += (compiler.empty() ? "" : " ") + word;
  }
  options.environment = {"PKG_CONFIG_PATH=" + (libdir / "pkgconfig").string(), "CC=" + compiler};
  std::vector<std::string> setup = {"meson", "setup", build.string(), CONSUMER_SOURCE_DIR};
  const std::vector<std::string> cross = meson_cross_file();
  setup.insert(setup.end(), cross.begin(), cross.end());
  const child_result configured = run_program(setup, options);
  ASSERT_EQ(configured.exit_status, 0) << configured.out << configured.err;
  const child_result built = run_program({"meson", "compile", "-C", build.string()}, options);
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
  expect_linked_by_name(build / "sidecar_consumer");
}

TEST(Installed, ManualPageRendersWithoutWarningsAndNamesTheRelease) {
  if (!testing_support::on_path("groff") || !testing_support::on_path("gzip")) {
    GTEST_SKIP() << "groff or gzip is not on PATH";
  }
  const fs::path page = work / "astdemo.1";
  child_options to_file = isolated();
  to_file.stdout_to = testing_support::output_to::file;
  to_file.stdout_path = page.string();
  const child_result unpacked = run_program(
      {"gzip", "-dc", (prefix / INSTALL_MANDIR / "man1/astdemo.1.gz").string()}, to_file);
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
  const child_result rendered =
      run_program({"groff", "-man", "-ww", "-z", page.string()}, isolated());
  EXPECT_EQ(rendered.exit_status, 0);
  EXPECT_EQ(rendered.err, "");
  // Its title line names the release: its version and its date.
  std::ifstream unpacked_page(page);
  std::string title;
  while (std::getline(unpacked_page, title) && title.rfind(".TH ", 0) != 0) {
  }
  EXPECT_EQ(title,
            ".TH ASTDEMO 1 " RELEASE_DATE " \"astdemo " PROJECT_VERSION "\" \"User Commands\"");
}

}  // namespace
