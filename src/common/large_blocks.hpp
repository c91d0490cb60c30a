#pragma once
/// How the allocator keeps large blocks in a process that reads long lines.

#include <cstddef>

namespace tarvick {

/// Blocks of at least this size are mapped on their own by the allocator.
inline constexpr std::size_t kLargeBlock = 1u << 20;

/// Has the allocator map every block of at least kLargeBlock on its own, so
/// that freeing it gives its memory back to the system at once. By default
/// glibc raises that threshold to the size of the last mapped block freed (up
/// to 32 MiB) and keeps freed memory below it in its heap: a server that
/// had read five lines of 20 MB each kept 45 MiB resident afterwards, and
/// each arena can keep as much. Call once at the start of such a process,
/// before its threads start; the worker, whose R and Python allocate as they
/// please, does not.
void give_large_blocks_back();

}  // namespace tarvick
