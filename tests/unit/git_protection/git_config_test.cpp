// The paths a repository's git configuration names: the configuration read
// as git reads it, the hooks and include paths made absolute as git makes
// them, and includes followed within bounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/git_protection/git_config.hpp"
#include "sandbox/git_protection/read_budget.hpp"
#include "sandbox/git_protection/search.hpp"
#include "sandbox/runner/config.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDirectory;

// Compares the settings and paths read from git configuration, as whole lists, with expected
// values, so order, duplicates and extra entries matter as much as content. The first three tests
// are tables that hand text or ready-made settings straight to the parser and the path maker. The
// fixture tests write real files and follow includes through them under limits on depth, file
// count and bytes, then check both the paths found and the messages about what was left unread.
// The last test runs the whole repository search over such a tree. Expected settings carry section
// and key names in lower case, because that is how the parser returns them.
GitSetting core(const char* key, std::optional<std::string> value) {
  return {"core", std::nullopt, key, std::move(value)};
}

// A fault ends the reading but does not discard what came before it: with a bad escape on the
// third line, the setting `x = 1` from the second is still expected. Rows with a fault therefore
// expect the settings before it, which may be none.
TEST(ParseGitConfig, ReadsSettingsAsGitDoes) {
  struct Row {
    const char* why;
    // A `std::string`, not a C string, so that a row can hold a NUL byte. Such a row must pass its
    // exact length: `[core]\n` is 7 bytes, `x = a` 5, the NUL, `b` and line end 3, and `y = 1\n`
    // 6, which makes 21. A wrong count would cut the text or read past the literal.
    std::string text;
    std::vector<GitSetting> expected;
  };
  for (const Row& row : {
           // In the row on blanks between words, the quoted part turns `\t` into a real tab, while
           // outside quotes each blank becomes one space: two spaces, a tab and a space between
           // `x` and `y` give four spaces. The blanks after `y` are dropped. A value that is empty
           // after `=` is an empty string, but a key with no `=` has no value at all, and the two
           // must stay distinct.
           Row{"a plain setting", "[core]\n\thooksPath = .githooks\n", {core("hookspath", ".githooks")}},
           Row{"names in any case, a quoted value, a comment",
               "[Core]\nHooksPath=\"my hooks\" # why\n",
               {core("hookspath", "my hooks")}},
           Row{"a subsection kept as written",
               "[includeIf \"gitdir:~/Work/\"]\n  path = ../work.inc ; note\n",
               {{"includeif", "gitdir:~/Work/", "path", "../work.inc"}}},
           Row{"the older subsection form, in lower case",
               "[Branch.Main]\nremote = o\n",
               {{"branch", "main", "remote", "o"}}},
           Row{"an escaped quote in a subsection",
               "[includeIf \"gitdir:a\\\"b\"]\npath = p\n",
               {{"includeif", "gitdir:a\"b", "path", "p"}}},
           Row{"a continued line", "[include]\npath = a\\\n b\n", {{"include", std::nullopt, "path", "a b"}}},
           Row{"escapes, quotes and blanks between words",
               "[core]\nhooksPath = \"tab\\there\" x  \t y  \n",
               {core("hookspath", "tab\there x    y")}},
           Row{"comment characters inside quotes", "[core]\nhooksPath = \"a#b;c\"\n", {core("hookspath", "a#b;c")}},
           Row{"a setting on the header's line", "[core] hooksPath = same-line", {core("hookspath", "same-line")}},
           Row{"a key without a value",
               "[core]\nbare\nhooksPath=h",
               {core("bare", std::nullopt), core("hookspath", "h")}},
           Row{"line ends of another system and a byte order mark",
               "\xEF\xBB\xBF[core]\r\nhooksPath = x\r\n",
               {core("hookspath", "x")}},
           Row{"comments and blank lines",
               "# top\n\n; more\n[core]\n  # inside\nhooksPath = h\n",
               {core("hookspath", "h")}},
           Row{"an empty value", "[core]\nhooksPath =\n", {core("hookspath", "")}},
           Row{"a broken header ends the reading",
               "[core]\nhooksPath = a\n[broken\nhooksPath = b\n",
               {core("hookspath", "a")}},
           Row{"an unknown escape ends the reading", "[core]\nx = 1\nhooksPath = a\\q\ny = 2\n", {core("x", "1")}},
           Row{"an unterminated quote ends the reading", "[core]\nhooksPath = \"abc\nx = 1\n", {}},
           Row{"a key before any section is read on, as git reads it",
               "hooksPath = x\n[core] hooksPath = hk\n",
               {{"", std::nullopt, "hookspath", "x"}, core("hookspath", "hk")}},
           Row{"a key that is no name", "[core]\n-x = 1\n", {}},
           // Where git's reading differed from the one here: each checked
           // against git 2.39's `git config --list -z`.
           Row{"a vertical tab is no blank to git: kept in a value",
               "[core]\nhooksPath = \vhk\n",
               {core("hookspath", "\vhk")}},
           Row{"a form feed kept at a value's end", "[core]\nhooksPath = hk\f\n", {core("hookspath", "hk\f")}},
           Row{"a vertical tab where a name is looked for ends the reading", "[core]\n\vx = 1\n", {}},
           Row{"a form feed after a header ends the reading", "[core]\f\nx = 1\n", {}},
           Row{"only blanks and tabs between a key and its \"=\"", "[core]\nx = 1\nhooksPath\r= h\n", {core("x", "1")}},
           Row{"a backslash at the text's end", "[core]\nx = a\\", {core("x", "a")}},
           Row{"a NUL ends a value, and the reading goes on",
               std::string("[core]\nx = a\0b\ny = 1\n", 21),
               {core("x", "a"), core("y", "1")}},
           Row{"a NUL ends the name in a subsection",
               std::string("[includeIf \"a\0b\"]\npath = x\n", 27),
               {{"includeif", std::nullopt, "a", "x"}}},
           Row{"a dotted section with a quoted subsection", "[a.b \"C\"]\nk=1\n", {{"a", "b.C", "k", "1"}}},
           Row{"a subsection of no section", "[ \"s\"]\nk=1\n", {{"", "s", "k", "1"}}},
       }) {
    // Row texts are full of control characters, so `why` is what identifies a failing row. The
    // expectation does not stop the test, and later rows still run.
    EXPECT_EQ(parse_git_config(row.text), row.expected) << row.why;
  }
}

