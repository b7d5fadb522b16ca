// Installs the project into a temporary prefix and uses it as its users do: the installed tree,
// the CMake package, the pkg-config module, the manual page and the Debian package.
#include "subprocess.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::child_options;
using testing_support::child_result;
using testing_support::run_program;

const std::string line = "executing the function...\n";

child_result tool(std::vector<std::string> argv, const child_options& options = {}) {
  argv.insert(argv.begin(), "/usr/bin/env");
  return run_program(argv, options);
}

bool has_run_path(const fs::path& file) {
  const child_result dynamic = tool({"readelf", "-dW", file.string()});
  return dynamic.out.find("(RPATH)") != std::string::npos ||
         dynamic.out.find("(RUNPATH)") != std::string::npos;
}

// The NEEDED entries of `file`, in order, each followed by a space.
std::string needed_entries(const fs::path& file) {
  std::string needed;
  const child_result dynamic = tool({"readelf", "-dW", file.string()});
  std::size_t at = 0;
  while ((at = dynamic.out.find("(NEEDED)", at)) != std::string::npos) {
    const std::size_t open = dynamic.out.find('[', at);
    const std::size_t close = dynamic.out.find(']', open);
    needed += dynamic.out.substr(open + 1, close - open - 1) + " ";
    at = close;
  }
  return needed;
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ASTDEMO_SANITIZED) {
      return;
    }
    work_ = fs::path(::testing::TempDir()) / ("astdemo_install_" + std::to_string(::getpid()));
    fs::remove_all(work_);
    prefix_ = work_ / "prefix";
    install_ = run_program({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix_.string()});
  }

  static void TearDownTestSuite() {
    if (!work_.empty()) {
      fs::remove_all(work_);
    }
  }

  void SetUp() override {
    if (ASTDEMO_SANITIZED) {
      GTEST_SKIP() << "the installed files are checked in the unsanitized builds";
    }
    ASSERT_EQ(install_.exit_status, 0) << install_.out << install_.err;
  }

  // Runs a program built against the installed library from a directory of its own, with the
  // installed library directory as the only place to find libsidecar.so.
  static child_result run_against_install(const fs::path& program) {
    child_options options;
    options.working_directory = work_.string();
    options.extra_environment = {"LD_LIBRARY_PATH=" + (prefix_ / "lib").string()};
    return run_program({program.string()}, options);
  }

  static fs::path work_;
  static fs::path prefix_;
  static child_result install_;
};

fs::path Installed::work_;
fs::path Installed::prefix_;
child_result Installed::install_;

TEST_F(Installed, LaysOutTheTreeWithoutRunPaths) {
  const std::vector<std::string> expected = {
      "bin/astdemo",
      "lib/libsidecar.so",
      "include/sidecar.h",
      "share/man/man1/astdemo.1",
      "lib/cmake/sidecar/sidecarConfig.cmake",
      "lib/cmake/sidecar/sidecarConfigVersion.cmake",
      "lib/cmake/sidecar/sidecarTargets.cmake",
      "lib/pkgconfig/sidecar.pc",
      "share/doc/astdemo/README.md",
      "share/doc/astdemo/NEWS",
      "share/doc/astdemo/LICENSE",
  };
  for (const std::string& file : expected) {
    EXPECT_TRUE(fs::is_regular_file(prefix_ / file)) << file;
  }
  for (const auto& entry : fs::recursive_directory_iterator(prefix_)) {
    if (entry.is_regular_file() &&
        (entry.path().extension() == ".so" || entry.path().parent_path().filename() == "bin")) {
      EXPECT_FALSE(has_run_path(entry.path())) << entry.path();
    }
  }
  const child_result run = run_program({(prefix_ / "bin/astdemo").string()});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "((define x int 16) (define y double 16.2))\n");
}

