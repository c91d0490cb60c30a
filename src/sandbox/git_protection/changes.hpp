#pragma once
/// What changed among the protected git paths since the last start, told on
/// the runner's standard error and in the next reply: a cell can do some of
/// it (rename a repository aside and put a copy in its place, point a link
/// elsewhere, make a new repository, hide one where the search cannot read)
/// and nothing in the sandbox can stop that, so the next start of any
/// server says it, naming each path. A change is told once: the ledger the
/// start leaves knows it. What lasts is told at every start instead (see
/// `standing_gaps.hpp`).

#include <cstddef>
#include <string>
#include <vector>

#include "sandbox/git_protection/ledger.hpp"
#include "sandbox/git_protection/notices.hpp"
#include "sandbox/git_protection/remembered.hpp"
#include "sandbox/git_protection/search.hpp"

namespace tarvick::sandbox::git_protection {

/// The notices for what changed (the first `named`, the rest counted) between `before` (the ledger of the last
/// start) and `now`: a repository that appeared (or came back), moved (the
/// same `.git` gone from one place and appeared at another), a protected
/// path that vanished, cannot be reached (told at every start while it
/// lasts), was replaced by another file, now leads elsewhere or nowhere, no
/// longer leads to a repository, or was left unbound at the last start; a
/// hooks directory or include newly named by a configuration that already
/// holds something, or one that held nothing and holds something now at
/// the same file (a placeholder filled where a sandbox did not bind it). A
/// hooks directory or include that held nothing, before and now, is no
/// change.
std::vector<std::string> changes_since(const Ledger& before, const std::vector<PathNow>& now,
                                       std::size_t named = kNamedChanges);

}  // namespace tarvick::sandbox::git_protection
