// Syntax tree nodes: construction, appending children and rendering as nested text.
#include "ast_node.hpp"

#include "fatal.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>

namespace ast {
namespace {

[[noreturn]] void absent_node() noexcept {
  fatal("absent node reference");
}

const ast_node& deref(const node_ref& ref) noexcept {
  if (ref == nullptr) [[unlikely]] {
    absent_node();
  }
  return *ref;
}

std::size_t checked_add(std::size_t a, std::size_t b) noexcept {
  std::size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) [[unlikely]] {
    fatal("arithmetic overflow");
  }
  return sum;
}

std::size_t checked_sub(std::size_t a, std::size_t b) noexcept {
  std::size_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) [[unlikely]] {
    fatal("arithmetic overflow");
  }
  return difference;
}

const ast_node& child_at(const ast_node& node, std::size_t index) noexcept {
  if (index >= node.children.size()) [[unlikely]] {
    fatal("bounds check failed");
  }
  return deref(node.children[index]);
}

// The rendering of `node`, whose own call runs at nesting depth `depth`, takes this many bytes.
// This pass also checks everything the writing pass relies on: present children, the nesting
// limit and sizes that fit in std::size_t.
std::size_t rendered_size(const ast_node& node, std::size_t depth) noexcept {
  std::size_t size = node.obj.size();
  const std::size_t count = node.children.size();
  if (count == 0) {
    return size;
  }
  // Leaves are measured here rather than in a call of their own, so the limit is checked once
  // for the whole level below: any child would run at depth + 1.
  const std::size_t child_depth = checked_add(depth, 1);
  if (child_depth >= nesting_limit) [[unlikely]] {
    fatal("calls nested too deep (the limit is 2000)");
  }
  size = checked_add(size, checked_add(checked_sub(count, 1), 2));  // separators and parentheses
  for (std::size_t i = 0; i < count; i = checked_add(i, 1)) {
    const ast_node& child = child_at(node, i);
    size = checked_add(
        size, child.children.empty() ? child.obj.size() : rendered_size(child, child_depth));
  }
  return size;
}

char* put_label(const ast_node& node, char* out) noexcept {
  return std::copy_n(node.obj.data(), node.obj.size(), out);
}

// Writes the rendering of `node` at `out`, which has room for all of it (rendered_size() has
// measured it and checked the tree), and returns the end of what it wrote.
char* write_rendering(const ast_node& node, char* out) noexcept {
  out = put_label(node, out);
  const std::size_t count = node.children.size();
  if (count == 0) {
    return out;
  }
  *out++ = '(';
  const std::size_t last = count - 1;  // count > 0, checked by rendered_size()
  for (std::size_t i = 0; i < count; ++i) {
    const ast_node& child = child_at(node, i);
    out = child.children.empty() ? put_label(child, out) : write_rendering(child, out);
    if (i != last) {
      *out++ = ' ';
    }
  }
  *out++ = ')';
  return out;
}

void append_child(ast_node& parent, const node_ref& child) {
  if (child == nullptr) [[unlikely]] {
    absent_node();
  }
  parent.children.push_back(child);
}

// The one place where the standard library's exceptions become fatal reports, so that no
// operation ever throws to its caller.
template <typename Operation>
auto fatal_on_exception(Operation operation) noexcept -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  } catch (const std::length_error&) {
    fatal("arithmetic overflow");
  } catch (...) {
    fatal("unexpected exception");
  }
}

}  // namespace

node_ref make_node() noexcept {
  return fatal_on_exception([] { return std::make_shared<ast_node>(); });
}

node_ref make_node(std::string_view label) noexcept {
  return fatal_on_exception([label] {
    return std::make_shared<ast_node>(ast_node{std::string(label), {}});
  });
}

bool add_child(node_ref& parent, node_ref child) noexcept {
  if (parent == nullptr) [[unlikely]] {
    absent_node();
  }
  fatal_on_exception([&] { append_child(*parent, child); });
  return false;
}

bool set_children_array(const node_ref& node,
                        const std::vector<node_ref>& children_array) noexcept {
  if (node == nullptr) [[unlikely]] {
    absent_node();
  }
  std::vector<node_ref>& children = node->children;
  const std::size_t count = children_array.size();
  fatal_on_exception([&] {
    children.reserve(checked_add(children.size(), count));
    // By index, not by iterator: children_array may be `children` itself, which the appends
    // reallocate (reserve() above already has, so nothing moves while we read).
    for (std::size_t i = 0; i < count; i = checked_add(i, 1)) {
      if (i >= children_array.size()) [[unlikely]] {
        fatal("bounds check failed");
      }
      append_child(*node, children_array[i]);
    }
  });
  return false;
}

std::string to_string(const node_ref& node) noexcept {
  const ast_node& root = deref(node);
  const std::size_t size = rendered_size(root, 1);
  return fatal_on_exception([&] {
    std::string text(size, '\0');
    const char* end = write_rendering(root, text.data());
    if (end != text.data() + size) [[unlikely]] {
      fatal("rendering does not match its measured size");
    }
    return text;
  });
}

}  // namespace ast
