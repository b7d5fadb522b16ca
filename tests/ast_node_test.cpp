// Tests of the syntax tree node: construction, appending children and the rendered notation.
#include "ast_node.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using ast::make_node;
using ast::node_ref;
using namespace std::string_literals;

// A node with the given label (or none) whose children are leaves with the given labels.
node_ref parent_of(const std::vector<std::string>& leaf_labels,
                   const std::string* label = nullptr) {
  node_ref parent = label != nullptr ? make_node(*label) : make_node();
  for (const std::string& leaf : leaf_labels) {
    ast::add_child(parent, make_node(leaf));
  }
  return parent;
}

struct notation_case {
  const char* name;
  node_ref tree;
  std::string expected;
};

void PrintTo(const notation_case& c, std::ostream* os) {
  *os << c.name;
}

class Notation : public ::testing::TestWithParam<notation_case> {};

TEST_P(Notation, RendersExactBytes) {
  EXPECT_EQ(ast::to_string(GetParam().tree), GetParam().expected);
}

const std::string define = "define";
const std::string nul_label = "a\0b"s;
const std::string label15 = "fifteen-bytes.."s;
const std::string label16 = "sixteen-bytes..."s;
const std::string label17 = "seventeen-bytes.."s;

std::vector<notation_case> notation_cases() {
  return {
      {"labelled_leaf", make_node("define"), "define"},
      {"unlabelled_leaf", make_node(), ""},
      {"empty_label_leaf", make_node(""), ""},
      {"unlabelled_parent", parent_of({"define", "x", "int", "16"}), "(define x int 16)"},
      {"labelled_parent", parent_of({"x", "int"}, &define), "define(x int)"},
      {"one_child_labelled", parent_of({"x"}, &define), "define(x)"},
      {"one_child_unlabelled", parent_of({"x"}), "(x)"},
      {"one_empty_child", parent_of({""}), "()"},
      {"empty_label_between", parent_of({"x", "", "int"}), "(x  int)"},
      {"all_empty_labels", parent_of({"", "", ""}), "(  )"},
      {"label_with_space_and_parens", parent_of({"a b", "(c)", ")"}), "(a b (c) ))"},
      {"label_with_nul", parent_of({nul_label, "\0"s}, &nul_label), "a\0b(a\0b \0)"s},
      {"high_bytes", make_node("\xff\x80\n"), "\xff\x80\n"},
      // Labels around the short-label copy's sizes, first, inside and last in the text.
      {"labels_15_16_17_first", parent_of({"a", "b"}, &label15), label15 + "(a b)"},
      {"labels_15_16_17_inside", parent_of({"a", label15, label16, label17, "z"}),
       "(a " + label15 + " " + label16 + " " + label17 + " z)"},
      {"labels_15_16_17_last", parent_of({label16, label17}), "(" + label16 + " " + label17 + ")"},
      {"labels_1_to_9",
       parent_of({"a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefgh", "123456789"}),
       "(a ab abc abcd abcde abcdef abcdefgh 123456789)"},
      {"label_17_alone", make_node(label17), label17},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, Notation, ::testing::ValuesIn(notation_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WholeTree, NestedTreeAsTheProgramBuildsIt) {
  node_ref root = make_node();
  const std::vector<node_ref> line1 = {make_node("define"), make_node("x"), make_node("int"),
                                       make_node("16")};
  const std::vector<node_ref> line2 = {make_node("define"), make_node("y"), make_node("double"),
                                       make_node("16.2")};
  node_ref first = make_node();
  node_ref second = make_node();
  ast::set_children_array(first, line1);
  ast::set_children_array(second, line2);
  ast::add_child(root, first);
  ast::add_child(root, second);
  EXPECT_EQ(ast::to_string(root), "((define x int 16) (define y double 16.2))");
}

TEST(WholeTree, RenderingLeavesTheTreeUnchanged) {
  node_ref tree = parent_of({"a", "b"}, &define);
  const std::string first = ast::to_string(tree);
  EXPECT_EQ(ast::to_string(tree), first);
  EXPECT_EQ(tree->obj, "define");
  EXPECT_EQ(tree->children.size(), 2U);
}

TEST(Construction, CopiesTheLabel) {
  std::string label = "define";
  node_ref node = make_node(label);
  label[0] = 'X';
  EXPECT_NE(node->obj, label) << "the node holds a copy of its own";
  EXPECT_EQ(node->obj, "define");
  EXPECT_TRUE(node->children.empty());
  EXPECT_NE(make_node("a"), make_node("a")) << "every call makes a new node";
}

TEST(Appending, SetChildrenArrayAppendsAndKeepsTheList) {
  const std::vector<node_ref> four = {make_node("define"), make_node("x"), make_node("int"),
                                      make_node("16")};
  node_ref node = make_node();
  ast::set_children_array(node, {});
  EXPECT_TRUE(node->children.empty());
  ast::set_children_array(node, four);
  ast::set_children_array(node, four);
  ASSERT_EQ(node->children.size(), 8U);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(node->children[i], four[i % 4]) << "the same nodes, shared, in order: " << i;
  }
  EXPECT_EQ(ast::to_string(node), "(define x int 16 define x int 16)");
}

TEST(Appending, AfterAddChildKeepsEarlierChildrenInFront) {
  node_ref node = make_node();
  ast::add_child(node, make_node("first"));
  ast::set_children_array(node, {make_node("second"), make_node("third")});
  EXPECT_EQ(ast::to_string(node), "(first second third)");
}

TEST(Appending, OwnChildrenListIsAppendedOnce) {
  node_ref node = parent_of({"a", "b", "c"});
  ast::set_children_array(node, node->children);
  EXPECT_EQ(ast::to_string(node), "(a b c a b c)");
}

TEST(Appending, AddChildTwiceAndSharedUnderTwoParents) {
  node_ref shared = parent_of({"x"}, &define);
  node_ref left = make_node("l");
  node_ref right = make_node("r");
  node_ref parent_variable = left;
  ast::add_child(parent_variable, shared);
  ast::add_child(parent_variable, shared);
  EXPECT_EQ(parent_variable, left) << "the caller's variable is not rebound";
  ast::add_child(right, shared);
  node_ref root = make_node();
  ast::add_child(root, left);
  ast::add_child(root, right);
  EXPECT_EQ(ast::to_string(root), "(l(define(x) define(x)) r(define(x)))");
  EXPECT_EQ(shared.use_count(), 4) << "three child slots and this variable share one node";
}

// A chain of `levels` nodes: the root, its child, and so on down to one leaf.
node_ref chain(std::size_t levels) {
  node_ref root = make_node("n");
  node_ref tip = root;
  for (std::size_t level = 1; level < levels; ++level) {
    node_ref next = make_node("n");
    ast::add_child(tip, next);
    tip = next;
  }
  return root;
}

std::string chain_rendering(std::size_t levels) {
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) {
    text += "n(";
  }
  text += "n";
  text.append(levels - 1, ')');
  return text;
}

