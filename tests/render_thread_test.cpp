// Several threads render one shared tree at once: each gets the whole text, and each thread's
// rendering buffer is its own and is freed when the thread ends (ThreadSanitizer and
// LeakSanitizer hold this in their builds).
#include "ast_node.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RenderThreads, ThreadsRenderOneSharedTree) {
  // A wide part that takes the thread's buffer past its first size, shared by two parents.
  ast::node_ref wide = ast::make_node("w");
  std::string wide_text = "w(";
  for (std::size_t i = 0; i < 20000; ++i) {
    ast::add_child(wide, ast::make_node("leaf" + std::to_string(i)));
    wide_text += "leaf" + std::to_string(i) + (i + 1 < 20000 ? " " : ")");
  }
  ast::node_ref root = ast::make_node();
  ast::add_child(root, wide);
  ast::add_child(root, ast::make_node("middle"));
  ast::add_child(root, wide);
  const std::string expected = "(" + wide_text + " middle " + wide_text + ")";

  constexpr std::size_t threads = 8;
  std::vector<std::size_t> mismatches(threads, 0);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&root, &expected, &mismatches, t] {
      for (int call = 0; call < 50; ++call) {
        mismatches[t] += ast::to_string(root) == expected ? 0 : 1;
        mismatches[t] += ast::to_string(root->children[1]) == "middle" ? 0 : 1;
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(mismatches, std::vector<std::size_t>(threads, 0));
}

}  // namespace
