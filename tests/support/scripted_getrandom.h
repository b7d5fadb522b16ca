/* A getrandom that answers as the kernel does, or as a test scripts it. */
#ifndef SCRIPTED_GETRANDOM_H
#define SCRIPTED_GETRANDOM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What one call answers: with `error`, it fails with that errno; otherwise it gives at most
 * `most` bytes (SIZE_MAX: every byte asked), none at all with 0. */
struct getrandom_reply {
  int error;
  size_t most;
};

/* From now on the n-th call (from 0) answers replies[n], or the last of them once they are used
 * up, giving the bytes of `chosen` (its 8 bytes in memory order, over and over) in place of the
 * kernel's. With no replies, the kernel answers every call, as it does until the first script.
 * The kernel checks each call's arguments first, as at any call of its own; a scripted call is
 * given at most 256 bytes. */
void getrandom_script(const struct getrandom_reply* replies, size_t count, uint64_t chosen);

/* The calls since the last script, and their flags, or-ed. */
size_t getrandom_calls(void);
unsigned int getrandom_flags(void);

#ifdef __cplusplus
}
#endif

#endif /* SCRIPTED_GETRANDOM_H */
