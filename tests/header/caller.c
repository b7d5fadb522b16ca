/* A caller of the library's header in C of any standard since C89, and in C++ since C++98. */
#include <sidecar.h>

int main(void) {
  return function() == 1 ? 0 : 1;
}
