// The astdemo program: builds the example syntax tree and prints its rendering as one line.
#include "ast_node.hpp"
#include "fatal.hpp"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The example tree, in the five globals the program is defined with, by name and so outside
// any namespace: assigned once, in order, after the signal handlers; they hold it until exit.
ast::node_ref ast_example;
std::vector<ast::node_ref> ast_example_line1_seq;
std::vector<ast::node_ref> ast_example_line2_seq;
ast::node_ref ast_example_line1;
ast::node_ref ast_example_line2;

namespace {

std::vector<ast::node_ref> make_leaves(std::initializer_list<std::string_view> labels) noexcept {
  std::vector<ast::node_ref> leaves(labels.size());
  std::transform(labels.begin(), labels.end(), leaves.begin(),
                 [](std::string_view label) { return ast::make_node(label); });
  return leaves;
}

// Writes `text` and a newline as one line under a single hold of the stream's lock, and
// flushes it. A write or flush that fails is a failure of the program, not something to pass
// over: an output that went nowhere must not end with status 0.
void print_line(const std::string& text) noexcept {
  errno = 0;
  flockfile(stdout);
  const bool written = fwrite_unlocked(text.data(), 1, text.size(), stdout) == text.size() &&
                       putc_unlocked('\n', stdout) != EOF && fflush_unlocked(stdout) == 0;
  const int error = errno;
  funlockfile(stdout);
  if (!written) {
    ast::fatal_errno("write error", error);
  }
}

// Closes standard output before the program ends, as GNU programs do: closing reports what a
// flush cannot, such as a deferred error of a network file system.
void close_stdout() noexcept {
  errno = 0;
  if (fclose(stdout) != 0) {
    ast::fatal_errno("write error", errno);
  }
}

}  // namespace

int main() {
  ast::install_signal_handlers();

  ast_example = ast::make_node();
  ast_example_line1_seq = make_leaves({"define", "x", "int", "16"});
  ast_example_line2_seq = make_leaves({"define", "y", "double", "16.2"});
  ast_example_line1 = ast::make_node();
  ast_example_line2 = ast::make_node();
  (void)ast::set_children_array(ast_example_line1, ast_example_line1_seq);
  (void)ast::set_children_array(ast_example_line2, ast_example_line2_seq);
  (void)ast::add_child(ast_example, ast_example_line1);
  (void)ast::add_child(ast_example, ast_example_line2);

  print_line(ast::to_string(ast_example));
  close_stdout();
  // Ends at once, standard output closed: the tree is the process's, and the system takes it back
  // with the rest of its memory, without a destructor or an exit handler run for it.
  _exit(0);
}
