// Reads ELF files back with binutils' readelf and nm, as a packager would, for tests: the
// toolchain's own, so that files built for another machine are read as well.
#include "elf_reader.hpp"

#include "subprocess.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <stdexcept>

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

std::vector<std::string> c_library() {
  return split(TARGET_C_LIBRARY, '|');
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

std::vector<elf_section> sections(const std::string& file) {
  std::vector<elf_section> found;
  for (const std::string& line : readelf("-SW", file)) {
    // "  [Nr] Name Type Address Off Size ES Flg Lk Inf Al", with no flags for some sections.
    const std::size_t open = line.find('[');
    const std::size_t close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || !contains(line, "  [")) {
      continue;
    }
    std::size_t index = 0;
    try {
      index = std::stoul(line.substr(open + 1, close - open - 1));
    } catch (const std::logic_error&) {
      continue;  // the heading
    }
    std::istringstream stream(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; stream >> field;) {
      fields.push_back(field);
    }
    if (found.size() <= index) {
      found.resize(index + 1);
    }
    if (index == 0 || fields.size() < 9) {
      continue;  // the null section
    }
    found[index] = {fields[0], std::stoull(fields[2], nullptr, 16),
                    std::stoull(fields[4], nullptr, 16), fields.size() == 10 ? fields[6] : ""};
  }
  return found;
}

std::vector<elf_symbol> defined_dynamic_symbols(const std::string& file) {
  const std::vector<elf_section> by_index = sections(file);
  std::vector<elf_symbol> defined;
  for (std::string line : readelf("--dyn-syms -W", file)) {
    // "Num: Value Size Type Bind Vis Ndx Name", where some machines add a bracketed note after
    // the visibility ("[<localentry>: 8]" on 64-bit POWER) and a version follows the name.
    for (std::size_t open; (open = line.find('[')) != std::string::npos;) {
      line.erase(open, line.find(']', open) - open + 1);
    }
    std::istringstream stream(line);
    std::vector<std::string> fields;
    for (std::string field; stream >> field;) {
      fields.push_back(field);
    }
    if (fields.size() < 8 || std::isdigit(static_cast<unsigned char>(fields[0][0])) == 0 ||
        fields[3] == "SECTION" || fields[6] == "UND") {
      continue;  // a heading, a section's symbol or one defined elsewhere
    }
    elf_symbol symbol{fields[7].substr(0, fields[7].find('@')),
                      std::stoull(fields[1], nullptr, 16),
                      fields[3],
                      fields[4],
                      fields[5],
                      fields[6]};
    if (std::isdigit(static_cast<unsigned char>(fields[6][0])) != 0) {
      const std::size_t index = std::stoul(fields[6]);
      symbol.section = index < by_index.size() ? by_index[index].name : "?";
    }
    defined.push_back(symbol);
  }
  return defined;
}

unsigned long long big_endian_word(const std::string& file, const std::string& section,
                                   unsigned long long address) {
  unsigned long long start = 0;
  std::size_t size = 0;
  for (const elf_section& each : sections(file)) {
    if (each.name == section) {
      start = each.address;
      size = static_cast<std::size_t>(each.size);
    }
  }
  // "  0x0001fdf8 00000000 00020e00 00000000 00028000 ................": an address, then
  // sixteen of the section's bytes in the file's order, in groups of four (the last line may
  // hold fewer), then the same bytes as text.
  std::string hex;
  for (const std::string& line : readelf("-x " + section, file)) {
    std::istringstream stream(line);
    std::string at;
    if (!(stream >> at) || at.rfind("0x", 0) != 0) {
      continue;
    }
    std::string group;
    for (int groups = 0; groups < 4 && hex.size() < size * 2 && stream >> group; ++groups) {
      hex += group;
    }
  }
  const std::size_t offset = static_cast<std::size_t>(address - start) * 2;
  const bool inside = address >= start && offset + 16 <= hex.size();
  EXPECT_TRUE(inside) << file << ": no 8 bytes at " << address << " in " << section;
  return inside ? std::stoull(hex.substr(offset, 16), nullptr, 16) : 0;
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
