// Uses the installed tree as its users do: the files in their configured directories, the
// CMake package, the pkg-config module from a plain compiler and from Meson, the manual page and
// the Debian package. The install_tree test has installed the build into INSTALL_PREFIX and the
// consumer_cmake test has built the outside CMake project against it.
#include "elf_reader.hpp"
#include "expected_output.hpp"
#include "subprocess.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::astdemo_output;
using testing_support::child_options;
using testing_support::child_result;
using testing_support::dynamic_names;
using testing_support::run_program;
using testing_support::sidecar_line;

const fs::path work = INSTALL_WORK;
const fs::path prefix = INSTALL_PREFIX;
const fs::path libdir = prefix / INSTALL_LIBDIR;

// Nothing the caller's environment holds may steer where a test installs, finds or loads.
child_options isolated() {
  child_options options;
  options.unset_environment = {
      "DESTDIR",           "CMAKE_PREFIX_PATH",      "PKG_CONFIG_PATH",
      "PKG_CONFIG_LIBDIR", "PKG_CONFIG_SYSROOT_DIR", "LD_LIBRARY_PATH",
      "LD_PRELOAD",        "ASTDEMO_FAIL_MALLOC",    "ASTDEMO_FAIL_MALLOC_MARK"};
  return options;
}

// Runs a program built against the installed library from a directory of its own, with the
// installed library directory as the only place to find libsidecar.so.
child_result run_against_install(const fs::path& program) {
  child_options options = isolated();
  options.working_directory = work.string();
  options.environment = {"LD_LIBRARY_PATH=" + libdir.string()};
  return run_program({program.string()}, options);
}

// A consumer program: it runs against the install and records the library by its bare name.
void expect_linked_by_name(const fs::path& program) {
  const child_result run = run_against_install(program);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, sidecar_line + sidecar_line + sidecar_line);
  EXPECT_EQ(dynamic_names(program.string(), "NEEDED"),
            (std::vector<std::string>{"libsidecar.so", "libc.so.6"}));
}

