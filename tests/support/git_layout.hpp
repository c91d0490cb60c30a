#pragma once
// Files and git directories laid out in a scratch directory, as the tests
// of the git protection make them: `at` names a path inside it.

#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_directory.hpp"

namespace tarvick::testing_support {

class GitLayout {
 public:
  std::string at(const std::string& name) const { return scratch_.path() + "/" + name; }
  const std::string& root() const { return scratch_.path(); }

  /// A file at `name` holding `text`, its directories made.
  void file(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
    std::ofstream(at(name), std::ios::binary) << text;
  }

  /// A git directory at `name`, as git's own test takes it: `HEAD` holding
  /// `head`, `objects`, `refs`, and a `hooks` folder.
  void git_directory(const std::string& name, const std::string& head = "ref: refs/heads/main\n") const {
    for (const char* part : {"/hooks", "/objects", "/refs"}) std::filesystem::create_directories(at(name + part));
    file(name + "/HEAD", head);
  }

 private:
  ScratchDirectory scratch_;
};

}  // namespace tarvick::testing_support
