/* The astdemo job written in plain C, as the floor for the program's start-up cost: the same
 * six handlers on an alternate stack, the same tree built with malloc, the same sized
 * rendering, and the same locked, checked write. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

struct node {
  char* label;
  size_t label_size;
  struct node** children;
  size_t count;
};

static const int handled[] = {SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGPIPE};
static const char* const reports[] = {
    "baseline: fatal signal SIGINT (interrupted)\n",
    "baseline: fatal signal SIGSEGV (segmentation fault)\n",
    "baseline: fatal signal SIGABRT (aborted)\n",
    "baseline: fatal signal SIGFPE (floating-point exception)\n",
    "baseline: fatal signal SIGILL (illegal instruction)\n",
    "baseline: fatal signal SIGPIPE (broken pipe)\n",
};
enum { handled_count = sizeof handled / sizeof handled[0] };

static void fail(const char* what) {
  (void)!write(STDERR_FILENO, what, strlen(what));
  _exit(1);
}

static void on_signal(int signo) {
  for (size_t i = 0; i < handled_count; ++i) {
    if (handled[i] == signo) {
      (void)!write(STDERR_FILENO, reports[i], strlen(reports[i]));
    }
  }
  _exit(1);
}

static void install_handlers(void) {
  const long asked = sysconf(_SC_SIGSTKSZ);
  const size_t size = asked > 65536 ? (size_t)asked : 65536;
  void* stack_memory =
      mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack_memory == MAP_FAILED) {
    fail("baseline: out of memory\n");
  }
  stack_t stack = {.ss_sp = stack_memory, .ss_size = size};
  if (sigaltstack(&stack, NULL) != 0) {
    fail("baseline: cannot set up the signal stack\n");
  }
  struct sigaction action = {.sa_handler = on_signal, .sa_flags = SA_ONSTACK};
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < handled_count; ++i) {
    sigaddset(&action.sa_mask, handled[i]);
  }
  for (size_t i = 0; i < handled_count; ++i) {
    if (sigaction(handled[i], &action, NULL) != 0) {
      fail("baseline: cannot install a signal handler\n");
    }
  }
  if (sigprocmask(SIG_UNBLOCK, &action.sa_mask, NULL) != 0) {
    fail("baseline: cannot unblock the handled signals\n");
  }
}

static struct node* make_node(const char* label) {
  struct node* node = calloc(1, sizeof *node);
  if (node == NULL) {
    fail("baseline: out of memory\n");
  }
  node->label_size = strlen(label);
  node->label = malloc(node->label_size + 1);
  if (node->label == NULL) {
    fail("baseline: out of memory\n");
  }
  memcpy(node->label, label, node->label_size + 1);
  return node;
}

static void add_child(struct node* parent, struct node* child) {
  struct node** grown = realloc(parent->children, (parent->count + 1) * sizeof *grown);
  if (grown == NULL) {
    fail("baseline: out of memory\n");
  }
  grown[parent->count++] = child;
  parent->children = grown;
}

static size_t rendered_size(const struct node* node) {
  size_t size = node->label_size;
  if (node->count > 0) {
    size += node->count + 1;
    for (size_t i = 0; i < node->count; ++i) {
      size += rendered_size(node->children[i]);
    }
  }
  return size;
}

static char* render(const struct node* node, char* out) {
  memcpy(out, node->label, node->label_size);
  out += node->label_size;
  if (node->count > 0) {
    *out++ = '(';
    for (size_t i = 0; i < node->count; ++i) {
      if (i != 0) {
        *out++ = ' ';
      }
      out = render(node->children[i], out);
    }
    *out++ = ')';
  }
  return out;
}

/* The tree, held until the process ends, as the program's globals hold its own. */
static struct node* root;

int main(void) {
  install_handlers();
  static const char* const lines[2][4] = {{"define", "x", "int", "16"},
                                          {"define", "y", "double", "16.2"}};
  root = make_node("");
  for (size_t line = 0; line < 2; ++line) {
    struct node* inner = make_node("");
    for (size_t leaf = 0; leaf < 4; ++leaf) {
      add_child(inner, make_node(lines[line][leaf]));
    }
    add_child(root, inner);
  }
  const size_t size = rendered_size(root);
  char* text = malloc(size);
  if (text == NULL) {
    fail("baseline: out of memory\n");
  }
  render(root, text);

  errno = 0;
  flockfile(stdout);
  const int written = fwrite_unlocked(text, 1, size, stdout) == size &&
                      putc_unlocked('\n', stdout) != EOF && fflush_unlocked(stdout) == 0;
  funlockfile(stdout);
  free(text); /* as the program's text, which lives until it has been printed */
  if (!written || fclose(stdout) != 0) {
    fail("baseline: write error\n");
  }
  return 0;
}
