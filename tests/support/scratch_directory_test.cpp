// The tests' scratch directory: everything inside goes with it, nothing a
// link inside points at does.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_directory.hpp"

namespace tarvick::testing_support {
namespace {

namespace fs = std::filesystem;

// Opens ScratchDirectory objects in inner blocks and inspects the disk and the process once the
// block has closed, when the destructor has done its work. Paths needed afterwards are copied into
// strings declared before the block. The first test covers what removal takes and spares, the
// second the working directory and where write_config puts its text.
TEST(ScratchDirectory, GoesWithEverythingInsideButNothingALinkPointsAt) {
  ScratchDirectory outside;
  fs::create_directory(outside / "kept");
  std::ofstream(outside / "kept" / "file") << "x";
  std::ofstream(outside / "kept-file") << "x";

  std::string path;
  {
    ScratchDirectory scratch;
    path = scratch.path();
    EXPECT_TRUE(fs::is_directory(path));
    fs::create_directories(scratch / "a" / "b" / "c");
    std::ofstream(scratch / "a" / "b" / "c" / "deep") << "x";
    // Links to a directory and to a file outside, at the top and further down.
    fs::create_directory_symlink(outside / "kept", scratch / "to-directory");
    fs::create_directory_symlink(outside / "kept", scratch / "a" / "b" / "to-directory");
    fs::create_symlink(outside / "kept-file", scratch / "a" / "to-file");
    fs::create_symlink(scratch / "nowhere", scratch / "dangling");
    // Directories closed to everyone, one of them with something inside.
    fs::create_directory(scratch / "read-only");
    // Written before the chmod: without write permission on the directory, an ordinary user can
    // neither add nor delete entries in it.
    std::ofstream(scratch / "read-only" / "file") << "x";
    ::chmod((scratch / "read-only").c_str(), S_IRUSR | S_IXUSR);
    fs::create_directory(scratch / "closed");
    std::ofstream(scratch / "closed" / "file") << "x";
    ::chmod((scratch / "closed").c_str(), 0);
  }
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(outside / "kept" / "file"));
  EXPECT_TRUE(fs::exists(outside / "kept-file"));
}

TEST(ScratchDirectory, IsTheCurrentDirectoryOnlyWhenAskedAndWhileItLives) {
  auto current = [] {
    char buffer[PATH_MAX];
    return std::string(::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "");
  };
  const std::string before = current();
  {
    ScratchDirectory apart;
    EXPECT_EQ(current(), before);
  }
  std::string path;
  {
    ScratchDirectory scratch(ScratchDirectory::Current::Yes);
    path = scratch.path();
    // getcwd reports a path with links resolved, while scratch.path() may go through one;
    // canonical gives both the same form.
    EXPECT_EQ(fs::canonical(current()), fs::canonical(path));
    scratch.write_config("a: 1\n");
    // A relative name, so it also depends on the scratch directory being current.
    std::ifstream in(".agents/tarvick/config.yaml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "a: 1\n");
  }
  EXPECT_EQ(current(), before);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tarvick::testing_support
