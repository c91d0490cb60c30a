/*
 * Sorts the candidates once, then makes a single greedy pass that keeps, cuts or drops each. The
 * pass relies on that order: the path sets and the two counters carry earlier decisions forward.
 * Workspace entries skip the counting but still cover later paths beneath them.
 */
#include "sandbox/git_protection/candidates.hpp"

#include <algorithm>
#include <set>

#include "sandbox/runner/bwrap_args.hpp"

namespace tarvick::sandbox::git_protection {

CappedPaths cap_repository_paths(std::vector<Candidate> candidates, const std::vector<std::string>& writable,
                                 std::size_t repositories, std::size_t mounts) {
  // Depth is 0 for the other precedences, so the stable sort leaves those in the order given.
  auto depth = [](const Candidate& candidate) {
    return candidate.precedence == Precedence::Found
               ? std::count(candidate.target.path.begin(), candidate.target.path.end(), '/')
               : 0;
  };
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.precedence != b.precedence) return a.precedence < b.precedence;
    return depth(a) < depth(b);
  });
  CappedPaths capped;
  std::set<std::string> taken;
  std::set<std::string> left;
  std::size_t counted_repositories = 0;
  std::size_t counted_mounts = 0;
  for (Candidate& candidate : candidates) {
    const std::string& path = candidate.target.path;
    const std::string* root = nullptr;
    bool lifted = false;
    for (const std::string& writable_path : writable) {
      lifted = lifted || writable_path == path;
      if (runner::lies_inside(path, writable_path) && (root == nullptr || writable_path.size() > root->size())) {
        root = &writable_path;
      }
    }
    if (root == nullptr || lifted || taken.contains(path) || left.contains(path)) continue;
    bool covered = false;
    // Starting at 1 skips the leading slash; for `/w/a/.git` this tests `/w` and `/w/a`. A cut
    // path is not in `taken`, so it covers nothing.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos && !covered;
         slash = path.find('/', slash + 1)) {
      covered = taken.contains(path.substr(0, slash));
    }
    if (covered) continue;
    if (candidate.precedence != Precedence::Workspace) {
      bool repository = candidate.target.kind == GitPathKind::Repository;
      std::size_t& counted = repository ? counted_repositories : counted_mounts;
      // With `repositories` 1, `/w/a/.git` is kept and the deeper `/w/x/y/.git` is cut, naming
      // `/w` once.
      if (counted == (repository ? repositories : mounts)) {
        std::vector<std::string>& cut = repository ? capped.cut : capped.cut_mounts;
        if (std::find(cut.begin(), cut.end(), *root) == cut.end()) cut.push_back(*root);
        // Recorded before the move below, since `path` refers into `candidate`; a later duplicate
        // is then skipped, even one of another kind.
        left.insert(path);
        capped.left.push_back(std::move(candidate));
        continue;
      }
      ++counted;
    }
    taken.insert(path);
    capped.kept.push_back(std::move(candidate.target));
  }
  return capped;
}

}  // namespace tarvick::sandbox::git_protection
