#include "sandbox/git_protection/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "sandbox/git_protection/binding.hpp"
#include "sandbox/git_protection/git_config.hpp"
#include "sandbox/git_protection/git_repository.hpp"
#include "sandbox/git_protection/paths.hpp"
#include "sandbox/git_protection/remembered.hpp"
#include "sandbox/runner/bwrap_args.hpp"
#include "sandbox/runner/link_free_path.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

std::string bound_reached(const std::string& root, const std::string& bound) {
  return fmt::format("git repository search in {} stopped at {}: repositories beyond it are not protected",
                     shown_path(root), bound);
}

/// The budget of bytes reached, naming the file whose read would pass it,
/// where the system's lookup leads (an include is named through `..`): a
/// cell's large file is told where it lies.
std::string bytes_reached(const std::string& root, const std::string& bytes, const std::string& file) {
  return fmt::format(
      "git repository search in {} stopped at {} read, which {} would pass: repositories beyond it are not protected",
      shown_path(root), bytes, shown_path(resolved_path(file)));
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

/// A number of bytes in a notice: "8 MiB", or "4,096 bytes" where it is no
/// whole number of MiB.
std::string shown_bytes(std::size_t bytes) {
  if (bytes != 0 && bytes % kMiB == 0) return grouped(bytes / kMiB) + " MiB";
  return grouped(bytes) + " bytes";
}

/// The first part of the normalised `path` that does not exist; none when
/// all of it does.
std::optional<std::string> first_missing(const std::string& path) {
  std::string prefix;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    prefix = path.substr(0, end);
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) != 0) return errno == ENOENT ? std::optional(prefix) : std::nullopt;
    start = end + 1;
  }
  return std::nullopt;
}

/// The hooks git runs, by name (`man githooks`): it runs nothing else in a
/// hooks directory, so no other entry is followed (a sample, a cell's flood).
constexpr std::array<std::string_view, 28> kHookNames = {
    "applypatch-msg",     "pre-applypatch",     "post-applypatch",       "pre-commit",       "pre-merge-commit",
    "prepare-commit-msg", "commit-msg",         "post-commit",           "pre-rebase",       "post-checkout",
    "post-merge",         "pre-push",           "pre-receive",           "update",           "proc-receive",
    "post-receive",       "post-update",        "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite",       "sendemail-validate", "fsmonitor-watchman",    "p4-changelist",    "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit",      "post-index-change",
};

/// The entries of a hooks directory listed at most: past them, each name
/// git runs is looked up instead.
constexpr std::size_t kHookEntries = 256;

/// What git reads first in a directory of bare-repository shape: bound one
/// by one where it exists when the directory itself is a writable path.
constexpr std::array<std::string_view, 5> kBareRootNames = {"HEAD", "config", "config.worktree", "commondir", "hooks"};

/// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

/// The gap of a writable path of bare-repository shape, naming only what of
/// it is bound.
std::string bare_root_notice(const std::string& root, const std::vector<std::string>& kept) {
  std::string what = kept.empty() ? std::string("none of its files is")
                                  : fmt::format("only its {} {}", listed(kept), kept.size() == 1 ? "is" : "are");
  return fmt::format(
      "git repository {} is itself a writable path: {} kept read-only, so check its hooks and configuration before "
      "running git there",
      shown_path(root), what);
}

/// What git's discovery makes of one `.git` entry.
struct EntryOutcome {
  /// A repository, or counted as one (unreadable here).
  bool repository = false;
  /// Git goes on to test the directory holding it as a bare repository.
  bool falls_back = false;
  /// Why it was examined first.
  Precedence precedence = Precedence::Found;
};

