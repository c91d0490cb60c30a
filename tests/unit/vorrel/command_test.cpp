// Finding R's home, driven by fake `R` programs on PATH.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scratch_directory.hpp"
#include "vorrel/command.hpp"

namespace tarvick::vorrel::command {
namespace {

namespace fs = std::filesystem;

// Runs setup_r_home against small shell scripts that play the part of R, and checks the home it
// returns, the message it fails with and which scripts were started. The fixture saves PATH and
// R_HOME, points PATH at an empty scratch directory and unsets R_HOME; a test then arranges a
// home, an `R` on PATH or a value for R_HOME before making the call. The scripts append a line to
// a marker file on every run, and counting those lines shows which route was taken. Environment
// variables belong to the whole process, so these tests cannot share it with threads that use
// them.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  // The interpreter has an absolute path and the bodies written by the fixture need only shell
  // builtins, because PATH holds no system directories while a test runs.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A scratch directory with a PATH of its own; the process environment is
// put back afterwards.
class SetupRHome : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "path");
    save("PATH", saved_path_);
    save("R_HOME", saved_home_);
    ::setenv("PATH", (root_ / "path").c_str(), 1);
    ::unsetenv("R_HOME");
  }
  void TearDown() override {
    restore("PATH", saved_path_);
    restore("R_HOME", saved_home_);
  }
  // The slot stays empty for a variable that is not set, which lets restore tell "unset" from "set
  // to an empty string".
  static void save(const char* name, std::optional<std::string>& slot) {
    // The assignment copies the text; the pointer from getenv may become invalid as soon as the
    // variable is changed.
    if (const char* value = std::getenv(name)) slot = value;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An R home whose bin/R records that it ran.
  fs::path make_home() {
    const fs::path home = root_ / "home";
    write_script(home / "bin" / "R", "echo ran >> '" + (root_ / "home-ran").string() + "'\n");
    return home;
  }
  // An `R` on PATH that records its run, prints `output` and exits with `status`.
  void fake_r_on_path(const std::string& output, int status) {
    // The output becomes printf's format string, so escapes such as \n and \377 are expanded by
    // the shell. It must therefore hold no percent sign and no single quote.
    write_script(root_ / "path" / "R", "echo ran >> '" + (root_ / "path-ran").string() + "'\nprintf '" + output +
                                           "'\nexit " + std::to_string(status) + "\n");
  }
  int runs(const char* marker) {
    // If the script never ran there is no marker file, the stream fails to open and the count
    // stays 0.
    std::ifstream in(root_ / marker);
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
  testing_support::ScratchDirectory scratch_;
  // Members are initialised in the order of declaration, so scratch_ has to stay above root_.
  fs::path root_ = scratch_.path();
  std::optional<std::string> saved_path_, saved_home_;
};

TEST_F(SetupRHome, AcceptsAHomePrintedByAFailingR) {
  const fs::path home = make_home();
  // Spaces before the path, a newline after it and exit status 1: the surrounding whitespace has
  // to be trimmed, and the status alone must not rule out a usable home.
  fake_r_on_path("  " + home.string() + "\\n", 1);
  auto found = setup_r_home();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, home);
  EXPECT_STREQ(std::getenv("R_HOME"), home.c_str());
  // The home is tried out by starting its own bin/R, exactly once.
  EXPECT_EQ(runs("home-ran"), 1);
}

TEST_F(SetupRHome, UsesRHomeWithoutAskingR) {
  const fs::path home = make_home();
  // This path differs from the real home, so a lookup that asked R in spite of R_HOME would show
  // up in the result as well as in the marker file.
  fake_r_on_path("/elsewhere", 0);
  ::setenv("R_HOME", home.c_str(), 1);
  auto found = setup_r_home();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, home);
  EXPECT_EQ(runs("path-ran"), 0);
  EXPECT_EQ(runs("home-ran"), 1);
}

TEST_F(SetupRHome, TreatsRHomeThatIsNotUtf8AsUnset) {
  const fs::path home = make_home();
  fake_r_on_path(home.string(), 0);
  ::setenv("R_HOME", "/bad\xff", 1);
  auto found = setup_r_home();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, home);
  // The byte 0xff cannot occur in UTF-8. Such an R_HOME is passed over and the `R` on PATH is
  // asked instead, which its single run confirms.
  EXPECT_EQ(runs("path-ran"), 1);
}

TEST_F(SetupRHome, ReportsEachFailureWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
    // Set where the message ends in the reason for the failed start, which is not pinned down.
    bool prefix_only;
  };
  // In the UTF-8 case the shell's printf turns \377 into the byte 0xff. The output is then '/',
  // 'a', 0xff, 'b', which puts the invalid byte at index 2.
  const Case cases[] = {
      {"R prints nothing", [&] { fake_r_on_path("", 0); }, "The `R_HOME` path '' does not exist.", false},
      {"R missing", [] {}, "Can't find R or `R_HOME`: No such file or directory (os error 2)", false},
      {"R prints bytes that are not UTF-8", [&] { fake_r_on_path("/a\\377b", 0); },
       "Invalid UTF-8 from R RHOME output: invalid utf-8 sequence of 1 bytes from index 2", false},
      {"home does not exist", [&] { ::setenv("R_HOME", (root_ / "nowhere").c_str(), 1); },
       "The `R_HOME` path '" + (root_ / "nowhere").string() + "' does not exist.", false},
      {"home without bin/R", [&] { ::setenv("R_HOME", root_.c_str(), 1); }, "Can't run R: ", true},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so what the previous one arranged is cleared first. Removing a
    // script that does not exist is no error, which covers the first round and the cases that
    // write none.
    fs::remove(root_ / "path" / "R");
    ::unsetenv("R_HOME");
    c.arrange();
    auto found = setup_r_home();
    ASSERT_FALSE(found) << c.name;
    if (c.prefix_only) {
      EXPECT_EQ(found.error().message().rfind(c.expected, 0), 0u) << c.name << ": " << found.error().message();
    } else {
      EXPECT_EQ(found.error().message(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvick::vorrel::command