constexpr char deep_report[] = "^astdemo: calls nested too deep \\(the limit is 2000\\)\n$";

TEST(NestingLimit, DeepestTreeThatRenders) {
  static_assert(ast::nesting_limit == 2000);
  const std::size_t deepest = ast::nesting_limit - 1;  // the root's call runs at depth 1
  EXPECT_EQ(ast::to_string(chain(deepest)), chain_rendering(deepest));
}

TEST(NestingLimitDeathTest, OneLevelDeeperIsFatal) {
  node_ref tree = chain(ast::nesting_limit);
  EXPECT_EXIT((void)ast::to_string(tree), ::testing::ExitedWithCode(1), deep_report);
}

TEST(NestingLimitDeathTest, LimitHoldsForLabelledLeavesBelowTheLastLevel) {
  // A parent whose only children are leaves is measured without a call per leaf; the leaves
  // still count as one level deeper.
  node_ref tree = chain(ast::nesting_limit - 1);
  node_ref tip = tree;
  while (!tip->children.empty()) {
    tip = tip->children.front();
  }
  ast::add_child(tip, make_node(""));
  EXPECT_EXIT((void)ast::to_string(tree), ::testing::ExitedWithCode(1), deep_report);
}

TEST(NestingLimitDeathTest, NodeAmongItsOwnDescendantsIsFatal) {
  node_ref loop = make_node("loop");
  node_ref middle = make_node("middle");
  ast::add_child(loop, middle);
  ast::add_child(middle, loop);
  EXPECT_EXIT((void)ast::to_string(loop), ::testing::ExitedWithCode(1), deep_report);
  loop->children.clear();  // break the cycle so the test does not leak it
}

