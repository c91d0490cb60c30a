#pragma once
// What the output benchmarks share: the resident memory of this process, and
// the worker output they push.

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace tarvick::bench {

/// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      long value = 0;
      status >> value;
      return value;
    }
  }
  return -1;
}

constexpr std::size_t kChunkSize = 64 * 1024;

/// About 1 MiB of whole lines of the given kind, followed by a copy of its
/// first 64 KiB, so that chunks taken one after another around it form one
/// continuous stream. Chunk ends cut through multi-byte characters.
inline std::string make_stream(const std::string& kind) {
  std::string text;
  for (std::size_t line = 0; text.size() < 1024 * 1024; ++line) {
    if (kind == "long-line") {
      text += "progress of a line that never ends ";
    } else if (kind == "multibyte") {
      text += "Zeile " + std::to_string(line) + ": gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80 ";
      text += "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n";
    } else {
      text += "[" + std::to_string(line) + "] iteration finished, loss=0.0" + std::to_string(line % 97) +
              " accuracy=0.9" + std::to_string(line % 89) + "\n";
    }
  }
  std::size_t period = text.size();
  text += text.substr(0, kChunkSize);
  text.resize(period + kChunkSize);
  return text;
}

/// Chunks of `kChunkSize` bytes taken one after another from a stream of
/// `make_stream`, so that they read as one continuous output.
class Chunks {
 public:
  explicit Chunks(std::string stream) : stream_(std::move(stream)), period_(stream_.size() - kChunkSize) {}
  std::string_view next() {
    std::string_view chunk = std::string_view(stream_).substr(at_, kChunkSize);
    at_ = (at_ + kChunkSize) % period_;
    return chunk;
  }
  /// Starts again from the first chunk.
  void restart() { at_ = 0; }

 private:
  std::string stream_;
  std::size_t period_;
  std::size_t at_ = 0;
};

}  // namespace tarvick::bench
