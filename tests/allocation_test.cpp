// The allocation behaviour of to_string: one heap block of exactly the output's size.
#include "alloc_hooks.hpp"
#include "ast_node.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
