// Trees of the shapes the node code's tests need, and the texts they render as.
#pragma once

#include "ast_node.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

// The capacity that std::string gives a text of `size` bytes made at once: the size itself with
// libstdc++, rounded up to a multiple of 16 less one with LLVM's libc++, and never less than the
// string holds in itself (15 bytes, and 22).
inline std::size_t capacity_for(std::size_t size) {
  return std::string(size, ' ').capacity();
}

// A node with the given label whose children are leaves with the given labels.
inline ast::node_ref parent_of(const std::string& label, const std::vector<std::string>& leaves) {
  ast::node_ref parent = ast::make_node(label);
  for (const std::string& leaf : leaves) {
    ast::add_child(parent, ast::make_node(leaf));
  }
  return parent;
}

// A chain of `levels` nodes labelled "n": the root, its child, and so on down to one leaf.
// Each link is also put in `also_held`, when given, so that two references hold it.
inline ast::node_ref chain(std::size_t levels, std::vector<ast::node_ref>* also_held = nullptr) {
  ast::node_ref root = ast::make_node("n");
  ast::node_ref tip = root;
  for (std::size_t level = 1; level < levels; ++level) {
    ast::node_ref next = ast::make_node("n");
    ast::add_child(tip, next);
    if (also_held != nullptr) {
      also_held->push_back(next);
    }
    tip = next;
  }
  return root;
}

// The text of chain(levels).
inline std::string chain_text(std::size_t levels) {
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) {
    text += "n(";
  }
  text += "n";
  text.append(levels - 1, ')');
  return text;
}

// The longest text that to_string() writes in one pass, before it measures: 32 MiB less 8 KiB.
inline constexpr std::size_t one_pass_limit = (std::size_t{32} << 20) - (std::size_t{8} << 10);

// A text longer than the one pass.
inline const std::string& past_one_pass_label() {
  static const std::string label((std::size_t{32} << 20) + 100, 'L');
  return label;
}

// An unlabelled root whose first child is a leaf labelled past_one_pass_label() and whose second
// is `rest`: rendering it measures `rest` before writing it.
inline ast::node_ref after_a_long_label(const ast::node_ref& rest) {
  ast::node_ref root = ast::make_node();
  ast::add_child(root, ast::make_node(past_one_pass_label()));
  ast::add_child(root, rest);
  return root;
}

inline std::string after_a_long_label_text(const std::string& rest_text) {
  return "(" + past_one_pass_label() + " " + rest_text + ")";
}

// Two nodes that hold each other: each is among its own descendants.
struct cycle {
  ast::node_ref first = ast::make_node("a");
  ast::node_ref second = ast::make_node("b");

  cycle() {
    ast::add_child(first, second);
    ast::add_child(second, first);
  }
  cycle(const cycle&) = delete;
  cycle& operator=(const cycle&) = delete;
  cycle(cycle&&) = delete;
  cycle& operator=(cycle&&) = delete;
  ~cycle() { first->children.clear(); }  // so that the nodes are freed
};

// The deepest tree that renders, and the tree one level deeper: chains of these many levels.
inline constexpr std::size_t deepest_levels = ast::nesting_limit - 1;

inline const char* const nesting_report =
    "^astdemo: calls nested too deep \\(the limit is 2000\\)\n$";

}  // namespace testing_support
