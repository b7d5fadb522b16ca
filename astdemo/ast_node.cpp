// Syntax tree nodes: construction, appending children, freeing and rendering as nested text.
#include "ast_node.hpp"

#include "fatal.hpp"

#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace ast {
namespace {

constexpr std::string_view nesting_report = "calls nested too deep (the limit is 2000)";
static_assert(nesting_limit == 2000, "the nesting report names the limit");

[[noreturn, gnu::cold]] void too_deep() noexcept {
  fatal(nesting_report);
}

[[noreturn, gnu::cold]] void absent_node() noexcept {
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

// The deepest tree level a node may stand at: its call runs at depth level + 1.
constexpr std::size_t deepest_level = nesting_limit - 2;

// ---- Freeing --------------------------------------------------------------------------------

// make_node()'s nodes. std::allocate_shared puts each in one allocation with its count, and the
// allocator below calls free_node() where the node's destructor would run.
struct node_block : ast_node {
  explicit node_block(std::string_view label) : ast_node{std::string(label), {}} {}

  // The block itself, weakly: it keeps the allocation while the node waits to be freed.
  std::weak_ptr<ast_node> keep;
};

// The nodes with children that this thread has still to free, and whether it is freeing nodes
// now. A node with children whose count reaches zero while its thread is freeing another node is
// queued instead of freed at once, so that freeing never recurses. The queue is linked through
// the labels of the nodes in it, which nothing reads any more, so that it never allocates.
thread_local node_block* to_free = nullptr;
thread_local bool freeing = false;

// The bytes a queued node's label holds.
struct queue_link {
  node_block* next;
};

// Runs once the node's count has reached zero, on the thread that dropped its last reference.
void free_node(node_block* block) noexcept {
  if (freeing && !block->children.empty()) {
    const queue_link link{to_free};
    // Resized and copied into, not assigned: g++ 14's libstdc++ keeps assign's cold path in its
    // own objects, which would link its exception runtime into the program.
    block->obj.resize(sizeof link);
    std::memcpy(block->obj.data(), &link, sizeof link);
    to_free = block;
    return;
  }
  const bool outermost = !freeing;
  freeing = true;
  block->~node_block();  // a leaf has nothing below; otherwise its children queue as they end
  if (!outermost) {
    return;
  }
  std::weak_ptr<ast_node> keep;
  while (to_free != nullptr) {
    node_block* next = to_free;
    queue_link link{};
    std::memcpy(&link, next->obj.data(), sizeof link);
    to_free = link.next;
    keep = std::move(next->keep);
    next->~node_block();
    keep.reset();  // lets the block be deallocated
  }
  freeing = false;
}

// The allocator of make_node()'s blocks: std::allocator, but a node's end is free_node().
template <typename T>
struct node_allocator {
  using value_type = T;

  node_allocator() = default;
  template <typename U>
  explicit node_allocator(const node_allocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* block, std::size_t n) noexcept { std::allocator<T>().deallocate(block, n); }
  static void destroy(node_block* block) noexcept { free_node(block); }

  friend bool operator==(const node_allocator& /*a*/, const node_allocator& /*b*/) noexcept {
    return true;
  }
};

node_ref new_node(std::string_view label) noexcept {
  std::shared_ptr<node_block> block =
      std::allocate_shared<node_block>(node_allocator<node_block>(), label);
  block->keep = block;
  return block;
}

// ---- Measuring ------------------------------------------------------------------------------

// Measuring stays in this file: it shares with rendering the checks above and the child ranges
// below, which both walks inline for every node, and a file of its own would make them either
// calls across files or a header of definitions.

// A node is remembered once measuring it has taken this many steps: one for the node, and one
// for each child met below it that is not itself remembered (a child that is counts one). Every
// step stands for at least one byte of the text, and the steps of two remembered nodes never
// stand for the same byte, so the memo holds at most one entry for each 63 bytes of text, while
// a node that is not remembered costs fewer than this many steps each time it is met again.
constexpr std::size_t remember_after = 64;

// What is known of a node once measured: its text's size, the levels below it, and the steps
// that measuring it took as remember_after counts them (1 for a remembered node).
struct measured_node {
  const ast_node* node = nullptr;
  std::size_t size = 0;
  std::uint32_t height = 0;  // at most deepest_level
  std::uint32_t steps = 0;   // at most remember_after
};
static_assert(sizeof(measured_node) <= 24, "the memory bound counts 24 bytes an entry");

// The work measuring has done on this thread, as measuring_work() reports it.
thread_local std::size_t work_done = 0;

// SipHash-2-4 of the message `first`, `second` under the key `key`: a keyed hash from whose
// results nothing about the key can be learnt, whatever messages are hashed.
std::uint64_t keyed_hash(const std::array<std::uint64_t, 2>& key, std::uint64_t first,
                         std::uint64_t second) noexcept {
  std::array<std::uint64_t, 4> v = {key[0] ^ 0x736f6d6570736575U, key[1] ^ 0x646f72616e646f6dU,
                                    key[0] ^ 0x6c7967656e657261U, key[1] ^ 0x7465646279746573U};
  const auto rounds = [&v](int count) {
    for (int round = 0; round < count; ++round) {
      v[0] += v[1];
      v[1] = std::rotl(v[1], 13) ^ v[0];
      v[0] = std::rotl(v[0], 32);
      v[2] += v[3];
      v[3] = std::rotl(v[3], 16) ^ v[2];
      v[0] += v[3];
      v[3] = std::rotl(v[3], 21) ^ v[0];
      v[2] += v[1];
      v[1] = std::rotl(v[1], 17) ^ v[2];
      v[2] = std::rotl(v[2], 32);
    }
  };
  // The two words, then the last block: the message's length, 16 bytes, in its top byte.
  for (const std::uint64_t word : {first, second, std::uint64_t{16} << 56U}) {
    v[3] ^= word;
    rounds(2);
    v[0] ^= word;
  }
  v[2] ^= 0xffU;
  rounds(4);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// The measurements of this process whose seed the kernel's random bytes did not make.
std::atomic<std::uintptr_t> seeds_made_here{0};

// A seed for the memo's slots, drawn as each text is measured, after every node of it has been
// placed: the kernel's random bytes. Where they cannot all be had (a filter on system calls, an
// old kernel, a pool not yet filled at boot), a keyed hash of the count of such seeds and of the
// bytes that were had, under the 16 random bytes that the kernel gives every process as it starts
// (AT_RANDOM): a secret of the process's own, read without a system call, which the hash keeps.
std::uint64_t random_seed() noexcept {
  std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
  std::size_t had = 0;
  // A call interrupted or cut short goes on, for eight calls at most: a filter may interrupt
  // every one.
  for (int call = 0; call < 8 && had < bytes.size(); ++call) {
    const ssize_t got = ::getrandom(bytes.data() + had, bytes.size() - had, GRND_NONBLOCK);
    if (got > 0) {
      had += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  std::uint64_t seed = 0;
  std::memcpy(&seed, bytes.data(), sizeof seed);
  if (had == bytes.size()) {
    return seed;
  }
  std::array<std::uint64_t, 2> key{};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds the bytes' address
  const auto* secret = reinterpret_cast<const unsigned char*>(::getauxval(AT_RANDOM));
  if (secret != nullptr) {
    std::memcpy(key.data(), secret, sizeof key);
  }
  return keyed_hash(key, seeds_made_here.fetch_add(1, std::memory_order_relaxed), seed);
}

// The nodes measured so far, by address, at slots chosen by the address mixed with a seed, so
// that nodes placed at no addresses chosen in advance can crowd one part of a table. Two tables:
// the remembered nodes, open addressing, at most half full, which keeps every entry; and, in a
// fixed room, the last node measured at each of its slots in fewer steps than that, so that a
// small node that many references share is walked again only when another has taken its slot.
class memo {
 public:
  memo() noexcept : seed_(random_seed()) {}

  // Every bit of the address and of the seed moves about half of the bits of the result.
  [[nodiscard, gnu::always_inline]] std::uint64_t key(const ast_node* node) const noexcept {
    std::uint64_t bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node)) ^ seed_;
    bits = (bits ^ (bits >> 30U)) * 0xbf58476d1ce4e5b9U;
    bits = (bits ^ (bits >> 27U)) * 0x94d049bb133111ebU;
    return bits ^ (bits >> 31U);
  }

  // The node's measure, remembered or recent, or null.
  [[nodiscard, gnu::always_inline]] const measured_node* find(const ast_node* node,
                                                              std::uint64_t key) noexcept {
    const measured_node& seen = recent_[recent_slot(key)];
    if (seen.node == node) {
      return &seen;
    }
    const measured_node& entry = slots_[slot_of(node, key)];
    return entry.node == node ? &entry : nullptr;
  }

  // `known.node`, which is in neither table, measured.
  void insert(const measured_node& known, std::uint64_t key) noexcept {
    if (known.steps < remember_after) {
      recent_[recent_slot(key)] = known;
      return;
    }
    if (++used_ * 2 > slots_.size()) {
      grow();
    }
    slots_[slot_of(known.node, key)] = {known.node, known.size, known.height, 1};
  }

  [[nodiscard]] std::size_t work() const noexcept { return work_; }

 private:
  // The low bits, which the memo's slots, taken from the top ones, leave apart.
  [[nodiscard]] std::size_t recent_slot(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>(key) & (recent_.size() - 1);
  }

  // The slot that holds `node`, or the empty one where it belongs.
  [[nodiscard, gnu::always_inline]] std::size_t slot_of(const ast_node* node,
                                                        std::uint64_t key) noexcept {
    auto slot = static_cast<std::size_t>(key >> (64U - bits_));
    while (slots_[slot].node != nullptr && slots_[slot].node != node) {
      slot = (slot + 1) & (slots_.size() - 1);
      ++work_;
    }
    return slot;
  }

  void grow() noexcept {
    std::vector<measured_node> previous(checked_add(slots_.size(), slots_.size()));
    previous.swap(slots_);
    ++bits_;
    for (const measured_node& entry : previous) {
      if (entry.node != nullptr) {
        slots_[slot_of(entry.node, key(entry.node))] = entry;
      }
    }
  }

  std::uint64_t seed_;
  unsigned bits_ = 6;
  std::vector<measured_node> slots_ = std::vector<measured_node>(std::size_t{1} << bits_);
  std::size_t used_ = 0;
  // 96 KiB, under 0.3 % of the 32 MiB that a measured text passes.
  std::vector<measured_node> recent_ = std::vector<measured_node>(std::size_t{1} << 12U);
  std::size_t work_ = 0;  // slots passed over
};

// The children of one node that are still to be walked.
struct child_range {
  const node_ref* next;
  const node_ref* end;
};

child_range children_of(const ast_node& node) noexcept {
  return {node.children.data(), node.children.data() + node.children.size()};
}

// Measures what is left of a text: a node that took many steps to measure is remembered, so met
// again along another path it costs one lookup, and a check of the nesting limit against its
// height. The walk keeps its own stack; a node among its own descendants takes it down to the
// nesting limit.
class measurer {
 public:
  measurer() = default;
  measurer(const measurer&) = delete;
  measurer& operator=(const measurer&) = delete;
  measurer(measurer&&) = delete;
  measurer& operator=(measurer&&) = delete;
  ~measurer() { work_done += work_ + memo_.work(); }

  // The bytes that the children in `range`, which stand at tree level `level`, add to a text:
  // each child's text and the byte after it (a space, or the parent's ")").
  std::size_t children(child_range range, std::size_t level) noexcept {
    std::size_t size = 0;
    for (; range.next != range.end; ++range.next) {
      const ast_node& child = deref(*range.next);
      ++work_;
      const std::size_t child_size =
          child.children.empty() ? child.obj.size() : inner(child, level).size;
      size = checked_add(size, checked_add(child_size, 1));
    }
    return size;
  }

 private:
  struct measure {
    std::size_t size;
    std::size_t height;  // the levels below the node
    std::size_t steps;   // taken to measure it, as remember_after counts them
  };

  // A node being walked: its children still to walk, and its measure so far.
  struct walk {
    const ast_node* node;
    child_range rest;
    measure so_far;
  };

  // The measure of `node`, which has children and stands at tree level `level`.
  measure inner(const ast_node& node, std::size_t level) noexcept {
    measure found{};
    if (known(node, level, found)) {
      return found;
    }
    push(node, level);
    for (;;) {
      walk& top = stack_.back();
      if (top.rest.next == top.rest.end) {
        found = top.so_far;
        memo_.insert({top.node, found.size, static_cast<std::uint32_t>(found.height),
                      static_cast<std::uint32_t>(std::min(found.steps, remember_after))},
                     memo_.key(top.node));
        if (found.steps >= remember_after) {
          found.steps = 1;
        }
        stack_.pop_back();
        if (stack_.empty()) {
          return found;
        }
        add(stack_.back().so_far, found);
        continue;
      }
      const ast_node& child = deref(*top.rest.next++);
      ++work_;
      const std::size_t child_level = level + stack_.size();
      if (child.children.empty()) {
        add(top.so_far, {child.obj.size(), 0, 1});
      } else if (known(child, child_level, found)) {
        add(top.so_far, found);
      } else {
        push(child, child_level);  // `top` is not used again
      }
    }
  }

  // Whether the measure of `node`, at tree level `level`, is known; into `found`.
  [[gnu::always_inline]] bool known(const ast_node& node, std::size_t level,
                                    measure& found) noexcept {
    const measured_node* entry = memo_.find(&node, memo_.key(&node));
    if (entry == nullptr) {
      return false;
    }
    if (level + entry->height > deepest_level) {
      too_deep();
    }
    found = {entry->size, entry->height, entry->steps};
    return true;
  }

  void push(const ast_node& node, std::size_t level) noexcept {
    if (level + 1 > deepest_level) [[unlikely]] {
      too_deep();  // its children would stand too deep
    }
    ++work_;
    // The label and "(": each child then adds its text and the byte after it, and a level.
    stack_.push_back({&node, children_of(node), {checked_add(node.obj.size(), 1), 0, 1}});
  }

  [[gnu::always_inline]] static void add(measure& parent, const measure& child) noexcept {
    parent.size = checked_add(parent.size, checked_add(child.size, 1));
    parent.height = std::max(parent.height, child.height + 1);
    parent.steps += child.steps;  // below remember_after times the children: cannot overflow
  }

  memo memo_;
  std::vector<walk> stack_;
  std::size_t work_ = 0;  // nodes walked and children met
};

// ---- Rendering ------------------------------------------------------------------------------

// A text grows past this only once it is measured, so no more memory than this is touched before
// a text that cannot exist is reported. Fuzzing builds set a small one, so that small inputs
// reach both ways of growing. Elsewhere it is 32 MiB less two pages: 32 MiB is also where
// glibc's malloc stops raising the size from which it maps blocks afresh, as it does each time
// it frees a mapped block larger than that size, and a buffer of 32 MiB, mapped at 32 MiB and a
// page with malloc's own bytes, would be mapped afresh on every call, which then faults each of
// its pages in again.
#if defined(ASTDEMO_ONE_PASS_LIMIT)
constexpr std::size_t one_pass_limit = ASTDEMO_ONE_PASS_LIMIT;
#else
constexpr std::size_t one_pass_limit = (std::size_t{32} << 20) - (std::size_t{8} << 10);
#endif

// The capacity that a text of the one pass grows to from `capacity`, to hold `needed` bytes, at
// most one_pass_limit: one_pass_limit divided by 2.5 as often as it still holds both `needed`
// and 2.5 times `capacity`. So every step grows 2.5 times or more, and the blocks a call has
// held, freed into the heap one after another, add up to less than twice its last: glibc gives
// them back to the system only past that, and the next call finds their pages in place.
std::size_t one_pass_capacity(std::size_t needed, std::size_t capacity) noexcept {
  const std::size_t least = std::max(needed, capacity / 2 * 5);
  std::size_t grown = one_pass_limit;
  while (grown / 5 * 2 >= least) {
    grown = grown / 5 * 2;
  }
  return grown;
}

// Writes a rendering in one walk that keeps its own stack: the children still to write of each
// node on the path from the root. The text starts in a buffer on the stack and moves into the
// result once it outgrows it.
class renderer {
 public:
  std::string render(const ast_node& root) noexcept {
    const std::size_t first = root.obj.size() + (root.children.empty() ? 0 : 1);
    char* out = small_.data();
    end_ = small_.data() + small_.size();
    if (first > small_.size()) {
      out = room(out, first, children_of(root), 0, first);
    }
    out = put(out, root.obj);
    if (!root.children.empty()) {
      *out++ = '(';
      out = write_children(out, children_of(root));
    }
    return finish(out);
  }

 private:
  // Writes the children in `rest`, which follow the "(" that ends the text, their descendants
  // and the ")" after them.
  char* write_children(char* out, child_range rest) noexcept {
    std::size_t depth =
        0;  // saved_[0] to saved_[depth - 1]: the ancestors' children still to write
    char* end = end_;
    for (;;) {
      if (rest.next == rest.end) {
        out[-1] = ')';  // over the space after the last child
        if (depth == 0) {
          return out;
        }
        rest = saved_[--depth];
        if (out == end) [[unlikely]] {
          out = room(out, 1, rest, depth, 1);
          end = end_;
        }
        *out++ = ' ';
        continue;
      }
      const ast_node& child = deref(*rest.next);
      const std::size_t size = child.obj.size();
      if (static_cast<std::size_t>(end - out) <= size) [[unlikely]] {
        out = room(out, size + 1, rest, depth, 0);
        end = end_;
      }
      out = put(out, child.obj);
      ++rest.next;
      if (child.children.empty()) {
        *out++ = ' ';
        continue;
      }
      *out++ = '(';
      // The child stands at level depth + 1, and its children one below.
      if (depth + 2 > deepest_level) [[unlikely]] {
        too_deep();
      }
      saved_[depth++] = rest;
      rest = children_of(child);
    }
  }

  static char* put(char* out, const std::string& label) noexcept {
    return std::copy_n(label.data(), label.size(), out);
  }

  // Makes room for `count` more bytes after `out` and returns where writing goes on. The walk is
  // in `current`, with `depth` ranges saved; `pending` of the bytes it has still to write are in
  // none of them.
  [[gnu::noinline, gnu::cold]] char* room(char* out, std::size_t count, child_range current,
                                          std::size_t depth, std::size_t pending) noexcept {
    const std::size_t used = written(out);
    const std::size_t needed = checked_add(used, count);
    const std::size_t capacity = text_.empty() ? small_.size() : text_.capacity();
    if (needed > capacity) {
      std::size_t grown_capacity = 0;
      if (measured_ != 0) {
        fatal("rendering does not match its measured size");
      } else if (needed <= one_pass_limit) {
        grown_capacity = one_pass_capacity(needed, capacity);
      } else {
        grown_capacity = checked_add(used, checked_add(pending, rest(current, depth)));
        if (grown_capacity < needed) {
          fatal("rendering does not match its measured size");
        }
        measured_ = grown_capacity;
      }
      // Appended, not resized and copied into: each byte is written once, with no zeros first.
      std::string grown;
      grown.reserve(grown_capacity);
      grown.append(text_.empty() ? small_.data() : text_.data(), used);
      text_.swap(grown);
    }
    // The string's size is where writing has to stop next. It grows a step at a time, so that
    // the bytes it fills in ahead of the writing are still in the cache when they are written.
    constexpr std::size_t step = std::size_t{64} << 10;
    text_.resize(std::min(text_.capacity(), std::max(needed, used + step)));
    end_ = text_.data() + text_.size();
    return text_.data() + used;
  }

  // The bytes still to come: the children still to write of the node the walk is in and of each
  // saved one, and the space after each node being written but the root.
  std::size_t rest(child_range current, std::size_t depth) noexcept {
    measurer m;
    std::size_t size = checked_add(depth, m.children(current, depth + 1));
    for (std::size_t level = depth; level > 0; --level) {
      size = checked_add(size, m.children(saved_[level - 1], level));
    }
    return size;
  }

  [[nodiscard]] std::size_t written(const char* out) const noexcept {
    return static_cast<std::size_t>(out - (text_.empty() ? small_.data() : text_.data()));
  }

  std::string finish(const char* out) noexcept {
    const std::size_t used = written(out);
    if (text_.empty()) {
      return {small_.data(), used};
    }
    if (measured_ != 0 && used != measured_) [[unlikely]] {
      fatal("rendering does not match its measured size");
    }
    text_.resize(used);
    return std::move(text_);
  }

  std::array<child_range, deepest_level> saved_;
  std::array<char, 512> small_;
  std::string text_;  // empty while the text is in small_
  char* end_ = nullptr;
  std::size_t measured_ = 0;  // the text's size, once it is measured
};

void append_child(ast_node& parent, const node_ref& child) noexcept {
  if (child == nullptr) [[unlikely]] {
    absent_node();
  }
  parent.children.push_back(child);
}

}  // namespace

// ---- The operations -------------------------------------------------------------------------

node_ref make_node() noexcept {
  return new_node({});
}

node_ref make_node(std::string_view label) noexcept {
  return new_node(label);
}

// `parent` is the caller's variable, by reference, as the operation is defined; `child` is a
// copy on purpose, see below.
// cppcheck-suppress constParameter
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool add_child(node_ref& parent, node_ref child) noexcept {
  if (parent == nullptr) [[unlikely]] {
    absent_node();
  }
  // `child` is a copy, so it stays valid while the list it may have come from grows.
  append_child(*parent, child);
  return false;
}

bool set_children_array(const node_ref& node,
                        const std::vector<node_ref>& children_array) noexcept {
  // A reference of our own: `node` may be an element of the very list that grows below.
  const node_ref target = node;  // NOLINT(performance-unnecessary-copy-initialization)
  if (target == nullptr) [[unlikely]] {
    absent_node();
  }
  std::vector<node_ref>& children = target->children;
  const std::size_t count = children_array.size();
  children.reserve(checked_add(children.size(), count));
  // By index, not by iterator: children_array may be `children` itself, which reserve() above
  // has reallocated once and for all, so nothing moves while it is read.
  for (std::size_t i = 0; i < count; i = checked_add(i, 1)) {
    // Cannot fail while nothing changes the list, as the operation requires; every element read
    // is checked all the same.
    // cppcheck-suppress oppositeInnerCondition
    if (i >= children_array.size()) [[unlikely]] {
      fatal("bounds check failed");
    }
    append_child(*target, children_array[i]);
  }
  return false;
}

std::size_t measuring_work() noexcept {
  return work_done;
}

std::string to_string(const node_ref& node) noexcept {
  const ast_node& root = deref(node);
  renderer r;
  return r.render(root);
}

}  // namespace ast
