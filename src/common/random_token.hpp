#pragma once
/// Random names that nobody can guess: owned containers, build directories.

#include <string>

#include "common/error.hpp"

namespace tarvick {

/// 32 lowercase hex digits from 16 bytes of /dev/urandom; fails with the
/// system's error text.
Result<std::string> random_token();

}  // namespace tarvick
