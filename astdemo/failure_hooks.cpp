// The C++ library's failure hooks, taken over: exhausted memory and the library's error paths
// end the process with a report where they happen, so no exception runtime is needed.
#include "fatal.hpp"

#include <array>
#include <cstdlib>
#include <new>
#include <string>  // declares the library's error hooks defined below
#include <string_view>

// Sanitized builds keep their runtime's own allocation operators; everywhere else they are these.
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

// What the C++ library keeps out of line, in objects built with exceptions, that the code calls:
// each library's own, defined here without exceptions, so that linking the C++ runtime in brings
// no exception runtime into the program. Each block holds for its library alone.
#if defined(__GLIBCXX__)
// libstdc++ reports its errors through these, which its own functexcept.o throws as exceptions.
// This is that object's whole set, so it is never linked in; should a new library add a hook
// that the code calls, the link fails on the duplicates. Names and signatures are the library's
// own.
// NOLINTBEGIN(cert-dcl58-cpp,cert-dcl50-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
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

// Built with _GLIBCXX_ASSERTIONS, as some distributions build everything, the library checks its
// own preconditions and reports a failed one here. Its own definition, in debug.o, brings the
// debug mode's formatting and with it the exception runtime and the unwinder.
void __glibcxx_assert_fail(const char* /*file*/, int /*line*/, const char* /*function*/,
                           const char* /*condition*/) noexcept {
  ast::fatal("internal error");
}

}  // namespace std
// NOLINTEND(cert-dcl58-cpp,cert-dcl50-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

// The members of std::string that measuring and rendering call, and those that these call where
// link-time optimisation has inlined them, which libstdc++ keeps out of line in string-inst.o:
// instantiated here. The ELF test fails if a compiler calls one more.
template void std::basic_string<char>::reserve(std::size_t);
template std::basic_string<char>& std::basic_string<char>::_M_append(const char*, std::size_t);
template std::basic_string<char>& std::basic_string<char>::append(const char*, std::size_t);
template std::basic_string<char>& std::basic_string<char>::append(std::size_t, char);
template void std::basic_string<char>::resize(std::size_t, char);
template void std::basic_string<char>::swap(std::basic_string<char>&);
template void std::basic_string<char>::_M_dispose();
template char* std::basic_string<char>::_M_create(std::size_t&, std::size_t);
template void std::basic_string<char>::_M_mutate(std::size_t, std::size_t, const char*,
                                                 std::size_t);
template std::basic_string<char>& std::basic_string<char>::_M_replace_aux(std::size_t, std::size_t,
                                                                          std::size_t, char);
template std::basic_string<char>::basic_string(std::basic_string<char>&&) noexcept;
template std::basic_string<char>::basic_string(const char*, std::size_t,
                                               const std::allocator<char>&);

#elif defined(_LIBCPP_VERSION)
// LLVM's libc++ has no such hooks: built without exceptions, its headers end its errors where
// they happen (the last part of this block). What it keeps out of line is in its string.cpp.o and
// memory.cpp.o, built with exceptions: std::string, whose members call one another out of line,
// instantiated here whole, and the count that shared_ptr and weak_ptr share, whose members that
// the code calls are defined here as libc++ defines them. Should the code call another of
// memory.cpp.o's, the link fails on the duplicates.
template class std::basic_string<char>;

// NOLINTBEGIN(cert-dcl58-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
_LIBCPP_BEGIN_NAMESPACE_STD

__shared_count::~__shared_count() = default;

__shared_weak_count::~__shared_weak_count() = default;

// The count is the weak owners less one, the shared owners counting as one. The last frees the
// control block; alone, it frees it without counting down.
void __shared_weak_count::__release_weak() noexcept {
  if (__atomic_load_n(&__shared_weak_owners_, __ATOMIC_ACQUIRE) == 0 ||
      __atomic_sub_fetch(&__shared_weak_owners_, 1, __ATOMIC_ACQ_REL) == -1) {
    __on_zero_shared_weak();
  }
}

const void* __shared_weak_count::__get_deleter(const type_info& /*type*/) const noexcept {
  return nullptr;
}

_LIBCPP_END_NAMESPACE_STD
// NOLINTEND(cert-dcl58-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

// A failed check of libc++'s own (where its assertions are on) and, from libc++ 17, an error in
// code built without exceptions end where they happen, in a function that the program may
// replace, as libc++ documents. Its own writes libc++'s message to standard error and aborts: a
// second report before the one of SIGABRT.
#if _LIBCPP_VERSION >= 15000
namespace {

// The report of the error that libc++ names at the start of its message, of the kind that
// libstdc++'s hooks above give it; a failed check, or any other error, is the program's fault.
std::string_view report_of(std::string_view message) {
  struct error_kind {
    std::string_view error;
    std::string_view report;
  };
  static constexpr std::array<error_kind, 6> kinds{{
      {"bad_alloc", "out of memory"},
      {"bad_array_new_length", "arithmetic overflow"},
      {"length_error", "arithmetic overflow"},
      {"overflow_error", "arithmetic overflow"},
      {"underflow_error", "arithmetic overflow"},
      {"out_of_range", "bounds check failed"},
  }};
  const std::string_view error = message.substr(0, message.find(' '));
  for (const error_kind& kind : kinds) {
    if (kind.error == error) {
      return kind.report;
    }
  }
  return "internal error";
}

}  // namespace

// NOLINTBEGIN(cert-dcl58-cpp,cert-dcl50-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
_LIBCPP_BEGIN_NAMESPACE_STD

// Declared noexcept from libc++ 20 on: the definition is as the declaration in force says.
void __libcpp_verbose_abort(const char* format,
                            ...) noexcept(noexcept(__libcpp_verbose_abort("%s", ""))) {
  ast::fatal(report_of(format));
}

_LIBCPP_END_NAMESPACE_STD
// NOLINTEND(cert-dcl58-cpp,cert-dcl50-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#else
// libc++ 14's assertions (_LIBCPP_DEBUG=0) call through this pointer instead. The library's own,
// in its debug.cpp.o, would also bring memory.cpp.o, and the link would fail on the duplicates.
namespace {

[[noreturn]] void report_failed_check(const std::__libcpp_debug_info& /*check*/) {
  ast::fatal("internal error");
}

}  // namespace

// NOLINTBEGIN(cert-dcl58-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
_LIBCPP_BEGIN_NAMESPACE_STD

__libcpp_debug_function_type __libcpp_debug_function = report_failed_check;

_LIBCPP_END_NAMESPACE_STD
// NOLINTEND(cert-dcl58-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif
#endif

// The empty slots of abstract classes' vtables (shared_ptr's control block among them) point
// here. The library's own definitions call std::terminate and would bring the exception runtime
// back. The names are the C++ ABI's.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void __cxa_pure_virtual() {
  ast::fatal("internal error");
}

extern "C" void __cxa_deleted_virtual() {
  ast::fatal("internal error");
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
