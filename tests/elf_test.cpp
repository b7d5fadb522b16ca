// Reads the shipped ELF files with readelf and nm, as a packager would, and checks that their
// dynamic interface and hardening are exactly what the project promises.
#include "elf_reader.hpp"
#include "subprocess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing_support::dynamic_names;
using testing_support::dynamic_section;
using testing_support::dynamic_symbols;
using testing_support::readelf;
using testing_support::segment_flags;

const std::string program = ASTDEMO_PATH;
const std::string library = SIDECAR_PATH;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ShippedElf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ASTDEMO_SANITIZED) {
      GTEST_SKIP() << "sanitizer runtimes add their own dependencies and symbols; the shipped "
                      "files are checked in the unsanitized builds";
    }
  }
};

using SidecarInterface = ShippedElf;
using Hardening = ShippedElf;
using AstdemoLinkage = ShippedElf;

// The one symbol that `file` defines is `function`, global, of default visibility, and code: in
// an executable section, which nm calls text (T). On 64-bit big-endian POWER (ELFv1) a
// function's symbol is its descriptor instead, in the data section .opd, which nm calls data (D),
// and the descriptor's first word is the code's address.
void expect_function_alone_exported(const std::string& file) {
  const std::vector<testing_support::elf_symbol> defined =
      testing_support::defined_dynamic_symbols(file);
  const std::set<std::string> listed = dynamic_symbols(file, "--defined-only");
  ASSERT_EQ(defined.size(), 1U) << ::testing::PrintToString(listed);
  const testing_support::elf_symbol& symbol = defined.front();
  EXPECT_EQ(symbol.name, "function");
  EXPECT_EQ(symbol.type, "FUNC");
  EXPECT_EQ(symbol.binding, "GLOBAL");
  EXPECT_EQ(symbol.visibility, "DEFAULT");
  unsigned long long code = symbol.value;
  const bool descriptor = symbol.section == ".opd";
  if (descriptor) {
    code = testing_support::big_endian_word(file, ".opd", symbol.value);
  }
  bool in_executable_section = false;
  for (const testing_support::elf_section& section : testing_support::sections(file)) {
    in_executable_section |= contains(section.flags, "X") && code >= section.address &&
                             code < section.address + section.size;
  }
  EXPECT_TRUE(in_executable_section) << symbol.name << " at " << code << " in " << symbol.section;
  EXPECT_EQ(listed, std::set<std::string>{descriptor ? "D function" : "T function"});
}

TEST_F(SidecarInterface, ExportsOnlyFunctionAsText) {
  expect_function_alone_exported(library);
}

// The export list keeps every other global out, not the compiler's visibility alone: linked with
// one more global function of default visibility, the library still exports `function` alone.
TEST_F(SidecarInterface, ItsExportListHidesEveryOtherGlobal) {
  expect_function_alone_exported(SIDECAR_WITH_AN_EXTRA_GLOBAL_PATH);
}

TEST_F(SidecarInterface, CallsNothingInTheCLibraryButPuts) {
  std::set<std::string> strong_undefined;
  for (const std::string& symbol : dynamic_symbols(library, "--undefined-only")) {
    if (symbol.rfind("U ", 0) == 0) {
      strong_undefined.insert(symbol);
    }
  }
  EXPECT_EQ(strong_undefined, std::set<std::string>{"U puts"});
}

TEST_F(SidecarInterface, NeedsOnlyTheCLibraryAndHasNoNameOrSearchPath) {
  EXPECT_EQ(dynamic_names(library, "NEEDED"), testing_support::c_library());
  const std::string dynamic = dynamic_section(library);
  for (const char* tag : {"(SONAME)", "(RPATH)", "(RUNPATH)", "(TEXTREL)", "TEXTREL"}) {
    EXPECT_FALSE(contains(dynamic, tag)) << tag << " in\n" << dynamic;
  }
}

TEST_F(SidecarInterface, DefinesNoSymbolVersions) {
  for (const std::string& line : readelf("-VW", library)) {
    EXPECT_FALSE(contains(line, ".gnu.version_d")) << line;
  }
}

// The file name of the program's interpreter, the C library's dynamic loader.
std::string loader_name() {
  const std::string loader = testing_support::interpreter(program);
  return loader.substr(loader.rfind('/') + 1);
}

// The C library alone, which is libc.so.6 (libc.so.6.1 on alpha) and its loader (the program's
// interpreter, which the C library ships). The loader holds what the C library shares with the
// start-up code: a C++ runtime of a newer compiler, linked in, asks it for __tls_get_addr, and on
// 64-bit Arm the stack protector asks it for the canary, __stack_chk_guard. A builder who chooses
// the shared C++ runtime gets a program that needs libstdc++.so.6 besides, or with LLVM's libc++
// those of its two libraries that the program calls; a build that leaves that choice to the
// project, whatever the project's default, needs only the C library, as README promises.
TEST_F(AstdemoLinkage, NeedsOnlyTheCLibraryAndTheRuntimeChosen) {
  const std::vector<std::string> names = dynamic_names(program, "NEEDED");
  std::set<std::string> needed(names.begin(), names.end());
  needed.erase(loader_name());
  const std::vector<std::string> c_names = testing_support::c_library();
  const std::set<std::string> c_library(c_names.begin(), c_names.end());
  std::set<std::string> expected = c_library;
  if (!ASTDEMO_STATIC_CXX_RUNTIME) {
#if defined(_LIBCPP_VERSION)
    for (const char* runtime : {"libc++.so.1", "libc++abi.so.1"}) {
      if (needed.contains(runtime)) {
        expected.insert(runtime);
      }
    }
    EXPECT_NE(expected, c_library) << "the shared runtime chosen, none is needed";
#else
    expected.insert("libstdc++.so.6");
#endif
  }
  EXPECT_EQ(needed, expected);
  if (ASTDEMO_CXX_RUNTIME_BY_DEFAULT) {
    EXPECT_EQ(needed, c_library) << "a build left to its defaults needs only the C library";
  }
  const std::string dynamic = dynamic_section(program);
  EXPECT_FALSE(contains(dynamic, "(RPATH)") || contains(dynamic, "(RUNPATH)")) << dynamic;
}

