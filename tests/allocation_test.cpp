// The node code's allocations: to_string makes one heap block of exactly the output's size, and
// a failed allocation in any operation is the fatal out-of-memory report, never an exception.
#include "alloc_hooks.hpp"
#include "ast_node.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// A node with `count` leaf children, each labelled `label`.
ast::node_ref wide(std::size_t count, const std::string& label) {
  ast::node_ref root = ast::make_node("root");
  for (std::size_t i = 0; i < count; ++i) {
    ast::add_child(root, ast::make_node(label));
  }
  ast::node_ref top = ast::make_node();
  ast::add_child(top, root);
  ast::add_child(top, ast::make_node("tail"));
  return top;
}

TEST(ToStringAllocation, OneBlockOfExactlyTheOutputsSize) {
  for (const std::size_t leaves : {std::size_t{4}, std::size_t{100}, std::size_t{50000}}) {
    const ast::node_ref tree = wide(leaves, "label");
    alloc_hooks::start_counting();
    const std::string text = ast::to_string(tree);
    const alloc_hooks::tally tally = alloc_hooks::stop_counting();
    ASSERT_GT(text.size(), 15U) << "the result must not fit the small-string buffer";
    EXPECT_EQ(tally.allocations, 1U) << leaves << " leaves";
    EXPECT_EQ(tally.bytes_of_last, text.size() + 1) << "the text and std::string's final NUL";
    EXPECT_EQ(text.capacity(), text.size());
  }
}

TEST(ToStringAllocation, ShortResultsAllocateNothing) {
  ast::node_ref small = ast::make_node("(x");
  ast::add_child(small, ast::make_node("y"));
  alloc_hooks::start_counting();
  const std::string text = ast::to_string(small);
  EXPECT_EQ(alloc_hooks::stop_counting().allocations, 0U);
  EXPECT_EQ(text, "(x(y)");
}

struct failing_operation {
  const char* name;
  void (*run)();
};

void PrintTo(const failing_operation& c, std::ostream* os) {
  *os << c.name;
}

class OutOfMemoryDeathTest : public ::testing::TestWithParam<failing_operation> {};

TEST_P(OutOfMemoryDeathTest, IsReportedAndEndsWithStatusOne) {
  EXPECT_EXIT(GetParam().run(), ::testing::ExitedWithCode(1), "^astdemo: out of memory\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, OutOfMemoryDeathTest,
    ::testing::Values(failing_operation{"make_node",
                                        [] {
                                          alloc_hooks::fail_allocation(1);
                                          (void)ast::make_node();
                                        }},
                      failing_operation{"make_node_with_long_label",
                                        [] {
                                          const std::string label(100, 'x');
                                          alloc_hooks::fail_allocation(
                                              2);  // the node, then its label
                                          (void)ast::make_node(label);
                                        }},
                      failing_operation{"add_child",
                                        [] {
                                          ast::node_ref parent = ast::make_node();
                                          alloc_hooks::fail_allocation(1);
                                          ast::add_child(parent, parent);
                                        }},
                      failing_operation{"set_children_array",
                                        [] {
                                          const ast::node_ref node = ast::make_node();
                                          const std::vector<ast::node_ref> list = {node, node};
                                          alloc_hooks::fail_allocation(1);
                                          ast::set_children_array(node, list);
                                        }},
                      failing_operation{"to_string",
                                        [] {
                                          const ast::node_ref tree = wide(10, "label");
                                          alloc_hooks::fail_allocation(1);
                                          (void)ast::to_string(tree);
                                        }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
