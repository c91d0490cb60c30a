#include "sandbox/git_protection/standing_gaps.hpp"

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "sandbox/git_protection/ledger.hpp"
#include "sandbox/git_protection/paths.hpp"

namespace tarvick::sandbox::git_protection {

std::vector<std::string> standing_gaps(const RepositoryScan& scan, const SearchBounds& bounds, std::uint64_t dropped,
                                       std::size_t named) {
  std::vector<std::string> told;
  std::size_t unread = 0;
  for (const UnreadablePath& path : scan.unreadable) {
    if (unread++ < named) {
      told.push_back(
          fmt::format("git repository search could not read {}: {}: repositories inside it are not protected",
                      shown_path(path.path), os_error_text(path.error)));
    }
  }
  if (unread > named) {
    told.push_back(
        fmt::format("git repository search could not read {} more places: repositories inside them are not protected",
                    unread - named));
  }
  // A found path cut by a bound is told with the bound, by its writable
  // path; one remembered is named, as it was protected before.
  std::size_t cut = 0;
  for (const Candidate& left : scan.left) {
    if (left.precedence != Precedence::Remembered || cut++ >= named) continue;
    std::string bound = left.target.kind == GitPathKind::Repository
                            ? grouped(bounds.repositories) + " repositories"
                            : grouped(bounds.mounts) + " git directories, hooks directories and includes";
    told.push_back(fmt::format(
        "protected git path {} is not protected at this start: the bound of {} was reached: check its hooks and "
        "configuration before running git there",
        shown_path(left.target.path), bound));
  }
  if (cut > named) {
    told.push_back(fmt::format(
        "{} more protected git paths are not protected at this start: a bound was reached: check the repositories in "
        "the writable paths before running git there",
        cut - named));
  }
  if (dropped != 0) {
    told.push_back(fmt::format(
        "the git protection record keeps at most {} git paths: {} more were not kept, and are not bound first when "
        "they come back: check the repositories in the writable paths before running git there",
        grouped(kLedgerLimit), dropped));
  }
  return told;
}

}  // namespace tarvick::sandbox::git_protection
