#include "transcript/quarto_file.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarvick::transcript::quarto {
namespace {

const std::string kTemporary = ".transcript.qmd.tmp";
const std::string kDocument = "transcript.qmd";
const std::string kSpare = "transcript.qmd.spare";
const std::string kPrevious = "transcript.qmd.previous";

}  // namespace

DocumentFile::DocumentFile(std::shared_ptr<FileSystem> files, int session_dir, std::string session_path)
    : files_(std::move(files)), session_dir_(session_dir), session_path_(std::move(session_path)) {}

bool DocumentFile::open_internal() {
  if (internal_.valid()) return true;
  auto opened = files_->open_directory_at(session_dir_, "internal");
  if (!opened) return false;
  internal_ = std::move(*opened);
  return true;
}

void DocumentFile::drop_spare() {
  spare_.reset();
  if (internal_.valid()) (void)files_->remove_at(internal_.get(), kSpare);
}

std::optional<OutsideChange> DocumentFile::changed_outside() {
  if (outside_ || !shown_.valid()) return outside_;
  // A document that cannot be looked at is taken as whole; copying from it
  // then fails with the reason.
  outside_ = transcript::changed_outside(*files_, shown_.get(), size_, session_dir_, kDocument);
  return outside_;
}

void DocumentFile::start_afresh() {
  drop_spare();
  shown_.reset();
  size_ = 0;
  outside_.reset();
}

Result<void> DocumentFile::change(std::uint64_t keep, const std::vector<Piece>& pieces) {
  // Neither copy can take a change from a cut one: the shown copy has lost
  // the bytes to keep, and it would hand the cut on as the next spare. Nor
  // from one no longer under the name: the projection starts a fresh
  // document then, and says so, which a change here would not.
  if (changed_outside()) return {};
  // Every kept byte must be in the document as it is: one past its end is a
  // broken model of it, never written.
  const auto outside = [&](std::uint64_t from, std::uint64_t length) { return from > size_ || length > size_ - from; };
  if (outside(0, keep)) return fail("transcript.qmd is shorter than the part to keep");
  std::uint64_t size = keep;
  for (const Piece& piece : pieces) {
    if (const auto* kept = std::get_if<Kept>(&piece)) {
      if (outside(kept->from, kept->length)) return fail("transcript.qmd is shorter than the part to keep");
      size += kept->length;
    } else {
      size += std::get<std::string>(piece).size();
    }
  }
  Result<void> changed = spare_.valid() ? change_spare(keep, pieces, size) : rewrite(keep, pieces, size);
  // Saved over, moved or deleted while the change was written (after the
  // look above): the change fails on a file no name holds, and the
  // projection starts a fresh document at its next change, as it would have
  // had the save come a moment sooner.
  if (!changed && changed_outside()) return {};
  return changed;
}

IoResult<void> DocumentFile::write_pieces(int to, const std::vector<Piece>& pieces) {
  for (const Piece& piece : pieces) {
    IoResult<void> written;
    if (const auto* kept = std::get_if<Kept>(&piece)) {
      if (kept->length != 0) written = files_->copy_range(shown_.get(), kept->from, kept->length, to);
    } else if (const std::string& text = std::get<std::string>(piece); !text.empty()) {
      written = files_->write_all(to, text);
    }
    if (!written) return written;
  }
  return {};
}

Result<void> DocumentFile::rewrite(std::uint64_t keep, const std::vector<Piece>& pieces, std::uint64_t size) {
  const std::string temporary_path = fmt::format("{}/{}", session_path_, kTemporary);
  drop_spare();
  auto file = files_->create_file_at(session_dir_, kTemporary);
  if (!file) {
    // A stale temporary file from an earlier run goes too, so that a later
    // session in this directory does not meet it.
    (void)files_->remove_at(session_dir_, kTemporary);
    return fail(fmt::format("failed to create {}: {}", temporary_path, file.error().message()));
  }
  IoResult<void> written;
  if (keep != 0) written = files_->copy_range(shown_.get(), 0, keep, file->get());
  if (written) written = write_pieces(file->get(), pieces);
  if (!written) {
    file->reset();
    (void)files_->remove_at(session_dir_, kTemporary);
    return fail(fmt::format("failed to write {}: {}", temporary_path, written.error().message()));
  }
  if (auto renamed = files_->rename_at(session_dir_, kTemporary, kDocument); !renamed) {
    file->reset();
    (void)files_->remove_at(session_dir_, kTemporary);
    return fail(fmt::format("failed to replace {}/{} from {}: {}", session_path_, kDocument, temporary_path,
                            renamed.error().message()));
  }
  shown_ = std::move(*file);
  size_ = size;
  if (!open_internal()) return {};
  (void)files_->remove_at(internal_.get(), kSpare);
  auto spare = files_->create_file_at(internal_.get(), kSpare);
  if (!spare) return {};
  spare_ = std::move(*spare);
  if (!files_->copy_range(shown_.get(), 0, size_, spare_.get())) drop_spare();
  return {};
}

Result<void> DocumentFile::change_spare(std::uint64_t keep, const std::vector<Piece>& pieces, std::uint64_t size) {
  const std::string temporary_path = fmt::format("{}/{}", session_path_, kTemporary);
  auto replace_failed = [&](const IoError& error) {
    return fail(
        fmt::format("failed to replace {}/{} from {}: {}", session_path_, kDocument, temporary_path, error.message()));
  };
  if (auto linked = files_->link_at(spare_.get(), session_dir_, kTemporary); !linked) {
    (void)files_->remove_at(session_dir_, kTemporary);
    return fail(fmt::format("failed to create {}: {}", temporary_path, linked.error().message()));
  }
  // The kept pieces come from the shown copy, which this leaves alone.
  auto written = files_->truncate(spare_.get(), keep);
  if (written) written = write_pieces(spare_.get(), pieces);
  if (!written) {
    (void)files_->remove_at(session_dir_, kTemporary);
    drop_spare();
    return fail(fmt::format("failed to write {}: {}", temporary_path, written.error().message()));
  }
  // The shown copy keeps a name through the rename, so that it can become
  // the spare.
  if (auto linked = files_->link_at(shown_.get(), internal_.get(), kPrevious); !linked) {
    (void)files_->remove_at(session_dir_, kTemporary);
    (void)files_->remove_at(internal_.get(), kPrevious);
    drop_spare();
    return replace_failed(linked.error());
  }
  if (auto renamed = files_->rename_at(session_dir_, kTemporary, kDocument); !renamed) {
    (void)files_->remove_at(session_dir_, kTemporary);
    (void)files_->remove_at(internal_.get(), kPrevious);
    drop_spare();
    return replace_failed(renamed.error());
  }
  // Shown now: the copy that took the change. The other one catches up from
  // it and is the next spare; if that fails, the next change writes the
  // document whole.
  std::swap(shown_, spare_);
  size_ = size;
  if (!files_->rename_at(internal_.get(), kPrevious, kSpare)) {
    (void)files_->remove_at(internal_.get(), kPrevious);
    drop_spare();
    return {};
  }
  if (!files_->truncate(spare_.get(), keep) || !files_->copy_range(shown_.get(), keep, size - keep, spare_.get())) {
    drop_spare();
  }
  return {};
}

}  // namespace tarvick::transcript::quarto
