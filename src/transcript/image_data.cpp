/*
 * Wraps the shared Base64 decoder so that a failure names the worker's image data as its source.
 */
#include "transcript/image_data.hpp"

#include <fmt/format.h>

#include "common/base64.hpp"

namespace tarvick::transcript {

Result<std::string> decode_image_base64(std::string_view data) {
  Result<std::string> decoded = base64::decode(data);
  // Only the message is carried over, behind the new prefix.
  if (!decoded) return fail(fmt::format("worker returned invalid base64 image data: {}", decoded.error().message()));
  return decoded;
}

}  // namespace tarvick::transcript
