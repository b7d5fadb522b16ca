/* Preloaded into the program under test: makes its n-th call of malloc fail, counting from
 * the program's own start-up (after the loader's work), with n taken from the environment
 * variable ASTDEMO_FAIL_MALLOC; with ASTDEMO_FAIL_MALLOC_SIGINT set, that call raises SIGINT
 * instead, as a Ctrl-C at that moment would. When that call happens, the file named by
 * ASTDEMO_FAIL_MALLOC_MARK is created, so the caller can tell a run that reached its n-th
 * allocation from one that made fewer. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);

static int counting;
static unsigned long calls;
static unsigned long failing_call;
static const char* mark_path;
static int interrupt;

__attribute__((constructor)) static void start_counting(void) {
  const char* text = getenv("ASTDEMO_FAIL_MALLOC");
  failing_call = text != NULL ? strtoul(text, NULL, 10) : 0;
  mark_path = getenv("ASTDEMO_FAIL_MALLOC_MARK");
  interrupt = getenv("ASTDEMO_FAIL_MALLOC_SIGINT") != NULL;
  counting = 1;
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
