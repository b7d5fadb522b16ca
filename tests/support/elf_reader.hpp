// Reads ELF files back with binutils' readelf and nm, as a packager would, for tests: the
// toolchain's own, so that files built for another machine are read as well.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace testing_support {

// The lines readelf prints about `file` with the given options (such as "-dW"); the calling
// test fails if readelf does.
std::vector<std::string> readelf(const std::string& options, const std::string& file);

// The dynamic section as readelf -dW prints it.
std::string dynamic_section(const std::string& file);

// The C library, as the target's programs record it in NEEDED: libc.so.6 for the GNU C library,
// libc.so.6.1 on alpha. The build reads it from a plain C program that its toolchain links.
std::vector<std::string> c_library();

// The bracketed names of the dynamic section's entries of one tag, in order: NEEDED, SONAME...
std::vector<std::string> dynamic_names(const std::string& file, const std::string& tag);

// One section of a file, as readelf -SW lists it.
struct elf_section {
  std::string name;
  unsigned long long address = 0;
  unsigned long long size = 0;
  std::string flags;  // such as "AX": allocated, executable
};

// The file's sections, by their index.
std::vector<elf_section> sections(const std::string& file);

// One symbol of the dynamic symbol table, as readelf --dyn-syms -W lists it.
struct elf_symbol {
  std::string name;  // without its version
  unsigned long long value = 0;
  std::string type;        // FUNC, OBJECT...
  std::string binding;     // GLOBAL, WEAK...
  std::string visibility;  // DEFAULT...
  std::string section;     // the section's name, or UND, ABS...
};

// The dynamic symbols that the file defines, but for those of its sections.
std::vector<elf_symbol> defined_dynamic_symbols(const std::string& file);

// The 64-bit big-endian word at `address` in the named section, as readelf -x dumps its bytes.
unsigned long long big_endian_word(const std::string& file, const std::string& section,
                                   unsigned long long address);

// The program interpreter (the dynamic loader) that a program names, or "" when it names none.
std::string interpreter(const std::string& file);

// Whether the file records a run path, RPATH or RUNPATH.
bool has_run_path(const std::string& file);

// The flags column of one program header, such as GNU_STACK, or "" when there is none.
std::string segment_flags(const std::string& file, const std::string& type);

// "T function" style pairs of nm's type letter and name, versions removed, of the symbols nm
// lists with `options` (such as -u, or -D --defined-only).
std::set<std::string> symbols(const std::string& file, const std::string& options);

// The same of the dynamic symbols nm -D lists with `which` (--defined-only or --undefined-only).
std::set<std::string> dynamic_symbols(const std::string& file, const std::string& which);

}  // namespace testing_support
