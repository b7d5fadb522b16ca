// Replaced global operator new for tests: counts allocations, and can fail the n-th one.
//
// Linked into a test program, it replaces the C++ runtime's operator new. When the environment
// names ASTDEMO_FAIL_ALLOCATION=n, the n-th allocation (counting from 1) throws std::bad_alloc,
// as it would when memory is exhausted; that is how the fault tests reach every allocation.
#include "alloc_hooks.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> counted{0};
std::atomic<std::size_t> last_size{0};
std::atomic<std::size_t> made{0};

std::size_t failing_allocation() noexcept {
  static const std::size_t chosen = [] {
    const char* text = std::getenv("ASTDEMO_FAIL_ALLOCATION");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 0;
  }();
  return chosen;
}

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

}  // namespace alloc_hooks

void* operator new(std::size_t size) {
  const std::size_t number = ++made;
  if (number == failing_allocation()) {
    throw std::bad_alloc();
  }
  if (counting) {
    ++counted;
    last_size = size;
  }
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
