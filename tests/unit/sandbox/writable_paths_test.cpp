// Where a sandboxed command can write on the host, read from the settings
// as the runner reads them, and which paths lie outside all of it, as
// written and through their links.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "docker_environment.hpp"
#include "sandbox/settings.hpp"
#include "sandbox/writable_paths.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox {
namespace {

json::Object policy(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed->as_object() : json::Object{};
}

class WritablePathsTest : public ::testing::Test {
 protected:
  WritablePathsTest() {
    std::filesystem::create_directories(workspace_);
    std::filesystem::create_directories(other_);
    std::filesystem::create_directories(tmpdir_);
    environment_.set("TMPDIR", tmpdir_);
  }

  WritablePaths read(std::string_view text, std::vector<std::string> roots = {}) {
    Result<json::Object> settings = launch::build_sandbox_settings(policy(text), std::move(roots), workspace_);
    EXPECT_TRUE(settings) << settings.error().message();
    return writable_paths(settings ? *settings : json::Object{});
  }

  std::string program(const std::string& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  testing_support::ScratchDirectory scratch_;
  std::string workspace_ = scratch_.path() + "/workspace";
  std::string other_ = scratch_.path() + "/other";
  std::string tmpdir_ = scratch_.path() + "/tmpdir";
  testing_support::ScopedEnvironment environment_{{"TMPDIR"}};
};

TEST_F(WritablePathsTest, TheRootsAreThoseTheRunnerMakesWritableAndWhereItsPrivateTmpIsMade) {
  struct Case {
    std::string policy;
    std::vector<std::string> roots;
    std::string tmpdir;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"({"extends":":workspace"})", {}, tmpdir_, {workspace_, tmpdir_}},
      {R"({"extends":":workspace","workspace_options":{"exclude_slash_tmp":false}})",
       {},
       tmpdir_,
       {workspace_, "/tmp", tmpdir_}},
      // ".." stays: the root is also compared by where it resolves to.
      {R"({"extends":":workspace"})", {"../other/"}, tmpdir_, {workspace_, workspace_ + "/../other", tmpdir_}},
      {R"({})", {"."}, tmpdir_, {workspace_, tmpdir_}},
      {R"({})", {}, tmpdir_, {tmpdir_}},
      // A `$TMPDIR` the runner cannot write: its private directory goes to /tmp.
      {R"({})", {}, scratch_.path() + "/absent", {"/tmp"}},
  };
  for (const Case& c : cases) {
    environment_.set("TMPDIR", c.tmpdir);
    WritablePaths read_paths = read(c.policy, c.roots);
    EXPECT_FALSE(read_paths.everything) << c.policy;
    EXPECT_EQ(read_paths.roots, c.expected) << c.policy;
  }
}

TEST_F(WritablePathsTest, SettingsTheRunnerRefusesLeaveNothingOutside) {
  // The native runner has no unrestricted file system: nothing is known.
  WritablePaths everything = writable_paths(policy(R"({"filesystem":{"kind":"unrestricted"},"network":"restricted"})"));
  EXPECT_TRUE(everything.everything);
  EXPECT_FALSE(lies_outside("/usr/bin/env", everything));
}

TEST_F(WritablePathsTest, APathIsOutsideOnlyAsWrittenAndAsResolved) {
  WritablePaths writable = read(R"({"extends":":workspace"})");
  const std::string planted = program(workspace_ + "/python3");
  const std::string elsewhere = program(other_ + "/python3");
  std::filesystem::create_symlink(planted, other_ + "/planted-link");
  std::filesystem::create_symlink(elsewhere, workspace_ + "/elsewhere-link");
  std::filesystem::create_directories(workspace_ + "/bin");
  std::filesystem::create_symlink(workspace_ + "/elsewhere-link", other_ + "/via-workspace");
  std::filesystem::create_symlink(other_ + "/planted-link", other_ + "/via-planted-link");
  std::filesystem::create_symlink("python3", other_ + "/python-link");
  struct Case {
    std::string path;
    bool outside;
  };
  const Case cases[] = {
      {"/usr/bin/env", true},
      {elsewhere, true},
      {other_ + "//./python3", true},
      {planted, false},
      {workspace_, false},
      {program(tmpdir_ + "/python3"), false},
      // Written outside, resolved inside.
      {other_ + "/planted-link", false},
      {other_ + "/.." + planted.substr(scratch_.path().size()), false},
      // Written inside, resolved outside: a link in a writable place can be
      // turned elsewhere later.
      {workspace_ + "/elsewhere-link", false},
      {workspace_ + "/bin/../../other/python3", false},
      // Written and resolved outside, through a link inside that can be
      // turned elsewhere later.
      {other_ + "/via-workspace", false},
      {other_ + "/via-planted-link", false},
      // Every link on the way outside.
      {other_ + "/python-link", true},
      // Nothing to resolve.
      {other_ + "/absent", false},
      {"usr/bin/env", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lies_outside(c.path, writable), c.outside) << c.path;
  // A root is compared by where it resolves to as well.
  std::filesystem::create_symlink(workspace_, other_ + "/workspace-link");
  EXPECT_TRUE(lies_outside(planted, read("{}")));
  EXPECT_FALSE(lies_outside(planted, read("{}", {other_ + "/workspace-link"})));
}

// Without the sandbox a command can write wherever the server can; what it
// surely leaves for later is in the project (the current directory) and the
// temporary directories.
TEST_F(WritablePathsTest, WithoutTheSandboxTheProjectAndTheTemporaryDirectoriesAreWritten) {
  testing_support::ScratchDirectory project(testing_support::ScratchDirectory::Current::Yes);
  EXPECT_EQ(writable_without_sandbox().roots, (std::vector<std::string>{project.path(), "/tmp", tmpdir_}));
  environment_.set("TMPDIR", tmpdir_ + "/");
  EXPECT_EQ(writable_without_sandbox().roots, (std::vector<std::string>{project.path(), "/tmp", tmpdir_}));
  environment_.unset("TMPDIR");
  const WritablePaths writable = writable_without_sandbox();
  EXPECT_FALSE(writable.everything);
  EXPECT_EQ(writable.roots, (std::vector<std::string>{project.path(), "/tmp"}));
  EXPECT_FALSE(lies_outside(program(project.path() + "/python3"), writable));
  EXPECT_TRUE(lies_outside("/usr/bin/env", writable));
}

}  // namespace
}  // namespace tarvick::sandbox
