// The node code's allocations, counted at malloc: what to_string allocates and holds, freeing
// without allocating, and a failed allocation in any operation as the out-of-memory report.
#include "ast_node.hpp"
#include "counting_malloc.h"
#include "named_case.hpp"
#include "scripted_getrandom.h"
#include "subprocess.hpp"
#include "trees.hpp"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::operator<<;  // each table's cases print as their names
// A node labelled `root_label` with `count` leaf children, each labelled `label`.
ast::node_ref wide(std::size_t count, const std::string& label,
                   const std::string& root_label = "r") {
  ast::node_ref root = ast::make_node(root_label);
  for (std::size_t i = 0; i < count; ++i) {
    ast::add_child(root, ast::make_node(label));
  }
  return root;
}

struct allocation_case {
  const char* name;
  std::size_t root_label_size;
  std::size_t leaves;
  std::size_t text_size;
  std::size_t allocations;
  std::size_t capacity;  // of the result
};

class ToStringAllocations : public ::testing::TestWithParam<allocation_case> {};

// The root's label and "(", and `leaves` labels of three bytes with a space or ")" after each.
// A text that outgrows the 512 bytes it starts in moves into a result of 1,406 bytes, then of
// 3,516, 8,792 and so on: the one pass's limit divided by 2.5 as often as it still holds it;
// one that does not is copied into a result of its size, which allocates nothing where the string
// holds the text in itself (15 bytes with libstdc++, 22 with LLVM's libc++). The capacities are
// those the string gives the sizes asked for: libstdc++ gives them exactly, libc++ rounds them up
// to a multiple of 16 less one, so a text one byte past a step of the first fits the second's.
TEST_P(ToStringAllocations, AsTheHeaderPromises) {
  const allocation_case& c = GetParam();
  if (c.allocations > 1 && testing_support::capacity_for(c.text_size - 1) >= c.text_size) {
    GTEST_SKIP() << "one byte past a capacity that this C++ library rounds up to hold it";
  }
  const ast::node_ref tree = wide(c.leaves, "abc", std::string(c.root_label_size, 'r'));
  malloc_counting_start();
  const std::string text = ast::to_string(tree);
  const malloc_tally tally = malloc_counting_stop();
  ASSERT_EQ(text.size(), c.text_size);
  EXPECT_EQ(tally.calls, c.text_size <= std::string().capacity() ? 0 : c.allocations);
  EXPECT_EQ(text.capacity(), testing_support::capacity_for(c.capacity));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ToStringAllocations,
                         ::testing::Values(allocation_case{.name = "bytes_15_none",
                                                           .root_label_size = 2,
                                                           .leaves = 3,
                                                           .text_size = 15,
                                                           .allocations = 0,
                                                           .capacity = 15},
                                           allocation_case{.name = "bytes_16_one",
                                                           .root_label_size = 3,
                                                           .leaves = 3,
                                                           .text_size = 16,
                                                           .allocations = 1,
                                                           .capacity = 16},
                                           allocation_case{.name = "bytes_512_one",
                                                           .root_label_size = 3,
                                                           .leaves = 127,
                                                           .text_size = 512,
                                                           .allocations = 1,
                                                           .capacity = 512},
                                           allocation_case{.name = "leaf_512_one",
                                                           .root_label_size = 512,
                                                           .leaves = 0,
                                                           .text_size = 512,
                                                           .allocations = 1,
                                                           .capacity = 512},
                                           allocation_case{.name = "bytes_513_one",
                                                           .root_label_size = 4,
                                                           .leaves = 127,
                                                           .text_size = 513,
                                                           .allocations = 1,
                                                           .capacity = 1406},
                                           allocation_case{.name = "bytes_1406_one",
                                                           .root_label_size = 1,
                                                           .leaves = 351,
                                                           .text_size = 1406,
                                                           .allocations = 1,
                                                           .capacity = 1406},
                                           allocation_case{.name = "leaf_1406_one",
                                                           .root_label_size = 1406,
                                                           .leaves = 0,
                                                           .text_size = 1406,
                                                           .allocations = 1,
                                                           .capacity = 1406},
                                           allocation_case{.name = "bytes_1407_two",
                                                           .root_label_size = 2,
                                                           .leaves = 351,
                                                           .text_size = 1407,
                                                           .allocations = 2,
                                                           .capacity = 3516},
                                           allocation_case{.name = "bytes_3517_three",
                                                           .root_label_size = 0,
                                                           .leaves = 879,
                                                           .text_size = 3517,
                                                           .allocations = 3,
                                                           .capacity = 8792}),
                         ::testing::PrintToStringParamName());

