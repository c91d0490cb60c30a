#pragma once
/// Pre-exec steps that keep a started program from inheriting descriptors:
/// after them it holds only standard input, output and error (and whatever
/// the spawner placed there or asked to keep). They run in a forked child:
/// system calls only.

#include <span>

namespace tarvick::process {

/// Marks every descriptor from 3 up close-on-exec with one close_range call;
/// when the system refuses or does not know the call (EPERM, EINVAL, ENOSYS)
/// falls back to `close_inherited`. Returns 0 or an errno value.
int close_inherited_pre_exec();

/// The fallback: walks /proc/self/fd and marks each descriptor above 2 that
/// is not yet close-on-exec. Returns 0 or an errno value.
int close_inherited();

/// The same two steps, leaving the descriptors in `keep` as they are (a
/// relay's worker keeps its two sideband descriptors).
int close_inherited_pre_exec_except(std::span<const int> keep);
int close_inherited_except(std::span<const int> keep);

}  // namespace tarvick::process
