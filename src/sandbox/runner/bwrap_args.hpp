#pragma once
/// The bubblewrap command line for a configuration: one pure function, so
/// the whole policy can be read (and tested) as an argument list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/runner/config.hpp"

namespace tarvick::sandbox::runner {

/// `path` with "." parts, repeated separators and ".." parts resolved
/// lexically; only sound for paths known to hold no symbolic link.
std::string normalise(const std::string& path);

/// Whether the normalised `path` lies strictly inside the normalised
/// `directory`.
bool lies_inside(const std::string& path, const std::string& directory);

/// What one run adds to its configuration.
struct RunFacts {
  /// A path and the descriptor that has held it since its check.
  struct HeldBind {
    std::string path;
    int fd = -1;
  };
  /// The private temporary directory, writable inside.
  std::optional<std::string> private_tmp;
  /// The descriptor holding it; -1 binds it by name.
  int private_tmp_fd = -1;
  /// The configured paths, by their normalised names, each bound from the
  /// descriptor that held it when it was checked, so that what is bound is
  /// what was checked even if another server's cell swapped the name for a
  /// link since; a read-only path held by -1 did not exist then and is left
  /// out. A path not listed is bound by name.
  std::vector<HeldBind> held_paths;
  /// Paths bound read-only whatever contains them, each from the
  /// descriptor that holds it: what is bound is what was checked, wherever
  /// it lies by then.
  using ProtectedBind = HeldBind;
  std::vector<ProtectedBind> protected_binds;
  /// A pipe bwrap reads to its end once every path is mounted and before
  /// the command starts (the file it fills is hidden under /dev/shm), so
  /// that the mounts can be checked first; -1 for none.
  int gate_fd = -1;
  /// Receives bwrap's description of the sandbox (its pid-1 process and
  /// namespaces).
  int info_fd = -1;
  /// The seccomp program bwrap installs before the command starts; -1 for
  /// none.
  int seccomp_fd = -1;
  /// Whether the kernel lists key rings in /proc/keys, which then shows an
  /// empty file inside.
  bool hide_key_listing = false;
  /// The bytes /dev/shm may hold (`shared_memory_bytes`).
  std::uint64_t shared_memory_bytes = 0;
};

/// The size of the sandbox's /dev/shm on a machine with `physical_bytes` of
/// memory: an eighth of it, at least 64 MiB and at most 1 GiB. Its pages
/// belong to no process, so the kernel cannot free them by ending the
/// worker; they stay while the sandbox lives. The bound serves shared-memory
/// arrays and process pools; beyond it a write fails with "No space left".
std::uint64_t shared_memory_bytes(std::uint64_t physical_bytes);

/// The arguments after bwrap's own name. Every namespace is new (the
/// network's too unless the policy enables it), all capabilities are
/// dropped, the command gets its own session (so it cannot push input into
/// the launcher's terminal) and dies with bwrap. /dev is read-only once
/// everything is mounted (its own memory-backed file system has no bound),
/// with /dev/shm a file system of its own of the given size. The kernel's settings under
/// /proc stay read-only even for a sandbox user the kernel takes for the
/// host's root, and so does the kernel's listing of the key rings that
/// user could see. Paths are mounted outer before inner, so a read-only path
/// inside a writable one stays read-only; a read entry for a protected path
/// gives way to its protection, which binds it whether or not it existed.
/// With a gate, /dev/shm is mounted after it.
std::vector<std::string> bwrap_arguments(const RunnerConfig& config, const RunFacts& run,
                                         const std::vector<std::string>& command);

}  // namespace tarvick::sandbox::runner