/// Gathers what `scan_repositories` returns.
class RepositorySearch {
 public:
  RepositorySearch(const runner::RunnerConfig& config, const std::optional<std::string>& home, std::size_t bytes)
      : home_(home), workspace_(runner::normalise(config.workspace)), bytes_(bytes), budget_(bytes / 2) {
    for (const runner::PathAccess& entry : config.paths) {
      if (entry.writable) writable_.push_back(runner::normalise(entry.path));
    }
    for (std::string_view name : kProtectedNames) {
      if (name != ".git") kept_by_others_.push_back(joined_path(workspace_, name));
    }
    // The workspace's `.agents`, `.codex` and `.claude` are read-only in
    // the sandbox wherever a writable path holds them: no cell makes a
    // repository there, and the server's session records grow there with
    // every session. One a writable entry of its own lifts is searched.
    for (std::string& path : protected_paths(config)) {
      if (!std::string_view(path).ends_with("/.git")) read_only_.insert(std::move(path));
    }
  }

  const std::vector<std::string>& writable() const { return writable_; }
  const std::string& workspace() const { return workspace_; }

  /// Whether the search leaves the directory `path` out.
  bool skips(const std::string& path) const { return read_only_.contains(path); }

  /// Whether the budget of bytes read ran out: nothing more is read.
  bool spent() const { return budget_.spent(); }
  /// The file whose read ran out of the budget.
  const std::string& spent_on() const { return budget_.spent_on(); }

  /// Ends the reading of what is kept first (the workspace's repository and
  /// the remembered ones), which had half the budget: the search of the
  /// writable paths reads within what is left of the whole. However large a
  /// cell made the files of a repository an earlier start kept, the search
  /// still finds what was made since. The file that spent the first half,
  /// if any.
  std::optional<std::string> begin_search() {
    std::optional<std::string> spent_on;
    if (budget_.spent()) spent_on = budget_.spent_on();
    budget_ = ReadBudget(bytes_ - budget_.used());
    return spent_on;
  }

  /// Looks at the `.git` entry of `worktree` as git's discovery does, once:
  /// what came of it, also for a later call.
  EntryOutcome examine_entry(const std::string& worktree, Precedence precedence) {
    std::string path = joined_path(worktree, ".git");
    // Examined in order of precedence: what a repository names keeps the
    // precedence it was first examined with.
    if (auto known = entries_.find(path); known != entries_.end()) return known->second;
    examined_.insert(path);
    GitVerdict verdict = read_git_entry(path, budget_);
    EntryOutcome& outcome = entries_[path];
    outcome.falls_back = verdict.falls_back;
    outcome.precedence = precedence;
    // Beyond the budget: told by the bound, as what lies past the others.
    if (verdict.kind == GitVerdict::Spent) return outcome;
    struct stat status {};
    bool link = ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    if (verdict.kind == GitVerdict::Unreadable) {
      unreadable(verdict.where, verdict.error);
      // The safe side: what this process cannot read, git run by another
      // user may take for a repository. A link cannot be bound.
      if (!link && ::lstat(path.c_str(), &status) == 0) {
        add(path, GitPathKind::Repository, precedence);
        outcome.repository = true;
      }
      return outcome;
    }
    if (verdict.kind != GitVerdict::Yes || ::lstat(path.c_str(), &status) != 0) return outcome;
    if (S_ISLNK(status.st_mode)) {
      // The link itself cannot be bound; what it leads to can: the git
      // directory, or the `.git` file git reads through it.
      pointers_.push_back({path, 0, 0, verdict.git_directory, GitPathKind::Repository});
      std::string file = resolved_path(path);
      if (::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        add(file, GitPathKind::Repository, precedence);
        note_other_names(file, status);
      }
    } else {
      if (S_ISREG(status.st_mode)) note_other_names(path, status);
      add(path, GitPathKind::Repository, precedence);
    }
    if (verdict.git_directory != path) add(verdict.git_directory, GitPathKind::GitDirectory, precedence);
    repository(worktree, verdict.git_directory, precedence);
    outcome.repository = true;
    return outcome;
  }

