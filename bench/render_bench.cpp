// Rendering benchmarks: to_string against a bare traversal (the floor) and against the plain
// recursive form that concatenates returned texts, on trees of several shapes; and what one
// call of to_string allocates and holds at once.
#include "ast_node.hpp"
#include "counting_malloc.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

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

// A chain of 1,500 levels whose last node has 2,000 leaves.
tree deep() {
  tree t;
  t.root = ast::make_node("c");
  node_ref tip = t.root;
  for (std::size_t level = 1; level < 1500; ++level) {
    node_ref next = ast::make_node(label_for(level));
    ast::add_child(tip, next);
    tip = next;
  }
  for (std::size_t i = 0; i < 2000; ++i) {
    ast::add_child(tip, ast::make_node(label_for(i)));
  }
  t.nodes = 1500 + 2000;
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

// The floor: every node visited once, adding up label lengths and nothing else.
std::size_t traverse(const ast::ast_node& node) {
  return std::accumulate(
      node.children.begin(), node.children.end(), node.obj.size(),
      [](std::size_t total, const node_ref& child) { return total + traverse(*child); });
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

// Built when first asked for, and kept until the end: the largest takes about 2 GB.
const tree& shape(int which) {
  static std::vector<tree> shapes(9);
  tree& t = shapes.at(static_cast<std::size_t>(which));
  if (t.root == nullptr) {
    switch (which) {
      case 0:
        t = balanced();
        break;
      case 1:
        t = wide(1'000'000);
        break;
      case 2:
        t = deep();
        break;
      case 3:
        t = demonstration();
        break;
      case 4:
        t = wide(10'000);
        break;
      case 5:
        t = wide(4'000'000);
        break;
      // Labels of 8 bytes, texts just below and past the one pass (32 MiB), and far past it.
      case 6:
        t = wide(3'500'000, 8);
        break;
      case 7:
        t = wide(3'800'000, 8);
        break;
      default:
        t = wide(16'000'000, 8);
        break;
    }
  }
  return t;
}

void report(benchmark::State& state, const tree& t) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  malloc_counting_start();
  const std::size_t text_size = ast::to_string(t.root).size();
  const malloc_tally tally = malloc_counting_stop();
  state.SetItemsProcessed(iterations * static_cast<std::int64_t>(t.nodes));
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(text_size));
  state.counters["nodes"] = static_cast<double>(t.nodes);
  state.counters["text_bytes"] = static_cast<double>(text_size);
  // What one call allocates, and the most it holds at once, the result included.
  state.counters["allocations"] = static_cast<double>(tally.calls);
  state.counters["peak_bytes"] = static_cast<double>(tally.peak);
}

void bm_to_string(benchmark::State& state) {
  const tree& t = shape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = ast::to_string(t.root);
    benchmark::DoNotOptimize(text.data());
  }
  report(state, t);
}

void bm_traversal(benchmark::State& state) {
  const tree& t = shape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(traverse(*t.root));
  }
  report(state, t);
}

void bm_concatenate(benchmark::State& state) {
  const tree& t = shape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = concatenate(*t.root);
    benchmark::DoNotOptimize(text.data());
  }
  report(state, t);
}

// Shape numbers, named in the output by ArgName: 0 balanced, 1 wide, 2 deep, 3 demonstration,
// 4 wide with ten thousand leaves (all in cache), 5 wide with four million leaves, 6 to 8 wide
// with labels of 8 bytes and 3.5, 3.8 and 16 million leaves.
void all_shapes(benchmark::internal::Benchmark* b) {
  b->ArgName("shape");
  for (int which = 0; which < 9; ++which) {
    b->Arg(which);
  }
}

BENCHMARK(bm_to_string)->Apply(all_shapes);
BENCHMARK(bm_traversal)->Apply(all_shapes);
BENCHMARK(bm_concatenate)->Apply(all_shapes);

}  // namespace

BENCHMARK_MAIN();
