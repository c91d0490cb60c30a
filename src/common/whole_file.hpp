#pragma once
/// Reading a whole file into memory, as the small readers of settings and
/// kernel files (/proc, control groups) need it.

#include <string>

#include "common/error.hpp"

namespace tarvick {

/// The file's whole content, or the system's error text for why it cannot be
/// opened or read.
Result<std::string> read_whole_file(const std::string& path);

}  // namespace tarvick
