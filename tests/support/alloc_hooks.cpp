// Replaced global operator new for tests: counts allocations, and can make one fail.
#include "alloc_hooks.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Global new and delete run on malloc and free here, steered by atomics that the control functions
// set and allocations on any thread read.
std::atomic<bool> counting{false};
std::atomic<std::size_t> counted{0};
std::atomic<std::size_t> last_size{0};
std::atomic<std::size_t> until_failure{0};  // 0: none is to fail

}  // namespace

namespace alloc_hooks {

void start_counting() noexcept {
  counted = 0;
  last_size = 0;
  counting = true;
}

tally stop_counting() noexcept {
  counting = false;
  return {counted.load(), last_size.load()};
}

void fail_allocation(std::size_t n) noexcept {
  until_failure = n;
}

}  // namespace alloc_hooks

void* operator new(std::size_t size) {
  std::size_t left = until_failure.load();
  // Each allocation takes one count. After fail_allocation(2), the first call sees 2 and proceeds,
  // the second sees 1 and throws, and the 0 left behind disarms it.
  while (left != 0 && !until_failure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) {
    throw std::bad_alloc();
  }
  if (counting) {
    ++counted;
    last_size = size;
  }
  // malloc(0) may return null, which would look like exhaustion.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void operator delete(void* block) noexcept {
  std::free(block);
}

void operator delete(void* block, std::size_t /*size*/) noexcept {
  std::free(block);
}
