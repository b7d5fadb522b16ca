/* A C program linked against libsidecar.so at build time, as an outside user would link it. */
#include <sidecar.h>
#include <stdio.h>

int main(void) {
  int32_t all = 1;
  for (int call = 0; call < 3; ++call) {
    all &= function() == 1;
  }
  return all ? 0 : 3;
}
