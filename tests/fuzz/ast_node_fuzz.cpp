// Fuzz target for the node code: builds a structure from the input and checks to_string byte
// for byte against a plain recursive renderer, and its length against a size computed apart.
//
// The input is a list of operations. They may make cycles, hand set_children_array a node that
// is an element of the list it grows, and share subtrees so that the text grows exponentially.
// An independent model of the structure says what to_string must do: render it, or end the
// process with the nesting report (a cycle, or too deep) or the overflow report (a text past
// std::size_t). Those fatal outcomes are expected and checked in a child process; a text that
// fits std::size_t but not in a fuzzing run's memory is not rendered.
#include "ast_node.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t max_nodes = ast::nesting_limit + 100;
constexpr std::size_t max_appended = std::size_t{1} << 16;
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

// What the model knows of a structure: the text's size (when it fits in std::size_t), and
// whether rendering it must end at the nesting limit.
struct model {
  bool overflow = false;
  bool too_deep = false;
  std::size_t size = 0;
};

// Sizes and heights (levels below a node) computed once per node, with cycles found as nodes
// met again while they are being measured.
class modeller {
 public:
  model of(const ast::ast_node& root) {
    const entry e = measure(root);
    // The root renders at depth 1, and a node with children at depth d needs d + 1 < limit.
    return {e.overflow, e.cyclic || e.height + 1 >= ast::nesting_limit, e.size};
  }

 private:
  struct entry {
    bool done = false;
    bool overflow = false;
    bool cyclic = false;
    std::size_t size = 0;
    std::size_t height = 0;
  };

  entry measure(const ast::ast_node& node) {
    if (const auto found = known_.find(&node); found != known_.end()) {
      entry e = found->second;
      e.cyclic = e.cyclic || !e.done;
      return e;
    }
    known_.emplace(&node, entry{});
    entry e;
    e.size = node.obj.size();
    if (!node.children.empty()) {
      e.overflow = __builtin_add_overflow(e.size, node.children.size() + 1, &e.size);
      for (const ast::node_ref& child : node.children) {
        const entry part = measure(*child);
        e.overflow =
            e.overflow || part.overflow || __builtin_add_overflow(e.size, part.size, &e.size);
        e.cyclic = e.cyclic || part.cyclic;
        e.height = std::max(e.height, part.height + 1);
        if (e.cyclic) {
          break;  // the height of a cycle means nothing
        }
      }
    }
    e.done = true;
    known_[&node] = e;
    return e;
  }

  std::unordered_map<const ast::ast_node*, entry> known_;
};

[[noreturn]] void mismatch(const char* what) {
  (void)std::fprintf(stderr, "ast_node_fuzz: %s\n", what);
  std::abort();
}

// Renders `root` in a child process, which must end with status 1 and one report; returns it.
std::string fatal_report(const ast::node_ref& root) {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) {
    mismatch("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    mismatch("fork failed");
  }
  if (pid == 0) {
    (void)::dup2(fds[1], STDERR_FILENO);
    (void)ast::to_string(root);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  std::array<char, 256> buffer{};
  for (ssize_t got = 0; (got = ::read(fds[0], buffer.data(), buffer.size())) > 0;) {
    report.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
    mismatch("a structure that cannot render did not end with status 1");
  }
  return report;
}

std::vector<ast::node_ref> build(input_reader& in) {
  std::vector<ast::node_ref> pool;
  std::size_t appended = 0;  // children appended from other nodes' lists
  while (!in.done() && pool.size() < max_nodes) {
    switch (in.byte() % 8) {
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
      case 4:  // a chain of new nodes over the newest one, to reach deep trees quickly
        if (!pool.empty()) {
          for (std::size_t links = in.byte(); links > 0 && pool.size() < max_nodes; --links) {
            ast::node_ref link = ast::make_node(in.bytes(in.byte() % 4));
            ast::add_child(link, pool.back());
            pool.push_back(link);
          }
        }
        break;
      case 5:  // levels that each hold the level below twice or more: exponential texts
        if (!pool.empty()) {
          const std::size_t copies = 2 + in.byte() % 2;
          for (std::size_t levels = in.byte() % 80; levels > 0 && pool.size() < max_nodes;
               --levels) {
            ast::node_ref level = ast::make_node(in.bytes(in.byte() % 2));
            for (std::size_t copy = 0; copy < copies; ++copy) {
              ast::add_child(level, pool.back());
            }
            pool.push_back(level);
          }
        }
        break;
      case 6:  // an edge in any direction: cycles and self-loops
        if (!pool.empty()) {
          const std::size_t parent = in.index_below(pool.size());
          ast::add_child(pool[parent], pool[in.index_below(pool.size())]);
        }
        break;
      default:  // a node's list appended to a node that is an element of a list, aliases too
        if (!pool.empty()) {
          const ast::node_ref& holder = pool[in.index_below(pool.size())];
          const ast::node_ref& source = pool[in.index_below(pool.size())];
          // Appending lists to themselves doubles them: a bound keeps the structure small.
          if (!holder->children.empty() && appended + source->children.size() <= max_appended) {
            appended += source->children.size();
            const std::size_t at = in.index_below(holder->children.size());
            ast::set_children_array(holder->children[at], source->children);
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
  const model expected = modeller().of(*root);
  if (expected.too_deep || expected.overflow) {
    const std::string report = fatal_report(root);
    const bool nested = report == "astdemo: calls nested too deep (the limit is 2000)\n";
    const bool overflowed = report == "astdemo: arithmetic overflow\n";
    if (!(expected.too_deep && nested) && !(expected.overflow && overflowed)) {
      mismatch("a structure that cannot render gave the wrong report");
    }
  } else if (expected.size <= max_rendered_size) {
    const std::string text = ast::to_string(root);
    if (text.size() != expected.size) {
      mismatch("to_string's length differs from the computed size");
    }
    std::string reference;
    render_reference(*root, reference);
    if (text != reference) {
      mismatch("to_string differs from the reference rendering");
    }
  }
  for (const ast::node_ref& node : pool) {
    node->children.clear();  // breaks every cycle, so nothing is leaked
  }
  return 0;
}