TEST(AbsentReferenceDeathTest, EveryOperationRefusesIt) {
  constexpr char report[] = "^astdemo: absent node reference\n$";
  node_ref absent;
  node_ref present = make_node("p");
  EXPECT_EXIT((void)ast::to_string(absent), ::testing::ExitedWithCode(1), report);
  EXPECT_EXIT(ast::add_child(absent, present), ::testing::ExitedWithCode(1), report);
  EXPECT_EXIT(ast::add_child(present, absent), ::testing::ExitedWithCode(1), report);
  EXPECT_EXIT(ast::set_children_array(absent, {present}), ::testing::ExitedWithCode(1), report);
  EXPECT_EXIT(ast::set_children_array(present, {present, absent}), ::testing::ExitedWithCode(1),
              report);
  node_ref deep = parent_of({"a"});
  deep->children.front()->children.push_back(nullptr);  // set directly, past the operations
  EXPECT_EXIT((void)ast::to_string(deep), ::testing::ExitedWithCode(1), report);
}

// Arguments that refer into the very list an operation grows: the list is read as it was at
// the call and no freed element is touched (the sanitizer builds hold this to the byte).
TEST(Aliasing, ArgumentsThatReferIntoTheGrowingList) {
  {
    SCOPED_TRACE("the node is an element of its own children, which are the list");
    node_ref n = make_node("n");
    ast::add_child(n, n);
    ast::set_children_array(n->children[0], n->children);
    ASSERT_EQ(n->children.size(), 2U);
    EXPECT_EQ(n->children[0], n);
    EXPECT_EQ(n->children[1], n);
    n->children.clear();  // break the cycle
  }
  {
    SCOPED_TRACE("the node is an element of its own children; the list is another");
    node_ref n = make_node("n");
    ast::add_child(n, n);
    const std::vector<node_ref> others = {make_node("a"), make_node("b"), make_node("c")};
    ast::set_children_array(n->children[0], others);
    ASSERT_EQ(n->children.size(), 4U);
    EXPECT_EQ(n->children[3], others[2]);
    n->children.clear();
  }
  {
    SCOPED_TRACE("add_child whose parent variable and child are elements of the growing list");
    node_ref n = make_node("n");
    ast::add_child(n, n);
    ast::add_child(n->children[0], n->children[0]);
    ASSERT_EQ(n->children.size(), 2U);
    EXPECT_EQ(n->children[1], n);
    n->children.clear();
  }
}

// Each level holds the level below it twice: a text of 5 * 2^levels - 4 bytes.
node_ref doubling(std::size_t levels) {
  node_ref node = make_node("x");
  for (std::size_t level = 0; level < levels; ++level) {
    node_ref up = make_node("d");
    ast::add_child(up, node);
    ast::add_child(up, node);
    node = up;
  }
  return node;
}

TEST(SharedTree, DoublingTreeRendersExactly) {
  std::string expected = "x";
  for (int level = 0; level < 18; ++level) {
    std::string up = "d(";
    up.append(expected).append(" ").append(expected).append(")");
    expected = std::move(up);
  }
  EXPECT_EQ(ast::to_string(doubling(18)), expected);
}