  /// Looks at `directory` as a bare repository, once; whether it is one
  /// (or counts as one, unreadable).
  bool examine_bare(const std::string& directory, Precedence precedence) {
    if (!examined_.insert(directory).second) return false;
    GitVerdict verdict = test_git_directory(directory, budget_);
    if (verdict.kind == GitVerdict::Unreadable) unreadable(verdict.where, verdict.error);
    if (verdict.kind == GitVerdict::No || verdict.kind == GitVerdict::Spent) return false;
    add(directory, GitPathKind::Repository, precedence);
    if (std::find(writable_.begin(), writable_.end(), directory) != writable_.end()) {
      // A writable path cannot be bound whole, or the cell could not write
      // there: what git reads first is kept instead, and the gap is told at
      // every start while the shape lasts.
      for (std::string_view name : kBareRootNames) {
        std::string inner = joined_path(directory, name);
        struct stat status {};
        if (::lstat(inner.c_str(), &status) == 0) add(inner, GitPathKind::GitDirectory, precedence);
      }
      if (std::find(bare_roots_.begin(), bare_roots_.end(), directory) == bare_roots_.end())
        bare_roots_.push_back(directory);
    }
    // Git runs a bare repository's hooks in the repository itself.
    if (verdict.kind == GitVerdict::Yes) repository(directory, verdict.git_directory, precedence);
    return true;
  }

  /// Looks at `worktree` as git's discovery does: its `.git`, then the
  /// directory itself where git falls back to that; whether either is a
  /// repository.
  bool examine(const std::string& worktree, Precedence precedence) {
    EntryOutcome entry = examine_entry(worktree, precedence);
    // One git cannot read may fall back all the same (a loop of links).
    bool bare = entry.falls_back && examine_bare(worktree, precedence);
    return entry.repository || bare;
  }

  void add(const std::string& path, GitPathKind kind, Precedence precedence,
           Placeholder placeholder = Placeholder::None) {
    auto [at, added] = index_.emplace(path, candidates_.size());
    if (added) {
      candidates_.push_back({{path, placeholder, kind}, precedence});
      return;
    }
    Candidate& known = candidates_[at->second];
    known.precedence = std::min(known.precedence, precedence);
    if (known.target.placeholder == Placeholder::None) known.target.placeholder = placeholder;
    // Where git's discovery finds it for itself, it is a repository,
    // whatever else names it: it is told as one, whichever came first.
    if (kind == GitPathKind::Repository) known.target.kind = kind;
  }

  void unreadable(const std::string& path, int error) {
    if (unreadable_seen_.insert(path).second) unreadable_.push_back({path, error});
  }

  /// Whether `path` was examined already (the workspace's, a remembered
  /// one).
  bool knows(const std::string& path) const { return examined_.contains(path); }

  /// What came of the `.git` entry at `path`, if it was examined.
  std::optional<EntryOutcome> outcome(const std::string& path) const {
    auto known = entries_.find(path);
    if (known == entries_.end()) return std::nullopt;
    return known->second;
  }

  /// The writable paths of bare-repository shape.
  const std::vector<std::string>& bare_roots() const { return bare_roots_; }

  std::vector<Candidate> candidates() && { return std::move(candidates_); }
  std::vector<RememberedPath> pointers() && { return std::move(pointers_); }
  std::vector<UnreadablePath> unreadable_paths() && { return std::move(unreadable_); }
  /// What configurations name past their bounds, told at every start.
  const std::vector<std::string>& configuration_gaps() const { return configuration_gaps_; }
  std::vector<LinkedFile> linked() && { return std::move(linked_); }

 private:
  /// What the repository whose git directory is `git_directory` names: its
  /// common directory, hooks and includes.
  void repository(const std::string& worktree, const std::string& git_directory, Precedence precedence) {
    std::optional<std::string> leads_to = common_directory(git_directory, budget_);
    std::string common = leads_to.value_or(git_directory);
    if (common != git_directory) add(common, GitPathKind::GitDirectory, precedence);
    // Git takes the configuration and hooks from where `commondir` leads,
    // by whatever way: the file itself a link to one a cell can rewrite, or
    // a link in the path it names that a cell can point elsewhere. It is
    // remembered with the common directory it leads to, so that another
    // store is told, and a link's target is bound where it ends.
    std::string commondir = joined_path(git_directory, "commondir");
    struct stat status {};
    if (::lstat(commondir.c_str(), &status) == 0) {
      if (!leads_to) leads_to = commondir_leads_to(git_directory);
      pointers_.push_back({commondir, 0, 0, leads_to, GitPathKind::GitDirectory});
      if (S_ISLNK(status.st_mode)) bind_where_it_ends(commondir, GitPathKind::GitDirectory, precedence);
      note_other_names(commondir);
    }
    if (precedence == Precedence::Workspace) {
      anchor(git_directory);
      anchor(common);
    }
    configured(worktree, git_directory, common, precedence);
  }

