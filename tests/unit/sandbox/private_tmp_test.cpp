// The private temporary directory of a sandbox run: removed with the run,
// and, when a run was killed, by the next run's sweep, never while a run
// still holds it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sandbox/runner/private_tmp.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox::runner {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDirectory;

TEST(PrivateTmp, TheSweepTakesWhatNoRunHoldsAndLeavesTheRest) {
  ScratchDirectory parent;
  auto live = PrivateTmp::create(parent.path());
  ASSERT_TRUE(live.has_value()) << live.error().message();
  std::ofstream(live->path() + "/in-use") << "x";

  // What a killed run leaves: its directory with R's session files and a
  // link that must not be followed.
  fs::path abandoned = fs::path(parent.path()) / "tarvick-sandbox-gone01";
  fs::create_directories(abandoned / "RtmpAbc");
  std::ofstream(abandoned / "RtmpAbc" / "file") << "x";
  fs::path outside = fs::path(parent.path()) / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "kept") << "x";
  fs::create_directory_symlink(outside, abandoned / "link");
  fs::path unrelated = fs::path(parent.path()) / "other-directory";
  fs::create_directory(unrelated);

  PrivateTmp::sweep(parent.path());
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(live->path() + "/in-use"));

  std::string path = live->path();
  ASSERT_TRUE(live->remove().has_value());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tarvick::sandbox::runner
