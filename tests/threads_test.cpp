// The node code on several threads: rendering and dropping shared trees at once, one report
// when several threads fail together, and every way of rendering on a small thread stack.
// ThreadSanitizer holds the first two to the memory model in its build.
#include "ast_node.hpp"
#include "trees.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::after_a_long_label;
using testing_support::after_a_long_label_text;
using testing_support::chain;
using testing_support::chain_text;
using testing_support::deepest_levels;
using testing_support::nesting_report;

TEST(Threads, RenderOneSharedTree) {
  // A wide part shared by two parents.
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

// Trees that share their nodes, each dropped on a thread of its own at the same moment: the
// thread that drops a shared node's last reference frees it, whichever that is.
TEST(Threads, DropTreesThatShareNodes) {
  constexpr std::size_t threads = 8;
  for (int round = 0; round < 20; ++round) {
    std::vector<ast::node_ref> shared;
    shared.reserve(64);
    for (int i = 0; i < 64; ++i) {
      shared.push_back(testing_support::parent_of("s", {"a", "b"}));
    }
    std::vector<ast::node_ref> trees;
    trees.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      ast::node_ref tree = chain(100);
      ast::set_children_array(tree, shared);
      trees.push_back(tree);
    }
    shared.clear();
    std::atomic<std::size_t> waiting{threads};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&trees, &waiting, t] {
        waiting.fetch_sub(1);
        while (waiting.load() != 0) {
        }
        trees[t].reset();
      });
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
  }
}

// Eight threads reach the nesting limit together, many times over: each time, one report.
TEST(ThreadsDeathTest, FailingTogetherGivesOneReport) {
  for (int round = 0; round < 20; ++round) {
    EXPECT_EXIT(
        {
          const ast::node_ref tree = chain(ast::nesting_limit);
          constexpr std::size_t threads = 8;
          std::atomic<std::size_t> waiting{threads};
          std::vector<std::thread> workers;
          for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&tree, &waiting] {
              waiting.fetch_sub(1);
              while (waiting.load() != 0) {
              }
              (void)ast::to_string(tree);
            });
          }
          for (std::thread& worker : workers) {
            worker.join();
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), nesting_report)
        << "round " << round;
  }
}

// ---- A small thread stack: 128 KiB, as musl gives a thread by default --------------------

// The same in every build: the walks keep their own stacks, so even the sanitizers' larger
// frames stay far below it (at most about 48 KiB with AddressSanitizer, measured).
constexpr std::size_t small_stack = 128 << 10;

// Runs `body` on a new thread whose stack is exactly `small_stack` bytes.
void on_a_small_stack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, small_stack), 0);
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)),
            0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attributes);
}

// A chain, as it is, below a long first label, or below one with every link held twice.
struct rendering_way {
  const char* name;
  std::function<ast::node_ref(std::size_t levels, std::vector<ast::node_ref>& held)> tree;
  std::function<std::string(std::size_t levels)> text;
};

void PrintTo(const rendering_way& c, std::ostream* os) {
  *os << c.name;
}

class SmallStack : public ::testing::TestWithParam<rendering_way> {};
using SmallStackDeathTest = SmallStack;

TEST_P(SmallStack, TheDeepestTreeRenders) {
  std::vector<ast::node_ref> held;
  const ast::node_ref tree = GetParam().tree(deepest_levels, held);
  std::string text;
  on_a_small_stack([&] { text = ast::to_string(tree); });
  EXPECT_TRUE(text == GetParam().text(deepest_levels)) << text.size() << " bytes";
}

TEST_P(SmallStackDeathTest, OneLevelDeeperIsReported) {
  std::vector<ast::node_ref> held;
  const ast::node_ref tree = GetParam().tree(ast::nesting_limit, held);
  EXPECT_EXIT(on_a_small_stack([&] { (void)ast::to_string(tree); }), ::testing::ExitedWithCode(1),
              nesting_report);
}

const std::vector<rendering_way> rendering_ways = {
    {"one_pass", [](std::size_t levels, std::vector<ast::node_ref>&) { return chain(levels); },
     chain_text},
    {"measured",
     [](std::size_t levels, std::vector<ast::node_ref>&) {
       return after_a_long_label(chain(levels - 1));
     },
     [](std::size_t levels) { return after_a_long_label_text(chain_text(levels - 1)); }},
    {"measured_shared",
     [](std::size_t levels, std::vector<ast::node_ref>& held) {
       return after_a_long_label(chain(levels - 1, &held));
     },
     [](std::size_t levels) { return after_a_long_label_text(chain_text(levels - 1)); }},
};

INSTANTIATE_TEST_SUITE_P(Ways, SmallStack, ::testing::ValuesIn(rendering_ways),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
INSTANTIATE_TEST_SUITE_P(Ways, SmallStackDeathTest, ::testing::ValuesIn(rendering_ways),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SmallStackDeathTest, CyclesAreReported) {
  const testing_support::cycle loop;
  EXPECT_EXIT(on_a_small_stack([&] { (void)ast::to_string(loop.first); }),
              ::testing::ExitedWithCode(1), nesting_report);
  EXPECT_EXIT(on_a_small_stack([&] { (void)ast::to_string(after_a_long_label(loop.first)); }),
              ::testing::ExitedWithCode(1), nesting_report);
}

}  // namespace
