#pragma once
/// The private temporary directory of one sandbox run: made on the host,
/// writable inside, removed with everything in it when the run ends.

#include <optional>
#include <string>

#include "common/error.hpp"

namespace tarvick::sandbox::runner {

class PrivateTmp {
 public:
  /// A new directory "tarvick-sandbox-XXXXXX" under `parent`.
  static Result<PrivateTmp> create(const std::string& parent);
  PrivateTmp(PrivateTmp&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  PrivateTmp& operator=(PrivateTmp&&) = delete;
  ~PrivateTmp();

  const std::string& path() const { return path_; }
  /// Removes the tree without following symbolic links planted in it.
  Result<void> remove();

 private:
  explicit PrivateTmp(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tarvick::sandbox::runner
