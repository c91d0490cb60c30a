#pragma once
/// The one reader of the files the git protection's search reads to decide
/// what git takes for a repository and what a repository names: `HEAD`, a
/// `.git` file, `commondir` and configuration files. Each file is read
/// within a bound of its own, and stops as soon as what follows cannot
/// change git's answer; all of them are read within one budget of bytes for
/// the whole search of a start. A cell can make every file the search reads
/// large and link it thousands of times: without the budget every later
/// start would read all of it, however git answers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvick::sandbox::git_protection {

/// The bytes one start's search reads at most. An ordinary repository's
/// `HEAD`, `.git` file and `commondir` hold tens of bytes, and its
/// configuration a few KiB: even at the bounds (128 repositories, each
/// reading 32 configuration files of 2 KiB) a start reads 8 MiB, which the
/// page cache gives in a few milliseconds.
inline constexpr std::size_t kSearchBytes = std::size_t{8} << 20;

/// Where a read may stop before its bound.
struct ReadStops {
  /// The text must start with this: reading ends after as many bytes when
  /// it does not.
  std::string_view prefix;
  /// Nothing after the first NUL byte counts: reading ends there.
  bool at_nul = false;
};

/// What was read of one file.
struct FileText {
  /// What was read; none when the path is no regular file, could not be
  /// read, or the budget was spent before it.
  std::optional<std::string> text;
  /// The errno where the file could not be opened or read.
  int error = 0;
  /// The file holds more than was read.
  bool cut = false;
  /// The budget ran out before the file was read as far as its bound: what
  /// git makes of it is not known.
  bool spent = false;
};

/// A budget of bytes and the reads made within it.
class ReadBudget {
 public:
  explicit ReadBudget(std::size_t bytes = kSearchBytes) : bytes_(bytes), left_(bytes) {}

  /// At most `limit` bytes of the file at `path` (links followed, a FIFO
  /// not waited on), ending early where `stops` says. Once a read needs
  /// more than is left, the budget is spent for good: that read and every
  /// later one returns nothing but `spent`.
  FileText read(const std::string& path, std::size_t limit, const ReadStops& stops = {});

  /// Whether a read ran out of the budget.
  bool spent() const { return spent_; }
  /// The file whose read ran out of the budget, as the read named it: what
  /// spent it is told with the bound. Empty while the budget lasts.
  const std::string& spent_on() const { return spent_on_; }
  /// The whole budget.
  std::size_t bytes() const { return bytes_; }
  /// The bytes read so far.
  std::size_t used() const { return bytes_ - left_; }

 private:
  std::size_t bytes_;
  std::size_t left_;
  bool spent_ = false;
  std::string spent_on_;
};

}  // namespace tarvick::sandbox::git_protection