// Texts that end just after the result has grown, the most a call holds for its text.
TEST(ToStringMemory, ACallHoldsAtMostThreeAndAHalfTimesTheText) {
  // "r(" and four bytes a leaf: 8,794 and 2,146,962 bytes, just past a capacity of the result.
  for (const std::size_t leaves : {std::size_t{2198}, std::size_t{536'740}}) {
    const ast::node_ref tree = wide(leaves, "abc");
    malloc_counting_start();
    const std::string text = ast::to_string(tree);
    const malloc_tally tally = malloc_counting_stop();
    // The result's blocks past the mmap threshold are rounded up to the page.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_LE(2 * tally.peak, 7 * text.size() + 4 * page) << leaves << " leaves";
    EXPECT_LT(tally.calls, 20U) << leaves << " leaves";
  }
}

long page_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A text rendered again and again, its buffers freed in between: after the first two calls,
// which raise glibc's threshold for mapping blocks afresh, its buffers come from the heap, which
// keeps them, so a call faults in next to none of their pages. The longer text ends just below
// the one pass's limit, just below 32 MiB, glibc's largest threshold where long has 8 bytes;
// 32-bit glibc's is 16 MiB.
TEST(ToStringMemory, RepeatedCallsFindTheirPagesInPlace) {
  if (ASTDEMO_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's allocator places blocks its own way";
  }
  if (ASTDEMO_CROSS_BUILT) {
    GTEST_SKIP() << (testing_support::emulated() ? "emulator: its memory"
                                                 : "cross build: another machine's C library")
                 << " places blocks its own way";
  }
  std::vector<std::size_t> sizes{std::size_t{10} << 20};
  if (sizeof(long) == 8) {
    sizes.push_back((std::size_t{32} << 20) - (std::size_t{1} << 20));
  }
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // Leaves of 1,023 bytes, each with a space or ")" after it.
    const ast::node_ref tree = wide(size >> 10U, std::string(1023, 'p'));
    for (int call = 0; call < 2; ++call) {
      ASSERT_EQ(ast::to_string(tree).size(), 2 + (size >> 10U) * 1024);
    }
    const long before = page_faults();
    for (int call = 0; call < 4; ++call) {
      ASSERT_EQ(ast::to_string(tree).size(), 2 + (size >> 10U) * 1024);
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_LT(static_cast<std::size_t>(page_faults() - before), size / page / 100)
        << "pages faulted in by four calls";
  }
}

// ---- Texts past the one pass, measured before they are finished
// --------------------------------------

// An unlabelled root whose first child is a leaf labelled past_one_pass_label(), so that the rest
// of its text is measured, and whose other children are `nodes`.
ast::node_ref after_the_one_pass(const std::vector<ast::node_ref>& nodes) {
  ast::node_ref root = ast::make_node();
  ast::add_child(root, ast::make_node(testing_support::past_one_pass_label()));
  ast::set_children_array(root, nodes);
  return root;
}

// The size of that root's text, when each of `count` nodes writes `each` bytes.
std::size_t after_the_one_pass_size(std::size_t count, std::size_t each) {
  return testing_support::past_one_pass_label().size() + 2 + count * (each + 1);
}

// A node that is remembered once measured: it holds one node of 62 empty leaves (one leaf, held
// 62 times), which is not, and the two take 64 steps to measure. Its text, "(" and 61 spaces in
// parentheses, is 65 bytes: the most remembered nodes a text of its size can hold.
ast::node_ref holding(const ast::node_ref& below) {
  ast::node_ref node = ast::make_node();
  ast::add_child(node, below);
  return node;
}

ast::node_ref of_62_empty_leaves() {
  const ast::node_ref leaf = ast::make_node();
  ast::node_ref node = ast::make_node();
  ast::set_children_array(node, std::vector<ast::node_ref>(62, leaf));
  return node;
}

struct measured_case {
  const char* name;
  std::function<std::vector<ast::node_ref>()> nodes;
  std::size_t each;  // bytes of text of each node
};

class MeasuredMemory : public ::testing::TestWithParam<measured_case> {};

// Measuring remembers no more than the text can pay for: the call still holds at most 3.5 times
// its text. The list that holds every node besides the tree is what a symbol table would be.
TEST_P(MeasuredMemory, ACallHoldsAtMostThreeAndAHalfTimesTheText) {
  const std::vector<ast::node_ref> nodes = GetParam().nodes();
  const ast::node_ref tree = after_the_one_pass(nodes);
  malloc_counting_start();
  const std::string text = ast::to_string(tree);
  const malloc_tally tally = malloc_counting_stop();
  ASSERT_EQ(text.size(), after_the_one_pass_size(nodes.size(), GetParam().each));
  EXPECT_LE(2 * tally.peak, 7 * text.size()) << tally.peak << " bytes held at most";
}

INSTANTIATE_TEST_SUITE_P(
    Trees, MeasuredMemory,
    ::testing::Values(
        measured_case{"nodes_of_one_shared_leaf",
                      [] {
                        const ast::node_ref leaf = ast::make_node();
                        std::vector<ast::node_ref> nodes(2'000'000);
                        for (ast::node_ref& node : nodes) {
                          node = holding(leaf);
                        }
                        return nodes;
                      },
                      2},
        // A node counts what it took to measure what it holds only up to the nodes remembered
        // there: of a chain, one node in 64 is remembered, not every node above the first.
        measured_case{"chains_of_a_thousand",
                      [] {
                        std::vector<ast::node_ref> chains(2000);
                        for (ast::node_ref& chain : chains) {
                          chain = ast::make_node();
                          ast::node_ref tip = chain;
                          for (int link = 1; link < 1000; ++link) {
                            ast::node_ref next = ast::make_node();
                            ast::add_child(tip, next);
                            tip = next;
                          }
                        }
                        return chains;
                      },
                      1000 * 2 - 2},
        // Nor for what a remembered node below it took: chains above wide nodes, each met once,
        // have one link in 64 remembered, as chains of leaves do.
        measured_case{"chains_above_wide_nodes",
                      [] {
                        const ast::node_ref leaf = ast::make_node();
                        std::vector<ast::node_ref> chains(2000);
                        for (ast::node_ref& chain : chains) {
                          chain = ast::make_node();
                          ast::set_children_array(chain, std::vector<ast::node_ref>(64, leaf));
                          for (int link = 0; link < 1000; ++link) {
                            chain = holding(chain);
                          }
                        }
                        return chains;
                      },
                      1000 * 2 + 65},
        // A node met again counts what it took to measure, and no more, in the node that holds
        // it: nodes that each hold one shared node of one leaf are not remembered. A memo of
        // every one that finds the shared node, all but the first, would have just grown.
        measured_case{"nodes_of_one_shared_small_node",
                      [] {
                        const ast::node_ref small = holding(ast::make_node());
                        std::vector<ast::node_ref> nodes((std::size_t{1} << 20U) + 2);
                        for (ast::node_ref& node : nodes) {
                          node = holding(small);
                        }
                        return nodes;
                      },
                      4},
        measured_case{"every_node_remembered",
                      [] {
                        const ast::node_ref below = of_62_empty_leaves();
                        std::vector<ast::node_ref> nodes(500'000);
                        for (ast::node_ref& node : nodes) {
                          node = holding(below);
                        }
                        return nodes;
                      },
                      65}),
    ::testing::PrintToStringParamName());

struct memo_case {
  const char* name;
  std::size_t count;
  std::function<ast::node_ref(const ast::node_ref& below)> node;
  std::size_t each;  // bytes of text of each node
};

class MemoMemory : public ::testing::TestWithParam<memo_case> {};

// The memo itself holds at most 2.3 times the text: the nodes are as densely remembered as a
// text allows, and just past a growth of the memo, so that it holds its old table and its new
// one, twice as large, at once. The first leaf alone passes the one pass, so the text is measured
// before any buffer is: what the call holds besides is the cache and the walk's own stack.
TEST_P(MemoMemory, HoldsAtMostTwoPointThreeTimesTheTextAsItGrows) {
  const ast::node_ref below = of_62_empty_leaves();
  std::vector<ast::node_ref> nodes(GetParam().count);
  std::generate(nodes.begin(), nodes.end(), [&below] { return GetParam().node(below); });
  const ast::node_ref tree = after_the_one_pass(nodes);
  malloc_counting_start();
  const std::string text = ast::to_string(tree);
  const malloc_tally tally = malloc_counting_stop();
  ASSERT_EQ(text.size(), after_the_one_pass_size(nodes.size(), GetParam().each));
  ASSERT_GT(tally.peak, testing_support::one_pass_limit);
  const std::size_t cache = std::size_t{96} << 10U;
  EXPECT_LE(10 * (tally.peak - cache), 23 * text.size()) << tally.peak << " bytes held at most";
}

INSTANTIATE_TEST_SUITE_P(
    Trees, MemoMemory,
    ::testing::Values(
        // Every node remembered, one more than fills the memo to half.
        memo_case{"one_past_half_full", (std::size_t{1} << 20U) + 1, holding, 65},
        // Where a memo kept at most a third full would have just grown.
        memo_case{"one_past_a_third_full", (std::size_t{1} << 22U) / 3 + 1, holding, 65},
        // The node that holds a remembered one counts it as one step, so is not remembered too:
        // a memo of both would have just grown.
        memo_case{"holding_remembered_nodes", (std::size_t{1} << 20U) + 1,
                  [](const ast::node_ref& below) { return holding(holding(below)); }, 67}),
    ::testing::PrintToStringParamName());

// Where in its allocation a node lies: the node is its block's last part, after the count.
std::uintptr_t node_offset = 0;

// Whether the node in a block at `address` lies where its address times the 64-bit golden ratio
// falls in the first sixteenth of the product's range. A memo that took a node's slot from the
// top bits of that product alone would crowd every such node into the first sixteenth of its
// table, and search through all of them at each lookup.
int crowds_a_golden_ratio_table(std::uintptr_t address) {
  const auto node = static_cast<std::uint64_t>(address + node_offset);
  return static_cast<int>((node * 0x9e3779b97f4a7c15U) >> 60U == 0);
}

int anywhere(std::uintptr_t /*address*/) {
  return 1;
}

// Address space for placed blocks, given back once the nodes in it are gone.
class arena_mapping {
 public:
  explicit arena_mapping(std::size_t size)
      : size_(size),
        mapped_(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  arena_mapping(const arena_mapping&) = delete;
  arena_mapping& operator=(const arena_mapping&) = delete;
  arena_mapping(arena_mapping&&) = delete;
  arena_mapping& operator=(arena_mapping&&) = delete;
  ~arena_mapping() {
    if (mapped_ != MAP_FAILED) {
      (void)::munmap(mapped_, size_);
    }
  }

  [[nodiscard]] char* begin() const {
    return mapped_ == MAP_FAILED ? nullptr : static_cast<char*>(mapped_);
  }

 private:
  std::size_t size_;
  void* mapped_;
};

// Sets node_offset from a node placed at the start of `arena`; placing goes on 4 KiB further.
char* after_a_first_node(char* arena) {
  malloc_placing_start(arena, arena + 4096, anywhere);
  const ast::node_ref first = ast::make_node();
  malloc_placing_stop();
  node_offset =
      reinterpret_cast<std::uintptr_t>(first.get()) - reinterpret_cast<std::uintptr_t>(arena);
  return arena + 4096;
}

// A node without children, placed in [begin, end) at the first block whose address `accept` takes.
ast::node_ref placed_node(char* begin, char* end, int (*accept)(std::uintptr_t address)) {
  malloc_placing_start(begin, end, accept);
  ast::node_ref node = ast::make_node();
  malloc_placing_stop();
  return node;
}

// `count` remembered nodes, each holding of_62_empty_leaves(), each placed by the allocator in
// the arena where `placed` says; the arena's first page is for the node that finds node_offset.
std::vector<ast::node_ref> nodes_placed(char* arena, std::size_t arena_size, std::size_t count,
                                        int (*placed)(std::uintptr_t address)) {
  char* const begin = after_a_first_node(arena);
  const ast::node_ref below = of_62_empty_leaves();
  std::vector<ast::node_ref> nodes(count);
  for (ast::node_ref& node : nodes) {
    node = placed_node(begin, arena + arena_size, placed);
    ast::add_child(node, below);
  }
  return nodes;
}

// Half a million remembered nodes, placed by the allocator where a fixed hash of their addresses
// would crowd them together: measured in steps proportional to the nodes, the call ends at once.
TEST(MeasuredWork, NodesPlacedToCrowdTheMemoAreMeasuredOnce) {
  constexpr std::size_t count = std::size_t{1} << 19;
  constexpr std::size_t arena_size = std::size_t{256} << 20;
  const arena_mapping mapping(arena_size);
  ASSERT_NE(mapping.begin(), nullptr);
  const std::vector<ast::node_ref> nodes =
      nodes_placed(mapping.begin(), arena_size, count, crowds_a_golden_ratio_table);
  ASSERT_TRUE(crowds_a_golden_ratio_table(reinterpret_cast<std::uintptr_t>(nodes.back().get()) -
                                          node_offset));
  const std::string text = ast::to_string(after_the_one_pass(nodes));
  EXPECT_EQ(text.size(), after_the_one_pass_size(count, 65));
}

// The memo's key for a node at `node` when its seed is `seed`: the address and the seed mixed as
// the memo mixes them. Its slots in the memo's table take the key's top bits, and in the cache
// its low ones.
std::uint64_t memo_key(std::uint64_t seed, std::uintptr_t node) {
  std::uint64_t bits = static_cast<std::uint64_t>(node) ^ seed;
  bits = (bits ^ (bits >> 30U)) * 0xbf58476d1ce4e5b9U;
  bits = (bits ^ (bits >> 27U)) * 0x94d049bb133111ebU;
  return bits ^ (bits >> 31U);
}

// Whether the node in a block at `address` lies where a memo seeded with 0 gives it a slot in
// the first sixteenth of its table.
int crowds_the_memo_seeded_with_0(std::uintptr_t address) {
  return static_cast<int>(memo_key(0, address + node_offset) >> 60U == 0);
}

// The work of measuring a text of 2^15 remembered nodes placed where a memo seeded with 0 would
// crowd them, against the bound: at most 64 for each distinct node and each reference. 0 within
// it; otherwise 1, with what went wrong on standard error.
int measure_nodes_placed_for_seed_0() {
  constexpr std::size_t count = std::size_t{1} << 15U;
  constexpr std::size_t arena_size = std::size_t{64} << 20;
  const arena_mapping mapping(arena_size);
  if (mapping.begin() == nullptr) {
    (void)std::fprintf(stderr, "cannot map the arena\n");
    return 1;
  }
  const ast::node_ref tree = after_the_one_pass(
      nodes_placed(mapping.begin(), arena_size, count, crowds_the_memo_seeded_with_0));
  // The root, the long leaf, the nodes, the node below them and its leaf; a reference from the
  // root to each node, from each to the node below, and 62 below that.
  const std::size_t bound = 64 * ((count + 4) + (count + 1 + count + 62));
  const std::size_t before = ast::measuring_work();
  const std::string text = ast::to_string(tree);
  const std::size_t work = ast::measuring_work() - before;
  if (text.size() != after_the_one_pass_size(count, 65)) {
    (void)std::fprintf(stderr, "the text is %zu bytes, not %zu\n", text.size(),
                       after_the_one_pass_size(count, 65));
    return 1;
  }
  if (work > bound) {
    (void)std::fprintf(stderr, "measured in %zu steps, past the bound of %zu\n", work, bound);
    return 1;
  }
  return 0;
}

// Refuses getrandom to this process with ENOSYS, as a filter written before the call existed
// does; false when no filter can be installed.
bool refuse_getrandom() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  std::uint64_t bytes = 0;
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         ::getrandom(&bytes, sizeof bytes, GRND_NONBLOCK) == -1 && errno == ENOSYS;
}

// A caller that knows the memo's mixer, and places its nodes for the seed the memo would have
// without random bytes, does not crowd it: with the kernel's random bytes, and without them.
TEST(MeasuredWork, NodesPlacedForAKnownSeedAreMeasuredWithinTheBound) {
  EXPECT_EQ(measure_nodes_placed_for_seed_0(), 0) << "with getrandom";
  if (testing_support::emulated()) {
    GTEST_SKIP() << "emulator: qemu-user installs no system-call filter, so getrandom cannot be "
                    "refused";
  }
  const testing_support::child_result refused = testing_support::run_function([] {
    if (!refuse_getrandom()) {
      return 77;
    }
    return measure_nodes_placed_for_seed_0();
  });
  if (refused.exit_status == 77) {
    GTEST_SKIP() << "this kernel installs no system-call filter (seccomp), so getrandom cannot be "
                    "refused";
  }
  EXPECT_EQ(refused.exit_status, 0) << "with getrandom refused " << refused.err;
}

// ---- The memo's seed, as the kernel's getrandom or this program's script gives it -------------

// A script that getrandom follows while it lives (see scripted_getrandom.h); then the kernel
// answers again.
class getrandom_following {
 public:
  getrandom_following(const std::vector<getrandom_reply>& replies, std::uint64_t chosen) {
    getrandom_script(replies.data(), replies.size(), chosen);
  }
  getrandom_following(const getrandom_following&) = delete;
  getrandom_following& operator=(const getrandom_following&) = delete;
  getrandom_following(getrandom_following&&) = delete;
  getrandom_following& operator=(getrandom_following&&) = delete;
  ~getrandom_following() { getrandom_script(nullptr, 0, 0); }
};

// Replies of getrandom: bytes, at most `most` of them, or a failure.
constexpr std::size_t every_byte = SIZE_MAX;
getrandom_reply giving(std::size_t most) {
  return {0, most};
}
getrandom_reply failing(int error) {
  return {error, 0};
}

// The seed that the nodes below are placed for.
std::uint64_t placing_seed = 0;

// Whether the node in a block at `address` has slot 0 in a memo seeded with placing_seed, in
// any table of up to 2^16 slots.
int in_the_first_slot(std::uintptr_t address) {
  return static_cast<int>(memo_key(placing_seed, address + node_offset) >> 48U == 0);
}

// Whether it has a slot in the second half of the table, whatever its size, and one in the cache
// of small nodes (the key's low bits) that the node placed before it has not.
std::uint64_t cache_slot_taken = ~std::uint64_t{0};
int in_the_second_half(std::uintptr_t address) {
  const std::uint64_t key = memo_key(placing_seed, address + node_offset);
  const bool second_half = key >> 63U == 1;
  return static_cast<int>(second_half && (key & 0xfffU) != cache_slot_taken);
}

// Four remembered nodes that a memo seeded with `seed` puts in one slot, holding in turn one of
// two nodes of 62 empty leaves that it puts elsewhere, each in a slot of the cache of its own,
// after the one pass.
class one_slot_crowd {
 public:
  static constexpr std::size_t size = 4;

  explicit one_slot_crowd(std::uint64_t seed) {
    char* const arena = mapping_.begin();
    if (arena == nullptr) {
      return;
    }
    char* const begin = after_a_first_node(arena);
    char* const end = arena + arena_size;
    placing_seed = seed;
    std::array<ast::node_ref, 2> below;
    cache_slot_taken = ~std::uint64_t{0};
    for (ast::node_ref& node : below) {
      node = placed_node(begin, end, in_the_second_half);
      cache_slot_taken = memo_key(seed, reinterpret_cast<std::uintptr_t>(node.get())) & 0xfffU;
      ast::set_children_array(node, std::vector<ast::node_ref>(62, ast::make_node()));
    }
    std::vector<ast::node_ref> crowd(size);
    for (std::size_t i = 0; i < size; ++i) {
      crowd[i] = placed_node(begin, end, in_the_first_slot);
      ast::add_child(crowd[i], below[i % below.size()]);
    }
    tree_ = after_the_one_pass(crowd);
  }

  // Null when there was no room to place the nodes in.
  [[nodiscard]] const ast::node_ref& tree() const { return tree_; }

 private:
  // Each node lies where 1 in 2^16 blocks may, 1 MiB apart on average: 64 of them fit.
  static constexpr std::size_t arena_size = std::size_t{64} << 20U;
  arena_mapping mapping_{arena_size};
  ast::node_ref tree_;
};

// What measuring that tree counts: the long leaf met; each of the first two nodes met and
// walked, the one below it met and walked, and its 62 leaves met; each other node met and walked,
// and the one below met and found in the cache; and each node of the crowd passes those before it
// in their slot twice, as it is looked up and as it is remembered.
constexpr std::size_t crowd_work =
    1 + 2 * 66 + 3 * (one_slot_crowd::size - 2) + std::size_t{2} * (1 + 2 + 3);

struct kernel_answer {
  const char* name;
  std::vector<getrandom_reply> replies;
  std::size_t calls;  // that a seed takes
};

class MemoSeed : public ::testing::TestWithParam<kernel_answer> {};

// The work of measuring a crowd placed for `seed`, or 0 when there is no room to place it or its
// text is wrong.
std::size_t crowd_measured(std::uint64_t seed) {
  const one_slot_crowd crowd(seed);
  if (crowd.tree() == nullptr) {
    return 0;
  }
  const std::size_t before = ast::measuring_work();
  const std::string text = ast::to_string(crowd.tree());
  const std::size_t work = ast::measuring_work() - before;
  return text.size() == after_the_one_pass_size(one_slot_crowd::size, 65) ? work : 0;
}

// The seed is the kernel's random bytes, drawn as each text is measured, however the kernel's
// calls give them: a crowd placed for the bytes that getrandom gives then passes exactly the
// slots that its placement makes it pass, for one seed and then for another.
TEST_P(MemoSeed, IsTheKernelsBytesDrawnAsEachTextIsMeasured) {
  for (const std::uint64_t seed : {std::uint64_t{0x0123456789abcdefU}, ~std::uint64_t{0}}) {
    const getrandom_following script(GetParam().replies, seed);
    EXPECT_EQ(crowd_measured(seed), crowd_work) << "seed " << std::hex << seed;
    EXPECT_EQ(getrandom_calls(), GetParam().calls);
    EXPECT_EQ(getrandom_flags(), GRND_NONBLOCK) << "a call that waits for the pool to fill";
  }
}

INSTANTIATE_TEST_SUITE_P(
    KernelAnswers, MemoSeed,
    ::testing::Values(
        kernel_answer{.name = "in_one_call", .replies = {giving(every_byte)}, .calls = 1},
        kernel_answer{.name = "three_bytes_a_call", .replies = {giving(3)}, .calls = 3},
        kernel_answer{.name = "a_byte_a_call", .replies = {giving(1)}, .calls = 8},
        kernel_answer{.name = "after_an_interruption",
                      .replies = {failing(EINTR), giving(every_byte)},
                      .calls = 2},
        kernel_answer{.name = "interrupted_after_a_short_count",
                      .replies = {giving(5), failing(EINTR), giving(every_byte)},
                      .calls = 3}),
    ::testing::PrintToStringParamName());

// SipHash-2-4 of the message `first`, `second` under `key`.
std::uint64_t sip_hash_2_4(const std::array<std::uint64_t, 2>& key, std::uint64_t first,
                           std::uint64_t second) {
  std::uint64_t v0 = key[0] ^ 0x736f6d6570736575U;
  std::uint64_t v1 = key[1] ^ 0x646f72616e646f6dU;
  std::uint64_t v2 = key[0] ^ 0x6c7967656e657261U;
  std::uint64_t v3 = key[1] ^ 0x7465646279746573U;
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  for (const std::uint64_t word : {first, second, std::uint64_t{16} << 56U}) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
  v2 ^= 0xffU;
  for (int i = 0; i < 4; ++i) {
    round();
  }
  return v0 ^ v1 ^ v2 ^ v3;
}

// The reference implementation's vector: the 16 bytes 0 to 15 under the key of the same bytes,
// each 8 read as a little-endian word.
TEST(MemoSeed, SipHashIsTheReferenceOne) {
  const std::array<std::uint64_t, 2> words = {0x0706050403020100U, 0x0f0e0d0c0b0a0908U};
  EXPECT_EQ(sip_hash_2_4(words, words[0], words[1]), 0x3f2acc7f57c29bdbU);
}

struct refusal {
  const char* name;
  std::vector<getrandom_reply> replies;
  std::size_t bytes_had = 0;  // of the chosen ones, before the refusal
  bool forbid_counter = false;
};

class MemoSeedRefused : public ::testing::TestWithParam<refusal> {};

// Without all of the kernel's bytes the seed is SipHash-2-4, under the 16 random bytes that the
// kernel gave the process (AT_RANDOM), of the count of such seeds in the process and of the bytes
// the kernel did give: a crowd placed for it, in a child given a secret of the test's choosing,
// passes exactly the slots that its placement makes it pass, for one measure and the next, even
// with the time-stamp counter forbidden to the child. The child's count goes on from this
// process's, which measures with the kernel's bytes alone.
TEST_P(MemoSeedRefused, IsTheKeyedHashOfTheCountUnderTheProcessSecret) {
  std::uint64_t bytes = 0;
  if (::getrandom(&bytes, sizeof bytes, GRND_NONBLOCK) != sizeof bytes) {
    GTEST_SKIP() << "getrandom is refused to this test program, which then counts seeds of its own";
  }
  const refusal& c = GetParam();
  const testing_support::child_result result = testing_support::run_function([&c] {
#if defined(PR_SET_TSC)
    if (c.forbid_counter && ::prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0) {
      return 77;
    }
#else
    if (c.forbid_counter) {
      return 77;
    }
#endif
    const std::array<std::uint64_t, 2> secret = {0x0706050403020100U, 0x0f0e0d0c0b0a0908U};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds its address
    std::memcpy(reinterpret_cast<void*>(::getauxval(AT_RANDOM)), secret.data(), sizeof secret);
    constexpr std::uint64_t chosen = 0x0123456789abcdefU;
    std::uint64_t had = 0;
    std::memcpy(&had, &chosen, c.bytes_had);
    for (std::uint64_t count = 0; count < 2; ++count) {
      const getrandom_following script(c.replies, chosen);
      const std::size_t work = crowd_measured(sip_hash_2_4(secret, count, had));
      if (work != crowd_work) {
        (void)std::fprintf(stderr, "measure %d: %zu steps, not %zu\n", static_cast<int>(count),
                           work, crowd_work);
        return 1;
      }
    }
    return 0;
  });
  if (result.exit_status == 77) {
    GTEST_SKIP() << (ASTDEMO_CROSS_BUILT ? "cross build: " : "")
                 << "no time-stamp counter that a process can be forbidden (PR_SET_TSC is x86's)";
  }
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MemoSeedRefused,
    ::testing::Values(
        refusal{.name = "by_a_filter_written_before_the_call", .replies = {failing(ENOSYS)}},
        refusal{.name = "by_a_filter", .replies = {failing(EPERM)}},
        refusal{.name = "with_the_pool_not_yet_filled", .replies = {failing(EAGAIN)}},
        refusal{.name = "interrupted_every_time", .replies = {failing(EINTR)}},
        // Eight calls at most, however many are interrupted.
        refusal{.name = "interrupted_eight_times",
                .replies = {failing(EINTR), failing(EINTR), failing(EINTR), failing(EINTR),
                            failing(EINTR), failing(EINTR), failing(EINTR), failing(EINTR),
                            giving(every_byte)}},
        // A refusal, or a call that gives nothing, is not asked again.
        refusal{.name = "once", .replies = {failing(ENOSYS), giving(every_byte)}},
        refusal{.name = "by_a_call_that_gives_nothing_after_an_interruption",
                .replies = {failing(EINTR), giving(0), giving(every_byte)}},
        refusal{
            .name = "after_a_short_count", .replies = {giving(3), failing(ENOSYS)}, .bytes_had = 3},
        refusal{.name = "with_the_time_stamp_counter_forbidden",
                .replies = {failing(ENOSYS)},
                .forbid_counter = true}),
    ::testing::PrintToStringParamName());

// The work is counted for each thread from its start, as the header defines it: a new thread has
// done none, and measuring a chain of three nodes after the one pass meets the long leaf and the
// chain's three nodes and walks the two with children, in an empty memo that no lookup passes.
TEST(MeasuredWork, IsCountedOnEachThreadFromItsStart) {
  const std::size_t here = ast::measuring_work();
  std::size_t at_start = 1;
  std::size_t measured = 0;
  std::thread([&at_start, &measured] {
    at_start = ast::measuring_work();
    (void)ast::to_string(after_the_one_pass({testing_support::chain(3)}));
    measured = ast::measuring_work();
  }).join();
  EXPECT_EQ(at_start, 0U);
  EXPECT_EQ(measured, 6U);
  EXPECT_EQ(ast::measuring_work(), here);
}

// A lookup counts the further slots it passes: so many remembered nodes in a table at most half
// full collide, for every seed but a vanishing few, so the work is more than the nodes walked
// and the children met.
TEST(MeasuredWork, CountsTheSlotsThatLookupsPass) {
  constexpr std::size_t count = 4096;
  const ast::node_ref below = of_62_empty_leaves();
  std::vector<ast::node_ref> nodes(count);
  std::generate(nodes.begin(), nodes.end(), [&below] { return holding(below); });
  const ast::node_ref tree = after_the_one_pass(nodes);
  const std::size_t before = ast::measuring_work();
  (void)ast::to_string(tree);
  // The long leaf met; the first node met and walked, the one below it met and walked, and its
  // 62 leaves met; each other node met and walked, and the one below met and found.
  const std::size_t walked_and_met = 1 + 66 + 3 * (count - 1);
  EXPECT_GT(ast::measuring_work() - before, walked_and_met);
}

// `count` distinct trees, each of `nodes_each` nodes and `references_each` references inside,
// met `rounds` times each, one after the other, below a root past the one pass.
struct met_many_times {
  const char* name;
  std::function<ast::node_ref()> make;
  std::size_t nodes_each;
  std::size_t references_each;
};

class MeasuredWorkMetManyTimes : public ::testing::TestWithParam<met_many_times> {};

// A tree that took 64 steps is walked once, however often it is met: its later meetings cost a
// lookup each. So many distinct ones that no fixed room could keep them all, met in turn.
TEST_P(MeasuredWorkMetManyTimes, IsWalkedOnce) {
  constexpr std::size_t count = 8192;
  constexpr std::size_t rounds = 16;
  std::vector<ast::node_ref> trees(count);
  std::generate(trees.begin(), trees.end(), GetParam().make);
  std::vector<ast::node_ref> met;
  met.reserve(count * rounds);
  for (std::size_t round = 0; round < rounds; ++round) {
    met.insert(met.end(), trees.begin(), trees.end());
  }
  const auto work_of = [](const ast::node_ref& root) {
    const std::size_t before = ast::measuring_work();
    (void)ast::to_string(root);
    return ast::measuring_work() - before;
  };
  const std::size_t work = work_of(after_the_one_pass(met));
  // Each tree walked once, two for each node and reference in it, and each meeting a few.
  const std::size_t walks = 2 * count * (GetParam().nodes_each + GetParam().references_each);
  EXPECT_LE(work, walks + 4 * count * rounds) << "walked " << work << " for " << walks;
  // Met in every round, the trees take what they take met once, and a few for each later meeting:
  // none is walked again, however the memo has grown meanwhile.
  const std::size_t once = work_of(after_the_one_pass(trees));
  EXPECT_LE(work, once + 4 * count * (rounds - 1)) << "walked " << work << " for " << once;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, MeasuredWorkMetManyTimes,
    ::testing::Values(met_many_times{.name = "chain_of_64",
                                     .make = [] { return testing_support::chain(64); },
                                     .nodes_each = 64,
                                     .references_each = 63},
                      met_many_times{.name = "node_of_63_leaves",
                                     .make = [] { return wide(63, ""); },
                                     .nodes_each = 64,
                                     .references_each = 63},
                      // 64 steps with the one that a remembered node, shared by every tree, counts.
                      met_many_times{.name = "node_of_62_leaves_and_a_remembered_node",
                                     .make =
                                         [remembered = holding(of_62_empty_leaves())] {
                                           ast::node_ref node = wide(62, "");
                                           ast::add_child(node, remembered);
                                           return node;
                                         },
                                     .nodes_each = 63,
                                     .references_each = 63}),
    ::testing::PrintToStringParamName());

// A chain of 1000 links, each of which holds a node of ten leaves besides the next link, and
// drops it: with `last`, the chain holds that node's last references.
void drop_a_chain_through_a_shared_node(bool last) {
  ast::node_ref shared = wide(10, "leaf");
  ast::node_ref root = ast::make_node("root");
  ast::node_ref tip = root;
  for (int i = 0; i < 1000; ++i) {
    ast::node_ref next = ast::make_node("link");
    ast::add_child(tip, shared);
    ast::add_child(tip, next);
    tip = next;
  }
  tip.reset();
  if (last) {
    shared.reset();
  }
}

// A tree in which every node but the leaves holds two nodes with children of their own, each
// held by it alone.
ast::node_ref balanced(int levels) {
  ast::node_ref node = ast::make_node("b");
  if (levels > 0) {
    ast::add_child(node, balanced(levels - 1));
    ast::add_child(node, balanced(levels - 1));
  }
  return node;
}

// Everything a tree allocated is freed with its last reference: its chains, its shared nodes,
// whatever the order in which their counts end.
TEST(Freeing, DroppingATreeFreesEverything) {
  const struct {
    const char* name;
    void (*make_and_drop)();
  } cases[] = {
      {"a chain through a node held outside it", [] { drop_a_chain_through_a_shared_node(false); }},
      {"a chain holding the last references of a node",
       [] { drop_a_chain_through_a_shared_node(true); }},
      {"a balanced tree, whose nodes each end two with children", [] { (void)balanced(10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    malloc_counting_start();
    c.make_and_drop();
    EXPECT_EQ(malloc_counting_stop().held, 0);
  }
}

TEST(Freeing, DroppingATreeAllocatesNothing) {
  ast::node_ref root = ast::make_node();
  ast::node_ref tip = root;
  for (int i = 0; i < 10000; ++i) {
    ast::node_ref next = ast::make_node("link");
    ast::add_child(tip, ast::make_node("leaf"));
    ast::add_child(tip, next);
    ast::add_child(tip, ast::make_node("leaf"));
    tip = next;
  }
  tip.reset();
  malloc_counting_start();
  root.reset();
  EXPECT_EQ(malloc_counting_stop().calls, 0U);
}

// Every form of operator delete gives its block back to the C library: the unsized one, which
// clang's objects call, and the sized one, where the compiler has it, and which the C++
// library's own code calls whatever compiled its caller (appending to a path is that code).
TEST(Freeing, EveryDeleteGivesTheBlockBack) {
  malloc_counting_start();
  void* unsized = ::operator new(100);
  ::operator delete(unsized);
#if defined(__cpp_sized_deallocation)
  void* sized = ::operator new(100);
  ::operator delete(sized, 100);
#endif
  {
    std::filesystem::path path(std::string(100, 'x'));
    path /= std::string(1000, 'y');
  }
  const malloc_tally tally = malloc_counting_stop();
  EXPECT_GE(tally.calls, 1U);
  EXPECT_EQ(tally.held, 0);
}

// set_children_array makes room for the whole list at once.
TEST(Appending, SetChildrenArrayAllocatesOnce) {
  const ast::node_ref node = ast::make_node();
  const std::vector<ast::node_ref> list(100, ast::make_node("x"));
  malloc_counting_start();
  ast::set_children_array(node, list);
  EXPECT_EQ(malloc_counting_stop().calls, 1U);
}

struct failing_operation {
  const char* name;
  void (*run)();
};

class OutOfMemoryDeathTest : public ::testing::TestWithParam<failing_operation> {};

TEST_P(OutOfMemoryDeathTest, IsReportedAndEndsWithStatusOne) {
  EXPECT_EXIT(GetParam().run(), ::testing::ExitedWithCode(1), "^astdemo: out of memory\n$");
}

// Each fails the first allocation the operation makes; with a label, the second (the label's).
INSTANTIATE_TEST_SUITE_P(
    Operations, OutOfMemoryDeathTest,
    ::testing::Values(failing_operation{"make_node",
                                        [] {
                                          malloc_fail_at(1);
                                          (void)ast::make_node();
                                        }},
                      failing_operation{"make_node_with_long_label",
                                        [] {
                                          const std::string label(100, 'x');
                                          malloc_fail_at(2);
                                          (void)ast::make_node(label);
                                        }},
                      failing_operation{"add_child",
                                        [] {
                                          ast::node_ref parent = ast::make_node();
                                          malloc_fail_at(1);
                                          ast::add_child(parent, parent);
                                        }},
                      failing_operation{"set_children_array",
                                        [] {
                                          const ast::node_ref node = ast::make_node();
                                          const std::vector<ast::node_ref> list = {node, node};
                                          malloc_fail_at(1);
                                          ast::set_children_array(node, list);
                                        }},
                      failing_operation{"to_string",
                                        [] {
                                          const ast::node_ref tree = wide(10, "label");
                                          malloc_fail_at(1);
                                          (void)ast::to_string(tree);
                                        }}),
    ::testing::PrintToStringParamName());

}  // namespace
