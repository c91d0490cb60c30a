// The CPython handle: loading, the one-library rule, own initialisation and
// its configuration, the GIL hand-over, and the module operations. CPython
// starts once per process, so the ownership story is one ordered test, told
// in a child process of its own: a repeated or shuffled run tells it again
// from the start instead of meeting the interpreter the last run left.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "python/library.hpp"

namespace tarvick::python::library {
namespace {

namespace fs = std::filesystem;

const fs::path kLibPython = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
const fs::path kLibPythonLink = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1";
const fs::path kOtherLibrary = "/usr/lib/x86_64-linux-gnu/libm.so.6";

TEST(WideStringTest, DecodesUtf8AndRefusesNul) {
  auto wide = to_wide_string("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "home");
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, (std::wstring{L'a', 0xe9, 0x20ac, 0x1f600}));
  auto nul = to_wide_string(std::string("py\0thon", 7), "program name");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "Python program name contains NUL");
}

TEST(LoadLibraryTest, ALibraryWithoutTheEntryPointsLoadsNothing) {
  auto canonical = fs::canonical(kOtherLibrary);
  auto loaded = load_library(canonical);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with(
      "Python shared library `" + canonical.string() + "` does not export Py_IsInitialized: "))
      << loaded.error().message();
}

TEST(LoadLibraryTest, SameLibraryRule) {
  EXPECT_TRUE(require_same_library("/a/b/libpython.so", "/a/./b/libpython.so"));
  auto other = require_same_library("/a/libpython.so", "/b/libpython.so");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "Python shared library is already loaded from `/a/libpython.so` and cannot switch to `/b/libpython.so`");
}

void ownership_from_load_to_exit() {
  auto missing = initialize_interpreter("/nonexistent/libpython.so", "/usr/bin/python3", "/usr");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to resolve Python shared library `/nonexistent/libpython.so`: "));

  EXPECT_EQ(finish_initialization().error().message(), "Python shared library is not loaded");
  EXPECT_EQ(attach_interpreter(kLibPython.string()).error().message(),
            "cannot attach to Python before it is initialized");
  EXPECT_EQ(finish_initialization().error().message(), "Python interpreter is not initialized");
  EXPECT_EQ(initialize_interpreter(kLibPython.string(), std::string("py\0", 3), "/usr").error().message(),
            "Python program name contains NUL");

  auto owned = initialize_interpreter(kLibPython.string(), "/usr/bin/python3", "/usr");
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_TRUE(*owned);
  // Again with the same configuration, through a link to the same file.
  auto again = initialize_interpreter(kLibPythonLink.string(), "/usr/bin/python3", "/usr");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again);
  EXPECT_EQ(initialize_interpreter(kLibPython.string(), "/usr/bin/python3", "/opt").error().message(),
            "Python interpreter is already initialized with different configuration");
  EXPECT_EQ(attach_interpreter(kOtherLibrary.string()).error().message(),
            "Python shared library is already loaded from `" + kLibPython.string() + "` and cannot switch to `" +
                fs::canonical(kOtherLibrary).string() + "`");

  // The initial GIL goes back once; later calls change nothing.
  ASSERT_TRUE(finish_initialization());
  ASSERT_TRUE(finish_initialization());
  auto attached = attach_interpreter(kLibPython.string());
  ASSERT_TRUE(attached);
  EXPECT_TRUE(*attached);

  auto api = loaded_api();
  ASSERT_TRUE(api);
  {
    GilScope gil(*api);
    ASSERT_TRUE(install_module(*api, "_tarvick_test", "value = 41\ndef bump():\n    global value\n    value += 1\n"));
    ASSERT_TRUE(call_module_function(*api, "_tarvick_test", "bump"));
    auto value = module_attribute(*api, "_tarvick_test", "value");
    ASSERT_TRUE(value);
    EXPECT_EQ(api->PyLong_AsLong(*value), 42);
    EXPECT_EQ(module_attribute(*api, "_tarvick_test", "absent").error().message(),
              "Python module `_tarvick_test` is missing `absent`");
    EXPECT_EQ(install_module(*api, "_tarvick_broken", "def (").error().message(),
              "failed to install Python module `_tarvick_broken`");
    ASSERT_TRUE(install_module(*api, "_tarvick_test", "def boom():\n    raise ValueError('x')\n"));
    EXPECT_EQ(call_module_function(*api, "_tarvick_test", "boom").error().message(),
              "Python function `_tarvick_test.boom` failed");
  }

  // The main thread takes the GIL back for the process's end.
  ASSERT_TRUE(release_at_exit());
  ASSERT_TRUE(release_at_exit());
}

TEST(InterpreterTest, OwnershipFromLoadToExit) {
  if (!fs::exists(kLibPython)) {
    // A missing dependency never passes under CI.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "missing dependency: " << kLibPython;
    GTEST_SKIP() << "missing dependency: " << kLibPython;
  }
  // The child reports its failed assertions on its standard error, which the
  // mismatch below shows.
  EXPECT_EXIT(
      {
        ownership_from_load_to_exit();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvick::python::library
