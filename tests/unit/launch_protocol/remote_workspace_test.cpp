// The refusals of a remote workspace: each text the entry gives is known as
// the refusal of that workspace and of no other, since the server takes it
// for the last word of a remote side that started nothing.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "launch_protocol/remote_workspace.hpp"
#include "scratch_directory.hpp"

namespace tarvick::launch_protocol {
namespace {

TEST(RemoteWorkspace, EachRefusalIsKnownForItsOwnWorkspaceOnly) {
  testing_support::ScratchDirectory scratch;
  const std::string file = scratch.path() + "/file";
  std::ofstream(file) << "not a directory";
  const std::string missing = scratch.path() + "/missing";
  struct Case {
    std::string workspace;
    std::string refusal;
  };
  const Case cases[] = {
      {"relative/dir", "target.workspace must be an absolute remote directory path"},
      {file, "remote target.workspace '" + file + "' is not a directory"},
      {missing, "cannot access remote target.workspace '" + missing + "': No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto entered = enter_remote_workspace(c.workspace);
    ASSERT_FALSE(entered.has_value()) << c.workspace;
    EXPECT_EQ(entered.error().message(), c.refusal);
    EXPECT_TRUE(is_workspace_refusal(c.refusal, c.workspace)) << c.refusal;
  }
  // A refusal that names a workspace is that workspace's alone.
  for (const std::string& other : {file + "2", scratch.path(), missing}) {
    EXPECT_FALSE(is_workspace_refusal(cases[1].refusal, other)) << other;
  }
  for (const std::string& other : {missing + "2", scratch.path(), file}) {
    EXPECT_FALSE(is_workspace_refusal(cases[2].refusal, other)) << other;
  }
}

}  // namespace
}  // namespace tarvick::launch_protocol
