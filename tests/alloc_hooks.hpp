// Replaced global operator new for tests: counts allocations, and can fail the n-th one.
#pragma once

#include <cstddef>

namespace alloc_hooks {

struct tally {
  std::size_t allocations = 0;
  std::size_t bytes_of_last = 0;
};

// Counts the allocations made between these two calls, on any thread.
void start_counting() noexcept;
tally stop_counting() noexcept;

}  // namespace alloc_hooks
