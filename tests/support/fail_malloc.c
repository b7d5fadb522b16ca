/* Preloaded into the program under test: makes the n-th call of malloc that its main() makes,
 * directly or not, fail, with n taken from the environment variable ASTDEMO_FAIL_MALLOC; with
 * ASTDEMO_FAIL_MALLOC_SIGINT set, that call raises SIGINT instead, as a Ctrl-C at that moment
 * would. Calls before main() (the C++ runtime's own start-up) are not counted. When the n-th
 * call happens, the file named by ASTDEMO_FAIL_MALLOC_MARK is created, so the caller can tell a
 * run that reached its n-th allocation from one that made fewer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);

typedef int main_function(int argc, char** argv, char** environment);
typedef int start_function(main_function* main, int argc, char** argv, void (*init)(void),
                           void (*fini)(void), void (*loader_fini)(void), void* stack_end);

static int counting;
static unsigned long calls;
static unsigned long failing_call;
static const char* mark_path;
static int interrupt;
static main_function* program_main;

static int counted_main(int argc, char** argv, char** environment) {
  const char* text = getenv("ASTDEMO_FAIL_MALLOC");
  failing_call = text != NULL ? strtoul(text, NULL, 10) : 0;
  mark_path = getenv("ASTDEMO_FAIL_MALLOC_MARK");
  interrupt = getenv("ASTDEMO_FAIL_MALLOC_SIGINT") != NULL;
  counting = 1;
  return program_main(argc, argv, environment);
}

/* The C library's start-up calls main() through this, once the program's initialisers have run. */
int __libc_start_main(main_function* main, int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*loader_fini)(void), void* stack_end) {
  void* symbol = dlsym(RTLD_NEXT, "__libc_start_main");
  start_function* start = NULL;
  memcpy(&start, &symbol, sizeof start); /* a function pointer from dlsym's object pointer */
  program_main = main;
  return start(counted_main, argc, argv, init, fini, loader_fini, stack_end);
}

void* malloc(size_t size) {
  if (counting && ++calls == failing_call) {
    if (mark_path != NULL) {
      const int fd = open(mark_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)close(fd);
      }
    }
    if (interrupt) {
      (void)raise(SIGINT);
    } else {
      errno = ENOMEM;
      return NULL;
    }
  }
  return __libc_malloc(size);
}
