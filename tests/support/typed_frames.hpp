#pragma once
// The typed frames of a launch stream as a test reads them back: a type
// byte, a 4-byte big-endian length, then the payload.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvick::testing_support {

struct TypedFrame {
  int type = 0;
  std::string payload;
};

/// The whole frames from the start of a stream, and where they end: `end`
/// short of the stream's size means the next frame is cut off (its header
/// or its payload ends early).
struct TypedFrames {
  std::vector<TypedFrame> frames;
  std::size_t end = 0;
};

inline TypedFrames split_typed_frames(std::string_view bytes) {
  TypedFrames split;
  while (bytes.size() - split.end >= 5) {
    const std::size_t at = split.end;
    std::uint32_t length = 0;
    for (std::size_t i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
    if (bytes.size() - at - 5 < length) break;
    split.frames.push_back(
        TypedFrame{static_cast<unsigned char>(bytes[at]), std::string(bytes.substr(at + 5, length))});
    split.end = at + 5 + length;
  }
  return split;
}

}  // namespace tarvick::testing_support
