#include "common/large_blocks.hpp"

#include <malloc.h>

namespace tarvick {

void give_large_blocks_back() {
  // Setting the threshold also ends glibc's sliding of it, which is the point.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
}

}  // namespace tarvick
