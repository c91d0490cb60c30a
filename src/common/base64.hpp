#pragma once
/// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvick::base64 {

std::string encode(std::string_view bytes);

/// Strict decoding: only the standard alphabet, a length that is a multiple
/// of four, "=" padding only at the end, and no stray bits in the last
/// character. No whitespace is skipped. The failure names the first fault.
Result<std::string> decode(std::string_view text);

}  // namespace tarvick::base64
