// The node code's allocations: what to_string allocates and keeps, freeing without allocating,
// and a failed allocation in any operation as the fatal out-of-memory report, never an exception.
#include "alloc_hooks.hpp"
#include "ast_node.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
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

// At most the allocations of a buffer doubled from 4 KiB until `size` fits, and the result.
std::size_t growth_bound(std::size_t size) {
  std::size_t allocations = 2;
  for (std::size_t capacity = 4096; capacity < size; capacity *= 2) {
    ++allocations;
  }
  return allocations;
}

alloc_hooks::tally render_counted(const ast::node_ref& tree, std::string& text) {
  alloc_hooks::start_counting();
  text = ast::to_string(tree);
  return alloc_hooks::stop_counting();
}

TEST(ToStringAllocation, OneExactBlockPerCallOnceTheThreadHasRendered) {
  // Each case on a thread of its own, so that what an earlier one left behind does not count.
  for (const std::size_t leaves : {std::size_t{4}, std::size_t{100}, std::size_t{50000}}) {
    std::thread([leaves] {
      const ast::node_ref tree = wide(leaves, "label");
      std::string text;
      const alloc_hooks::tally first = render_counted(tree, text);
      ASSERT_GT(text.size(), 15U) << "the result must not fit the small-string buffer";
      EXPECT_GE(first.allocations, 1U);
      EXPECT_LE(first.allocations, leaves < 50 ? 1U : growth_bound(text.size()));
      for (int call = 0; call < 3; ++call) {
        const alloc_hooks::tally again = render_counted(tree, text);
        EXPECT_EQ(again.allocations, 1U) << leaves << " leaves, call " << call;
        EXPECT_EQ(again.bytes_of_last, text.size() + 1) << "the text and std::string's NUL";
        EXPECT_EQ(text.capacity(), text.size());
      }
      EXPECT_LE(ast::kept_render_memory(), std::size_t{1} << 20);
    }).join();
  }
}

TEST(ToStringAllocation, LargeTextsGrowTheBufferAndKeepAtMostOneMebibyte) {
  std::thread([] {
    const ast::node_ref tree = wide(400000, "label");  // about 2.4 MB of text
    std::string text;
    std::size_t first = 0;
    for (int call = 0; call < 3; ++call) {
      const alloc_hooks::tally tally = render_counted(tree, text);
      EXPECT_EQ(text.capacity(), text.size());
      EXPECT_LE(tally.allocations, growth_bound(text.size())) << "call " << call;
      EXPECT_EQ(ast::kept_render_memory(), std::size_t{1} << 20) << "call " << call;
      if (call == 0) {
        first = tally.allocations;
      } else {
        // Past the kept mebibyte: one piece of 2 MiB, then the result.
        EXPECT_LT(tally.allocations, first) << "call " << call;
        EXPECT_EQ(tally.allocations, 2U) << "call " << call;
      }
    }
  }).join();
}

TEST(Freeing, DroppingATreeAllocatesNothing) {
  ast::node_ref root = ast::make_node();
  ast::node_ref tip = root;
  for (int i = 0; i < 10000; ++i) {
    ast::node_ref next = ast::make_node("link");
    ast::add_child(tip, ast::make_node("leaf"));
    ast::add_child(tip, next);
    ast::add_child(tip, ast::make_node("leaf"));
    tip = next;
  }
  tip.reset();
  alloc_hooks::start_counting();
  root.reset();
  EXPECT_EQ(alloc_hooks::stop_counting().allocations, 0U);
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
