// Reads ELF files back with binutils' readelf and nm, as a packager would, for tests: the
// toolchain's own, so that files built for another machine are read as well.
#include "elf_reader.hpp"

#include "subprocess.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace testing_support {
namespace {

std::vector<std::string> lines_of(const std::string& tool, const std::string& options,
                                  const std::string& file) {
  std::vector<std::string> argv{tool};
  std::istringstream words(options);
  for (std::string word; words >> word;) {
    argv.push_back(word);
  }
  argv.push_back(file);
  const child_result result = run_program(argv);
  EXPECT_EQ(result.exit_status, 0) << tool << " " << options << " " << file << ": " << result.err;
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

}  // namespace

std::vector<std::string> readelf(const std::string& options, const std::string& file) {
  return lines_of(READELF, options, file);
}

std::string dynamic_section(const std::string& file) {
  std::string text;
  for (const std::string& line : readelf("-dW", file)) {
    text += line + "\n";
  }
  return text;
}

std::vector<std::string> dynamic_names(const std::string& file, const std::string& tag) {
  std::vector<std::string> names;
  for (const std::string& line : readelf("-dW", file)) {
    if (contains(line, "(" + tag + ")")) {
      const std::size_t open = line.find('[');
      names.push_back(line.substr(open + 1, line.find(']') - open - 1));
    }
  }
  return names;
}

std::string interpreter(const std::string& file) {
  const std::string marker = "[Requesting program interpreter: ";
  for (const std::string& line : readelf("-lW", file)) {
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) {
      const std::size_t start = at + marker.size();
      return line.substr(start, line.find(']', start) - start);
    }
  }
  return "";
}

bool has_run_path(const std::string& file) {
  const std::string dynamic = dynamic_section(file);
  return contains(dynamic, "(RPATH)") || contains(dynamic, "(RUNPATH)");
}

std::string segment_flags(const std::string& file, const std::string& type) {
  for (const std::string& line : readelf("-lW", file)) {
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

std::set<std::string> symbols(const std::string& file, const std::string& options) {
  std::set<std::string> symbols;
  for (const std::string& line : lines_of(NM, options, file)) {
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

std::set<std::string> dynamic_symbols(const std::string& file, const std::string& which) {
  return symbols(file, "-D " + which);
}

}  // namespace testing_support
