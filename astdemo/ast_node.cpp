// Syntax tree nodes: construction, appending children, freeing and rendering as nested text.
#include "ast_node.hpp"

#include "fatal.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace ast {
namespace {

[[noreturn]] void absent_node() noexcept {
  fatal("absent node reference");
}

// "calls nested too deep (the limit is N)", with N spelled from nesting_limit.
constexpr auto nesting_report = [] {
  constexpr std::string_view head = "calls nested too deep (the limit is ";
  std::array<char, head.size() + 21> text{};
  std::size_t used = 0;
  for (const char c : head) {
    text.at(used++) = c;
  }
  std::array<char, 20> digits{};
  std::size_t count = 0;
  for (std::size_t rest = nesting_limit; rest != 0 || count == 0; rest /= 10) {
    digits.at(count++) = static_cast<char>('0' + rest % 10);
  }
  while (count != 0) {
    text.at(used++) = digits.at(--count);
  }
  text.at(used) = ')';
  return text;
}();

[[noreturn]] void too_deep() noexcept {
  fatal(std::string_view(nesting_report.data()));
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

std::size_t checked_mul(std::size_t a, std::size_t b) noexcept {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) [[unlikely]] {
    fatal("arithmetic overflow");
  }
  return product;
}

// ---- Freeing ------------------------------------------------------------------------------

// Takes apart the children of a node that is being destroyed without recursing, so that
// dropping a tree of any depth runs in constant stack, and without allocating, so that it works
// with memory exhausted. A child that this list holds alone is emptied before it is dropped, so
// its own destruction has nothing below it to recurse into. When such a child has children of
// its own while the list still has more, the rest of the list is parked in that child (which no
// one else holds) with a link to the previously parked one; popping the child has freed a slot,
// so parking the link never allocates. "Held alone" is read from the reference count, so a weak
// reference must not be locked on another thread while the tree it points into is dropped.
[[gnu::noinline]] void take_apart(std::vector<node_ref>& dying) noexcept {
  std::vector<node_ref> work;
  work.swap(dying);
  node_ref parked;  // the innermost node holding a parked rest of a list, or null
  for (;;) {
    while (!work.empty()) {
      node_ref child = std::move(work.back());
      work.pop_back();
      // Held elsewhere too, or a leaf: dropping this reference frees nothing below it.
      if (child == nullptr || child.use_count() != 1 || child->children.empty()) {
        continue;
      }
      work.swap(child->children);
      if (!child->children.empty()) {
        // The rest of the list is parked in the child, with a link to the one parked before;
        // popping the child has freed a slot, so the link fits without allocating.
        child->children.push_back(std::move(parked));
        parked = std::move(child);
      }
    }
    if (parked == nullptr) {
      return;
    }
    // Back to the parked rest of a list: its last element links to the one parked before.
    work.swap(parked->children);
    node_ref outer = std::move(work.back());
    work.pop_back();
    parked = std::move(outer);  // drops the emptied holder
  }
}

// The allocation make_node() makes: the node, whose children are taken apart when it dies.
// The node is a member, not a base, so that no type information of a derived class is needed.
struct node_block {
  ast_node node;

