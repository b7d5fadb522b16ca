// Reads the shipped ELF files with readelf and nm, as a packager would, and checks that their
// dynamic interface and hardening are exactly what the project promises.
#include "subprocess.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string program = ASTDEMO_PATH;
const std::string library = SIDECAR_PATH;

// The lines a binutils tool prints about `file`, given space-separated options; the test fails
// if the tool does.
std::vector<std::string> tool_lines(const std::string& tool, const std::string& option,
                                    const std::string& file) {
  std::vector<std::string> argv{"/usr/bin/env", tool};
  std::istringstream options(option);
  for (std::string word; options >> word;) {
    argv.push_back(word);
  }
  argv.push_back(file);
  const auto result = testing_support::run_program(argv);
  EXPECT_EQ(result.exit_status, 0) << tool << " " << option << " " << file << ": " << result.err;
  std::vector<std::string> lines;
  std::istringstream stream(result.out);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The bracketed names of the dynamic section's entries of one type, such as NEEDED.
std::vector<std::string> dynamic_names(const std::string& file, const std::string& tag) {
  std::vector<std::string> names;
  for (const std::string& line : tool_lines("readelf", "-dW", file)) {
    if (contains(line, "(" + tag + ")")) {
      const std::size_t open = line.find('[');
      names.push_back(line.substr(open + 1, line.find(']') - open - 1));
    }
  }
  return names;
}

std::string dynamic_section(const std::string& file) {
  std::string text;
  for (const std::string& line : tool_lines("readelf", "-dW", file)) {
    text += line + "\n";
  }
  return text;
}

// The flags column of one program header, such as GNU_STACK, or "" when there is none.
std::string segment_flags(const std::string& file, const std::string& type) {
  for (const std::string& line : tool_lines("readelf", "-lW", file)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == type) {
      // Type Offset VirtAddr PhysAddr FileSiz MemSiz Flags... Align
      std::vector<std::string> rest;
      for (std::string field; fields >> field;) {
        rest.push_back(field);
      }
      std::string flags;
      for (std::size_t i = 5; i + 1 < rest.size(); ++i) {
        flags += rest[i];
      }
      return flags;
    }
  }
  return "";
}

// "T function" style pairs of type letter and name, with any @version suffix removed.
std::set<std::string> dynamic_symbols(const std::string& file, const std::string& which) {
  std::set<std::string> symbols;
  for (const std::string& line : tool_lines("nm", "-D " + which, file)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string field; fields >> field;) {
      parts.push_back(field);
    }
    if (parts.size() < 2) {
      continue;
    }
    const std::string& name = parts.back();
    symbols.insert(parts[parts.size() - 2] + " " + name.substr(0, name.find('@')));
  }
  return symbols;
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

TEST_F(SidecarInterface, ExportsOnlyFunctionAsText) {
  EXPECT_EQ(dynamic_symbols(library, "--defined-only"), std::set<std::string>{"T function"});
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
  EXPECT_EQ(dynamic_names(library, "NEEDED"), std::vector<std::string>{"libc.so.6"});
  const std::string dynamic = dynamic_section(library);
  for (const char* tag : {"(SONAME)", "(RPATH)", "(RUNPATH)", "(TEXTREL)", "TEXTREL"}) {
    EXPECT_FALSE(contains(dynamic, tag)) << tag << " in\n" << dynamic;
  }
}

TEST_F(SidecarInterface, DefinesNoSymbolVersions) {
  for (const std::string& line : tool_lines("readelf", "-VW", library)) {
    EXPECT_FALSE(contains(line, ".gnu.version_d")) << line;
  }
}

TEST_F(AstdemoLinkage, NeedsOnlyTheCLibrary) {
  EXPECT_EQ(dynamic_names(program, "NEEDED"), std::vector<std::string>{"libc.so.6"});
  const std::string dynamic = dynamic_section(program);
  EXPECT_FALSE(contains(dynamic, "(RPATH)") || contains(dynamic, "(RUNPATH)")) << dynamic;
}

TEST_F(Hardening, ProgramIsPositionIndependent) {
  const std::string dynamic = dynamic_section(program);
  EXPECT_TRUE(contains(dynamic, "PIE")) << dynamic;
  bool is_dyn = false;
  for (const std::string& line : tool_lines("readelf", "-hW", program)) {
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

}  // namespace
