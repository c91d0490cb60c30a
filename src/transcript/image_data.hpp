#pragma once
/// Images arrive from the worker as Base64 text; this is the one place that
/// turns them into bytes and words the failure.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvick::transcript {

/// The image's bytes, or "worker returned invalid base64 image data: {}"
/// naming the first fault of the text (standard alphabet, strict padding).
Result<std::string> decode_image_base64(std::string_view data);

}  // namespace tarvick::transcript
