// The C++ library's own failures, built as the program's code is built: without exceptions (the
// build gives this file -fno-exceptions), where the library's headers end their errors in place.
//
// The library's checks of its preconditions are on, whatever the build gives: libstdc++'s, and
// libc++'s by its hardening mode (libc++ 18 on; <__verbose_abort> is there from libc++ 15) or by
// _LIBCPP_DEBUG (libc++ 14). The checks are in inline functions, which the link may take from
// another file built without them: the failures are met in templates of this file's own types.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#undef _GLIBCXX_ASSERTIONS
#define _GLIBCXX_ASSERTIONS 1
#if __has_include(<__verbose_abort>)
#undef _LIBCPP_HARDENING_MODE
#define _LIBCPP_HARDENING_MODE _LIBCPP_HARDENING_MODE_DEBUG
#else
#undef _LIBCPP_DEBUG
#define _LIBCPP_DEBUG 0
#endif
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

#include "library_failures.hpp"

#include <bitset>
#include <cmath>
#include <codecvt>
#include <cstddef>
#include <limits>
#include <locale>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBCXX__)
#include <bits/functexcept.h>
#endif

namespace testing_support::library_failure {
namespace {

struct absent_facet : std::locale::facet {
  static std::locale::id id;
};
std::locale::id absent_facet::id;

struct element {
  int value;
};

struct text_traits : std::char_traits<char> {};

// Out of the compiler's sight, so that it cannot tell what the calls below do with them.
const char* volatile no_text = nullptr;
volatile std::size_t too_many = std::numeric_limits<std::size_t>::max();
#if defined(__GLIBCXX__)
volatile double past_one = 2.0;  // libc++ has no elliptic integrals
#endif
element* volatile kept = nullptr;

}  // namespace

void element_past_the_end() {
  (void)std::vector<element>().at(too_many % 8);
}

void number_out_of_range() {
  (void)std::stoi("99999999999999999999");
}

void vector_longer_than_it_can_be() {
  std::vector<element>().reserve(too_many / 2);
}

void more_than_an_allocator_can_count() {
  kept = std::allocator<element>().allocate(too_many);
}

void more_than_an_allocator_can_give() {
  kept = std::allocator<element>().allocate(too_many / sizeof(element) / 2 + 1);
}

void bits_past_an_unsigned_long() {
  std::bitset<128> bits;
  bits.set(100);
  (void)bits.to_ulong();
}

void string_of_no_text() {
  (void)std::basic_string<char, text_traits>(no_text);
}

void number_of_no_digits() {
  (void)std::stoi("digits");
}

void locale_that_does_not_exist() {
  const std::locale missing("no such locale");
}

void facet_that_is_not_there() {
  (void)std::use_facet<absent_facet>(std::locale::classic());
}

void element_past_the_end_unchecked() {
  (void)std::vector<element>()[too_many % 8];
}

void elliptic_integral_past_its_domain() {
#if defined(__GLIBCXX__)
  (void)std::ellint_1(past_one, 0.5);
#endif
}

// The conversion is deprecated, and the one part of the library that ends in a range error.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void bytes_that_are_not_utf8() {
  (void)std::wstring_convert<std::codecvt_utf8<wchar_t>>().from_bytes("\xff");
}
#pragma GCC diagnostic pop

// No call of the library's headers ends in these: only libstdc++'s compiled code calls them.
#if defined(__GLIBCXX__)
void underflow_hook() {
  std::__throw_underflow_error("underflow");
}

void bad_typeid_hook() {
  std::__throw_bad_typeid();
}

void bad_exception_hook() {
  std::__throw_bad_exception();
}
#else
void underflow_hook() {}
void bad_typeid_hook() {}
void bad_exception_hook() {}
#endif

}  // namespace testing_support::library_failure
