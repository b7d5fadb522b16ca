// Tests of the syntax tree node: construction, appending children, the rendered notation on
// trees of every shape, the failures that end the process, and freeing.
#include "ast_node.hpp"

#include "named_case.hpp"
#include "subprocess.hpp"
#include "trees.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using testing_support::operator<<;  // each table's cases print as their names
using ast::make_node;
using ast::node_ref;
using testing_support::after_a_long_label;
using testing_support::after_a_long_label_text;
using testing_support::capacity_for;
using testing_support::chain;
using testing_support::chain_text;
using testing_support::deepest_levels;
using testing_support::nesting_report;
using testing_support::past_one_pass_label;
using namespace std::string_literals;

// A node with the given label (or none) whose children are leaves with the given labels.
node_ref parent_of(const std::vector<std::string>& leaf_labels,
                   const std::string* label = nullptr) {
  return testing_support::parent_of(label != nullptr ? *label : "", leaf_labels);
}

struct notation_case {
  const char* name;
  node_ref tree;
  std::string expected;
};

class Notation : public ::testing::TestWithParam<notation_case> {};

TEST_P(Notation, RendersExactBytes) {
  EXPECT_EQ(ast::to_string(GetParam().tree), GetParam().expected);
}

const std::string define = "define";
const std::string nul_label = "a\0b"s;
const std::string label15 = "fifteen-bytes.."s;
const std::string label16 = "sixteen-bytes..."s;
const std::string label17 = "seventeen-bytes.."s;
const std::string label511(511, 'p');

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
      // Labels around the 15 bytes a string holds in itself, first, inside and last in the text.
      {"labels_15_16_17_first", parent_of({"a", "b"}, &label15), label15 + "(a b)"},
      {"labels_15_16_17_inside", parent_of({"a", label15, label16, label17, "z"}),
       "(a " + label15 + " " + label16 + " " + label17 + " z)"},
      {"labels_15_16_17_last", parent_of({label16, label17}), "(" + label16 + " " + label17 + ")"},
      {"labels_1_to_9",
       parent_of({"a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefgh", "123456789"}),
       "(a ab abc abcd abcde abcdef abcdefgh 123456789)"},
      {"label_17_alone", make_node(label17), label17},
      // Around the buffer the text starts in, 512 bytes: the first label fills it.
      {"label_512_alone", make_node(std::string(512, 'b')), std::string(512, 'b')},
      {"label_511_and_its_parenthesis", parent_of({"a"}, &label511), label511 + "(a)"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, Notation, ::testing::ValuesIn(notation_cases()),
                         ::testing::PrintToStringParamName());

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
  EXPECT_FALSE(ast::set_children_array(node, {}));
  EXPECT_TRUE(node->children.empty());
  EXPECT_FALSE(ast::set_children_array(node, four));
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
  EXPECT_FALSE(ast::add_child(parent_variable, shared));
  ast::add_child(parent_variable, shared);
  EXPECT_EQ(parent_variable, left) << "the caller's variable is not rebound";
  ast::add_child(right, shared);
  node_ref root = make_node();
  ast::add_child(root, left);
  ast::add_child(root, right);
  EXPECT_EQ(ast::to_string(root), "(l(define(x) define(x)) r(define(x)))");
  EXPECT_EQ(shared.use_count(), 4) << "three child slots and this variable share one node";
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

std::string doubling_text(std::size_t levels) {
  std::string text = "x";
  for (std::size_t level = 0; level < levels; ++level) {
    std::string up = "d(";
    up.append(text).append(" ").append(text).append(")");
    text = std::move(up);
  }
  return text;
}

// ---- The deepest trees, and the nesting report ------------------------------------------------

// A chain of `levels` nodes, every link but the root held by a second reference, so that
// measuring it remembers each one.
struct shared_chain {
  std::vector<node_ref> links;
  node_ref root;
  explicit shared_chain(std::size_t levels) : root(chain(levels, &links)) {}
};

