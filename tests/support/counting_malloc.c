/* A malloc and free that count what a stretch of code allocates, can fail on request, and can
 * place blocks at chosen addresses. They replace the C library's for the program they are linked
 * into, so every allocation counts, operator new's among them; the blocks come from the C
 * library's own allocator unless they are placed. */
#define _GNU_SOURCE
#include "counting_malloc.h"

#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>

extern void* __libc_malloc(size_t size);
extern void __libc_free(void* block);

static atomic_bool counting;
static atomic_size_t calls;
static atomic_size_t last_size;
/* In bytes of this address space: counters of its width need no lock, where 64-bit ones on a
 * 32-bit machine may need libatomic. Held is since counting started; blocks made before may make
 * it negative. */
static atomic_ptrdiff_t held;
static atomic_ptrdiff_t peak;
static atomic_size_t until_failure; /* 0: none is to fail */

static uintptr_t placing_begin;
static uintptr_t placing_next;
static uintptr_t placing_end;
static int (*placing_accepts)(uintptr_t address);

void malloc_counting_start(void) {
  atomic_store(&calls, 0);
  atomic_store(&last_size, 0);
  atomic_store(&held, 0);
  atomic_store(&peak, 0);
  atomic_store(&counting, 1);
}

struct malloc_tally malloc_counting_stop(void) {
  atomic_store(&counting, 0);
  struct malloc_tally tally = {atomic_load(&calls), atomic_load(&last_size),
                               (size_t)atomic_load(&peak), atomic_load(&held)};
  return tally;
}

void malloc_placing_start(char* begin, char* end, int (*accept)(uintptr_t address)) {
  if ((uintptr_t)begin != placing_begin || (uintptr_t)end != placing_end) {
    placing_begin = (uintptr_t)begin;
    placing_next = placing_begin;
    placing_end = (uintptr_t)end;
  }
  placing_accepts = accept;
}

void malloc_placing_stop(void) {
  placing_accepts = NULL;
}

static void* placed(size_t size) {
  const size_t rounded = (size + 15) & ~(size_t)15;
  uintptr_t at = (placing_next + 15) & ~(uintptr_t)15;
  while (at < placing_end && !placing_accepts(at)) {
    at += 16;
  }
  if (at >= placing_end || placing_end - at < rounded) {
    errno = ENOMEM;
    return NULL;
  }
  placing_next = at + rounded;
  return (void*)at;
}

void malloc_fail_at(size_t n) {
  atomic_store(&until_failure, n);
}

void* malloc(size_t size) {
  size_t left = atomic_load(&until_failure);
  while (left != 0 && !atomic_compare_exchange_weak(&until_failure, &left, left - 1)) {
  }
  if (left == 1) {
    errno = ENOMEM;
    return NULL;
  }
  if (placing_accepts != NULL) {
    return placed(size);
  }
  void* block = __libc_malloc(size);
  if (block != NULL && atomic_load(&counting)) {
    atomic_fetch_add(&calls, 1);
    atomic_store(&last_size, size);
    const ptrdiff_t size_held = (ptrdiff_t)malloc_usable_size(block);
    const ptrdiff_t now = atomic_fetch_add(&held, size_held) + size_held;
    ptrdiff_t highest = atomic_load(&peak);
    while (now > highest && !atomic_compare_exchange_weak(&peak, &highest, now)) {
    }
  }
  return block;
}

void free(void* block) {
  if ((uintptr_t)block >= placing_begin && (uintptr_t)block < placing_end) {
    return;
  }
  if (block != NULL && atomic_load(&counting)) {
    atomic_fetch_sub(&held, (ptrdiff_t)malloc_usable_size(block));
  }
  __libc_free(block);
}
