// Tables of cases named by a `name` member: GoogleTest prints such a case as its name, both in
// the test's name (testing::PrintToStringParamName()) and where a failure shows the parameter.
#pragma once

#include <concepts>
#include <ostream>
#include <string_view>

namespace testing_support {

template <typename Case>
concept named_case = requires(const Case& c) {
  { c.name } -> std::convertible_to<std::string_view>;
};

// Found for a table's case type through a using-declaration in its test file's namespace.
template <named_case Case>
std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << std::string_view(c.name);
}

}  // namespace testing_support
