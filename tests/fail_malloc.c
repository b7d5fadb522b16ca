/* Preloaded into the program under test: makes its n-th call of malloc fail, counting from
 * the program's own start-up (after the loader's work), with n taken from the environment
 * variable ASTDEMO_FAIL_MALLOC. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);

static int counting;
static unsigned long calls;
static unsigned long failing_call;

__attribute__((constructor)) static void start_counting(void) {
  const char* text = getenv("ASTDEMO_FAIL_MALLOC");
  failing_call = text != NULL ? strtoul(text, NULL, 10) : 0;
  counting = 1;
}

void* malloc(size_t size) {
  if (counting && ++calls == failing_call) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}
