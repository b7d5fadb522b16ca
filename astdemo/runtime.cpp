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

// The C++ library reports its errors through these functions, which its own definitions
// (functexcept.o in libstdc++.a) turn into exceptions; a program built without exceptions
// supplies every one of them. That object defines exactly this set, so no optimisation level
// can pull it in; the same goes for pure.o below. Should a new library version add a hook that the
// code calls, its object is linked in beside these and the link fails on the duplicates, so none
// can be missed silently. These names and signatures, C-style variadic one included, are the C++
// library's; defining them in std is how a program without exceptions takes them over.
// NOLINTBEGIN(cert-dcl58-cpp,cert-dcl50-cpp)
namespace std {

void __throw_bad_alloc() {
  ast::fatal("out of memory");
}

void __throw_bad_array_new_length() {
  ast::fatal("arithmetic overflow");
}

void __throw_length_error(const char* /*what*/) {
  ast::fatal("arithmetic overflow");
}

void __throw_overflow_error(const char* /*what*/) {
  ast::fatal("arithmetic overflow");
}

void __throw_underflow_error(const char* /*what*/) {
  ast::fatal("arithmetic overflow");
}

void __throw_out_of_range(const char* /*what*/) {
  ast::fatal("bounds check failed");
}

void __throw_out_of_range_fmt(const char* /*format*/, ...) {
  ast::fatal("bounds check failed");
}

// The node code calls none of the rest; each would be a fault of the program itself.
void __throw_logic_error(const char* /*what*/) {
  ast::fatal("internal error");
}

void __throw_domain_error(const char* /*what*/) {
  ast::fatal("internal error");
}

void __throw_invalid_argument(const char* /*what*/) {
  ast::fatal("internal error");
}

void __throw_range_error(const char* /*what*/) {
  ast::fatal("internal error");
}

void __throw_runtime_error(const char* /*what*/) {
  ast::fatal("internal error");
}

void __throw_bad_cast() {
  ast::fatal("internal error");
}

void __throw_bad_typeid() {
  ast::fatal("internal error");
}

void __throw_bad_exception() {
  ast::fatal("internal error");
}

}  // namespace std
// NOLINTEND(cert-dcl58-cpp,cert-dcl50-cpp)

// Unoptimised builds keep the vtables of the C++ library's abstract classes (shared_ptr's
// control block among them), whose empty slots point here. The library's own definition calls
// std::terminate, which would bring the exception runtime, the unwinder and the demangler back.
// The names are the C++ ABI's own.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void __cxa_pure_virtual() {
  ast::fatal("internal error");
}

extern "C" void __cxa_deleted_virtual() {
  ast::fatal("internal error");
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