TEST_F(Installed, CMakePackageIsFoundAndLinksByName) {
  const fs::path build = work_ / "consumer-cmake";
  const child_result configure = run_program(
      {CMAKE_COMMAND, "-S", CONSUMER_SOURCE_DIR, "-B", build.string(), "-G", "Ninja",
       std::string("-DCMAKE_C_COMPILER=") + C_COMPILER, "-DCMAKE_PREFIX_PATH=" + prefix_.string()});
  ASSERT_EQ(configure.exit_status, 0) << configure.out << configure.err;
  const child_result built = run_program({CMAKE_COMMAND, "--build", build.string()});
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;

  const fs::path program = build / "sidecar_consumer";
  const child_result run = run_against_install(program);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, line + line + line);
  EXPECT_EQ(needed_entries(program), "libsidecar.so libc.so.6 ");
}

TEST_F(Installed, PkgConfigModuleBuildsAConsumer) {
  child_options options;
  options.extra_environment = {"PKG_CONFIG_PATH=" + (prefix_ / "lib/pkgconfig").string()};
  const child_result flags = tool({"pkg-config", "--cflags", "--libs", "sidecar"}, options);
  ASSERT_EQ(flags.exit_status, 0) << flags.err;
  const child_result version = tool({"pkg-config", "--modversion", "sidecar"}, options);
  EXPECT_EQ(version.out, PROJECT_VERSION "\n");

  std::vector<std::string> compile = {C_COMPILER,
                                      std::string(CONSUMER_SOURCE_DIR) + "/../sidecar_consumer.c",
                                      "-o", (work_ / "consumer-pkg-config").string()};
  std::istringstream words(flags.out);
  for (std::string word; words >> word;) {
    compile.push_back(word);
  }
  const child_result built = run_program(compile);
  ASSERT_EQ(built.exit_status, 0) << built.err;
  const child_result run = run_against_install(work_ / "consumer-pkg-config");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, line + line + line);
  EXPECT_EQ(needed_entries(work_ / "consumer-pkg-config"), "libsidecar.so libc.so.6 ");
}

TEST_F(Installed, ManualPageRendersWithoutWarnings) {
  if (!testing_support::on_path("groff")) {
    GTEST_SKIP() << "groff is not on PATH";
  }
  const child_result rendered =
      tool({"groff", "-man", "-ww", "-z", (prefix_ / "share/man/man1/astdemo.1").string()});
  EXPECT_EQ(rendered.exit_status, 0);
  EXPECT_EQ(rendered.err, "");
}

TEST_F(Installed, DebianPackageHoldsTheFilesAndItsProgramRuns) {
  if (!testing_support::on_path("dpkg-deb")) {
    GTEST_SKIP() << "dpkg-deb is not on PATH";
  }
  const fs::path packages = work_ / "packages";
  const child_result packed =
      run_program({CPACK_COMMAND, "-G", "DEB", "--config",
                   std::string(BUILD_DIR) + "/CPackConfig.cmake", "-B", packages.string()});
  ASSERT_EQ(packed.exit_status, 0) << packed.out << packed.err;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(packages)) {
    if (entry.path().extension() == ".deb") {
      deb = entry.path();
    }
  }
  ASSERT_FALSE(deb.empty()) << packed.out;

  const child_result contents = tool({"dpkg-deb", "--contents", deb.string()});
  for (const char* file :
       {"./usr/bin/astdemo", "./usr/lib/libsidecar.so", "./usr/include/sidecar.h",
        "./usr/share/man/man1/astdemo.1", "./usr/lib/cmake/sidecar/sidecarConfig.cmake",
        "./usr/lib/pkgconfig/sidecar.pc", "./usr/share/doc/astdemo/NEWS"}) {
    EXPECT_NE(contents.out.find(file), std::string::npos) << file << " in\n" << contents.out;
  }
  const child_result fields =
      tool({"dpkg-deb", "--field", deb.string(), "Package", "Version", "Depends", "Maintainer"});
  EXPECT_NE(fields.out.find("Package: astdemo"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Version: " PROJECT_VERSION), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Depends: libc6"), std::string::npos) << fields.out;

  const fs::path unpacked = work_ / "unpacked";
  ASSERT_EQ(tool({"dpkg-deb", "-x", deb.string(), unpacked.string()}).exit_status, 0);
  const child_result run = run_program({(unpacked / "usr/bin/astdemo").string()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "((define x int 16) (define y double 16.2))\n");
}

}  // namespace
