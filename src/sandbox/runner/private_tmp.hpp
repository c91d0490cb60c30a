#pragma once
/// The private temporary directory of one sandbox run: made on the host,
/// writable inside, removed with everything in it when the run ends. A run
/// holds an exclusive lock on its directory while it lives, so the directory
/// of a run that was killed is known by the lock nobody holds and is removed
/// by the next run that uses the same parent.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace tarvick::sandbox::runner {

class PrivateTmp {
 public:
  /// A new directory "tarvick-sandbox-XXXXXX" under `parent`, locked.
  static Result<PrivateTmp> create(const std::string& parent);
  /// Removes the directories under `parent` that runs of this user left
  /// behind: named as `create` names them and locked by nobody. Failures
  /// are skipped; a leftover costs only space.
  static void sweep(const std::string& parent);
  PrivateTmp(PrivateTmp&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), lock_(std::move(other.lock_)) {}
  PrivateTmp& operator=(PrivateTmp&&) = delete;
  ~PrivateTmp();

  const std::string& path() const { return path_; }
  /// The directory as it was made, open for as long as the run lives.
  int fd() const { return lock_.get(); }
  /// Removes the tree without following symbolic links planted in it.
  Result<void> remove();

 private:
  PrivateTmp(std::string path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  /// The directory itself, locked for as long as the run lives.
  UniqueFd lock_;
};

}  // namespace tarvick::sandbox::runner
