// Syntax tree nodes: a label and an ordered list of shared children, rendered as nested text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ast {

struct ast_node;

// A shared, counted reference: copying it shares the node, which lives until the last
// reference to it is dropped.
using node_ref = std::shared_ptr<ast_node>;

struct ast_node {
  std::string obj;                 // the label: any bytes, empty allowed
  std::vector<node_ref> children;  // in order; the operations below only ever append
};

// Calls nest at most this deep. The caller of to_string() is at depth 0; rendering the node at
// tree level k (the root is level 0) runs at depth k + 1, and a call that would run at depth
// nesting_limit ends the process. So a tree of nesting_limit - 1 levels (a chain of 1999
// nodes) is the deepest that renders, and a node that is among its own descendants ends the
// process through this limit.
inline constexpr std::size_t nesting_limit = 2000;

// Every operation below works on present nodes only. An absent reference (a null node_ref as
// an argument, or as a child that is appended or rendered), exhausted memory, a failed bounds
// check, an arithmetic overflow and the nesting limit each end the process with a report on
// standard error and status 1 (see fatal.hpp); nothing is thrown.

// A new node with an empty label and no children.
[[nodiscard]] node_ref make_node() noexcept;

// A new node whose label is a copy of every byte of `label`, and no children.
[[nodiscard]] node_ref make_node(std::string_view label) noexcept;

// Appends `child` at the end of the children of the node `parent` refers to; `parent` itself
// is never rebound. Always returns false.
bool add_child(node_ref& parent, node_ref child) noexcept;

// Appends every element of `children_array`, in order, after the children `node` already has.
// The count is taken once before the first append, so passing the node's own children list
// appends one copy of it. Always returns false.
bool set_children_array(const node_ref& node, const std::vector<node_ref>& children_array) noexcept;

// The node's label, then, only when it has children, "(", the children's renderings separated
// by single spaces, and ")". Labels are written byte for byte with no quoting. The result is
// sized before it is written, so it costs one allocation of exactly its length (plus the
// terminating NUL that std::string keeps).
[[nodiscard]] std::string to_string(const node_ref& node) noexcept;

}  // namespace ast
