#pragma once
// Helpers of the resolver tests: the scratch directory, waiting for a file,
// checks that a process is gone, and a PATH of stand-ins with their log.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/json/reader.hpp"
#include "scratch_directory.hpp"

using tarvick::testing_support::ScratchDirectory;

/// Waits (at most 20 s) until the file exists.
inline void wait_for_file(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A fatal failure returns from this helper alone; the calling test runs on unless it checks for
  // it.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
}

/// The child was reaped: it is neither waitable nor alive.
inline void expect_reaped(pid_t pid) {
  int status = 0;
  // For a child, 0 would mean still running, and its pid a zombie collected by this very call.
  // ECHILD also comes for a pid that was never a child, so pass a former child.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

/// The process ends (or is a zombie of someone else) within 10 s.
inline void expect_gone_soon(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    // The command name may itself hold spaces or parentheses, so the last one counts: in "42 (a)
    // b) S 1" it is at 8 and the state at 10.
    std::size_t close = content.rfind(')');
    bool gone = !stat || content.empty() || (close != std::string::npos && content.substr(close + 2, 1) == "Z");
    if (gone) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "process " << pid << " still runs";
      ::kill(pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace resolver_testing {
namespace fs = std::filesystem;
namespace json = tarvick::json;
using Strings = std::vector<std::string>;

inline const std::string kFixtures = TARVICK_RESOLVER_FIXTURES;

/// Sets variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // The first value saved wins: with A changed to B and then to C, a second save would restore B
    // instead of A.
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

struct LogEntry {
  std::string tool;
  Strings argv;
  std::map<std::string, std::string> env;
  std::string stdin_text;
  pid_t pid = 0;
};

/// A scratch directory with a PATH of chosen stand-ins and their log.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = scratch_.path() + "/bin";
    fs::create_directories(bin_);
    fs::create_directories(scratch_.path() + "/tmp");
    // PATH is replaced, not extended, so a tool the test did not install is not found there even
    // if the machine has it.
    env_.set("PATH", bin_);
    env_.set("FAKE_TOOL_LOG", scratch_.path() + "/log.jsonl");
    env_.set("TMPDIR", scratch_.path() + "/tmp");
    for (const char* name : {"RETICULATE_UV", "UV_PYTHON_PREFERENCE", "UV_MANAGED_PYTHON", "UV_NO_MANAGED_PYTHON",
                             "R_LIBS", "VIRTUAL_ENV", "UV_OFFLINE", "UV_NO_CACHE"}) {
      env_.unset(name);
    }
    env_.set("R_HOME", "/usr/lib/R");
  }

  // The link target is not checked, so a misspelled tool leaves a dangling link; installing the
  // same tool twice throws.
  void install(const std::string& tool) { fs::create_symlink(kFixtures + "/" + tool, bin_ + "/" + tool); }

  std::vector<LogEntry> log() const {
    std::vector<LogEntry> entries;
    // With no log file yet the loop reads nothing and the list is empty.
    std::ifstream in(scratch_.path() + "/log.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto value = json::parse(line);
      EXPECT_TRUE(value) << line;
      if (!value) continue;
      LogEntry entry;
      // A line must carry tool, argv, env and pid; stdin may be absent, which leaves its text
      // empty.
      entry.tool = std::string(value->find("tool")->as_string());
      for (const auto& a : value->find("argv")->as_array()) entry.argv.emplace_back(a.as_string());
      for (const auto& m : value->find("env")->as_object()) entry.env[std::string(m.key.view())] = m.value.as_string();
      if (const auto* in_text = value->find("stdin")) entry.stdin_text = std::string(in_text->as_string());
      entry.pid = static_cast<pid_t>(value->find("pid")->as_unsigned());
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  /// Every logged process has ended.
  void expect_no_process_left() const {
    for (const LogEntry& entry : log()) expect_gone_soon(entry.pid);
  }

  // Lists direct entries in no particular order, so sort before comparing several.
  Strings temporary_files() const {
    Strings names;
    for (const auto& e : fs::directory_iterator(scratch_.path() + "/tmp")) names.push_back(e.path().filename());
    return names;
  }

  ScratchDirectory scratch_;
  // Declared after the scratch directory, hence destroyed first: the variables stop pointing into
  // it before it is removed.
  ScopedEnv env_;
  std::string bin_;
};

/// A `uv` inventory of two usable interpreters.
inline const std::string kInventory =
    R"([{"version":"3.12.11","version_parts":{"major":3,"minor":12,"patch":11},"variant":"default",)"
    R"("implementation":"cpython","path":"/p","symlink":null},)"
    R"({"version":"3.14.0","version_parts":{"major":3,"minor":14,"patch":0},"variant":"default",)"
    R"("implementation":"cpython"}])";

}  // namespace resolver_testing
