#pragma once
// A fresh temporary directory that is the current directory while the object
// lives; the previous one is restored and the directory removed afterwards.

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class ScratchDirectory {
 public:
  ScratchDirectory() {
    char buffer[PATH_MAX];
    previous_ = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvick-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    if (::chdir(path_.c_str()) != 0) std::abort();
  }
  ~ScratchDirectory() {
    if (::chdir(previous_.c_str()) != 0) std::abort();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

  /// Writes `.agents/tarvick/config.yaml` with these bytes.
  void write_config(const std::string& bytes) const {
    std::filesystem::create_directories(".agents/tarvick");
    std::ofstream(".agents/tarvick/config.yaml", std::ios::binary) << bytes;
  }

 private:
  std::string previous_;
  std::string path_;
};