// The base of a relative path depends on its kind: hooks start from the working tree `/w`,
// includes from `/w/.git`, the directory of the file that names them. Joining is purely textual,
// so `../x.inc` becomes `/w/.git/../x.inc` with the dots left in.
TEST(ConfiguredPaths, MakesEachPathAbsoluteAsGitDoes) {
  struct Row {
    const char* why;
    std::vector<GitSetting> settings;
    std::vector<ConfiguredPath> expected;
    // Rows that leave this out get `/home/u`. One row passes no home, and then `~/hooks` must
    // yield no path rather than a literal `~` directory. The `~root` row expects `/root/hooks`
    // even though this home is set, so a named user's directory does not come from here.
    std::optional<std::string> home = "/home/u";
  };
  // The kind is part of the comparison, so a correct path reported under the wrong kind still
  // fails.
  auto hooks = [](std::string path) { return ConfiguredPath{std::move(path), ConfiguredKind::Hooks}; };
  auto include = [](std::string path) { return ConfiguredPath{std::move(path), ConfiguredKind::Include}; };
  // The last row feeds nine settings and expects two paths. Dropped are a subsection where none
  // belongs, an `includeif` without its condition, a monitor command with no slash in it, and
  // missing or empty values. The two that remain keep their relative order.
  for (const Row& row : {
           Row{"a relative hooks path from the working tree",
               {core("hookspath", ".githooks")},
               {hooks("/w/.githooks")}},
           Row{"an absolute hooks path", {core("hookspath", "/srv/hooks")}, {hooks("/srv/hooks")}},
           Row{"the home directory", {core("hookspath", "~/hooks")}, {hooks("/home/u/hooks")}},
           Row{"the home directory alone", {core("hookspath", "~")}, {hooks("/home/u")}},
           Row{"no home to expand", {core("hookspath", "~/hooks")}, {}, std::nullopt},
           Row{"another user's home", {core("hookspath", "~root/hooks")}, {hooks("/root/hooks")}},
           Row{"an unknown user", {core("hookspath", "~no-such-user-here/hooks")}, {}},
           Row{"a relative include from the including file's directory",
               {{"include", std::nullopt, "path", "../x.inc"}},
               {include("/w/.git/../x.inc")}},
           Row{"a conditional include, whatever its condition",
               {{"includeif", "onbranch:main", "path", "/etc/x.inc"}},
               {include("/etc/x.inc")}},
           Row{"an include in the home directory",
               {{"include", std::nullopt, "path", "~/.gitconfig.d/a"}},
               {include("/home/u/.gitconfig.d/a")}},
           Row{"in order, with what is no such setting left out",
               {{"include", "x", "path", "a"},
                {"includeif", std::nullopt, "path", "b"},
                {"core", "x", "hookspath", "c"},
                core("fsmonitor", "d"),
                core("hookspath", std::nullopt),
                core("hookspath", ""),
                {"include", std::nullopt, "path", std::nullopt},
                core("hookspath", "e"),
                {"include", std::nullopt, "path", "f"}},
               {hooks("/w/e"), include("/w/.git/f")}},
       }) {
    EXPECT_EQ(configured_paths(row.settings, "/w/.git/config", "/w", row.home), row.expected) << row.why;
  }
}