TEST(Installed, LaysOutTheConfiguredDirectoriesWithoutRunPaths) {
  const fs::path bin = fs::path(INSTALL_BINDIR);
  const fs::path lib = fs::path(INSTALL_LIBDIR);
  const fs::path man = fs::path(INSTALL_MANDIR);
  const fs::path doc = fs::path(INSTALL_DOCDIR);
  const fs::path docs = fs::path(INSTALL_DOCDIR).parent_path();
  for (const fs::path& file :
       {bin / "astdemo", lib / "libsidecar.so", fs::path(INSTALL_INCLUDEDIR) / "sidecar.h",
        man / "man1/astdemo.1.gz", lib / "cmake/sidecar/sidecarConfig.cmake",
        lib / "cmake/sidecar/sidecarConfigVersion.cmake",
        lib / "cmake/sidecar/sidecarTargets.cmake", lib / "pkgconfig/sidecar.pc", doc / "README.md",
        doc / "NEWS", doc / "copyright", doc / "changelog.gz", docs / "libsidecar/copyright",
        docs / "libsidecar-dev/copyright"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  for (const fs::path& binary : {prefix / bin / "astdemo", prefix / lib / "libsidecar.so"}) {
    EXPECT_FALSE(testing_support::has_run_path(binary.string())) << binary;
  }
  const child_result run = run_program({(prefix / bin / "astdemo").string()}, isolated());
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, astdemo_output);
}

TEST(Installed, CMakePackageConsumerLinksByName) {
  expect_linked_by_name(work / "consumer-cmake" / "sidecar_consumer");
}

TEST(Installed, PkgConfigModuleBuildsAConsumer) {
  if (!testing_support::on_path("pkg-config")) {
    GTEST_SKIP() << "pkg-config (pkgconf) is not on PATH";
  }
  child_options options = isolated();
  options.environment = {"PKG_CONFIG_PATH=" + (libdir / "pkgconfig").string()};
  const child_result flags = run_program({"pkg-config", "--cflags", "--libs", "sidecar"}, options);
  ASSERT_EQ(flags.exit_status, 0) << flags.err;
  const child_result version = run_program({"pkg-config", "--modversion", "sidecar"}, options);
  EXPECT_EQ(version.out, PROJECT_VERSION "\n");

  const fs::path program = work / "consumer-pkg-config";
  std::vector<std::string> compile = {C_COMPILER, CONSUMER_SOURCE_DIR "/sidecar_consumer.c", "-o",
                                      program.string()};
  std::istringstream words(flags.out);
  for (std::string word; words >> word;) {
    compile.push_back(word);
  }
  const child_result built = run_program(compile, isolated());
  ASSERT_EQ(built.exit_status, 0) << built.err;
  expect_linked_by_name(program);
}

TEST(Installed, MesonConsumerLinksByName) {
  if (!testing_support::on_path("meson") || !testing_support::on_path("ninja")) {
    GTEST_SKIP() << "meson or ninja is not on PATH";
  }
  const fs::path build = work / "consumer-meson";
  fs::remove_all(build);
  child_options options = isolated();
  options.environment = {"PKG_CONFIG_PATH=" + (libdir / "pkgconfig").string(),
                         std::string("CC=") + C_COMPILER};
  const child_result configured =
      run_program({"meson", "setup", build.string(), CONSUMER_SOURCE_DIR}, options);
  ASSERT_EQ(configured.exit_status, 0) << configured.out << configured.err;
  const child_result built = run_program({"meson", "compile", "-C", build.string()}, options);
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
  expect_linked_by_name(build / "sidecar_consumer");
}

TEST(Installed, ManualPageRendersWithoutWarnings) {
  if (!testing_support::on_path("groff") || !testing_support::on_path("gzip")) {
    GTEST_SKIP() << "groff or gzip is not on PATH";
  }
  const fs::path page = work / "astdemo.1";
  child_options to_file;
  to_file.stdout_to = testing_support::output_to::file;
  to_file.stdout_path = page.string();
  const child_result unpacked = run_program(
      {"gzip", "-dc", (prefix / INSTALL_MANDIR / "man1/astdemo.1.gz").string()}, to_file);
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
  const child_result rendered = run_program({"groff", "-man", "-ww", "-z", page.string()});
  EXPECT_EQ(rendered.exit_status, 0);
  EXPECT_EQ(rendered.err, "");
}

// The Debian packages of this build: each holds its own files and names its dependencies, and
// the program runs from its unpacked package.
TEST(Installed, DebianPackagesHoldTheirFilesAndTheProgramRuns) {
  if (!testing_support::on_path("dpkg-deb")) {
    GTEST_SKIP() << "dpkg-deb is not on PATH";
  }
  const fs::path packages = work / "packages";
  fs::remove_all(packages);
  const child_result packed =
      run_program({CPACK_COMMAND, "-G", "DEB", "--config",
                   std::string(BUILD_DIR) + "/CPackConfig.cmake", "-B", packages.string()},
                  isolated());
  ASSERT_EQ(packed.exit_status, 0) << packed.out << packed.err;
  const auto deb = [&packages](const std::string& name) {
    return (packages / (name + "_" PROJECT_VERSION "_amd64.deb")).string();
  };
  const std::string lib = std::string("./usr/") + INSTALL_LIBDIR;
  struct package_case {
    std::string name;
    std::vector<std::string> files;
    std::string depends;
  };
  const std::vector<package_case> expected = {
      {"astdemo",
       {"./usr/bin/astdemo", "./usr/share/man/man1/astdemo.1.gz",
        "./usr/share/doc/astdemo/copyright", "./usr/share/doc/astdemo/changelog.gz"},
       "libc6"},
      {"libsidecar",
       {lib + "/libsidecar.so", "./usr/share/doc/libsidecar/copyright",
        "./usr/share/lintian/overrides/libsidecar"},
       "libc6"},
      {"libsidecar-dev",
       {"./usr/include/sidecar.h", lib + "/cmake/sidecar/sidecarConfig.cmake",
        lib + "/pkgconfig/sidecar.pc", "./usr/share/doc/libsidecar-dev/copyright"},
       "libsidecar (= " PROJECT_VERSION ")"},
      {"astdemo-dbgsym", {"./usr/lib/debug/.build-id/"}, "astdemo (= " PROJECT_VERSION ")"},
      {"libsidecar-dbgsym", {"./usr/lib/debug/.build-id/"}, "libsidecar (= " PROJECT_VERSION ")"},
  };
  for (const package_case& package : expected) {
    SCOPED_TRACE(package.name);
    const child_result contents = run_program({"dpkg-deb", "--contents", deb(package.name)});
    ASSERT_EQ(contents.exit_status, 0) << contents.err;
    for (const std::string& file : package.files) {
      EXPECT_NE(contents.out.find(file), std::string::npos) << file << " in\n" << contents.out;
    }
    const child_result fields =
        run_program({"dpkg-deb", "--field", deb(package.name), "Package", "Version", "Depends"});
    EXPECT_NE(fields.out.find("Package: " + package.name + "\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Version: " PROJECT_VERSION "\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Depends: " + package.depends), std::string::npos) << fields.out;
  }

  const fs::path unpacked = work / "unpacked";
  fs::remove_all(unpacked);
  ASSERT_EQ(run_program({"dpkg-deb", "-x", deb("astdemo"), unpacked.string()}).exit_status, 0);
  const child_result run = run_program({(unpacked / "usr/bin/astdemo").string()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, astdemo_output);
}

}  // namespace
