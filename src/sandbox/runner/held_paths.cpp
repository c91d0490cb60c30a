/*
 * Turns each configured path into one bind entry, in list order, with the open descriptors kept
 * beside them, and stops at the first path refused.
 */
#include "sandbox/runner/held_paths.hpp"

#include "sandbox/runner/link_free_path.hpp"

namespace tarvick::sandbox::runner {

Result<HeldConfiguredPaths> hold_configured_paths(const RunnerConfig& config) {
  HeldConfiguredPaths held;
  for (const PathAccess& entry : config.paths) {
    if (entry.writable) {
      auto file = hold_writable_path(entry.path);
      if (!file) return std::unexpected(file.error());
      // The entry only borrows the descriptor's number, so it is read before the move below hands
      // ownership to `fds`.
      held.binds.push_back(RunFacts::HeldBind{normalise(entry.path), file->get()});
      held.fds.push_back(std::move(*file));
    } else if (!walk_links(entry.path).links.empty()) {
      held.binds.emplace_back();
    } else {
      auto file = hold_read_only_path(entry.path);
      if (!file) return std::unexpected(file.error());
      held.binds.push_back(RunFacts::HeldBind{normalise(entry.path), *file ? (*file)->get() : -1});
      if (*file) held.fds.push_back(std::move(**file));
    }
  }
  return held;
}

}  // namespace tarvick::sandbox::runner
