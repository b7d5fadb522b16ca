// The C++ library's own failures, each in a function of its own, built as the program's code is
// built (without exceptions), and with the library's checks of its preconditions on.
#pragma once

namespace testing_support::library_failure {

void element_past_the_end();
void number_out_of_range();
void vector_longer_than_it_can_be();
void more_than_an_allocator_can_count();
void more_than_an_allocator_can_give();
void bits_past_an_unsigned_long();
void string_of_no_text();
void number_of_no_digits();
void locale_that_does_not_exist();
void facet_that_is_not_there();
void element_past_the_end_unchecked();  // found by the library's own check
void elliptic_integral_past_its_domain();
void bytes_that_are_not_utf8();
// libstdc++'s hooks that only its compiled code calls, called directly; nothing under libc++.
void underflow_hook();
void bad_typeid_hook();
void bad_exception_hook();

}  // namespace testing_support::library_failure
