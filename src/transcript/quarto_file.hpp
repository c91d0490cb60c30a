#pragma once
/// The file `transcript.qmd`: replaced whole by a rename each time it
/// changes, at a cost that does not depend on what the document already
/// holds before the first byte that changes (a new cell, the options of the
/// last cells once their replies came). What it holds is never kept in
/// memory: the bytes a change leaves as they are are copied from the file.
///
/// A reader must only ever meet a complete document under the name, and a
/// crash at any moment must leave one there. So the document is never
/// written in place: a second copy of it, the spare (named
/// `internal/transcript.qmd.spare`), takes the change from the first byte
/// that changes on, is renamed over the shown document, and the copy it
/// replaced becomes the spare and takes the same change. Each changed part
/// is written twice; nothing before it is.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "transcript/session_files.hpp"

namespace tarvick::transcript::quarto {

/// Runs a change of the document file elsewhere (another thread); empty runs
/// it on the caller's thread before the caller goes on.
using RunDocumentWork = std::function<void(std::function<void()>)>;

/// Bytes of the document as it is before a change, taken into the new one.
struct Kept {
  std::uint64_t from = 0;
  std::uint64_t length = 0;
};
/// A run of the changed document: text of its own, or kept bytes.
using Piece = std::variant<std::string, Kept>;

class DocumentFile {
 public:
  /// `session_dir` (borrowed) holds `transcript.qmd` and `internal/`;
  /// `session_path` names it in messages.
  DocumentFile(std::shared_ptr<FileSystem> files, int session_dir, std::string session_path);

  /// Keeps the document's first `keep` bytes and puts `pieces` after them;
  /// a kept piece lies within the document as it is. With a spare, the
  /// spare takes the change and is linked as ".transcript.qmd.tmp", which is
  /// renamed over the document. Without one (the first document, or a
  /// failure after a rename lost it) the new document is written whole to
  /// the new file ".transcript.qmd.tmp", renamed over it, and copied to a
  /// new spare, which only costs the cheaper changes their chance when it
  /// fails. A failure before the rename removes the temporary name and
  /// leaves the document as it was.
  /// A document another program changed (`changed_outside`) is left as it
  /// is.
  Result<void> change(std::uint64_t keep, const std::vector<Piece>& pieces);

  /// What another program did to `transcript.qmd` since this last wrote it,
  /// or since a change found it so: cut it in place, put another file at its
  /// name (as editors and `sed -i` save), moved or deleted it. The document
  /// then no longer holds its cells where they were put, or its name no
  /// longer holds the document. Only between changes.
  std::optional<OutsideChange> changed_outside();
  /// Forgets the document written so far: the next change writes a new one
  /// whole. Only between changes.
  void start_afresh();

 private:
  Result<void> change_spare(std::uint64_t keep, const std::vector<Piece>& pieces, std::uint64_t size);
  Result<void> rewrite(std::uint64_t keep, const std::vector<Piece>& pieces, std::uint64_t size);
  /// Writes the pieces at `to`'s position, kept bytes copied from the shown
  /// copy.
  IoResult<void> write_pieces(int to, const std::vector<Piece>& pieces);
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
  /// The size in bytes of the document as last written.
  std::uint64_t size_ = 0;
  /// What a change found another program did to the document.
  std::optional<OutsideChange> outside_;
};

}  // namespace tarvick::transcript::quarto
