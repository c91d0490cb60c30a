#pragma once
// Counts every byte a test program allocates with `new`, so a test can say
// how much reading something cost. It replaces the global allocation
// functions: include it in exactly one source file of a test program.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarvick::testing_support {

/// Bytes allocated with `new` since the program started.
inline std::atomic<std::size_t> allocated_bytes{0};

}  // namespace tarvick::testing_support

void* operator new(std::size_t size) {
  tarvick::testing_support::allocated_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