TEST(SharedTreeDeathTest, TextThatCannotExistIsReportedAtOnce) {
  const node_ref too_long = doubling(64);  // about 2^66 bytes: past std::size_t
  EXPECT_EXIT((void)ast::to_string(too_long), ::testing::ExitedWithCode(1),
              "^astdemo: arithmetic overflow\n$");
}

// Renders `tree` with the address space capped `headroom` bytes above what the process has.
void render_with_address_space_capped(const node_ref& tree, rlim_t headroom) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const auto size = static_cast<rlim_t>(pages * static_cast<std::size_t>(::getpagesize()));
  const rlimit cap{size + headroom, size + headroom};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) {
    std::exit(2);
  }
  (void)ast::to_string(tree);
}

// A text that cannot exist touches no more than the one-pass limit (32 MiB) before it is
// reported: with the address space capped 48 MiB above what the process has, the report is
// still the overflow, not exhausted memory.
TEST(SharedTreeDeathTest, TextThatCannotExistStaysWithinTheOnePassLimit) {
  if (ASTDEMO_SANITIZED) {
    GTEST_SKIP() << "the sanitizers' shadow memory needs an address space without a limit";
  }
  const node_ref too_long = doubling(64);
  EXPECT_EXIT(render_with_address_space_capped(too_long, rlim_t{48} << 20),
              ::testing::ExitedWithCode(1), "^astdemo: arithmetic overflow\n$");
}

TEST(SharedTreeDeathTest, TextTooLargeForMemoryIsOutOfMemory) {
  if (ASTDEMO_SANITIZED) {
    GTEST_SKIP() << "the sanitizers' allocators report an impossible allocation themselves";
  }
  const node_ref too_large = doubling(48);  // about 1.4 PB: fits std::size_t, not memory
  EXPECT_EXIT((void)ast::to_string(too_large), ::testing::ExitedWithCode(1),
              "^astdemo: out of memory\n$");
}

TEST(SharedTreeDeathTest, NodeSharedAtTwoDepthsIsHeldToTheLimitAtTheDeeper) {
  // Large enough to take the measuring path: a shared subtree met at depth 2, then again below
  // a chain that takes it past the limit.
  node_ref big = doubling(24);
  node_ref root = make_node();
  ast::add_child(root, big);
  node_ref tip = root;
  for (std::size_t level = 0; level + 20 < ast::nesting_limit; ++level) {
    node_ref next = make_node();
    ast::add_child(tip, next);
    tip = next;
  }
  ast::add_child(tip, big);
  EXPECT_EXIT((void)ast::to_string(root), ::testing::ExitedWithCode(1), deep_report);
}

// Dropping the last reference frees a tree of any depth without running out of stack.
TEST(Freeing, LongChainsAndCombsAreDroppedWithoutRecursion) {
  constexpr std::size_t links = 1'000'000;
  (void)chain(links);  // made and dropped at once
  {
    SCOPED_TRACE("a chain whose every link also holds a leaf, before and after the next link");
    node_ref root = make_node("c");
    node_ref tip = root;
    for (std::size_t i = 0; i < links; ++i) {
      node_ref next = make_node("c");
      if (i % 2 == 0) {
        ast::add_child(tip, make_node("leaf"));
        ast::add_child(tip, next);
      } else {
        ast::add_child(tip, next);
        ast::add_child(tip, make_node("leaf"));
      }
      tip = next;
    }
  }
  {
    SCOPED_TRACE("a chain whose links are shared with a list that outlives it");
    std::vector<node_ref> kept;
    {
      node_ref root = chain(links);
      for (node_ref at = root; !at->children.empty(); at = at->children.front()) {
        if (kept.size() < 10) {
          kept.push_back(at->children.front());
        }
      }
    }
    ASSERT_EQ(kept.size(), 10U);
    EXPECT_EQ(kept[8]->children.front(), kept[9]) << "a node still held keeps its children";
  }
}

}  // namespace
