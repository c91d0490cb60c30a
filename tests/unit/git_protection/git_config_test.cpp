// The paths a repository's git configuration names: the configuration read
// as git reads it, the hooks and include paths made absolute as git makes
// them, and includes followed within bounds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/git_protection/git_config.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDirectory;

GitSetting core(const char* key, std::optional<std::string> value) {
  return {"core", std::nullopt, key, std::move(value)};
}

TEST(ParseGitConfig, ReadsSettingsAsGitDoes) {
  struct Row {
    const char* why;
    std::string text;
    std::vector<GitSetting> expected;
  };
  for (const Row& row : {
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
       }) {
    EXPECT_EQ(parse_git_config(row.text), row.expected) << row.why;
  }
}

TEST(ConfiguredPaths, MakesEachPathAbsoluteAsGitDoes) {
  struct Row {
    const char* why;
    std::vector<GitSetting> settings;
    std::vector<ConfiguredPath> expected;
    std::optional<std::string> home = "/home/u";
  };
  auto hooks = [](std::string path) { return ConfiguredPath{std::move(path), ConfiguredKind::Hooks}; };
  auto include = [](std::string path) { return ConfiguredPath{std::move(path), ConfiguredKind::Include}; };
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

class RepositoryConfiguration : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return scratch_.path() + "/" + name; }
  void file(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(at(name)).parent_path());
    std::ofstream(at(name)) << text;
  }
  ScratchDirectory scratch_;
};

TEST_F(RepositoryConfiguration, FollowsIncludesInTheOrderGitReadsThem) {
  file("w/.git/config", "[core]\nhooksPath = first\n[include]\npath = ../inc/one\n[core]\nhooksPath = last\n");
  file("w/inc/one", "[include]\npath = sub/two\n");
  file("w/inc/sub/two", "[core]\nhooksPath = /deep\n[include]\npath = missing\n");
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
  auto looped = repository_configured_paths(at("w"), at("w/.git"), at("w/.git"), std::nullopt, {.depth = 3}).paths;
  EXPECT_EQ(looped.size(), 4u);
  // Many includes in one file: only so many files are read.
  std::string many;
  for (int i = 0; i < 10; ++i) many += "[include]\npath = inc" + std::to_string(i) + "\n";
  file("x/.git/config", many);
  for (int i = 0; i < 10; ++i)
    file("x/.git/inc" + std::to_string(i), "[core]\nhooksPath = h" + std::to_string(i) + "\n");
  auto bounded =
      repository_configured_paths(at("x"), at("x/.git"), at("x/.git"), std::nullopt, {.depth = 10, .files = 4}).paths;
  // The configuration, three included files with a hooks path each, and
  // the names of the seven that were not read.
  EXPECT_EQ(bounded.size(), 10u + 3u);
}

}  // namespace
}  // namespace tarvick::sandbox::git_protection
