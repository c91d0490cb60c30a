#pragma once
// What the Docker tests share: the environment variables a test changes,
// restored when it ends, and Debian's Docker client named by path (another
// `docker`, an unrelated static client, may come first on PATH).

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process/command.hpp"

namespace tarvick::testing_support {

inline constexpr const char* kDebianDocker = "/usr/bin/docker";

/// Remembers the named variables and puts them back when it goes.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

/// Under CI=true a missing dependency fails the test; elsewhere it is skipped
/// with a line naming it.
#define TARVICK_MISSING_DEPENDENCY(what)                                                          \
  do {                                                                                            \
    const char* ci_ = std::getenv("CI");                                                          \
    if (ci_ != nullptr && std::string(ci_) == "true") FAIL() << "missing dependency: " << (what); \
    GTEST_SKIP() << "missing dependency: " << (what);                                             \
  } while (false)

/// The tests' `docker` is Debian's: /usr/bin goes first on PATH (the
/// variable must be among those `env` restores).
inline void put_debian_docker_first(ScopedEnvironment& env) {
  const char* path = std::getenv("PATH");
  env.set("PATH", std::string("/usr/bin:") + (path != nullptr ? path : ""));
}

/// Runs Debian's client with `args` (output to the test's own streams) and
/// gives its exit code, or -1 when it did not exit normally.
inline int run_docker(const std::vector<std::string>& args) {
  tarvick::process::Command command(kDebianDocker);
  for (const std::string& arg : args) command.arg(arg);
  command.stdin_mode = tarvick::process::Stdio::Null;
  auto child = tarvick::process::spawn(command);
  if (!child) return -1;
  int status = 0;
  if (::waitpid(child->pid, &status, 0) != child->pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace tarvick::testing_support
