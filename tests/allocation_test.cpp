// The node code's allocations, counted at malloc: what to_string allocates and holds, freeing
// without allocating, and a failed allocation in any operation as the out-of-memory report.
#include "ast_node.hpp"
#include "counting_malloc.h"
#include "trees.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <functional>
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

// ---- Texts past 32 MiB, measured before they are finished --------------------------------------

// An unlabelled root whose first child is a leaf labelled past_one_pass_label(), so that the rest
// of its text is measured, and whose other children are `nodes`.
ast::node_ref after_the_one_pass(const std::vector<ast::node_ref>& nodes) {
  ast::node_ref root = ast::make_node();
  ast::add_child(root, ast::make_node(testing_support::past_one_pass_label()));
  ast::set_children_array(root, nodes);
  return root;
}

// The size of that root's text, when each of `count` nodes writes `each` bytes.
std::size_t after_the_one_pass_size(std::size_t count, std::size_t each) {
  return testing_support::past_one_pass_label().size() + 2 + count * (each + 1);
}

// A node that is remembered once measured: it holds one node of 62 empty leaves (one leaf, held
// 62 times), which is not, and the two take 64 steps to measure. Its text, "(" and 61 spaces in
// parentheses, is 65 bytes: the most remembered nodes a text of its size can hold.
ast::node_ref holding(const ast::node_ref& below) {
  ast::node_ref node = ast::make_node();
  ast::add_child(node, below);
  return node;
}

ast::node_ref of_62_empty_leaves() {
  const ast::node_ref leaf = ast::make_node();
  ast::node_ref node = ast::make_node();
  ast::set_children_array(node, std::vector<ast::node_ref>(62, leaf));
  return node;
}

struct measured_case {
  const char* name;
  std::function<std::vector<ast::node_ref>()> nodes;
  std::size_t each;  // bytes of text of each node
};

void PrintTo(const measured_case& c, std::ostream* os) {
  *os << c.name;
}

class MeasuredMemory : public ::testing::TestWithParam<measured_case> {};

// Measuring remembers no more than the text can pay for: the call still holds at most 3.5 times
// its text. The list that holds every node besides the tree is what a symbol table would be.
TEST_P(MeasuredMemory, ACallHoldsAtMostThreeAndAHalfTimesTheText) {
  const std::vector<ast::node_ref> nodes = GetParam().nodes();
  const ast::node_ref tree = after_the_one_pass(nodes);
  malloc_counting_start();
  const std::string text = ast::to_string(tree);
  const malloc_tally tally = malloc_counting_stop();
  ASSERT_EQ(text.size(), after_the_one_pass_size(nodes.size(), GetParam().each));
  EXPECT_LE(2 * tally.peak, 7 * text.size()) << tally.peak << " bytes held at most";
}

INSTANTIATE_TEST_SUITE_P(
    Trees, MeasuredMemory,
    ::testing::Values(
        measured_case{"nodes_of_one_shared_leaf",
                      [] {
                        const ast::node_ref leaf = ast::make_node();
                        std::vector<ast::node_ref> nodes(2'000'000);
                        for (ast::node_ref& node : nodes) {
                          node = holding(leaf);
                        }
                        return nodes;
                      },
                      2},
        // A node counts what it took to measure what it holds only up to the nodes remembered
        // there: of a chain, one node in 64 is remembered, not every node above the first.
        measured_case{"chains_of_a_thousand",
                      [] {
                        std::vector<ast::node_ref> chains(2000);
                        for (ast::node_ref& chain : chains) {
                          chain = ast::make_node();
                          ast::node_ref tip = chain;
                          for (int link = 1; link < 1000; ++link) {
                            ast::node_ref next = ast::make_node();
                            ast::add_child(tip, next);
                            tip = next;
                          }
                        }
                        return chains;
                      },
                      1000 * 2 - 2},
        measured_case{"every_node_remembered",
                      [] {
                        const ast::node_ref below = of_62_empty_leaves();
                        std::vector<ast::node_ref> nodes(500'000);
                        for (ast::node_ref& node : nodes) {
                          node = holding(below);
                        }
                        return nodes;
                      },
                      65}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Where in its allocation a node lies: the node is its block's last part, after the count.
std::uintptr_t node_offset = 0;

// Whether the node in a block at `address` lies where its address times the 64-bit golden ratio
// falls in the first sixteenth of the product's range. A memo that took a node's slot from the
// top bits of that product alone would crowd every such node into the first sixteenth of its
// table, and search through all of them at each lookup.
int crowds_a_golden_ratio_table(std::uintptr_t address) {
  const auto node = static_cast<std::uint64_t>(address + node_offset);
  return static_cast<int>((node * 0x9e3779b97f4a7c15U) >> 60U == 0);
}

int anywhere(std::uintptr_t /*address*/) {
  return 1;
}

// Address space for placed blocks, given back once the nodes in it are gone.
class arena_mapping {
 public:
  explicit arena_mapping(std::size_t size)
      : size_(size),
        mapped_(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  arena_mapping(const arena_mapping&) = delete;
  arena_mapping& operator=(const arena_mapping&) = delete;
  arena_mapping(arena_mapping&&) = delete;
  arena_mapping& operator=(arena_mapping&&) = delete;
  ~arena_mapping() {
    if (mapped_ != MAP_FAILED) {
      (void)::munmap(mapped_, size_);
    }
  }

  [[nodiscard]] char* begin() const {
    return mapped_ == MAP_FAILED ? nullptr : static_cast<char*>(mapped_);
  }

 private:
  std::size_t size_;
  void* mapped_;
};

// Half a million remembered nodes, placed by the allocator where a fixed hash of their addresses
// would crowd them together: measured in steps proportional to the nodes, the call ends at once.
TEST(MeasuredWork, NodesPlacedToCrowdTheMemoAreMeasuredOnce) {
  constexpr std::size_t count = std::size_t{1} << 19;
  constexpr std::size_t arena_size = std::size_t{256} << 20;
  const arena_mapping mapping(arena_size);
  char* const arena = mapping.begin();
  ASSERT_NE(arena, nullptr);
  {
    malloc_placing_start(arena, arena + 4096, anywhere);
    const ast::node_ref first = ast::make_node();
    malloc_placing_stop();
    node_offset =
        reinterpret_cast<std::uintptr_t>(first.get()) - reinterpret_cast<std::uintptr_t>(arena);
  }
  const ast::node_ref below = of_62_empty_leaves();
  std::vector<ast::node_ref> nodes(count);
  for (ast::node_ref& node : nodes) {
    malloc_placing_start(arena + 4096, arena + arena_size, crowds_a_golden_ratio_table);
    node = ast::make_node();
    malloc_placing_stop();
    ast::add_child(node, below);
  }
  ASSERT_TRUE(crowds_a_golden_ratio_table(reinterpret_cast<std::uintptr_t>(nodes.back().get()) -
                                          node_offset));
  const std::string text = ast::to_string(after_the_one_pass(nodes));
  EXPECT_EQ(text.size(), after_the_one_pass_size(count, 65));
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
