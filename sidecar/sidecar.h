/* The sidecar library's public interface: one C function that announces itself. */
#ifndef SIDECAR_H
#define SIDECAR_H

#include <stdint.h>

/* The library is built with hidden visibility; only what is marked here is exported. */
#if defined(__GNUC__)
#define SIDECAR_API __attribute__((visibility("default")))
#else
#define SIDECAR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes the line "executing the function..." and a newline to the caller's standard output
 * with puts(). The line is not flushed: it reaches a file or a pipe when the caller flushes
 * stdout, when the stream's buffer fills, or when the process exits normally; a terminal sees
 * it at once. Holds no state, may be called from any thread, and always returns 1, also when
 * the write fails.
 */
SIDECAR_API int32_t function(void);

#ifdef __cplusplus
}
#endif

#endif /* SIDECAR_H */