// Only the first word of a command counts, split and unquoted as a shell would do it, and it is a
// path only if it holds a slash; `vim` is left to PATH. Words that the shell would expand from a
// variable or pattern yield nothing, since their result is not known from the text.
TEST(ConfiguredPaths, NamesTheProgramsGitRunsByAPath) {
  struct Row {
    const char* why;
    GitSetting setting;
    std::vector<std::string> expected;
  };
  for (const Row& row : {
           Row{"a file system monitor from the working tree", core("fsmonitor", ".git/fsmon"), {"/w/.git/fsmon"}},
           Row{"a file system monitor that is a boolean", core("fsmonitor", "True"), {}},
           Row{"a command's first word", core("fsmonitor", "./tools/mon --since"), {"/w/./tools/mon"}},
           Row{"an editor from the home directory", core("editor", "~/bin/ed -w"), {"/home/u/bin/ed"}},
           Row{"an editor looked up in PATH", core("editor", "vim"), {}},
           Row{"an absolute program", core("sshcommand", "/opt/ssh -i key"), {"/opt/ssh"}},
           Row{"a first word in quotes", core("pager", "'./my pager' -R"), {"/w/./my pager"}},
           Row{"a first word before an operator", core("askpass", "bin/ask;true"), {"/w/bin/ask"}},
           Row{"a path mentioned after the first word is not parsed", core("editor", "sh ./lint.sh"), {}},
           Row{"a word the shell makes from a variable", core("editor", "$HOME/bin/ed"), {}},
           Row{"a word the shell makes from a variable in quotes", core("editor", "\"$HOME\"/bin/ed"), {}},
           Row{"a word the shell makes from a pattern", core("editor", "./ed*"), {}},
           Row{"quotes and a backslash within a word", core("editor", "./my\\ 'ed'\"it\" -w"), {"/w/./my edit"}},
           Row{"an alias that runs a command",
               {"alias", std::nullopt, "x", "!./scripts/x.sh a"},
               {"/w/./scripts/x.sh"}},
           Row{"an alias of a git command", {"alias", std::nullopt, "x", "log ./a/b"}, {}},
           Row{"a command that sends mail's addresses", {"sendemail", std::nullopt, "tocmd", "./to"}, {"/w/./to"}},
           Row{"a credential helper of git's own", {"credential", std::nullopt, "helper", "store"}, {}},
           Row{"a credential helper by an absolute path",
               {"credential", "https://x", "helper", "/usr/local/bin/helper get"},
               {"/usr/local/bin/helper"}},
           Row{"a credential helper run by the shell",
               {"credential", std::nullopt, "helper", "!tools/c"},
               {"/w/tools/c"}},
           Row{"a diff driver's text conversion", {"diff", "pdf", "textconv", "bin/tc"}, {"/w/bin/tc"}},
           Row{"a filter's process", {"filter", "lfs", "process", "./lfs filter-process"}, {"/w/./lfs"}},
           Row{"a merge driver", {"merge", "ours", "driver", "./m %O %A %B"}, {"/w/./m"}},
           Row{"a pager turned off", {"pager", std::nullopt, "log", "false"}, {}},
           Row{"a pager of one command", {"pager", std::nullopt, "log", "./p"}, {"/w/./p"}},
           Row{"a tool's path, whole", {"mergetool", "mt", "path", "my tools/mt"}, {"/w/my tools/mt"}},
           Row{"a submodule's update command", {"submodule", "s", "update", "!./up"}, {"/w/./up"}},
           Row{"a signing program", {"gpg", "ssh", "program", "./g"}, {"/w/./g"}},
           Row{"the same key in another section names nothing", {"alias", "x", "editor", "./e"}, {}},
       }) {
    std::vector<std::string> paths;
    // The setting is wrapped as a list of one, so whatever comes back stems from this row alone.
    for (const ConfiguredPath& path : configured_paths({row.setting}, "/w/.git/config", "/w", "/home/u")) {
      EXPECT_EQ(path.kind, ConfiguredKind::Program) << row.why;
      paths.push_back(path.path);
    }
    // Compared after the loop, because a row that expects no path would otherwise pass without
    // checking anything: the loop body does not run for an empty result.
    EXPECT_EQ(paths, row.expected) << row.why;
  }
  // Where git may be run from more than one working tree, a relative
  // program and hooks path are taken from each.
  EXPECT_EQ(configured_paths({core("editor", "./e"), core("hookspath", "hk")}, "/w/.git/config",
                             std::vector<std::string>{"/w", "/o"}, std::nullopt),
            (std::vector<ConfiguredPath>{{"/w/./e", ConfiguredKind::Program},
                                         {"/o/./e", ConfiguredKind::Program},
                                         {"/w/hk", ConfiguredKind::Hooks},
                                         {"/o/hk", ConfiguredKind::Hooks}}));
}

