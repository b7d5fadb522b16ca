// Rendering benchmarks: to_string against its floor, the exact text written into a warm buffer,
// against the plain recursive form that concatenates returned texts, and against 0.3.0's
// to_string where the build has it; and what one call of to_string allocates and holds at once.
#include "ast_node.hpp"
#include "counting_malloc.h"
#include "fatal.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#if defined(ASTDEMO_BENCH_RELEASE)
// 0.3.0's node code, compiled from its release commit into a namespace of its own; its node
// record is the same as this one's, so it renders the very same nodes.
namespace ast_0_3_0 {
struct ast_node;
[[nodiscard]] std::string to_string(const std::shared_ptr<ast_node>& node) noexcept;

// Its failures, reported as this build's.
[[noreturn]] void fatal(std::string_view what) noexcept {
  ast::fatal(what);
}
}  // namespace ast_0_3_0
#endif

namespace {

using ast::node_ref;

// Short distinct labels: the node's number in base 36.
std::string label_for(std::size_t number) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string label;
  do {
    label.insert(label.begin(), digits[number % 36]);
    number /= 36;
  } while (number != 0);
  return label;
}

struct tree {
  node_ref root;
  std::size_t nodes = 0;
};

node_ref balanced_subtree(std::size_t levels_below, std::size_t& made) {
  node_ref node = ast::make_node(label_for(made++));
  if (levels_below > 0) {
    for (int child = 0; child < 4; ++child) {
      ast::add_child(node, balanced_subtree(levels_below - 1, made));
    }
  }
  return node;
}

// Four children per node and ten levels below the root: 1,398,101 nodes.
tree balanced() {
  tree t;
  t.root = balanced_subtree(10, t.nodes);
  return t;
}

// One root and `leaves` leaves, labelled by their number, or with labels of `width` bytes.
tree wide(std::size_t leaves, std::size_t width = 0) {
  tree t;
  t.root = ast::make_node("root");
  std::vector<node_ref> children;
  children.reserve(leaves);
  for (std::size_t i = 0; i < leaves; ++i) {
    std::string label = label_for(i);
    if (width != 0) {
      label.insert(0, width - label.size(), '0');
    }
    children.push_back(ast::make_node(label));
  }
  ast::set_children_array(t.root, children);
  t.nodes = leaves + 1;
  return t;
}

// A chain of `levels` levels whose last node has `leaves` leaves.
tree chain(std::size_t levels, std::size_t leaves) {
  tree t;
  t.root = ast::make_node("c");
  node_ref tip = t.root;
  for (std::size_t level = 1; level < levels; ++level) {
    node_ref next = ast::make_node(label_for(level));
    ast::add_child(tip, next);
    tip = next;
  }
  for (std::size_t i = 0; i < leaves; ++i) {
    ast::add_child(tip, ast::make_node(label_for(i)));
  }
  t.nodes = levels + leaves;
  return t;
}

// The program's own example.
tree demonstration() {
  tree t;
  t.root = ast::make_node();
  for (const auto& labels : {std::vector<const char*>{"define", "x", "int", "16"},
                             std::vector<const char*>{"define", "y", "double", "16.2"}}) {
    node_ref line = ast::make_node();
    for (const char* label : labels) {
      ast::add_child(line, ast::make_node(label));
    }
    ast::add_child(t.root, line);
  }
  t.nodes = 11;
  return t;
}

// ---- Texts past the one pass (32 MiB), which are measured -------------------------------------

// An unlabelled root whose first child's label takes the text past 32 MiB, so that the rest,
// `below`, is measured.
tree behind_a_long_label(const tree& below) {
  tree t;
  t.root = ast::make_node();
  ast::add_child(t.root, ast::make_node(std::string((std::size_t{32} << 20) + 1, 'l')));
  ast::add_child(t.root, below.root);
  t.nodes = below.nodes + 2;
  return t;
}

// A chain of 1,900 levels, each holding 1,000 leaves besides the next level.
tree comb() {
  tree t;
  t.root = ast::make_node("c");
  const node_ref leaf = ast::make_node("x");
  node_ref tip = t.root;
  for (int level = 1; level < 1900; ++level) {
    ast::set_children_array(tip, std::vector<node_ref>(1000, leaf));
    node_ref next = ast::make_node("c");
    ast::add_child(tip, next);
    tip = next;
  }
  t.nodes = std::size_t{1900} * 1001;
  return t;
}

// A node labelled "s" of `leaves` leaves labelled "a", which it shares with every other.
node_ref of_leaves(std::size_t leaves) {
  static const node_ref leaf = ast::make_node("a");
  node_ref node = ast::make_node("s");
  ast::set_children_array(node, std::vector<node_ref>(leaves, leaf));
  return node;
}

