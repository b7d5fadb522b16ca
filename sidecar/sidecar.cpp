// The sidecar library: its one exported function.
#include "sidecar.h"

#include <stdio.h>

int32_t function(void) {
  // A failed write is deliberately not reported: the result is 1 in every case, and callers
  // rely on exactly that.
  (void)puts("executing the function...");
  return 1;
}