  /// The hooks directory and included files the repository's configuration
  /// names, where the system's lookup leads: an absent one gets a
  /// placeholder, or its first absent directory does, where placeholders
  /// may be made.
  void configured(const std::string& worktree, const std::string& git_directory, const std::string& common_directory,
                  Precedence precedence) {
    RepositoryPaths named_paths =
        repository_configured_paths(worktree, git_directory, common_directory, home_, budget_);
    std::vector<ConfiguredPath> paths = std::move(named_paths.paths);
    for (std::string& gap : named_paths.gaps) {
      if (std::find(configuration_gaps_.begin(), configuration_gaps_.end(), gap) == configuration_gaps_.end()) {
        configuration_gaps_.push_back(std::move(gap));
      }
    }
    // Git follows a link where it looks by default: its hooks directory and
    // configuration, bound with their git directory, may lead elsewhere.
    // Git runs the hooks of its hooks directory, wherever it is. The common
    // directory is free of links, so one look at each name tells.
    std::set<std::string> hooks;
    for (const ConfiguredPath& own : {ConfiguredPath{common_directory + "/hooks", ConfiguredKind::Hooks},
                                      ConfiguredPath{common_directory + "/config", ConfiguredKind::Include},
                                      ConfiguredPath{git_directory + "/config.worktree", ConfiguredKind::Include}}) {
      struct stat status {};
      if (::lstat(own.path.c_str(), &status) != 0) continue;
      if (S_ISLNK(status.st_mode)) {
        paths.push_back(own);
      } else if (own.kind == ConfiguredKind::Hooks) {
        hooks.insert(own.path);
      } else {
        note_other_names(own.path, status);
      }
    }
    for (const ConfiguredPath& named : paths) {
      GitPathKind kind = named.kind == ConfiguredKind::Hooks     ? GitPathKind::Hooks
                         : named.kind == ConfiguredKind::Include ? GitPathKind::Include
                                                                 : GitPathKind::Program;
      std::string target = resolved_path(named.path);
      if (kind == GitPathKind::Hooks) hooks.insert(target);
      if (kind == GitPathKind::Include || kind == GitPathKind::Program) note_other_names(target);
      if (target != runner::normalise(named.path)) pointers_.push_back({named.path, 0, 0, target, kind});
      if (precedence == Precedence::Workspace) anchor(target);
      auto missing = first_missing(target);
      if (!missing) {
        add(target, kind, precedence);
      } else if (!placeholder_allowed(*missing)) {
        continue;
      } else if (*missing != target) {
        add(*missing, kind, precedence, Placeholder::Directory);
      } else {
        add(target, kind, precedence, kind == GitPathKind::Hooks ? Placeholder::Directory : Placeholder::File);
      }
    }
    for (const std::string& directory : hooks) each_hook(directory, precedence);
  }

