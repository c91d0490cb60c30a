#pragma once
/// The process environment that Python, matplotlib and reticulate read when
/// they start in the worker: the user's matplotlib configuration pinned, a
/// private matplotlib directory under R's temporary directory seeded with
/// the user's font-list caches, a wide console, no network for `uv`, and
/// reticulate's own output remapping off (the console services do it).

#include <string>

#include "common/error.hpp"

namespace tarvick::worker_core {

/// Prepares the environment once per process; "Matplotlib directory is
/// already configured" the second time, the operating-system error of a
/// variable that cannot be set.
Result<void> prepare_process_environment(const std::string& r_temp_directory);

/// Copies the user's matplotlib font-list caches into the private directory
/// when they are not there yet. Never fails; does nothing before the
/// environment is prepared.
void copy_font_caches() noexcept;

}  // namespace tarvick::worker_core
