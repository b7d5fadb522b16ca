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

// Calls nest at most this deep. Trees of up to nesting_limit - 1 levels render (a chain of
// 1999 nodes); a deeper tree, or a node that is among its own descendants, ends the process.
// Counted as calls: the caller of to_string() is at depth 0 and the node at tree level k (the
// root is level 0) renders at depth k + 1.
inline constexpr std::size_t nesting_limit = 2000;

// Every operation below works on present nodes only. An absent reference (a null node_ref as
// an argument, or as a child that is appended or rendered), exhausted memory, a failed bounds
// check, an arithmetic overflow and the nesting limit each end the process with one report on
// standard error and status 1 (see fatal.hpp); nothing is thrown.
//
// Threads: the operations take no locks. Any number of threads may render, and drop references
// to, nodes that they share, as long as no thread changes a node meanwhile.
//
// Stack: no operation recurses. to_string() needs about 40 KiB of the calling thread's stack
// at any depth of tree, the other operations a few hundred bytes.

// A new node with an empty label and no children. Dropping the last reference to a node made
// here frees the tree below it without recursion and without allocating.
[[nodiscard]] node_ref make_node() noexcept;

// A new node whose label is a copy of every byte of `label`, and no children.
[[nodiscard]] node_ref make_node(std::string_view label) noexcept;

// Appends `child` at the end of the children of the node `parent` refers to; `parent` itself
// is never rebound. Always returns false: the program defines the operation with that result,
// which the driver discards; it reports nothing.
bool add_child(node_ref& parent, node_ref child) noexcept;

// Appends every element of `children_array`, in order, after the children `node` already has.
// The list is read as it was at the call, whatever the arguments alias: passing the node's own
// children appends one copy of them, and `node` may itself be an element of the list that
// grows. Always returns false, as add_child() does.
bool set_children_array(const node_ref& node, const std::vector<node_ref>& children_array) noexcept;

// The node's label, then, only when it has children, "(", the children's renderings separated
// by single spaces, and ")". Labels are written byte for byte with no quoting.
//
// The text is written in one walk over the tree, straight into the result, whose capacity grows
// 2.5 times or more at each step: a text that std::string holds in itself (15 bytes with
// libstdc++, 22 with LLVM's libc++) allocates nothing, one of up to 512 bytes allocates once, and
// a call holds at most 3.5 times the text at once. A text that grows past 32 MiB less 8 KiB
// (33,546,240 bytes) is measured once before any more of it is written, in at most 64 steps for
// each distinct node and each reference to a child, whatever the tree shares, however its
// references were made and wherever its nodes lie: a shared tree whose text cannot exist is
// reported at once, and one that can is finished in a result of exactly its size.
[[nodiscard]] std::string to_string(const node_ref& node) noexcept;

// The work that measuring has done on the calling thread since the thread started: one for
// each node walked, each child met and each further slot a lookup passed over. The bound above
// holds it to at most 64 steps for each distinct node and each reference, lookups aside: tests
// read it to check that bound.
//
// What lookups pass depends on where the nodes lie and on a seed drawn as each text is measured:
// the kernel's random bytes (getrandom), or where they cannot all be had, a keyed hash of a count
// of such seeds under the random bytes that the kernel gives every process as it starts
// (AT_RANDOM). Nodes placed to crowd the lookups must be placed for that seed: the first is known
// to no one before it is drawn, the second to no one outside the process, nor to code in it that
// does not read that secret.
[[nodiscard]] std::size_t measuring_work() noexcept;

}  // namespace ast
