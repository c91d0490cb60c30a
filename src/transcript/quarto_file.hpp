#pragma once
/// The file `transcript.qmd`: replaced whole by a rename, or grown by a cell
/// at a cost that does not depend on what the document already holds.
///
/// A reader must only ever meet a complete document under the name, and a
/// crash at any moment must leave one there. So the document is never
/// written in place: a second copy of it, the spare (named
/// `internal/transcript.qmd.spare`), takes the new cell, is renamed over the
/// shown document, and the copy it replaced becomes the spare and takes the
/// same cell. Each new cell is written twice; nothing else is.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "transcript/session_files.hpp"

namespace tarvick::transcript::quarto {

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

  /// Whether `append` may be used: the spare holds the document as shown.
  bool can_append() const { return spare_.valid(); }

  /// Appends `tail` to the document. The spare takes it and is linked as
  /// ".transcript.qmd.tmp", which is renamed over the document; the same
  /// failures and messages as `replace`.
  Result<void> append(std::string_view tail);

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
};

}  // namespace tarvick::transcript::quarto
