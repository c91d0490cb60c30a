// Locating and opening the R shared library; failures end the process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vorrel/library.hpp"

namespace tarvick::vorrel::library {
namespace {

// Checks where the R shared library is looked for under an R home, and that a missing or
// unloadable library ends the process with an explanation. The lookup test takes the home from
// R_HOME, which has to be set. The failures run as death tests in a child process, so the test
// program itself survives them.
TEST(FindRLibrary, FindsLibRInTheHomesLibDirectory) {
  const std::filesystem::path home = std::getenv("R_HOME");
  EXPECT_EQ(find_r_library(home, "R"), home / "lib" / "libR.so");
}

using LibraryDeathTest = ::testing::Test;

TEST_F(LibraryDeathTest, AHomeWithoutTheSharedLibraryEndsTheProcess) {
  // The expected text is a regular expression matched against the child's standard error, which is
  // why its dots are escaped.
  EXPECT_DEATH(find_r_library("/nonexistent-r-home", "R"),
               "Can't find R shared library 'libR\\.so' at '/nonexistent-r-home/lib/libR\\.so'\\. If this is a "
               "custom build of R, ensure it is compiled with `--enable-R-shlib`\\.");
}

TEST_F(LibraryDeathTest, AFileThatIsNotALibraryEndsTheProcess) {
  // The process id keeps test programs that run at the same time from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("vorrel-not-a-library-" + std::to_string(::getpid()) + ".so");
  std::ofstream(path) << "not a shared library\n";
  // EXPECT_DEATH lets the test continue after a mismatch, so the file is removed below in either
  // case.
  EXPECT_DEATH(open_library(path), "The R shared library at '" + path.string() + "' could not be opened: .*");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tarvick::vorrel::library
