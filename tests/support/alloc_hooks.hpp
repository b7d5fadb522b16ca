// Replaced global operator new for tests: counts allocations, and can make one fail.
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

// Makes the n-th allocation from now on (counting from 1) throw std::bad_alloc, as it would
// when memory is exhausted; 0 fails none.
void fail_allocation(std::size_t n) noexcept;

}  // namespace alloc_hooks
