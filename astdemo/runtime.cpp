// The program's C++ runtime hooks: running out of memory and the standard library's error
// paths end the process with a report where they happen, so the program needs no exception
// machinery (it is built without exceptions, so no exception runtime is linked in).
#include "fatal.hpp"

#include <cstdlib>
#include <new>
#include <string>  // declares the library's error hooks defined below

// ThreadSanitizer's runtime brings its own allocation operators; everywhere else the program's
// operators are these.
#if !defined(ASTDEMO_SANITIZER_OWNS_NEW)
void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    ast::fatal("out of memory");
  }
  return block;
}

void operator delete(void* block) noexcept {
  std::free(block);
}

void operator delete(void* block, std::size_t /*size*/) noexcept {
  std::free(block);
}
#endif

// The containers in <string>, <vector> and <memory> report their failures through these
// functions of the C++ library; a program built without exceptions supplies its own. If the
// code ever needs one more, the library's definitions are linked in beside these and the link
// fails on the duplicates, so none can be missed silently.
// These names and signatures, C-style variadic one included, are the C++ library's; defining
// them in std is how a program without exceptions takes them over.
// NOLINTBEGIN(cert-dcl58-cpp,cert-dcl50-cpp)
namespace std {

void __throw_bad_alloc() {
  ast::fatal("out of memory");
}

void __throw_length_error(const char* /*what*/) {
  ast::fatal("arithmetic overflow");
}

void __throw_logic_error(const char* /*what*/) {
  ast::fatal("arithmetic overflow");
}

void __throw_out_of_range_fmt(const char* /*format*/, ...) {
  ast::fatal("bounds check failed");
}

}  // namespace std
// NOLINTEND(cert-dcl58-cpp,cert-dcl50-cpp)
