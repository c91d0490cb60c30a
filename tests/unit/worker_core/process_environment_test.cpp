// The process environment Python starts with: the user's matplotlib
// configuration pinned, the private directory seeded with font-list caches,
// the fixed variables, and the once-per-process rule.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_directory.hpp"
#include "worker_core/process_environment.hpp"

namespace tarvick::worker_core {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "<unset>";
}

/// The whole story of one process: the preparation succeeds once, a second
/// one is refused.
void prepare_once_in_this_process(const fs::path& scratch) {
  const fs::path user = scratch / "user-mpl";
  const fs::path temp = scratch / "rtmp";
  fs::create_directories(user);
  fs::create_directories(temp / "matplotlib");
  write(user / "matplotlibrc", "backend: agg\n");
  write(user / "fontlist-v330.json", "user fonts");
  write(user / "fontlist-v390.json", "newer user fonts");
  write(user / "fontlist.json", "unversioned");
  fs::create_directory(user / "fontlist-v1.json");
  // Already in the private directory: kept as it is.
  write(temp / "matplotlib" / "fontlist-v390.json", "private fonts");

  ::setenv("MPLCONFIGDIR", user.c_str(), 1);
  ::unsetenv("MATPLOTLIBRC");
  ::setenv("MPLBACKEND", "svg", 1);
  ::setenv("COLUMNS", "80", 1);

  ASSERT_TRUE(prepare_process_environment(temp.string()));

  EXPECT_EQ(env("MATPLOTLIBRC"), fs::canonical(user / "matplotlibrc").string());
  EXPECT_EQ(env("MPLCONFIGDIR"), (temp / "matplotlib").string());
  EXPECT_EQ(env("XDG_CACHE_HOME"), (temp / "cache").string());
  EXPECT_EQ(env("COLUMNS"), "200");
  EXPECT_EQ(env("UV_OFFLINE"), "1");
  EXPECT_EQ(env("MPLBACKEND"), "svg");
  EXPECT_EQ(env("RETICULATE_REMAP_OUTPUT_STREAMS"), "0");
  EXPECT_EQ(read(temp / "matplotlib" / "fontlist-v330.json"), "user fonts");
  EXPECT_EQ(read(temp / "matplotlib" / "fontlist-v390.json"), "private fonts");
  EXPECT_FALSE(fs::exists(temp / "matplotlib" / "fontlist.json"));
  EXPECT_FALSE(fs::exists(temp / "matplotlib" / "fontlist-v1.json"));

  // A resolved environment refreshes the caches: new ones arrive, none is
  // overwritten.
  write(user / "fontlist-v400.json", "later fonts");
  copy_font_caches();
  EXPECT_EQ(read(temp / "matplotlib" / "fontlist-v400.json"), "later fonts");

  auto again = prepare_process_environment(temp.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Matplotlib directory is already configured");
}

TEST(ProcessEnvironmentTest, PinsConfigurationSeedsFontCachesAndSetsVariables) {
  testing_support::ScratchDirectory directory;
  // The preparation happens once per process and changes its environment
  // variables, so the story runs in a child: a repeated run starts fresh and
  // the variables of this process stay as they were. The child reports its
  // failed assertions on its standard error, which the mismatch below shows.
  EXPECT_EXIT(
      {
        prepare_once_in_this_process(directory.path());
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvick::worker_core
