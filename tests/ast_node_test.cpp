// Tests of the syntax tree node: construction, appending children and the rendered notation.
#include "ast_node.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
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
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, Notation, ::testing::ValuesIn(notation_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WholeTree, NestedTreeAsTheProgramBuildsIt) {
  node_ref root = make_node();
  ast::add_child(root, parent_of({"define", "x", "int", "16"}));
  ast::add_child(root, parent_of({"define", "y", "double", "16.2"}));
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
  EXPECT_EQ(label, "Xefine");
  EXPECT_EQ(node->obj, "define");
  EXPECT_TRUE(node->children.empty());
  EXPECT_NE(make_node("a"), make_node("a")) << "every call makes a new node";
}

TEST(Appending, SetChildrenArrayAppendsAndKeepsTheList) {
  const std::vector<node_ref> four = {make_node("define"), make_node("x"), make_node("int"),
                                      make_node("16")};
  node_ref node = make_node();
  EXPECT_FALSE(ast::set_children_array(node, {}));
  EXPECT_TRUE(node->children.empty());
  EXPECT_FALSE(ast::set_children_array(node, four));
  EXPECT_FALSE(ast::set_children_array(node, four));
  ASSERT_EQ(node->children.size(), 8U);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(node->children[i], four[i % 4]) << "the same nodes, shared, in order: " << i;
  }
  EXPECT_EQ(four.size(), 4U);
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
  EXPECT_FALSE(ast::add_child(parent_variable, shared));
  EXPECT_FALSE(ast::add_child(parent_variable, shared));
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

}  // namespace
