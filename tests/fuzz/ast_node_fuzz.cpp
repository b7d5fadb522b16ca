// Fuzz target for the node code: builds a tree from the input and checks to_string byte for
// byte against a plain recursive renderer, and its length against a size computed apart.
//
// The input is a list of operations. Every edge goes from a later node to an earlier one, so
// the structure is acyclic, and no more than nesting_limit - 1 nodes are made, so no path from
// the root is too deep to render: no input may reach a fatal failure.
#include "ast_node.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t max_nodes = ast::nesting_limit - 1;
constexpr std::size_t max_rendered_size = std::size_t{1} << 20;

class input_reader {
 public:
  input_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  [[nodiscard]] bool done() const { return position_ >= size_; }

  std::uint8_t byte() { return done() ? 0 : data_[position_++]; }

  // An index below `bound` (which is at least 1), from two bytes.
  std::size_t index_below(std::size_t bound) {
    const auto high = static_cast<std::size_t>(byte());
    return ((high << 8U) | byte()) % bound;
  }

  std::string_view bytes(std::size_t count) {
    const std::size_t available = size_ - position_;
    const std::size_t taken = count < available ? count : available;
    const auto* start = reinterpret_cast<const char*>(data_ + position_);
    position_ += taken;
    return {start, taken};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// The plain definition of the notation, written independently of to_string.
void render_reference(const ast::ast_node& node, std::string& out) {
  out += node.obj;
  if (node.children.empty()) {
    return;
  }
  out += '(';
  bool first = true;
  for (const ast::node_ref& child : node.children) {
    if (!first) {
      out += ' ';
    }
    first = false;
    render_reference(*child, out);
  }
  out += ')';
}

// The rendering's length with checked arithmetic, remembered per node because shared nodes
// can make the output exponentially larger than the tree; empty when it exceeds `limit`.
std::optional<std::size_t> reference_size(
    const ast::ast_node& node, std::unordered_map<const ast::ast_node*, std::size_t>& known) {
  if (const auto found = known.find(&node); found != known.end()) {
    return found->second;
  }
  std::size_t size = node.obj.size();
  if (!node.children.empty()) {
    size += node.children.size() + 1;  // "(", ")" and the separators
    for (const ast::node_ref& child : node.children) {
      const std::optional<std::size_t> part = reference_size(*child, known);
      if (!part || __builtin_add_overflow(size, *part, &size) || size > max_rendered_size) {
        return std::nullopt;
      }
    }
  }
  known.emplace(&node, size);
  return size;
}

[[noreturn]] void mismatch(const char* what) {
  (void)std::fprintf(stderr, "ast_node_fuzz: %s\n", what);
  std::abort();
}

std::vector<ast::node_ref> build(input_reader& in) {
  std::vector<ast::node_ref> pool;
  while (!in.done() && pool.size() < max_nodes) {
    switch (in.byte() % 5) {
      case 0:
        pool.push_back(ast::make_node());
        break;
      case 1:
        pool.push_back(ast::make_node(in.bytes(in.byte() % 32)));
        break;
      case 2:  // one child, any earlier node, repeats and sharing included
        if (pool.size() >= 2) {
          const std::size_t parent = 1 + in.index_below(pool.size() - 1);
          ast::add_child(pool[parent], pool[in.index_below(parent)]);
        }
        break;
      case 3:  // a list of earlier nodes, possibly empty
        if (pool.size() >= 2) {
          const std::size_t parent = 1 + in.index_below(pool.size() - 1);
          std::vector<ast::node_ref> list(in.byte() % 8);
          std::generate(list.begin(), list.end(), [&] { return pool[in.index_below(parent)]; });
          ast::set_children_array(pool[parent], list);
        }
        break;
      default:  // a chain of new nodes over the newest one, to reach deep trees quickly
        if (!pool.empty()) {
          for (std::size_t links = in.byte(); links > 0 && pool.size() < max_nodes; --links) {
            ast::node_ref link = ast::make_node(in.bytes(in.byte() % 4));
            ast::add_child(link, pool.back());
            pool.push_back(link);
          }
        }
        break;
    }
  }
  return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input_reader in(data, size);
  const std::vector<ast::node_ref> pool = build(in);
  if (pool.empty()) {
    return 0;
  }
  const ast::node_ref& root = pool.back();
  std::unordered_map<const ast::ast_node*, std::size_t> known;
  const std::optional<std::size_t> expected_size = reference_size(*root, known);
  if (!expected_size) {
    return 0;  // too large to render in a fuzzing run
  }
  const std::string text = ast::to_string(root);
  if (text.size() != *expected_size) {
    mismatch("to_string's length differs from the computed size");
  }
  std::string expected;
  render_reference(*root, expected);
  if (text != expected) {
    mismatch("to_string differs from the reference rendering");
  }
  for (const ast::node_ref& node : pool) {
    node->children.clear();  // no cycles exist, but this keeps teardown shallow
  }
  return 0;
}
