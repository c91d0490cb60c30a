#pragma once
/// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).

#include <string>
#include <string_view>

namespace tarvick::base64 {

std::string encode(std::string_view bytes);

}  // namespace tarvick::base64
