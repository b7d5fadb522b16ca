/* A malloc and free that count what a stretch of code allocates, can fail on request, and can place
 * blocks at chosen addresses. */
#ifndef COUNTING_MALLOC_H
#define COUNTING_MALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct malloc_tally {
  size_t calls;     /* malloc calls */
  size_t last_size; /* the size asked of the last one */
  size_t peak;      /* the most bytes held at once beyond what was held at the start */
  long long held;   /* the bytes held at the stop beyond those held at the start */
};

/* Counts the calls made between these two, on any thread. Blocks are measured by their usable
 * size, so the peak includes the allocator's rounding. */
void malloc_counting_start(void);
struct malloc_tally malloc_counting_stop(void);

/* Until malloc_placing_stop(), every block malloc gives comes from [begin, end) instead: at the
 * first address from where the last one ended, on a 16-byte boundary, that `accept` takes, or
 * none (ENOMEM) once the range is used up; placing in the same range again goes on after the last
 * block placed there. free leaves those blocks alone. One thread at a time. */
void malloc_placing_start(char* begin, char* end, int (*accept)(uintptr_t address));
void malloc_placing_stop(void);

/* Makes the n-th call of malloc from now on (counting from 1) fail, as it does when memory is
 * exhausted; 0 fails none. */
void malloc_fail_at(size_t n);

#ifdef __cplusplus
}
#endif

#endif /* COUNTING_MALLOC_H */