// A root holding `references` references, in turn, to `distinct` nodes of `leaves` leaves each.
tree references_to(std::size_t references, std::size_t distinct, std::size_t leaves) {
  std::vector<node_ref> nodes(distinct);
  std::generate(nodes.begin(), nodes.end(), [leaves] { return of_leaves(leaves); });
  tree t;
  t.root = ast::make_node();
  std::vector<node_ref> children(references);
  for (std::size_t i = 0; i < references; ++i) {
    children[i] = nodes[i % distinct];
  }
  ast::set_children_array(t.root, children);
  t.nodes = references * (leaves + 1) + 1;
  return t;
}

// `count` distinct nodes, each holding one unlabelled node of 62 unlabelled leaves that they all
// share: each takes 64 steps to measure, so every one is remembered, and its text, "(" and 61
// spaces in parentheses, is the shortest that a remembered node can have.
tree remembered(std::size_t count) {
  const node_ref leaf = ast::make_node();
  const node_ref below = ast::make_node();
  ast::set_children_array(below, std::vector<node_ref>(62, leaf));
  tree t;
  t.root = ast::make_node();
  std::vector<node_ref> children(count);
  for (node_ref& child : children) {
    child = ast::make_node();
    ast::add_child(child, below);
  }
  ast::set_children_array(t.root, children);
  t.nodes = count * 64 + 1;
  return t;
}

// ---- The floors ----------------------------------------------------------------------------

// to_string's own walk: the children still to visit of each node on the path from the root.
struct child_range {
  const node_ref* next;
  const node_ref* end;
};

child_range children_of(const ast::ast_node& node) {
  return {node.children.data(), node.children.data() + node.children.size()};
}

// The write floor: the text written into `out`, which has room for all of it, in to_string's
// walk, with nothing checked and nothing allocated.
char* write_text(const ast::ast_node& root, char* out) {
  static std::array<child_range, ast::nesting_limit> saved;
  out = std::copy_n(root.obj.data(), root.obj.size(), out);
  if (root.children.empty()) {
    return out;
  }
  *out++ = '(';
  child_range rest = children_of(root);
  std::size_t depth = 0;
  for (;;) {
    if (rest.next == rest.end) {
      out[-1] = ')';
      if (depth == 0) {
        return out;
      }
      rest = saved[--depth];
      *out++ = ' ';
      continue;
    }
    const ast::ast_node& child = **rest.next++;
    out = std::copy_n(child.obj.data(), child.obj.size(), out);
    if (child.children.empty()) {
      *out++ = ' ';
      continue;
    }
    *out++ = '(';
    saved[depth++] = rest;
    rest = children_of(child);
  }
}

// What a straightforward renderer does: each call returns a new text that its parent appends,
// so every byte is copied once per level above it.
std::string concatenate(const ast::ast_node& node) {
  std::string text = node.obj;
  if (!node.children.empty()) {
    text += '(';
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i != 0) {
        text += ' ';
      }
      text += concatenate(*node.children[i]);
    }
    text += ')';
  }
  return text;
}

// ---- The shapes ----------------------------------------------------------------------------

struct shape_kind {
  const char* name;
  std::function<tree()> make;
  bool plain;  // rendered by the plain form too, which would copy a label of 32 MiB per level
};

