#pragma once
/// Finding R's home directory before R is loaded.

#include <filesystem>

#include "common/error.hpp"

namespace tarvick::vorrel::command {

/// The R home: `R_HOME` when it is set and valid UTF-8, else what `R RHOME`
/// prints (found on PATH). The home must exist and its `bin/R` must start.
/// On success the process environment's `R_HOME` holds the home. Changes the
/// environment: call while no other thread reads or writes it.
Result<std::filesystem::path> setup_r_home();

}  // namespace tarvick::vorrel::command
