#pragma once
/// What leaves git paths unprotected for as long as it lasts, told at every
/// start while it does, on the runner's standard error and in the next
/// reply: told once, it would be silent from then on, while a cell can
/// still use it. Places the search could not read (a repository made there
/// later is never found), remembered paths a bound cut at this start, files
/// git reads or runs that have another name a cell may write, and paths the
/// record had no room for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/git_protection/changes.hpp"
#include "sandbox/git_protection/search.hpp"

namespace tarvick::sandbox::git_protection {

/// The notices for the gaps `scan` left within `bounds`, and for `dropped`
/// paths the record could not keep. Each kind names `named` paths at most
/// and counts the rest, so that a cell cannot flood the reply.
std::vector<std::string> standing_gaps(const RepositoryScan& scan, const SearchBounds& bounds, std::uint64_t dropped,
                                       std::size_t named = kNamedChanges);

}  // namespace tarvick::sandbox::git_protection
