#pragma once
/// The file `transcript.qmd`: replaced whole by a rename, or changed at its
/// end (a new cell, or the last cells' options once their replies came) at a
/// cost that does not depend on what the document already holds.
///
/// A reader must only ever meet a complete document under the name, and a
/// crash at any moment must leave one there. So the document is never
/// written in place: a second copy of it, the spare (named
/// `internal/transcript.qmd.spare`), takes the new end, is renamed over the
/// shown document, and the copy it replaced becomes the spare and takes the
/// same end. Each new end is written twice; nothing before it is.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "transcript/session_files.hpp"

namespace tarvick::transcript::quarto {

/// Runs a change of the document file elsewhere (another thread); empty runs
/// it on the caller's thread before the caller goes on.
using RunDocumentWork = std::function<void(std::function<void()>)>;

class DocumentFile {
 public:
  /// `session_dir` (borrowed) holds `transcript.qmd` and `internal/`;
  /// `session_path` names it in messages.
  DocumentFile(std::shared_ptr<FileSystem> files, int session_dir, std::string session_path);

  /// Replaces the document with `text`: written to the new file
  /// ".transcript.qmd.tmp", which is renamed over it (a failure removes the
  /// temporary file). Then copies it to the spare, which only costs the
  /// cheap appends their chance when it fails.
  Result<void> replace(std::string_view text);

  /// Whether `replace_tail` may be used: the spare holds the document as
  /// shown.
  bool can_append() const { return spare_.valid(); }
  /// The size in bytes of the document as last written.
  std::uint64_t size() const { return size_; }

  /// Keeps the document's first `keep` bytes (at most `size()`) and puts
  /// `tail` after them. The spare takes the change and is linked as
  /// ".transcript.qmd.tmp", which is renamed over the document; the same
  /// failures and messages as `replace`.
  Result<void> replace_tail(std::uint64_t keep, std::string_view tail);

 private:
  void drop_spare();
  bool open_internal();

  std::shared_ptr<FileSystem> files_;
  int session_dir_;
  std::string session_path_;
  UniqueFd internal_;
  /// The file named `transcript.qmd`, as last written by us.
  UniqueFd shown_;
  /// The other copy of the same text; invalid when there is none.
  UniqueFd spare_;
  std::uint64_t size_ = 0;
};

}  // namespace tarvick::transcript::quarto