// GoogleTest builds a new fixture object for each test, so each has its own scratch directory and
// names such as `w` or `x` can be reused between tests.
class RepositoryConfiguration : public ::testing::Test {
 protected:
  // Joins text without resolving it. Expected paths such as `w/.git/../inc/one` rely on this,
  // since the code under test also leaves `..` in place.
  std::string at(const std::string& name) const { return scratch_.path() + "/" + name; }
  // Writing a name again replaces its old content, which several tests use to change a
  // configuration between two readings.
  void file(const std::string& name, const std::string& text) {
    // An output stream creates the file but not its directories, so these must exist first.
    fs::create_directories(fs::path(at(name)).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the code under test opens the file.
    std::ofstream(at(name)) << text;
  }
  ScratchDirectory scratch_;
};

// Includes are followed depth first, at the point where they stand: `first`, then everything under
// `inc/one`, then `last`. The worktree's own file comes after the shared configuration.
TEST_F(RepositoryConfiguration, FollowsIncludesInTheOrderGitReadsThem) {
  // Git would use only the last `hooksPath`, yet both values are expected in the result; an
  // earlier one is not dropped when a later one overrides it.
  file("w/.git/config", "[core]\nhooksPath = first\n[include]\npath = ../inc/one\n[core]\nhooksPath = last\n");
  file("w/inc/one", "[include]\npath = sub/two\n");
  // `missing` is never created, and its path is still reported as an include. `/deep` is absolute
  // and so stays free of any base directory.
  file("w/inc/sub/two", "[core]\nhooksPath = /deep\n[include]\npath = missing\n");
  // This file lies in the second argument's directory, the worktree's git directory, while
  // `config` is read from the third, the common one. It is read here although no
  // `extensions.worktreeConfig` is set.
  file("w/.git/worktrees/t/config.worktree", "[core]\nhooksPath = tree\n");
  file("w/inc/directory/keep", "");
  EXPECT_EQ(repository_configured_paths(at("w"), at("w/.git/worktrees/t"), at("w/.git"), std::nullopt).paths,
            (std::vector<ConfiguredPath>{{at("w/first"), ConfiguredKind::Hooks},
                                         {at("w/.git/../inc/one"), ConfiguredKind::Include},
                                         {at("w/.git/../inc/sub/two"), ConfiguredKind::Include},
                                         {"/deep", ConfiguredKind::Hooks},
                                         {at("w/.git/../inc/sub/missing"), ConfiguredKind::Include},
                                         {at("w/last"), ConfiguredKind::Hooks},
                                         {at("w/tree"), ConfiguredKind::Hooks}}));
}

TEST_F(RepositoryConfiguration, KeepsToItsBounds) {
  // A file that includes itself is read to the depth, no further: itself
  // and three levels of includes, each naming the next.
  file("w/.git/config", "[include]\npath = config\n");
  // The same path is expected four times, once from the file itself and once from each of the
  // three levels, so repeats are not merged. Without the depth limit this include would have no
  // end.
  auto looped = repository_configured_paths(at("w"), at("w/.git"), at("w/.git"), std::nullopt, {.depth = 3}).paths;
  EXPECT_EQ(looped.size(), 4u);
  // Many includes in one file: only so many files are read.
  std::string many;
  for (int i = 0; i < 10; ++i) many += "[include]\npath = inc" + std::to_string(i) + "\n";
  file("x/.git/config", many);
  // Each included file adds one hooks path, so the number of hooks paths in the result tells how
  // many of these files were read.
  for (int i = 0; i < 10; ++i)
    file("x/.git/inc" + std::to_string(i), "[core]\nhooksPath = h" + std::to_string(i) + "\n");
  // The four files include the configuration itself, leaving three for includes. The depth of 10
  // is far from being reached, so only the file count can stop the reading.
  auto bounded =
      repository_configured_paths(at("x"), at("x/.git"), at("x/.git"), std::nullopt, {.depth = 10, .files = 4}).paths;
  // The configuration, three included files with a hooks path each, and
  // the names of the seven that were not read.
  EXPECT_EQ(bounded.size(), 10u + 3u);
}

TEST_F(RepositoryConfiguration, TellsWhatLiesPastItsBounds) {
  // Forty-one includes, each with a hooks path: git reads them all, the
  // search the first 32 files (the configuration and 31 of them).
  std::string many;
  for (int i = 0; i < 41; ++i) many += "[include]\npath = inc" + std::to_string(i) + "\n";
  file("x/.git/config", many);
  // These texts have no final line end; the end of the text closes the value.
  for (int i = 0; i < 41; ++i) file("x/.git/inc" + std::to_string(i), "[core]\nhooksPath = h" + std::to_string(i));
  // No limits are passed, so this checks the default ones. With 42 files in play and 32 read, ten
  // are left over.
  RepositoryPaths bounded = repository_configured_paths(at("x"), at("x/.git"), at("x/.git"), std::nullopt);
  // One message covers all ten unread files, and its exact wording is part of the expectation.
  EXPECT_EQ(bounded.gaps, std::vector<std::string>{"git repository " + at("x") +
                                                   " includes more than 32 configuration files: those beyond are not "
                                                   "protected: check its hooks and configuration before running git "
                                                   "there"});
  // Within the bound, nothing is told.
  file("x/.git/config", "[include]\npath = inc0\n");
  // The rewritten configuration names only `inc0`. The other forty files still lie on disk but no
  // longer count, as nothing includes them.
  EXPECT_EQ(repository_configured_paths(at("x"), at("x/.git"), at("x/.git"), std::nullopt).gaps,
            std::vector<std::string>{});
}

TEST_F(RepositoryConfiguration, AFilePastTheBoundOfBytesIsNotReadAndIsTold) {
  // A sparse configuration of 9 MiB, its hooks path at the start: git reads
  // it whole. Here it is not read at all, and what it names is told as
  // unprotected, so it spends none of the budget that the next
  // repository's configuration is read within.
  file("big/.git/config", "[core]\nhooksPath = hk\n");
  // Growing the file fills the added space with zero bytes, so the valid setting at the start
  // remains. The size is 9 × 1048576 = 9437184 bytes, well over the 1 MiB limit for one file.
  fs::resize_file(at("big/.git/config"), std::uintmax_t{9} << 20);
  file("next/.git/config", "[core]\nhooksPath = hk\n");
  // Even a budget far smaller than the bound is left whole.
  ReadBudget budget(std::size_t{64} << 10);
  // The same budget object is passed here and to the next repository, which is what lets a charge
  // made by the first show up in the second.
  RepositoryPaths big = repository_configured_paths(at("big"), at("big/.git"), at("big/.git"), std::nullopt, budget);
  // Not even `hk` from the first line is reported: an oversized file is skipped whole, not read up
  // to the limit.
  EXPECT_EQ(big.paths, std::vector<ConfiguredPath>{});
  EXPECT_EQ(big.gaps,
            std::vector<std::string>{"git configuration file " + at("big/.git/config") + " of repository " + at("big") +
                                     " holds more than 1 MiB, so it was not read: what it "
                                     "names is not protected: check its hooks and configuration before "
                                     "running git there"});
  RepositoryPaths next =
      repository_configured_paths(at("next"), at("next/.git"), at("next/.git"), std::nullopt, budget);
  // Charging 9 MiB against 64 KiB would have used the budget up, so an unspent one shows that the
  // big file cost it nothing significant and the small one fitted.
  EXPECT_FALSE(budget.spent());
  EXPECT_EQ(next.paths, (std::vector<ConfiguredPath>{{at("next/hk"), ConfiguredKind::Hooks}}));
  // A file of just the bound's size is read; one a byte past it is not.
  file("small/.git/config", "[core]\nhooksPath = hk\n");
  // The text is 22 bytes: 7 for `[core]` with its line end and 15 for the hooks line. The limit is
  // inclusive, so 22 still gives the path and 21 gives a gap instead.
  EXPECT_EQ(
      repository_configured_paths(at("small"), at("small/.git"), at("small/.git"), std::nullopt, {.file_bytes = 22})
          .paths.size(),
      1u);
  EXPECT_EQ(
      repository_configured_paths(at("small"), at("small/.git"), at("small/.git"), std::nullopt, {.file_bytes = 21})
          .gaps.size(),
      1u);
}

TEST_F(RepositoryConfiguration, TakesARelativeHooksPathFromEachWorkingTreeGitRunsItIn) {
  // `core.worktree` names another working tree, relative to the git
  // directory: git run inside it takes the hooks from there, git run
  // beside the `.git` from here.
  file("w/.git/config", "[core]\nworktree = ../../elsewhere\nhooksPath = hk\n[alias]\nx = !tools/x\n");
  // Results are grouped by setting, not by tree: both places for `hk`, then both for `tools/x`,
  // with the repository's own tree first each time. `core.worktree` adds a base directory but no
  // entry of its own.
  EXPECT_EQ(repository_configured_paths(at("w"), at("w/.git"), at("w/.git"), std::nullopt).paths,
            (std::vector<ConfiguredPath>{{at("w/hk"), ConfiguredKind::Hooks},
                                         {at("w/.git/../../elsewhere/hk"), ConfiguredKind::Hooks},
                                         {at("w/tools/x"), ConfiguredKind::Program},
                                         {at("w/.git/../../elsewhere/tools/x"), ConfiguredKind::Program}}));
  // Here `worktree` comes after `hooksPath` and must still apply to it, so the working trees have
  // to be known before any relative path is made absolute.
  file("w/.git/config", "[core]\nhooksPath = hk\nworktree = /abs\n");
  EXPECT_EQ(repository_configured_paths(at("w"), at("w/.git"), at("w/.git"), std::nullopt).paths,
            (std::vector<ConfiguredPath>{{at("w/hk"), ConfiguredKind::Hooks}, {"/abs/hk", ConfiguredKind::Hooks}}));
}

TEST_F(RepositoryConfiguration, TheSearchTellsWhatLiesPastTheBoundsAtEveryStart) {
  // Where the search finds the repository, the gap is among the notices
  // of every start while it lasts.
  std::string many;
  for (int i = 0; i < 41; ++i) many += "[include]\npath = inc" + std::to_string(i) + "\n";
  // Git recognises a git directory by its `HEAD`, `objects` and `refs`, so the test lays out all
  // three for the search to find a repository. The earlier tests name their directories directly
  // and need none of this.
  file("w/.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(at("w/.git/objects"));
  fs::create_directories(at("w/.git/refs"));
  file("w/.git/config", many);
  runner::RunnerConfig config;
  config.workspace = at("w");
  config.paths = {{at("w"), true}};
  std::string told = "git repository " + at("w") +
                     " includes more than 32 configuration files: those beyond are not protected: check its hooks "
                     "and configuration before running git there";
  // The second pass runs over an unchanged tree, so it fails if a notice is given only the first
  // time.
  for (int start = 0; start < 2; ++start) {
    std::vector<std::string> notices = scan_repositories(config, {}, std::nullopt).notices;
    // Counting exact matches allows other notices beside this one, but fails if it is missing or
    // given twice in one scan.
    EXPECT_EQ(std::count(notices.begin(), notices.end(), told), 1) << "start " << start;
  }
}

}  // namespace
}  // namespace tarvick::sandbox::git_protection