  /// Each hook git would run from the hooks directory `directory`: one that
  /// is a link is bound where it ends (a script of the work tree, in a
  /// common set-up) and remembered with where it leads; one with another
  /// name is reported. The listing names the hooks there; past a bound
  /// (a cell's flood), each name git runs is looked up instead.
  void each_hook(const std::string& directory, Precedence precedence) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // Its hooks may be links this process cannot see: git run by another
      // user may follow them.
      if (errno != ENOENT && errno != ENOTDIR) unreadable(directory, errno);
      return;
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<std::string_view> names;
    std::size_t listed = 0;
    while (const struct dirent* entry = ::readdir(stream)) {
      if (++listed > kHookEntries) {
        names.assign(kHookNames.begin(), kHookNames.end());
        break;
      }
      auto known = std::find(kHookNames.begin(), kHookNames.end(), std::string_view(entry->d_name));
      if (known != kHookNames.end()) names.push_back(*known);
    }
    for (std::string_view name : names) {
      struct stat status {};
      if (::fstatat(fd, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string hook = joined_path(directory, name);
      if (S_ISLNK(status.st_mode)) {
        std::string target = bind_where_it_ends(hook, GitPathKind::Hooks, precedence);
        pointers_.push_back({hook, 0, 0, target, GitPathKind::Hooks});
        note_other_names(hook);
      } else if (S_ISREG(status.st_mode)) {
        note_other_names(hook, status);
      }
    }
    ::closedir(stream);
  }

  /// Binds what the link `name` leads to in the end, where it exists (past
  /// the writable paths it is left out with the rest); where it leads. One
  /// this process cannot reach is told: git run by another user may.
  std::string bind_where_it_ends(const std::string& name, GitPathKind kind, Precedence precedence) {
    std::string target = resolved_path(name);
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0) {
      if (!S_ISLNK(status.st_mode)) add(target, kind, precedence);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      unreadable(target, errno);
    }
    return target;
  }