  node_block() = default;
  explicit node_block(std::string_view label) : node{std::string(label), {}} {}
  node_block(const node_block&) = delete;
  node_block(node_block&&) = delete;
  node_block& operator=(const node_block&) = delete;
  node_block& operator=(node_block&&) = delete;
  ~node_block() { take_apart(node.children); }
};

// A reference to the node inside a new block, sharing the block's count.
node_ref node_of(std::shared_ptr<node_block>&& block) noexcept {
  ast_node* const node = &block->node;
  return {std::move(block), node};
}

// ---- Rendering ----------------------------------------------------------------------------

// A text is written into a small buffer on the stack, then into the thread's kept buffer, then
// into further pieces, each at least twice the size of the one before: growing never copies
// what is written, and the text is copied once, into the result.
constexpr std::size_t stack_buffer_size = 512;
constexpr std::size_t first_piece_size = 4096;
constexpr std::size_t kept_piece_limit = std::size_t{1} << 20;
// A text that grows past this is measured before it is written, so no more memory than this is
// touched before a text that cannot exist is reported. Fuzzing builds set a small one, so that
// small inputs reach both ways of rendering.
#if defined(ASTDEMO_ONE_PASS_LIMIT)
constexpr std::size_t one_pass_limit = ASTDEMO_ONE_PASS_LIMIT;
#else
constexpr std::size_t one_pass_limit = std::size_t{32} << 20;
#endif
// The stack buffer, the kept one, and pieces that double up to the limit: a bound with room.
constexpr std::size_t max_pieces = 64;

// The calling thread's kept buffer. Plain thread_local variables, so that no thread-exit
// destructor of the C++ runtime is needed: the buffer is handed to kept_key instead, whose
// destructor frees it when the thread ends. A buffer that could not be handed over is not kept.
thread_local char* kept_data = nullptr;
thread_local std::size_t kept_capacity = 0;

pthread_key_t kept_key;
// 0: no key yet, 1: being made, 2: made, 3: none can be made. An atomic rather than pthread_once,
// one dynamic symbol fewer for the loader to bind at every start of the program.
std::atomic<int> kept_key_state{0};

// The key's destructor, as the C library calls it. Static: a name of C language linkage is one
// name across namespaces, so only `static` keeps it from meeting another program's.
extern "C" {
static void free_kept_at_thread_exit(void* block) {
  ::operator delete(block);
  kept_data = nullptr;
  kept_capacity = 0;
}
}

bool have_kept_key() noexcept {
  int state = kept_key_state.load(std::memory_order_acquire);
  if (state == 0 && kept_key_state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
    state = ::pthread_key_create(&kept_key, free_kept_at_thread_exit) == 0 ? 2 : 3;
    kept_key_state.store(state, std::memory_order_release);
  }
  while (state == 1) {  // another thread is making it: a matter of instructions
    __builtin_ia32_pause();
    state = kept_key_state.load(std::memory_order_acquire);
  }
  return state == 2;
}

char* allocate(std::size_t size) noexcept {
  return static_cast<char*>(fatal_on_exception([size] { return ::operator new(size); }));
}

// Hands `block` to the key whose destructor frees it when the thread ends.
bool hand_over(char* block) noexcept {
  if (!have_kept_key()) {
    return false;
  }
  if (::pthread_setspecific(kept_key, block) == 0) {
    return true;
  }
  (void)::pthread_setspecific(kept_key, nullptr);
  return false;
}

std::size_t power_of_two_at_least(std::size_t size) noexcept {
  std::size_t power = first_piece_size;
  while (power < size) {
    power = checked_add(power, power);
  }
  return power;
}

struct piece {
  char* data;
  std::size_t used;
  std::size_t capacity;
};

// Copies `n` bytes, with sizeof(Word) <= n <= 2 * sizeof(Word), as two moves of one Word that
// overlap in the middle: no byte outside either range is read or written.
template <typename Word>
[[gnu::always_inline]] inline void copy_overlapping(char* to, const char* from,
                                                    std::size_t n) noexcept {
  Word head = 0;
  Word tail = 0;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// The part of the current piece still free. The writing functions hold it in locals, so that
// the compiler can keep it in registers: stores through char* could alias any field in memory.
struct window {
  char* out;
  char* end;

  [[nodiscard]] bool has_room(std::size_t count) const noexcept {
    return static_cast<std::size_t>(end - out) >= count;
  }

  // Copies a label within its own bytes: short ones with two overlapping fixed-size moves.
  [[gnu::always_inline]] void put(const std::string& label) noexcept {
    const char* from = label.data();
    const std::size_t n = label.size();
    if (n >= 8 && n <= 16) [[likely]] {
      copy_overlapping<std::uint64_t>(out, from, n);
    } else if (n >= 4 && n < 8) {
      copy_overlapping<std::uint32_t>(out, from, n);
    } else if (n > 0 && n < 4) {
      out[0] = from[0];
      out[n / 2] = from[n / 2];
      out[n - 1] = from[n - 1];
    } else if (n > 16) {
      std::memcpy(out, from, n);
    }
    out += n;
  }

  void put(char c) noexcept { *out++ = c; }
};

// The pieces a rendering is written into.
class sink {
 public:
  sink(char* begin, std::size_t capacity, bool growable) noexcept : growable_(growable) {
    pieces_[0] = {begin, 0, capacity};
  }

  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;
  sink(sink&&) = delete;
  sink& operator=(sink&&) = delete;

  // Frees the pieces this call made, except the one the thread keeps.
  ~sink() {
    for (std::size_t i = 1; i < count_; ++i) {
      if (pieces_[i].data != kept_data) {
        ::operator delete(pieces_[i].data);
      }
    }
  }

  [[nodiscard]] window first() const noexcept {
    return {pieces_[0].data, pieces_[0].data + pieces_[0].capacity};
  }

  // Ends the current piece where `out` stands and returns a window of at least `count` bytes
  // in a new one; a window of nulls when the text would grow past one_pass_limit.
  [[gnu::noinline, gnu::cold]] window next_piece(const char* out, std::size_t count) noexcept {
    if (!growable_) [[unlikely]] {
      fatal("rendering does not match its measured size");
    }
    piece& current = pieces_[count_ - 1];
    current.used = static_cast<std::size_t>(out - current.data);
    earlier_ += current.used;
    if (checked_add(earlier_, count) > one_pass_limit || count_ == max_pieces) {
      return {nullptr, nullptr};
    }
    piece next{kept_data, 0, kept_capacity};
    if (count_ != 1 || kept_capacity < count) {
      // Twice the last piece, but never past the limit, which is checked only here, as a
      // piece fills.
      const std::size_t doubled = checked_add(current.capacity, current.capacity);
      next.capacity = std::max(count, std::min(power_of_two_at_least(std::max(count, doubled)),
                                               one_pass_limit - earlier_));
      next.data = allocate(next.capacity);
    }
    pieces_[count_++] = next;
    return {next.data, next.data + next.capacity};
  }

  // Ends the text where `out` stands.
  void finish(const char* out) noexcept {
    piece& current = pieces_[count_ - 1];
    current.used = static_cast<std::size_t>(out - current.data);
    earlier_ += current.used;
  }

  // The whole text's size, once finished.
  [[nodiscard]] std::size_t size() const noexcept { return earlier_; }

  // The finished text as one std::string whose capacity is its size.
  [[nodiscard]] std::string text() const noexcept {
    if (count_ == 1) [[likely]] {
      return fatal_on_exception([this] { return std::string(pieces_[0].data, pieces_[0].used); });
    }
    return joined();
  }

  // Chooses what the thread keeps for its next call: one buffer of at most kept_piece_limit,
  // large enough for this text when the text fits in one. Runs once, after text().
  void settle() noexcept {
    if (count_ != 1) [[unlikely]] {
      settle_pieces();
    }
  }

 private:
  [[nodiscard, gnu::noinline, gnu::cold]] std::string joined() const noexcept {
    return fatal_on_exception([this] {
      std::string whole;
      whole.reserve(size());  // past the small-string buffer's doubling, so exactly this
      for (std::size_t i = 0; i < count_; ++i) {
        whole.append(pieces_[i].data, pieces_[i].used);
      }
      return whole;
    });
  }

  [[gnu::noinline, gnu::cold]] void settle_pieces() noexcept {
    char* const old = kept_data;
    const bool old_is_piece = old != nullptr && pieces_[1].data == old;
    char* chosen = nullptr;
    std::size_t chosen_capacity = 0;
    for (std::size_t i = 1; i < count_; ++i) {
      if (pieces_[i].capacity <= kept_piece_limit && pieces_[i].capacity > chosen_capacity) {
        chosen = pieces_[i].data;
        chosen_capacity = pieces_[i].capacity;
      }
    }
    bool fresh = false;
    if (size() <= kept_piece_limit && chosen_capacity < size()) {
      chosen_capacity = power_of_two_at_least(size());
      chosen = allocate(chosen_capacity);
      fresh = true;
    }
    if (chosen == nullptr) {
      return;  // every piece is over the limit: what is kept stays
    }
    if (!hand_over(chosen)) {
      if (fresh) {
        ::operator delete(chosen);
      }
      chosen = nullptr;
      chosen_capacity = 0;
    }
    if (old != nullptr && old != chosen && !old_is_piece) {
      ::operator delete(old);
    }
    // The destructor frees every piece but this one, the old kept buffer among them.
    kept_data = chosen;
    kept_capacity = chosen_capacity;
  }

  std::array<piece, max_pieces> pieces_;  // only pieces_[0] to pieces_[count_ - 1] are set
  std::size_t count_ = 1;
  std::size_t earlier_ = 0;  // bytes in the pieces before the current one
  bool growable_;
};

// Room for `count` more bytes in `w`, moving on to a new piece when the current one is full;
// false when the text outgrew the sink, or already had (a window of nulls).
[[gnu::always_inline]] inline bool make_room(window& w, sink& s, std::size_t count) noexcept {
  if (w.has_room(count)) [[likely]] {
    return true;
  }
  if (w.out == nullptr) {
    return false;
  }
  w = s.next_piece(w.out, count);
  return w.out != nullptr;
}

// Writes "(", the children's renderings and ")" of `node`, which has children and whose label
// is written; its call runs at nesting depth `depth`. The caller has left one byte of room in
// `w`, for the "(". Returns what is left of the window, or nulls when the text outgrew the sink.
window render_children(const ast_node& node, std::size_t depth, window w, sink& s) noexcept {
  const std::size_t child_depth = depth + 1;  // depth < nesting_limit: cannot overflow
  if (child_depth >= nesting_limit) [[unlikely]] {
    too_deep();
  }
  w.put('(');
  // Elements 0 to count - 1 and no others: the bounds are those of the list, taken once.
  const node_ref* const last = node.children.data() + node.children.size();
  for (const node_ref* element = node.children.data(); element != last; ++element) {
    const ast_node& child = deref(*element);
    // The label, and the separator after it or the child's own "(".
    if (!make_room(w, s, child.obj.size() + 1)) [[unlikely]] {
      return {nullptr, nullptr};
    }
    w.put(child.obj);
    if (!child.children.empty()) {
      w = render_children(child, child_depth, w, s);
      if (!make_room(w, s, 1)) [[unlikely]] {  // for the separator after it
        return {nullptr, nullptr};
      }
    }
    w.put(' ');
  }
  w.out[-1] = ')';  // over the last separator, always in this piece: it follows a put(' ')
  return w;
}

// Writes the whole rendering of `root`, whose call runs at depth 1; false when the text
// outgrew the sink.
bool render(const ast_node& root, sink& s) noexcept {
  window w = s.first();
  if (!make_room(w, s, root.obj.size() + (root.children.empty() ? 0 : 1))) {
    return false;
  }
  w.put(root.obj);
  if (!root.children.empty()) {
    w = render_children(root, 1, w, s);
    if (w.out == nullptr) {
      return false;
    }
  }
  s.finish(w.out);
  return true;
}

// ---- Measuring, for texts too large to write in one pass ----------------------------------

// What is known of a node that more than one reference holds: being measured (met again, it is
// its own descendant), or measured, with its text's size and the levels below it.
struct measured_node {
  const ast_node* node = nullptr;
  std::size_t size = 0;
  std::size_t height = 0;
  bool done = false;
};

// Measures a tree in work bounded by its distinct nodes: a node that more than one reference
// holds is measured once and remembered, so a subtree shared along many paths costs nothing on
// each later path, where only the nesting limit is checked again against its height. A node
// held once can only be met through the one parent that holds it, so each node is walked once.
class measurer {
 public:
  // The rendering's size of `node` (with children), whose call runs at `depth`, and its height:
  // the number of levels below it.
  [[gnu::cold]] std::pair<std::size_t, std::size_t> measure(const ast_node& node,
                                                            std::size_t depth) {
    const std::size_t child_depth = depth + 1;
    if (child_depth >= nesting_limit) [[unlikely]] {
      too_deep();
    }
    const std::size_t count = node.children.size();
    std::size_t size = checked_add(node.obj.size(), count + 1);  // separators and parentheses
    std::size_t height = 1;
    for (std::size_t i = 0; i < count; ++i) {
      const node_ref& element = node.children[i];
      const ast_node& child = deref(element);
      if (child.children.empty()) {
        size = checked_add(size, child.obj.size());
        continue;
      }
      const auto [child_size, child_height] = element.use_count() > 1
                                                  ? measure_shared(child, child_depth)
                                                  : measure(child, child_depth);
      size = checked_add(size, child_size);
      height = std::max(height, child_height + 1);
    }
    return {size, height};
  }

 private:
  [[gnu::cold]] std::pair<std::size_t, std::size_t> measure_shared(const ast_node& node,
                                                                   std::size_t depth) {
    std::size_t slot = find(&node);
    if (table_[slot].node == &node) {
      const measured_node& known = table_[slot];
      if (!known.done || depth + known.height >= nesting_limit) {
        too_deep();  // its own descendant, or too deep where it is met this time
      }
      return {known.size, known.height};
    }
    table_[slot].node = &node;
    if (++used_ * 2 > table_.size()) {
      rehash();
    }
    const auto result = measure(node, depth);
    slot = find(&node);  // the table may have grown meanwhile
    table_[slot].size = result.first;
    table_[slot].height = result.second;
    table_[slot].done = true;
    return result;
  }

  // The slot holding `node`, or the empty one where it belongs.
  std::size_t find(const ast_node* node) const noexcept {
    const std::size_t mask = table_.size() - 1;
    std::size_t slot = (reinterpret_cast<std::uintptr_t>(node) >> 4U) * 0x9e3779b97f4a7c15U & mask;
    while (table_[slot].node != nullptr && table_[slot].node != node) {
      slot = (slot + 1) & mask;
    }
    return slot;
  }

  [[gnu::cold]] void rehash() {
    std::vector<measured_node> old(checked_mul(table_.size(), 2));
    old.swap(table_);
    for (const measured_node& entry : old) {
      if (entry.node != nullptr) {
        table_[find(entry.node)] = entry;
      }
    }
  }

  std::vector<measured_node> table_ = std::vector<measured_node>(64);
  std::size_t used_ = 0;
};

// A text too large for one pass: measured (which checks the whole tree), then written into one
// allocation of exactly its size.
[[gnu::cold]] std::string render_measured(const ast_node& root) noexcept {
  return fatal_on_exception([&root] {
    std::size_t size = root.obj.size();
    if (!root.children.empty()) {
      measurer m;
      size = m.measure(root, 1).first;
    }
    std::string text(size, '\0');
    sink exact(text.data(), size, false);
    (void)render(root, exact);
    if (exact.size() != size) [[unlikely]] {
      fatal("rendering does not match its measured size");
    }
    return text;
  });
}

// Renders `root` in one pass into `text`; false when the text outgrew one_pass_limit, by which
// time every piece but the thread's kept one is freed again.
bool render_in_one_pass(const ast_node& root, std::string& text) noexcept {
  std::array<char, stack_buffer_size> stack_buffer;
  sink s(stack_buffer.data(), stack_buffer.size(), true);
  if (!render(root, s)) [[unlikely]] {
    return false;
  }
  text = s.text();
  s.settle();
  return true;
}

void append_child(ast_node& parent, const node_ref& child) {
  if (child == nullptr) [[unlikely]] {
    absent_node();
  }
  parent.children.push_back(child);
}

}  // namespace

node_ref make_node() noexcept {
  return fatal_on_exception([] { return node_of(std::make_shared<node_block>()); });
}

node_ref make_node(std::string_view label) noexcept {
  return fatal_on_exception([label] { return node_of(std::make_shared<node_block>(label)); });
}

bool add_child(node_ref& parent, node_ref child) noexcept {
  if (parent == nullptr) [[unlikely]] {
    absent_node();
  }
  // `child` is a copy, so it stays valid while the list it may have come from grows.
  fatal_on_exception([&] { append_child(*parent, child); });
  return false;
}

bool set_children_array(const node_ref& node,
                        const std::vector<node_ref>& children_array) noexcept {
  // A reference of our own: `node` may be an element of the very list that grows below.
  const node_ref target = node;
  if (target == nullptr) [[unlikely]] {
    absent_node();
  }
  std::vector<node_ref>& children = target->children;
  const std::size_t count = children_array.size();
  fatal_on_exception([&] {
    children.reserve(checked_add(children.size(), count));
    // By index, not by iterator: children_array may be `children` itself, which reserve() above
    // has reallocated once and for all, so nothing moves while it is read.
    for (std::size_t i = 0; i < count; i = checked_add(i, 1)) {
      if (i >= children_array.size()) [[unlikely]] {
        fatal("bounds check failed");
      }
      append_child(*target, children_array[i]);
    }
  });
  return false;
}

std::string to_string(const node_ref& node) noexcept {
  const ast_node& root = deref(node);
  std::string text;
  if (!render_in_one_pass(root, text)) [[unlikely]] {
    return render_measured(root);
  }
  return text;
}

std::size_t kept_render_memory() noexcept {
  return kept_capacity;
}

}  // namespace ast
