// The node code's allocations, counted at malloc: what to_string allocates and holds, freeing
// without allocating, and a failed allocation in any operation as the out-of-memory report.
#include "ast_node.hpp"
#include "counting_malloc.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// A node labelled `root_label` with `count` leaf children, each labelled `label`.
ast::node_ref wide(std::size_t count, const std::string& label,
                   const std::string& root_label = "r") {
  ast::node_ref root = ast::make_node(root_label);
  for (std::size_t i = 0; i < count; ++i) {
    ast::add_child(root, ast::make_node(label));
  }
  return root;
}

struct allocation_case {
  const char* name;
  std::size_t root_label_size;
  std::size_t leaves;
  std::size_t text_size;
  std::size_t allocations;
  std::size_t capacity;  // of the result
};

void PrintTo(const allocation_case& c, std::ostream* os) {
  *os << c.name;
}

class ToStringAllocations : public ::testing::TestWithParam<allocation_case> {};

// The root's label and "(", and `leaves` labels of three bytes with a space or ")" after each.
// A text that outgrows the 512 bytes it starts in moves into a result of 2.5 times that, and so
// on; one that does not is copied into a result of its size.
TEST_P(ToStringAllocations, AsTheHeaderPromises) {
  const allocation_case& c = GetParam();
  const ast::node_ref tree = wide(c.leaves, "abc", std::string(c.root_label_size, 'r'));
  malloc_counting_start();
  const std::string text = ast::to_string(tree);
  const malloc_tally tally = malloc_counting_stop();
  ASSERT_EQ(text.size(), c.text_size);
  EXPECT_EQ(tally.calls, c.allocations);
  EXPECT_EQ(text.capacity(), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ToStringAllocations,
                         ::testing::Values(allocation_case{"bytes_15_none", 2, 3, 15, 0, 15},
                                           allocation_case{"bytes_16_one", 3, 3, 16, 1, 16},
                                           allocation_case{"bytes_512_one", 3, 127, 512, 1, 512},
                                           allocation_case{"leaf_512_one", 512, 0, 512, 1, 512},
                                           allocation_case{"bytes_513_one", 4, 127, 513, 1, 1280},
                                           allocation_case{"bytes_1282_two", 1, 320, 1282, 2, 3200},
                                           allocation_case{"bytes_3202_three", 1, 800, 3202, 3,
                                                           8000}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Texts that end just after the result has grown, the most a call holds for its text.
TEST(ToStringMemory, ACallHoldsAtMostThreeAndAHalfTimesTheText) {
  // "r(" and four bytes a leaf: 8,002 and 1,953,126 bytes, just past a capacity of the result.
  for (const std::size_t leaves : {std::size_t{2000}, std::size_t{488'281}}) {
    const ast::node_ref tree = wide(leaves, "abc");
    malloc_counting_start();
    const std::string text = ast::to_string(tree);
    const malloc_tally tally = malloc_counting_stop();
    EXPECT_LE(2 * tally.peak, 7 * text.size() + 16384) << leaves << " leaves";
    EXPECT_LT(tally.calls, 20U) << leaves << " leaves";
  }
}

// A chain of 1000 links, each of which holds a node of ten leaves besides the next link, and
// drops it: with `last`, the chain holds that node's last references.
void drop_a_chain_through_a_shared_node(bool last) {
  ast::node_ref shared = wide(10, "leaf");
  ast::node_ref root = ast::make_node("root");
  ast::node_ref tip = root;
  for (int i = 0; i < 1000; ++i) {
    ast::node_ref next = ast::make_node("link");
    ast::add_child(tip, shared);
    ast::add_child(tip, next);
    tip = next;
  }
  tip.reset();
  if (last) {
    shared.reset();
  }
}

// A tree in which every node but the leaves holds two nodes with children of their own, each
// held by it alone.
ast::node_ref balanced(int levels) {
  ast::node_ref node = ast::make_node("b");
  if (levels > 0) {
    ast::add_child(node, balanced(levels - 1));
    ast::add_child(node, balanced(levels - 1));
  }
  return node;
}

// Everything a tree allocated is freed with its last reference: its chains, its shared nodes,
// whatever the order in which their counts end.
TEST(Freeing, DroppingATreeFreesEverything) {
  const struct {
    const char* name;
    void (*make_and_drop)();
  } cases[] = {
      {"a chain through a node held outside it", [] { drop_a_chain_through_a_shared_node(false); }},
      {"a chain holding the last references of a node",
       [] { drop_a_chain_through_a_shared_node(true); }},
      {"a balanced tree, whose nodes each end two with children", [] { (void)balanced(10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    malloc_counting_start();
    c.make_and_drop();
    EXPECT_EQ(malloc_counting_stop().held, 0);
  }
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
  malloc_counting_start();
  root.reset();
  EXPECT_EQ(malloc_counting_stop().calls, 0U);
}

// set_children_array makes room for the whole list at once.
TEST(Appending, SetChildrenArrayAllocatesOnce) {
  const ast::node_ref node = ast::make_node();
  const std::vector<ast::node_ref> list(100, ast::make_node("x"));
  malloc_counting_start();
  ast::set_children_array(node, list);
  EXPECT_EQ(malloc_counting_stop().calls, 1U);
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

// Each fails the first allocation the operation makes; with a label, the second (the label's).
INSTANTIATE_TEST_SUITE_P(
    Operations, OutOfMemoryDeathTest,
    ::testing::Values(failing_operation{"make_node",
                                        [] {
                                          malloc_fail_at(1);
                                          (void)ast::make_node();
                                        }},
                      failing_operation{"make_node_with_long_label",
                                        [] {
                                          const std::string label(100, 'x');
                                          malloc_fail_at(2);
                                          (void)ast::make_node(label);
                                        }},
                      failing_operation{"add_child",
                                        [] {
                                          ast::node_ref parent = ast::make_node();
                                          malloc_fail_at(1);
                                          ast::add_child(parent, parent);
                                        }},
                      failing_operation{"set_children_array",
                                        [] {
                                          const ast::node_ref node = ast::make_node();
                                          const std::vector<ast::node_ref> list = {node, node};
                                          malloc_fail_at(1);
                                          ast::set_children_array(node, list);
                                        }},
                      failing_operation{"to_string",
                                        [] {
                                          const ast::node_ref tree = wide(10, "label");
                                          malloc_fail_at(1);
                                          (void)ast::to_string(tree);
                                        }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