  /// Reports the file git reads or runs at `path` (`status` is its own,
  /// links followed) when it has another name.
  void note_other_names(const std::string& path, const struct stat& status) {
    if (!S_ISREG(status.st_mode) || status.st_nlink < 2 || !linked_seen_.insert(path).second) return;
    linked_.push_back({path, static_cast<std::uint64_t>(status.st_nlink)});
  }
  void note_other_names(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) note_other_names(path, status);
  }

  /// Other programs keep their files in the workspace's `.agents`,
  /// `.codex` and `.claude`, which are bound read-only anyway: an empty
  /// file of ours there could stand where one of theirs must be created.
  /// One inside a `.git` is made as anywhere else, unless it would change
  /// what git takes for a repository (see `binding.hpp`); inside a
  /// repository's own git directory, bound whole, none is needed.
  bool placeholder_allowed(const std::string& path) const {
    return std::none_of(kept_by_others_.begin(), kept_by_others_.end(), [&](const std::string& directory) {
      return path == directory || runner::lies_inside(path, directory);
    });
  }

  /// Binds the topmost directory below the writable path that holds `path`,
  /// so that no rename on the way can put another `path` in its place.
  void anchor(const std::string& path) {
    const std::string* root = nullptr;
    for (const std::string& writable_path : writable_) {
      if (runner::lies_inside(path, writable_path) && (root == nullptr || writable_path.size() > root->size())) {
        root = &writable_path;
      }
    }
    if (root == nullptr) return;
    std::size_t start = *root == "/" ? 1 : root->size() + 1;
    std::string top = path.substr(0, std::min(path.find('/', start), path.size()));
    if (top == path || top == workspace_ || runner::lies_inside(workspace_, top)) return;
    struct stat status {};
    if (::lstat(top.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
    add(top, GitPathKind::Anchor, Precedence::Workspace);
  }

  const std::optional<std::string>& home_;
  std::string workspace_;
  std::vector<std::string> writable_;
  std::vector<std::string> kept_by_others_;
  std::set<std::string> read_only_;
  std::size_t bytes_;
  ReadBudget budget_;
  std::vector<Candidate> candidates_;
  std::map<std::string, std::size_t> index_;
  std::set<std::string> examined_;
  std::map<std::string, EntryOutcome> entries_;
  std::vector<std::string> bare_roots_;
  std::vector<RememberedPath> pointers_;
  std::vector<UnreadablePath> unreadable_;
  std::vector<std::string> configuration_gaps_;
  std::set<std::string> unreadable_seen_;
  std::vector<LinkedFile> linked_;
  std::set<std::string> linked_seen_;
};

struct ClosedDirectory {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

/// The type of `name` in `directory` without following a link, for a file
/// system that does not report it while listing.
unsigned char type_of(int directory, const char* name) {
  struct stat status {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(status.st_mode)) return DT_DIR;
  if (S_ISREG(status.st_mode)) return DT_REG;
  if (S_ISLNK(status.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

/// Which bounds the search of one writable path reached.
struct Reached {
  bool entries = false;
  bool repositories = false;
  bool bytes = false;
};

/// What one directory's listing shows the search.
struct Listing {
  std::vector<std::string> directories;
  bool git_entry = false;
  bool git_directory_entry = false;
  bool head = false;
};

/// Searches `root` breadth first within `bounds`.
Reached search_root(RepositorySearch& search, const std::string& root, const SearchBounds& bounds) {
  Reached reached;
  std::size_t budget = bounds.entries;
  std::size_t found = 0;
  std::deque<std::string> queue = {root};
  while (!queue.empty() && !reached.entries && !reached.repositories && !reached.bytes) {
    std::string directory = std::move(queue.front());
    queue.pop_front();
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Gone since it was listed is no secret, nor a writable file; anything
      // else hides what lies below it.
      if (errno != ENOENT && !(errno == ENOTDIR && directory == root)) search.unreadable(directory, errno);
      continue;
    }
    std::unique_ptr<DIR, ClosedDirectory> stream(::fdopendir(fd));
    if (!stream) {
      search.unreadable(directory, errno);
      ::close(fd);
      continue;
    }
    Listing listing;
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) {
        if (errno != 0) search.unreadable(directory, errno);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (budget == 0) {
        reached.entries = true;
        break;
      }
      --budget;
      unsigned char type = entry->d_type == DT_UNKNOWN ? type_of(fd, entry->d_name) : entry->d_type;
      if (name == ".git") {
        listing.git_entry = true;
        listing.git_directory_entry = type == DT_DIR;
      } else {
        listing.head = listing.head || name == "HEAD";
        if (type == DT_DIR) listing.directories.emplace_back(name);
      }
    }
    // Git looks for a `.git` first, and takes the directory itself for a
    // bare repository wherever that `.git` leads to none: missing, a link
    // to nothing, a directory that fails its test, another sandbox's empty
    // placeholder, also one examined already as remembered or the
    // workspace's. A repository's own directory is protected whole; a
    // directory named `.git` that is none may hide one.
    std::string git_path = joined_path(directory, ".git");
    EntryOutcome entry{false, true};
    if (listing.git_entry) {
      if (auto known = search.outcome(git_path)) {
        // What an earlier start kept counts towards the bound as well: the
        // search goes no further than a start without it would.
        entry = *known;
        found += entry.repository && entry.precedence == Precedence::Remembered ? 1 : 0;
      } else {
        if (found == bounds.repositories) {
          reached.repositories = true;
          break;
        }
        entry = search.examine_entry(directory, Precedence::Found);
        found += entry.repository ? 1 : 0;
      }
    }
    if (search.spent()) {
      reached.bytes = true;
      break;
    }
    if (listing.git_directory_entry && !entry.repository) listing.directories.emplace_back(".git");
    if (entry.falls_back && listing.head && !search.knows(directory)) {
      if (found == bounds.repositories) {
        reached.repositories = true;
        break;
      }
      found += search.examine_bare(directory, Precedence::Found) ? 1 : 0;
      if (search.spent()) {
        reached.bytes = true;
        break;
      }
    }
    // A bare repository is bound whole, but a cell that made one may have
    // put a repository inside it too, which git finds when it runs there:
    // it is searched all the same, to be told.
    for (const std::string& name : listing.directories) {
      std::string path = joined_path(directory, name);
      if (!search.skips(path)) queue.push_back(std::move(path));
    }
  }
  return reached;
}

}  // namespace

RepositoryScan scan_repositories(const runner::RunnerConfig& config, const std::vector<RememberedPath>& remembered,
                                 const std::optional<std::string>& home, const SearchBounds& bounds) {
  RepositoryScan scan;
  RepositorySearch search(config, home, bounds.bytes);
  // The workspace's own `.git` may name a git directory inside a writable
  // path while the workspace itself is read-only.
  search.examine(search.workspace(), Precedence::Workspace);
  for (const RememberedPath& entry : remembered) {
    // Kept first whether or not it was there at the last start: one that
    // comes back is bound before any new one.
    auto parent = runner::open_parent_without_links(entry.path);
    if (!parent) continue;
    struct stat status {};
    const char* name = parent->name.empty() ? "." : parent->name.c_str();
    if (::fstatat(parent->fd.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool link = S_ISLNK(status.st_mode);
    if (entry.kind == GitPathKind::Repository && std::string_view(entry.path).ends_with("/.git")) {
      // Git's fallback is the search's: where it no longer leads to a
      // repository, the directory holding it is tested as git tests it.
      search.examine(parent_path(entry.path), Precedence::Remembered);
      // Bound whatever git makes of it now: it was a repository.
      if (!link) search.add(entry.path, entry.kind, Precedence::Remembered);
    } else if (entry.kind == GitPathKind::Repository) {
      search.examine_bare(entry.path, Precedence::Remembered);
      if (S_ISDIR(status.st_mode)) search.add(entry.path, entry.kind, Precedence::Remembered);
    } else if (!link && entry.kind != GitPathKind::Anchor &&
               !(S_ISREG(status.st_mode) && entry.path.ends_with("/commondir"))) {
      // Each start finds the workspace's anchors anew; a `commondir` is
      // remembered for where it leads, and bound with its git directory.
      search.add(entry.path, entry.kind, Precedence::Remembered);
    }
  }
  // What is kept first stays bound whatever its reading spent, but what
  // it names anew past the file that spent its half is not known.
  if (std::optional<std::string> file = search.begin_search()) {
    scan.notices.push_back(fmt::format(
        "reading the workspace's git repository and those kept from earlier starts stopped at {} read, which {} "
        "would pass: git directories, hooks directories and includes they name past it are not protected",
        shown_bytes(bounds.bytes / 2), shown_path(resolved_path(*file))));
  }
  std::vector<std::string> cut;
  std::set<std::string> searched;
  for (const std::string& root : search.writable()) {
    if (!searched.insert(root).second) continue;
    // Spent already (on another writable path): this one is not searched
    // at all.
    Reached reached = search.spent() ? Reached{.bytes = true} : search_root(search, root, bounds);
    if (reached.entries) scan.notices.push_back(bound_reached(root, grouped(bounds.entries) + " entries"));
    if (reached.bytes) scan.notices.push_back(bytes_reached(root, shown_bytes(bounds.bytes), search.spent_on()));
    if (reached.repositories) cut.push_back(root);
  }
  std::vector<std::string> writable = search.writable();
  std::vector<Candidate> candidates = std::move(search).candidates();
  for (const Candidate& candidate : candidates) scan.found.push_back(candidate.target);
  CappedPaths capped = cap_repository_paths(std::move(candidates), writable, bounds.repositories, bounds.mounts);
  for (const std::string& root : capped.cut) {
    if (std::find(cut.begin(), cut.end(), root) == cut.end()) cut.push_back(root);
  }
  for (const std::string& root : cut) {
    scan.notices.push_back(bound_reached(root, grouped(bounds.repositories) + " repositories"));
  }
  for (const std::string& root : capped.cut_mounts) {
    scan.notices.push_back(
        fmt::format("git repository search in {} stopped at {} git directories, hooks directories and includes: "
                    "those beyond it are not protected",
                    shown_path(root), grouped(bounds.mounts)));
  }
  scan.left = std::move(capped.left);
  for (const std::string& root : search.bare_roots()) {
    std::vector<std::string> kept;
    for (std::string_view name : kBareRootNames) {
      std::string inner = joined_path(root, name);
      bool bound = std::any_of(capped.kept.begin(), capped.kept.end(),
                               [&](const RepositoryPath& path) { return path.path == inner; });
      if (bound) kept.emplace_back(name);
    }
    scan.notices.push_back(bare_root_notice(root, kept));
  }
  for (const std::string& gap : search.configuration_gaps()) scan.notices.push_back(gap);
  scan.paths = std::move(capped.kept);
  scan.pointers = std::move(search).pointers();
  scan.unreadable = std::move(search).unreadable_paths();
  scan.linked = std::move(search).linked();
  return scan;
}

}  // namespace tarvick::sandbox::git_protection
