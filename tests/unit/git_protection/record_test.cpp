// The project's record of the git paths its sandboxes protect: where it
// lives, that it is replaced whole and never through a link, and when the
// sandbox could write it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox/git_protection/record.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDirectory;

Ledger some_ledger() {
  Ledger ledger;
  ledger.paths = {{"/w/vendor/lib/.git", 1, 2, std::nullopt, GitPathKind::Repository},
                  {"/w/gone/.git", 3, 4, std::nullopt, GitPathKind::Repository, false}};
  ledger.unreadable = {"/w/hide"};
  return ledger;
}

TEST(RepositoryRecord, IsWrittenWholeAndReadBack) {
  ScratchDirectory workspace;
  auto none = read_record(workspace.path());
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
  // An `.agents` that is a file holds no record either.
  ScratchDirectory odd;
  std::ofstream(odd / ".agents") << "not a directory";
  none = read_record(odd.path());
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  // Its directories are made; notices and the server's flag stay out.
  Ledger written = some_ledger();
  written.notices = {"told"};
  written.known = true;
  ASSERT_TRUE(write_record(workspace.path(), written));
  auto read = read_record(workspace.path());
  ASSERT_TRUE(read.has_value() && read->has_value());
  // It names its workspace, which a moved project's record tells apart.
  Ledger expected = some_ledger();
  expected.workspace = workspace.path();
  EXPECT_EQ(**read, expected);
  EXPECT_EQ(record_path(workspace.path()), workspace.path() + "/.agents/tarvick/git-protection.json");
  // Replaced by a rename: only the record is left in its directory.
  ASSERT_TRUE(write_record(workspace.path(), Ledger{}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(workspace / ".agents/tarvick")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"git-protection.json"});
  EXPECT_EQ(**read_record(workspace.path()), Ledger{.workspace = workspace.path()});
}

TEST(RepositoryRecord, IsNeverReachedThroughALinkNorTakenFromWhatIsNoRecord) {
  ScratchDirectory outside;
  struct Row {
    const char* why;
    void (*make)(const std::string& workspace, const std::string& outside);
    const char* read_error;
    const char* write_error;
  };
  for (const Row& row : std::vector<Row>{
           {"`.agents` is a link",
            [](const std::string&workspace, const std::string&elsewhere) {
              fs::create_directory_symlink(elsewhere, workspace + "/.agents");
            },
            "it passes through the symbolic link", "the symbolic link"},
           {"the record is a link",
            [](const std::string&workspace, const std::string&elsewhere) {
              fs::create_directories(workspace + "/.agents/tarvick");
              fs::create_symlink(elsewhere + "/target", workspace + "/.agents/tarvick/git-protection.json");
            },
            "Too many levels of symbolic links", nullptr},
           {"the record is a directory",
            [](const std::string&workspace, const std::string&) {
              fs::create_directories(workspace + "/.agents/tarvick/git-protection.json");
            },
            "it is not a regular file", "Is a directory"},
           {"the record is no ledger",
            [](const std::string&workspace, const std::string&) {
              fs::create_directories(workspace + "/.agents/tarvick");
              std::ofstream(workspace + "/.agents/tarvick/git-protection.json") << "{\"repositories\":";
            },
            "invalid repository ledger", nullptr},
       }) {
    ScratchDirectory workspace;
    row.make(workspace.path(), outside.path());
    auto read = read_record(workspace.path());
    ASSERT_FALSE(read.has_value()) << row.why;
    EXPECT_TRUE(read.error().message().starts_with("cannot read the git protection record " +
                                                   record_path(workspace.path()) + ": "))
        << read.error().message();
    EXPECT_NE(read.error().message().find(row.read_error), std::string::npos) << read.error().message();
    auto written = write_record(workspace.path(), some_ledger());
    if (row.write_error == nullptr) {
      // Replaced by a rename: a link or a text in its place goes, not
      // what a link leads to.
      EXPECT_TRUE(written.has_value()) << row.why;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record_path(workspace.path())))) << row.why;
    } else {
      ASSERT_FALSE(written.has_value()) << row.why;
      EXPECT_NE(written.error().message().find(row.write_error), std::string::npos) << written.error().message();
    }
    EXPECT_TRUE(fs::is_empty(outside.path())) << row.why;
  }
}

TEST(RepositoryRecord, IsExposedWhereTheSandboxCouldWriteIt) {
  struct Row {
    const char* why;
    std::vector<runner::PathAccess> paths;
    std::vector<std::string> guarded;
    bool exposed;
  };
  for (const Row& row : {
           Row{"a read-only workspace", {{"/w", false}}, {}, false},
           Row{"a writable workspace with `.agents` guarded", {{"/w", true}}, {"/w/.agents"}, false},
           Row{"a writable workspace, `.agents` left unguarded", {{"/w", true}}, {}, true},
           Row{"an explicit writable `.agents`", {{"/w", true}, {"/w/.agents", true}}, {"/w/.codex"}, true},
           Row{"an explicit writable record file",
               {{"/w", true}, {"/w/.agents/tarvick/git-protection.json", true}},
               {"/w/.agents"},
               true},
           Row{"a writable path inside the guarded `.agents`",
               {{"/w", true}, {"/w/.agents/tarvick", true}},
               {"/w/.agents"},
               true},
           Row{"a writable path beside the record", {{"/w", true}, {"/w/.agents/other", true}}, {"/w/.agents"}, false},
           Row{"the file system root", {{"/", true}}, {"/w/.agents"}, false},
       }) {
    runner::RunnerConfig config;
    config.workspace = "/w";
    config.paths = row.paths;
    EXPECT_EQ(record_exposed(config, row.guarded), row.exposed) << row.why;
  }
}

}  // namespace
}  // namespace tarvick::sandbox::git_protection