TEST(NestingLimit, DeepestTreeRendersEveryWay) {
  static_assert(ast::nesting_limit == 2000);
  {
    SCOPED_TRACE("in one pass");
    EXPECT_EQ(ast::to_string(chain(deepest_levels)), chain_text(deepest_levels));
  }
  {
    SCOPED_TRACE("measured, below a root whose first child fills the one pass");
    EXPECT_EQ(ast::to_string(after_a_long_label(chain(deepest_levels - 1))),
              after_a_long_label_text(chain_text(deepest_levels - 1)));
  }
  {
    SCOPED_TRACE("measured, every link shared");
    const shared_chain shared(deepest_levels - 1);
    EXPECT_EQ(ast::to_string(after_a_long_label(shared.root)),
              after_a_long_label_text(chain_text(deepest_levels - 1)));
  }
  {
    SCOPED_TRACE("measured, a shared node met first near the root, then on the last levels");
    const node_ref shared = parent_of({"x"}, &define);
    node_ref rest = make_node("r");
    ast::add_child(rest, shared);
    node_ref tip = rest;
    // rest stands at level 1; the chain below it takes the tip to the level before the last.
    for (std::size_t level = 2; level + 1 < deepest_levels - 1; ++level) {
      node_ref next = make_node("r");
      ast::add_child(tip, next);
      tip = next;
    }
    ast::add_child(tip, shared);  // its leaf stands on the last level
    std::string text = "r(define(x) ";
    std::string closing = ")";
    for (std::size_t level = 2; level + 1 < deepest_levels - 1; ++level) {
      text += "r(";
      closing += ")";
    }
    text += "define(x)" + closing;
    EXPECT_TRUE(ast::to_string(after_a_long_label(rest)) == after_a_long_label_text(text));
  }
}

struct fatal_tree {
  const char* name;
  std::function<void()> render;
};

class NestingReportDeathTest : public ::testing::TestWithParam<fatal_tree> {};

TEST_P(NestingReportDeathTest, EndsWithTheReport) {
  EXPECT_EXIT(GetParam().render(), ::testing::ExitedWithCode(1), nesting_report);
}

// Tip of a tree: the node at the end of the first children.
node_ref first_leaf(node_ref node) {
  while (!node->children.empty()) {
    node = node->children.front();
  }
  return node;
}

