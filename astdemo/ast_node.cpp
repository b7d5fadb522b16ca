// Syntax tree nodes: construction, appending children and rendering as nested text.
#include "ast_node.hpp"

#include "fatal.hpp"

#include <cstring>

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
  // Elements 0 to count - 1 and no others: the bounds are those of the list, taken once.
  const node_ref* const first = node.children.data();
  const node_ref* const last = first + count;
  for (const node_ref* element = first; element != last; ++element) {
    const ast_node& child = deref(*element);
    size = checked_add(
        size, child.children.empty() ? child.obj.size() : rendered_size(child, child_depth));
  }
  return size;
}

// Where the rendering is written: `out` moves forward, `end` is the end of the exact-size text.
struct output {
  char* out;
  char* end;
};

// Short labels, the common case, are copied with one fixed 16-byte move instead of a call to
// memcpy. That reads 16 bytes from a string that holds at least that many (its capacity counts
// the terminating NUL's place too) and writes 16 bytes where at least 16 are left; the bytes
// past the label are overwritten by what is written next, since every byte up to `end` is.
constexpr std::size_t short_label = 16;

[[gnu::always_inline]] inline void put_label(const ast_node& node, output& o) noexcept {
  const std::size_t length = node.obj.size();
  if (length <= short_label && node.obj.capacity() >= short_label - 1 &&
      static_cast<std::size_t>(o.end - o.out) >= short_label) [[likely]] {
    std::memcpy(o.out, node.obj.data(), short_label);
  } else {
    std::memcpy(o.out, node.obj.data(), length);
  }
  o.out += length;
}

// Writes the rendering of `node`; rendered_size() has measured this tree and checked every
// reference in it, so `o` has room for all of it.
void write_rendering(const ast_node& node, output& o) noexcept {
  put_label(node, o);
  if (node.children.empty()) {
    return;
  }
  *o.out++ = '(';
  const node_ref* const last = node.children.data() + node.children.size();
  for (const node_ref* element = node.children.data(); element != last; ++element) {
    const ast_node& child = **element;
    if (child.children.empty()) {
      put_label(child, o);
    } else {
      write_rendering(child, o);
    }
    *o.out++ = ' ';
  }
  o.out[-1] = ')';  // over the last separator
}

void append_child(ast_node& parent, const node_ref& child) {
  if (child == nullptr) [[unlikely]] {
    absent_node();
  }
  parent.children.push_back(child);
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
    output o{text.data(), text.data() + size};
    write_rendering(root, o);
    if (o.out != o.end) [[unlikely]] {
      fatal("rendering does not match its measured size");
    }
    return text;
  });
}

}  // namespace ast
