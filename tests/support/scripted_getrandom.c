/* A getrandom that answers as the kernel does, or as a test scripts it. It replaces the C
 * library's for the program it is linked into, so the node code's calls come here. */
#define _GNU_SOURCE
#include "scripted_getrandom.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { most_replies = 16 };

static struct getrandom_reply replies[most_replies];
static size_t reply_count;
static unsigned char chosen_bytes[sizeof(uint64_t)];
static size_t next_byte; /* of chosen_bytes, for the next byte given */
static size_t calls;
static unsigned int flags_seen;

void getrandom_script(const struct getrandom_reply* script, size_t count, uint64_t chosen) {
  reply_count = count < most_replies ? count : most_replies;
  if (script != NULL) { /* none: the kernel answers; memcpy takes no null pointer */
    memcpy(replies, script, reply_count * sizeof *replies);
  }
  memcpy(chosen_bytes, &chosen, sizeof chosen_bytes);
  next_byte = 0;
  calls = 0;
  flags_seen = 0;
}

size_t getrandom_calls(void) {
  return calls;
}

unsigned int getrandom_flags(void) {
  return flags_seen;
}

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  const size_t call = calls++;
  flags_seen |= flags;
  if (reply_count == 0) {
    return syscall(SYS_getrandom, buffer, length, flags);
  }
  /* The kernel's answer goes elsewhere: a scripted failure leaves the buffer as it was. */
  unsigned char kernels[256];
  const long given =
      syscall(SYS_getrandom, kernels, length < sizeof kernels ? length : sizeof kernels, flags);
  if (given < 0) {
    return given;
  }
  const struct getrandom_reply reply = replies[call < reply_count ? call : reply_count - 1];
  if (reply.error != 0) {
    errno = reply.error;
    return -1;
  }
  size_t count = (size_t)given;
  if (reply.most < count) {
    count = reply.most;
  }
  unsigned char* bytes = buffer;
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = chosen_bytes[next_byte];
    next_byte = (next_byte + 1) % sizeof chosen_bytes;
  }
  return (ssize_t)count;
}
