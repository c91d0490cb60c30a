#pragma once
/// The paths a git repository's configuration makes git read or run from:
/// `core.hooksPath` (where its hooks are taken from), the files that
/// `include.path` and `includeIf.<condition>.path` pull in, and the programs
/// that keys such as `core.fsmonitor` or `core.editor` name by a path. A
/// host `git` runs what lies there, so those of them that a sandboxed cell
/// could write are kept read-only like the repository itself. The
/// configuration is read as git reads it, includes followed within bounds;
/// every condition counts as met, since which one holds depends on how git
/// is run later. What lies past a bound is told, not guessed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/git_protection/read_budget.hpp"

namespace tarvick::sandbox::git_protection {

/// One `key = value` of a configuration file. Section and key names are in
/// lower case, as git compares them; the subsection is as written.
struct GitSetting {
  std::string section;
  std::optional<std::string> subsection;
  std::string key;
  /// None for a key written without "=".
  std::optional<std::string> value;
  friend bool operator==(const GitSetting&, const GitSetting&) = default;
};

/// The settings of a configuration file's text in order, as git's parser
/// reads them (comments, quotes, escapes, continued lines, "[section
/// "subsection"]" and "[section.subsection]" headers). Text from the first
/// fault on (which git refuses the whole file for) adds nothing. A key
/// before any section is a setting of no section, as git takes it; a name
/// or value holding a NUL byte ends there, as git's does.
std::vector<GitSetting> parse_git_config(std::string_view text);

/// The name git gives a setting: "section.subsection.key", or the key alone
/// for one before any section.
std::string setting_name(const GitSetting& setting);

enum class ConfiguredKind {
  /// A directory of hooks (`core.hooksPath`).
  Hooks,
  /// A configuration file pulled in (`include.path`, `includeIf.*.path`).
  Include,
  /// A program a key names by a path (`core.fsmonitor`, `core.editor`,
  /// `alias.*` starting with "!", ...): git runs the file that lies there.
  Program,
};

/// A path named by a setting, made absolute as git does: `~/` and `~` from
/// the home directory, a relative hooks path or program from the working
/// tree's root (git runs them there), a relative include from the directory
/// of the file that names it. Not normalised: ".." is taken after symbolic
/// links, as the system does.
struct ConfiguredPath {
  std::string path;
  ConfiguredKind kind = ConfiguredKind::Hooks;
  friend bool operator==(const ConfiguredPath&, const ConfiguredPath&) = default;
};

/// The configured paths of the settings of `file` (an absolute path) for
/// the working trees `worktrees` (a relative hooks path or program is taken
/// from each). A value git would refuse (empty, `~user` of an unknown user,
/// `~` without a home) names nothing; so does a program named without a
/// "/" (git looks it up in PATH) and a command whose first word is a
/// program so named, whatever paths it mentions later.
std::vector<ConfiguredPath> configured_paths(const std::vector<GitSetting>& settings, const std::string& file,
                                             const std::vector<std::string>& worktrees,
                                             const std::optional<std::string>& home);
/// The same for one working tree.
std::vector<ConfiguredPath> configured_paths(const std::vector<GitSetting>& settings, const std::string& file,
                                             const std::string& worktree, const std::optional<std::string>& home);

/// How far includes are followed: git's own nesting limit (past it git
/// refuses the configuration), a bound on the files read for one
/// repository, and a bound on the bytes of one file (git has none).
struct IncludeBounds {
  int depth = 10;
  std::size_t files = 32;
  std::size_t file_bytes = std::size_t{1} << 20;
};

/// What a repository's configuration names, and what of it could not be
/// read within the bounds.
struct RepositoryPaths {
  std::vector<ConfiguredPath> paths;
  /// A notice for each configuration file left unread for a bound: what it
  /// names is not protected. Told at every start while it lasts.
  std::vector<std::string> gaps;
  friend bool operator==(const RepositoryPaths&, const RepositoryPaths&) = default;
};

/// The configured paths of a repository with the working tree `worktree`:
/// from its `config` (in `common_directory`) and `config.worktree` (in
/// `git_directory`), and from every file they include, in the order git
/// reads them, each read whole within `budget`. Files that cannot be read
/// (absent, not regular) add nothing but their own path; a file past the
/// bound of bytes, or past the bound of files, adds nothing but its path
/// and a gap; where the budget runs out, reading stops. Where
/// `core.worktree` names another working tree, a relative hooks path or
/// program is taken from there too: git runs them from there when it is
/// run inside that tree, from where it is run otherwise.
RepositoryPaths repository_configured_paths(const std::string& worktree, const std::string& git_directory,
                                            const std::string& common_directory, const std::optional<std::string>& home,
                                            ReadBudget& budget, const IncludeBounds& bounds = {});
/// The same within a budget of its own, for one repository.
RepositoryPaths repository_configured_paths(const std::string& worktree, const std::string& git_directory,
                                            const std::string& common_directory, const std::optional<std::string>& home,
                                            const IncludeBounds& bounds = {});

}  // namespace tarvick::sandbox::git_protection
