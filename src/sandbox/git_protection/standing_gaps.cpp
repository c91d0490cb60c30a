/*
 * Turns the gaps one scan left into sentences, in a fixed order: unreadable places, remembered
 * paths cut by a bound, files with several names, paths the record dropped. Each of the first
 * three kinds is collected in full and then passed to `tell_few` with its own limit of `named`, so
 * a long list of one kind does not use up another's share. No state is kept between calls, so a
 * gap that lasts is told again at each start.
 */
#include "sandbox/git_protection/standing_gaps.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "sandbox/git_protection/ledger.hpp"
#include "sandbox/git_protection/notices.hpp"
#include "sandbox/git_protection/paths.hpp"

namespace tarvick::sandbox::git_protection {

std::vector<std::string> standing_gaps(const RepositoryScan& scan, const SearchBounds& bounds, std::uint64_t dropped,
                                       std::size_t named) {
  std::vector<std::string> told;
  std::vector<std::string> unread;
  for (const UnreadablePath& path : scan.unreadable) {
    unread.push_back(fmt::format("git repository search could not read {}: {}: repositories inside it are not protected",
                                 shown_path(path.path), os_error_text(path.error)));
  }
  tell_few(told, std::move(unread), named, [](std::size_t more) {
    return fmt::format("git repository search could not read {} more places: repositories inside them are not protected",
                       more);
  });
  // A found path cut by a bound is told with the bound, by its writable
  // path; one remembered is named, as it was protected before.
  std::vector<std::string> cut;
  for (const Candidate& left : scan.left) {
    if (left.precedence != Precedence::Remembered) continue;
    // The kind picks the bound to quote, since repositories and the paths they name are counted
    // apart: with the default bounds a cut repository is told with "the bound of 128
    // repositories", a cut hooks directory with "the bound of 128 git directories, hooks
    // directories and includes".
    std::string bound = left.target.kind == GitPathKind::Repository
                            ? grouped(bounds.repositories) + " repositories"
                            : grouped(bounds.mounts) + " git directories, hooks directories and includes";
    cut.push_back(fmt::format(
        "protected git path {} is not protected at this start: the bound of {} was reached: check its hooks and "
        "configuration before running git there",
        shown_path(left.target.path), bound));
  }
  tell_few(told, std::move(cut), named, [](std::size_t more) {
    return fmt::format(
        "{} more protected git paths are not protected at this start: a bound was reached: check the repositories in "
        "the writable paths before running git there",
        more);
  });
  // A read-only bind keeps one name of a file: through another, made while
  // it was writable, a cell writes it all the same.
  std::vector<std::string> linked;
  for (const LinkedFile& file : scan.linked) {
    linked.push_back(fmt::format(
        "protected git path {} has another name a sandboxed cell may write (it has {} links): check its hooks and "
        "configuration before running git there",
        shown_path(file.path), file.links));
  }
  tell_few(told, std::move(linked), named, [](std::size_t more) {
    return fmt::format(
        "{} more protected git paths have another name a sandboxed cell may write: check the repositories in the "
        "writable paths before running git there",
        more);
  });
  // `dropped` arrives as a bare count without paths, so one sentence tells it, outside `tell_few`;
  // zero adds nothing.
  if (dropped != 0) {
    told.push_back(fmt::format(
        "the git protection record keeps at most {} git paths: {} more were not kept, and are not bound first when "
        "they come back: check the repositories in the writable paths before running git there",
        grouped(kLedgerLimit), dropped));
  }
  return told;
}

}  // namespace tarvick::sandbox::git_protection