// Built without exceptions, the program holds no exception runtime: nothing that throws or
// catches, nor the personality that unwinds through a C++ frame, linked in or imported, and no
// tables for it. That runtime would triple the program and tie it to the loader. (The unwinder
// itself, _Unwind_Resume and its kin, is no sign of it: 32-bit Arm links it in for the unwinding
// index that every function has there.) Read from the section headers and from the symbol tables
// nm finds, the full one where the file still has it and the dynamic one.
TEST_F(AstdemoLinkage, HoldsNoExceptionRuntime) {
  for (const std::string& line : readelf("-SW", program)) {
    EXPECT_FALSE(contains(line, ".gcc_except_table")) << line;
  }
  std::set<std::string> names;
  for (const char* options : {"", "-D"}) {
    for (const std::string& symbol : testing_support::symbols(program, options)) {
      names.insert(symbol.substr(symbol.find(' ') + 1));
    }
  }
  EXPECT_TRUE(names.contains("main") || names.contains("__libc_start_main")) << "no symbols read";
  for (const char* runtime : {"__cxa_throw", "__cxa_begin_catch", "__gxx_personality_v0"}) {
    EXPECT_FALSE(names.contains(runtime)) << "the program holds " << runtime;
  }
}

// What the project's own code asks of the loader: nothing but the stack protector's canary,
// where the loader holds it (64-bit Arm).
TEST_F(AstdemoLinkage, OurObjectsNeedNothingOfTheLoaderButTheCanary) {
  std::vector<std::string> print_loader = testing_support::target_c_compiler();
  print_loader.push_back("-print-file-name=" + loader_name());
  const testing_support::child_result found = testing_support::run_program(print_loader);
  ASSERT_EQ(found.exit_status, 0) << found.err;
  const std::string loader = found.out.substr(0, found.out.find('\n'));
  std::set<std::string> provided;
  for (const std::string& symbol : dynamic_symbols(loader, "--defined-only")) {
    provided.insert(symbol.substr(symbol.find(' ') + 1));
  }
  ASSERT_TRUE(provided.contains("_r_debug")) << loader << " is not the loader";
  std::size_t objects = 0;
  for (const std::string_view list = OUR_OBJECTS;
       const auto& object : testing_support::split(list, '|')) {
    ++objects;
    for (const std::string& symbol : testing_support::symbols(object, "-u")) {
      const std::string name = symbol.substr(symbol.find(' ') + 1);
      EXPECT_TRUE(!provided.contains(name) || name == "__stack_chk_guard")
          << object << " needs " << name << " of the loader";
    }
  }
  EXPECT_GE(objects, 4U);
}

TEST_F(Hardening, ProgramIsPositionIndependent) {
  const std::string dynamic = dynamic_section(program);
  EXPECT_TRUE(contains(dynamic, "PIE")) << dynamic;
  bool is_dyn = false;
  for (const std::string& line : readelf("-hW", program)) {
    is_dyn = is_dyn || (contains(line, "Type:") && contains(line, "DYN"));
  }
  EXPECT_TRUE(is_dyn);
}

TEST_F(Hardening, BothHaveFullRelroAndANonExecutableStack) {
  for (const std::string& file : {program, library}) {
    EXPECT_FALSE(segment_flags(file, "GNU_RELRO").empty()) << file << ": no RELRO segment";
    const std::string dynamic = dynamic_section(file);
    EXPECT_TRUE(contains(dynamic, "BIND_NOW")) << file << ": lazy binding\n" << dynamic;
    EXPECT_EQ(segment_flags(file, "GNU_STACK"), "RW") << file;
  }
}

// Control-flow protection (x86's IBT and shadow stack, Arm's BTI and PAC) marks every object
// compiled here. The linked files carry the mark only when every object linked in does, the C
// library's start files among them, which is the distribution's choice.
// GNU readelf names the machine of a note "AArch64", LLVM's (a clang build's) "aarch64".
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST_F(Hardening, OurObjectsCarryControlFlowProtection) {
  const std::string feature = CONTROL_FLOW_FEATURE;
  if (feature.empty()) {
    // In a build for another machine, that machine is the reason (s390x has no such protection).
    GTEST_SKIP() << (ASTDEMO_CROSS_BUILT ? "cross build: " : "")
                 << "no control-flow protection is added for this target or these flags";
  }
  std::size_t objects = 0;
  for (const std::string_view list = OUR_OBJECTS;
       const auto& object : testing_support::split(list, '|')) {
    ++objects;
    bool marked = false;
    for (const std::string& line : readelf("-nW", object)) {
      marked = marked || contains(lowercase(line), lowercase(feature));
    }
    EXPECT_TRUE(marked) << object << " lacks \"" << feature << "\"";
  }
  EXPECT_GE(objects, 4U);
}

}  // namespace