const std::vector<shape_kind>& kinds() {
  static const std::vector<shape_kind> all{
      {"balanced", balanced, true},
      {"wide", [] { return wide(1'000'000); }, true},
      {"deep", [] { return chain(1500, 2000); }, true},
      {"demonstration", demonstration, true},
      {"wide, 10 thousand", [] { return wide(10'000); }, true},
      {"wide, 4 million", [] { return wide(4'000'000); }, true},
      {"chain of 1999 levels", [] { return chain(1999, 0); }, true},
      {"wide, 3.5 million 8-byte labels", [] { return wide(3'500'000, 8); }, true},
      {"wide, 3.8 million 8-byte labels", [] { return wide(3'800'000, 8); }, true},
      {"wide, 16 million 8-byte labels", [] { return wide(16'000'000, 8); }, true},
      {"balanced behind a 32 MiB label", [] { return behind_a_long_label(balanced()); }, false},
      {"comb of 1,900 levels of 1,000 leaves behind the label",
       [] { return behind_a_long_label(comb()); }, false},
      {"4.2M references to 16 nodes of 7 leaves", [] { return references_to(4'200'000, 16, 7); },
       false},
      {"270k references to 1,000 nodes of 62 leaves",
       [] { return references_to(270'000, 1000, 62); }, false},
      {"833k references to 1,000 nodes of 62 leaves",
       [] { return references_to(833'000, 1000, 62); }, false},
      {"a million distinct remembered nodes behind the label",
       [] { return behind_a_long_label(remembered(1'000'000)); }, false},
      {"1,048,600 of them (just past a growth of the memo)",
       [] { return behind_a_long_label(remembered(1'048'600)); }, false},
  };
  return all;
}

// Built when first asked for, and kept until the end: all of them take about 4 GB.
const tree& shape(std::int64_t which) {
  static std::vector<tree> shapes(kinds().size());
  tree& t = shapes.at(static_cast<std::size_t>(which));
  if (t.root == nullptr) {
    t = kinds().at(static_cast<std::size_t>(which)).make();
  }
  return t;
}

// The exact text in a buffer of its size, written once, so that its pages are in place.
std::string& warm_buffer(std::int64_t which) {
  static std::vector<std::string> buffers(kinds().size());
  std::string& buffer = buffers.at(static_cast<std::size_t>(which));
  if (buffer.empty()) {
    buffer = ast::to_string(shape(which).root);
  }
  return buffer;
}

void report(benchmark::State& state) {
  const std::int64_t which = state.range(0);
  const tree& t = shape(which);
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  malloc_counting_start();
  const std::size_t text_size = ast::to_string(t.root).size();
  const malloc_tally tally = malloc_counting_stop();
  state.SetLabel(kinds().at(static_cast<std::size_t>(which)).name);
  state.SetItemsProcessed(iterations * static_cast<std::int64_t>(t.nodes));
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(text_size));
  state.counters["nodes"] = static_cast<double>(t.nodes);
  state.counters["text_bytes"] = static_cast<double>(text_size);
  // What one call allocates, and the most it holds at once, the result included.
  state.counters["allocations"] = static_cast<double>(tally.calls);
  state.counters["peak_bytes"] = static_cast<double>(tally.peak);
}

void bm_to_string(benchmark::State& state) {
  const tree& t = shape(state.range(0));
  for (auto _ : state) {
    std::string text = ast::to_string(t.root);
    benchmark::DoNotOptimize(text.data());
  }
  report(state);
}

void bm_write_floor(benchmark::State& state) {
  const tree& t = shape(state.range(0));
  std::string& buffer = warm_buffer(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_text(*t.root, buffer.data()));
    benchmark::ClobberMemory();
  }
  // The floor writes what to_string does, byte for byte.
  if (static_cast<std::size_t>(write_text(*t.root, buffer.data()) - buffer.data()) !=
          buffer.size() ||
      buffer != ast::to_string(t.root)) {
    state.SkipWithError("the write floor writes another text");
  }
  report(state);
}

void bm_concatenate(benchmark::State& state) {
  const tree& t = shape(state.range(0));
  for (auto _ : state) {
    std::string text = concatenate(*t.root);
    benchmark::DoNotOptimize(text.data());
  }
  report(state);
}

#if defined(ASTDEMO_BENCH_RELEASE)
void bm_release_0_3_0(benchmark::State& state) {
  const tree& t = shape(state.range(0));
  const auto& root = reinterpret_cast<const std::shared_ptr<ast_0_3_0::ast_node>&>(t.root);
  for (auto _ : state) {
    std::string text = ast_0_3_0::to_string(root);
    benchmark::DoNotOptimize(text.data());
  }
  if (ast_0_3_0::to_string(root) != warm_buffer(state.range(0))) {
    state.SkipWithError("0.3.0 renders another text");
  }
  report(state);
  malloc_counting_start();
  (void)ast_0_3_0::to_string(root);
  const malloc_tally tally = malloc_counting_stop();
  state.counters["allocations"] = static_cast<double>(tally.calls);
  state.counters["peak_bytes"] = static_cast<double>(tally.peak);
}
#endif

void every_shape(benchmark::internal::Benchmark* b) {
  b->ArgName("shape");
  for (std::size_t which = 0; which < kinds().size(); ++which) {
    b->Arg(static_cast<std::int64_t>(which));
  }
}

void plain_shapes(benchmark::internal::Benchmark* b) {
  b->ArgName("shape");
  for (std::size_t which = 0; which < kinds().size(); ++which) {
    if (kinds()[which].plain) {
      b->Arg(static_cast<std::int64_t>(which));
    }
  }
}

BENCHMARK(bm_to_string)->Apply(every_shape);
BENCHMARK(bm_write_floor)->Apply(every_shape);
BENCHMARK(bm_concatenate)->Apply(plain_shapes);
#if defined(ASTDEMO_BENCH_RELEASE)
BENCHMARK(bm_release_0_3_0)->Apply(every_shape);
#endif

}  // namespace

BENCHMARK_MAIN();
