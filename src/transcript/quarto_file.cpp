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

Result<void> DocumentFile::replace(std::string_view text) {
  const std::string temporary_path = fmt::format("{}/{}", session_path_, kTemporary);
  drop_spare();
  auto file = files_->create_file_at(session_dir_, kTemporary);
  if (!file) {
    // A stale temporary file from an earlier run goes too, so that a later
    // session in this directory does not meet it.
    (void)files_->remove_at(session_dir_, kTemporary);
    return fail(fmt::format("failed to create {}: {}", temporary_path, file.error().message()));
  }
  if (auto written = files_->write_all(file->get(), text); !written) {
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
  size_ = text.size();
  if (!open_internal()) return {};
  (void)files_->remove_at(internal_.get(), kSpare);
  auto spare = files_->create_file_at(internal_.get(), kSpare);
  if (!spare) return {};
  spare_ = std::move(*spare);
  if (!files_->write_all(spare_.get(), text)) drop_spare();
  return {};
}

Result<void> DocumentFile::replace_tail(std::uint64_t keep, std::string_view tail) {
  const std::string temporary_path = fmt::format("{}/{}", session_path_, kTemporary);
  auto replace_failed = [&](const IoError& error) {
    return fail(
        fmt::format("failed to replace {}/{} from {}: {}", session_path_, kDocument, temporary_path, error.message()));
  };
  if (!spare_.valid() || !shown_.valid()) return fail("transcript.qmd has no spare copy to change");
  if (keep > size_) return fail("transcript.qmd is shorter than the part to keep");
  if (auto linked = files_->link_at(spare_.get(), session_dir_, kTemporary); !linked) {
    (void)files_->remove_at(session_dir_, kTemporary);
    return fail(fmt::format("failed to create {}: {}", temporary_path, linked.error().message()));
  }
  auto written = files_->truncate(spare_.get(), keep);
  if (written) written = files_->write_all(spare_.get(), tail);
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
  // Shown now: the copy that took the tail. The other one catches up and is
  // the next spare; if that fails, the next change replaces the document
  // whole.
  std::swap(shown_, spare_);
  size_ = keep + tail.size();
  if (!files_->rename_at(internal_.get(), kPrevious, kSpare)) {
    (void)files_->remove_at(internal_.get(), kPrevious);
    drop_spare();
    return {};
  }
  if (!files_->truncate(spare_.get(), keep) || !files_->write_all(spare_.get(), tail)) drop_spare();
  return {};
}

}  // namespace tarvick::transcript::quarto