std::vector<fatal_tree> too_deep_trees() {
  return {
      {"one_level_deeper", [] { (void)ast::to_string(chain(ast::nesting_limit)); }},
      {"leaf_below_the_last_level",
       [] {
         node_ref tree = chain(deepest_levels);
         node_ref tip = first_leaf(tree);
         ast::add_child(tip, make_node(""));
         (void)ast::to_string(tree);
       }},
      {"cycle",
       [] {
         const testing_support::cycle loop;
         (void)ast::to_string(loop.first);
       }},
      {"measured_one_level_deeper",
       [] { (void)ast::to_string(after_a_long_label(chain(deepest_levels))); }},
      {"measured_shared_one_level_deeper",
       [] {
         const shared_chain shared(deepest_levels);
         (void)ast::to_string(after_a_long_label(shared.root));
       }},
      {"measured_cycle",
       [] {
         const testing_support::cycle loop;
         (void)ast::to_string(after_a_long_label(loop.first));
       }},
      {"measured_cycle_through_a_node_held_once",
       [] {
         // The inner node is held only by the list of the node it holds.
         node_ref outer = make_node("a");
         node_ref inner = make_node("b");
         ast::add_child(outer, inner);
         ast::add_child(inner, outer);
         inner.reset();
         (void)ast::to_string(after_a_long_label(outer));
       }},
      {"measured_shared_node_met_again_deeper",
       [] {
         // Measured first at level 2, then met below a chain that takes it past the limit.
         node_ref big = doubling(6);
         node_ref rest = make_node();
         ast::add_child(rest, big);
         node_ref tip = rest;
         for (std::size_t level = 0; level + 8 < ast::nesting_limit; ++level) {
           node_ref next = make_node();
           ast::add_child(tip, next);
           tip = next;
         }
         ast::add_child(tip, big);
         (void)ast::to_string(after_a_long_label(rest));
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Trees, NestingReportDeathTest, ::testing::ValuesIn(too_deep_trees()),
                         ::testing::PrintToStringParamName());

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
  EXPECT_EXIT((void)ast::to_string(after_a_long_label(deep)), ::testing::ExitedWithCode(1), report);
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

// ---- Texts past the one pass: measured, then finished in a result of exactly their size ------

struct long_text {
  const char* name;
  std::function<std::pair<node_ref, std::string>()> make;  // the tree and its text
};

class PastTheOnePass : public ::testing::TestWithParam<long_text> {};

TEST_P(PastTheOnePass, RendersEveryByteInAResultOfItsSize) {
  const auto [tree, expected] = GetParam().make();
  ASSERT_GT(expected.size(), testing_support::one_pass_limit);
  const std::string text = ast::to_string(tree);
  EXPECT_TRUE(text == expected) << "sizes " << text.size() << " and " << expected.size();
  EXPECT_EQ(text.capacity(), capacity_for(text.size()));
}

// Leaves of 600 KiB along a chain: the text passes the one pass some 55 levels down.
std::pair<node_ref, std::string> long_leaves_along_a_chain() {
  const std::string label(600 << 10, 'z');
  node_ref root = make_node("c");
  node_ref tip = root;
  std::string head = "c(";
  std::string tail = ")";  // the tip's
  for (int level = 0; level < 64; ++level) {
    node_ref next = make_node("c");
    ast::add_child(tip, make_node(label));
    ast::add_child(tip, next);
    ast::add_child(tip, make_node("t"));
    head += label + " c(";
    tail += " t)";
    tip = next;
  }
  ast::add_child(tip, make_node("end"));
  return {root, head + "end" + tail};
}

// The buffer is full, at exactly the one pass's limit, just as the first child's ")" is written:
// the space after it is the byte that passes the one pass.
std::pair<node_ref, std::string> full_as_a_child_ends() {
  const std::string label(testing_support::one_pass_limit - 3, 'f');
  node_ref first = make_node();
  ast::add_child(first, make_node(label));
  node_ref root = make_node();
  ast::add_child(root, first);
  ast::add_child(root, make_node("b"));
  return {root, "((" + label + ") b)"};
}

// More shared nodes than the memo of measured nodes starts with room for. Their labels, of
// lengths from 1 to 250 bytes, are allocated between them, so that the nodes lie at irregular
// addresses and some meet in the memo's slots.
std::pair<node_ref, std::string> many_shared_nodes() {
  constexpr int count = 1000;
  node_ref rest = make_node("m");
  std::string text = "m(";
  for (int i = 0; i < count; ++i) {
    const std::string label(static_cast<std::size_t>(i * 37 % 250 + 1), 'n');
    node_ref shared = testing_support::parent_of(label, {"x"});
    ast::add_child(rest, shared);
    ast::add_child(rest, shared);
    text.append(label).append("(x) ").append(label).append("(x)").append(i + 1 < count ? " " : ")");
  }
  return {after_a_long_label(rest), after_a_long_label_text(text)};
}

std::vector<long_text> long_texts() {
  return {
      {"lone_label_past_it",
       [] {
         return std::pair{make_node(past_one_pass_label()), past_one_pass_label()};
       }},
      {"root_label_past_it",
       [] {
         node_ref root = make_node(past_one_pass_label());
         ast::add_child(root, make_node("a"));
         return std::pair{root, past_one_pass_label() + "(a)"};
       }},
      {"leaf_label_past_it",
       [] {
         return std::pair{after_a_long_label(make_node("a")), after_a_long_label_text("a")};
       }},
      {"shared_subtree_after_it",
       [] {
         return std::pair{after_a_long_label(doubling(16)),
                          after_a_long_label_text(doubling_text(16))};
       }},
      {"passed_deep_in_a_chain", long_leaves_along_a_chain},
      {"passed_as_a_child_ends", full_as_a_child_ends},
      {"more_shared_nodes_than_the_memo_starts_with", many_shared_nodes},
  };
}

INSTANTIATE_TEST_SUITE_P(Trees, PastTheOnePass, ::testing::ValuesIn(long_texts()),
                         ::testing::PrintToStringParamName());

// A text that grows a label at a time to one byte short of the one pass's limit is written in the
// one pass, and ends in a buffer larger than itself; two bytes longer, it is measured on the way
// and ends in a result of exactly its size.
TEST(OnePass, EndsEightKibibytesBelowThirtyTwoMebibytes) {
  constexpr std::size_t one_pass = testing_support::one_pass_limit;
  constexpr std::size_t label = std::size_t{1} << 20;
  for (const std::size_t size : {one_pass - 1, one_pass + 1}) {
    SCOPED_TRACE(size);
    // "(", 31 labels of 1 MiB with a space after each, the last label and ")".
    node_ref root = make_node();
    for (int i = 0; i < 31; ++i) {
      ast::add_child(root, make_node(std::string(label, 'o')));
    }
    ast::add_child(root, make_node(std::string(size - 2 - 31 * (label + 1), 'e')));
    const std::string text = ast::to_string(root);
    ASSERT_EQ(text.size(), size);
    if (size < one_pass) {
      EXPECT_GT(text.capacity(), text.size());
    } else {
      EXPECT_EQ(text.capacity(), capacity_for(text.size()));
    }
  }
}

// ---- Shared trees whose text cannot exist -----------------------------------------------------

TEST(SharedTree, DoublingTreeRendersExactly) {
  EXPECT_EQ(ast::to_string(doubling(18)), doubling_text(18));
}

// A node whose children are `count` references to one node.
node_ref repeated(const node_ref& child, int count) {
  node_ref parent = make_node();
  for (int i = 0; i < count; ++i) {
    ast::add_child(parent, child);
  }
  return parent;
}

TEST(SharedTreeDeathTest, TextThatCannotExistIsReportedAtOnce) {
  const std::string overflow = "^astdemo: arithmetic overflow\n$";
  // 5 * 2^61 - 4 bytes: more than libstdc++'s strings hold (2^62 - 1), which LLVM's libc++'s
  // hold (2^64 - 17), and then no allocator gives. (Counted in 64 bits: past a 32-bit
  // std::size_t, the case is an overflow there.)
  const std::uint64_t within = 5 * (std::uint64_t{1} << 61) - 4;
  const struct {
    const char* name;
    node_ref tree;
    std::string report;
  } cases[] = {
      {"about 2^66 bytes, past std::size_t while measuring a child", doubling(64), overflow},
      // 14 times 5 * 2^58 bytes is 2^64 and 6 * 2^58 more, which would wrap to a size that a
      // string could hold.
      {"past std::size_t only in the sum of siblings", repeated(doubling(58), 14), overflow},
      {"within std::size_t, longer than a string can be or memory holds", doubling(61),
       within > std::string().max_size() ? overflow : "^astdemo: out of memory\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT((void)ast::to_string(c.tree), ::testing::ExitedWithCode(1), c.report);
  }
}

// Three nodes, each holding the one below 2^18 times, the lowest an empty leaf: some 2^54 bytes,
// which a string could hold but no memory can (and which a 32-bit std::size_t cannot count).
// Each node is measured once and met again at one step, so the text is reported at once.
TEST(SharedTreeDeathTest, NodesHeldManyTimesAreMeasuredOnce) {
  if (ASTDEMO_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's allocator reports an allocation of that size itself";
  }
  node_ref node = make_node();
  for (int level = 0; level < 3; ++level) {
    node_ref above = make_node();
    ast::set_children_array(above, std::vector<node_ref>(std::size_t{1} << 18, node));
    node = above;
  }
  EXPECT_EXIT(
      (void)ast::to_string(after_a_long_label(node)), ::testing::ExitedWithCode(1),
      sizeof(std::size_t) >= 8 ? "^astdemo: out of memory\n$" : "^astdemo: arithmetic overflow\n$");
}

// Why a test that caps the address space cannot do so here, or "" when it can.
std::string address_space_cap_skip() {
  if (ASTDEMO_SANITIZED) {
    return "the sanitizers' shadow memory needs an address space without a limit";
  }
  if (testing_support::emulated()) {
    return "emulator: it keeps an address-space limit for itself, not the program";
  }
  return "";
}

// Renders `tree` with the address space capped `headroom` bytes above what the process has.
void render_with_address_space_capped(const node_ref& tree, rlim_t headroom) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const auto size = static_cast<rlim_t>(pages * static_cast<std::size_t>(::getpagesize()));
  const rlimit cap{size + headroom, size + headroom};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) {
    testing_support::set_up_failed("cannot cap the address space");
  }
  (void)ast::to_string(tree);
}

// A shared tree whose text is too long, rendered with the address space capped 64 MiB above what
// the process has. One whose text cannot exist is reported having touched no more than the one
// pass's last buffer and the one it grew out of: the report is still the overflow, not exhausted
// memory. One of about 335 MB, which a string can hold, is measured, and the result of its size
// cannot be allocated.
struct capped_text {
  const char* name;
  std::size_t doubling_levels;
  const char* report;
};

class CappedAddressSpaceDeathTest : public ::testing::TestWithParam<capped_text> {};

TEST_P(CappedAddressSpaceDeathTest, TextPastTheCapIsReported) {
  if (const std::string skip = address_space_cap_skip(); !skip.empty()) {
    GTEST_SKIP() << skip;
  }
  const node_ref tree = doubling(GetParam().doubling_levels);
  EXPECT_EXIT(render_with_address_space_capped(tree, rlim_t{64} << 20),
              ::testing::ExitedWithCode(1), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    SharedTrees, CappedAddressSpaceDeathTest,
    ::testing::Values(capped_text{.name = "text_that_cannot_exist",
                                  .doubling_levels = 64,
                                  .report = "^astdemo: arithmetic overflow\n$"},
                      capped_text{.name = "text_too_large_for_memory",
                                  .doubling_levels = 26,
                                  .report = "^astdemo: out of memory\n$"}),
    ::testing::PrintToStringParamName());

// A tree whose text (some 335 MB below the root's first child) cannot be allocated under the
// cap, while its depth is reported from the measure alone, before any of that is asked for.
struct measured_depth {
  const char* name;
  std::size_t tip_level;   // of a chain below the root's second child, which is at level 1
  bool shared_at_the_tip;  // the tip holds the shared subtree, met first below the second child
  const char* report;
  // The long label stands below the root's first child, not at it, so that the root's other
  // children wait among the ranges the walk has saved when the text is measured.
  bool measured_from_below = false;
  // The shared subtree is a node whose first child is that subtree and whose other children are
  // 62 leaves: a node remembered whose highest child is not its last.
  bool lopsided = false;
  // The second child's first child is the 26 levels themselves, before the lopsided node: that
  // node's highest child is then found remembered, and its height comes from what was found.
  bool found_below_the_lopsided = false;
};

class MeasuredDepthDeathTest : public ::testing::TestWithParam<measured_depth> {};

TEST_P(MeasuredDepthDeathTest, IsReportedBeforeTheResultIsAllocated) {
  if (const std::string skip = address_space_cap_skip(); !skip.empty()) {
    GTEST_SKIP() << skip;
  }
  node_ref big = doubling(26);  // 26 levels below its root
  node_ref rest = make_node("r");
  if (GetParam().found_below_the_lopsided) {
    ast::add_child(rest, big);
  }
  if (GetParam().lopsided) {
    node_ref above = make_node("h");
    ast::add_child(above, big);
    ast::set_children_array(above, std::vector<node_ref>(62, make_node("l")));
    big = above;
  }
  ast::add_child(rest, big);
  node_ref tip = rest;
  for (std::size_t level = 1; level < GetParam().tip_level; ++level) {
    node_ref next = make_node("c");
    ast::add_child(tip, next);
    tip = next;
  }
  if (GetParam().shared_at_the_tip) {
    ast::add_child(tip, big);
  }
  node_ref tree = after_a_long_label(rest);
  if (GetParam().measured_from_below) {
    node_ref first = make_node();
    ast::add_child(first, tree->children.front());
    tree->children.front() = first;
  }
  EXPECT_EXIT(render_with_address_space_capped(tree, rlim_t{64} << 20),
              ::testing::ExitedWithCode(1), GetParam().report);
}

// The last level is nesting_limit - 2: 1998.
INSTANTIATE_TEST_SUITE_P(
    Trees, MeasuredDepthDeathTest,
    ::testing::Values(measured_depth{.name = "shared_subtree_to_the_last_level",
                                     .tip_level = 1971,
                                     .shared_at_the_tip = true,
                                     .report = "^astdemo: out of memory\n$"},
                      measured_depth{.name = "shared_subtree_one_level_deeper",
                                     .tip_level = 1972,
                                     .shared_at_the_tip = true,
                                     .report = nesting_report},
                      measured_depth{.name = "chain_to_the_last_level",
                                     .tip_level = 1998,
                                     .shared_at_the_tip = false,
                                     .report = "^astdemo: out of memory\n$"},
                      measured_depth{.name = "chain_one_level_deeper",
                                     .tip_level = 1999,
                                     .shared_at_the_tip = false,
                                     .report = nesting_report},
                      measured_depth{.name = "saved_chain_to_the_last_level",
                                     .tip_level = 1998,
                                     .shared_at_the_tip = false,
                                     .report = "^astdemo: out of memory\n$",
                                     .measured_from_below = true},
                      measured_depth{.name = "saved_chain_one_level_deeper",
                                     .tip_level = 1999,
                                     .shared_at_the_tip = false,
                                     .report = nesting_report,
                                     .measured_from_below = true},
                      measured_depth{.name = "lopsided_subtree_to_the_last_level",
                                     .tip_level = 1970,
                                     .shared_at_the_tip = true,
                                     .report = "^astdemo: out of memory\n$",
                                     .lopsided = true},
                      measured_depth{.name = "lopsided_subtree_one_level_deeper",
                                     .tip_level = 1971,
                                     .shared_at_the_tip = true,
                                     .report = nesting_report,
                                     .lopsided = true},
                      measured_depth{.name = "lopsided_over_a_found_subtree_one_level_deeper",
                                     .tip_level = 1971,
                                     .shared_at_the_tip = true,
                                     .report = nesting_report,
                                     .lopsided = true,
                                     .found_below_the_lopsided = true}),
    ::testing::PrintToStringParamName());

// References that do not share the node's count: an aliasing one has none at all, and is
// measured as shared.
TEST(SharedTreeDeathTest, AliasingReferencesAreMeasuredAsShared) {
  node_ref node = make_node("x");
  std::vector<node_ref> levels{node};
  for (int level = 0; level < 64; ++level) {
    node_ref up = make_node("d");
    const node_ref alias(node_ref(), levels.back().get());  // owns nothing: a count of 0
    ast::add_child(up, alias);
    ast::add_child(up, alias);
    levels.push_back(up);
  }
  EXPECT_EXIT((void)ast::to_string(levels.back()), ::testing::ExitedWithCode(1),
              "^astdemo: arithmetic overflow\n$");
}

// ---- Freeing --------------------------------------------------------------------------------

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

// A tree that holds a node through a reference of its own making (here, one that never frees)
// frees nothing of that node when the tree is dropped: only the node's own count decides.
TEST(Freeing, AReferenceWithItsOwnDeleterLeavesTheNodeAlone) {
  const node_ref kept = parent_of({"a", "b"}, &define);
  {
    node_ref tree = make_node("t");
    ast::add_child(tree, node_ref(kept.get(), [](ast::ast_node*) {}));
    ast::add_child(tree, node_ref(node_ref(), kept.get()));
    EXPECT_EQ(ast::to_string(tree), "t(define(a b) define(a b))");
  }
  EXPECT_EQ(ast::to_string(kept), "define(a b)");
}

}  // namespace
