// Which worker report of its Python the session record takes: the name of an
// interpreter is checked on what a link leads to, not only on the link.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scratch_directory.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/client/python_interpreter.hpp"

namespace tarvick::worker_client::testing {
namespace {

using testing_support::ScratchDirectory;

/// What /usr/bin/python3 finally is (python3.11 here): a real interpreter
/// named as one.
std::string real_python() {
  char resolved[PATH_MAX];
  if (::realpath("/usr/bin/python3", resolved) == nullptr) return "";
  return resolved;
}

// Without the sandbox a cell could have left a link wherever the server
// can write, not only in the places it surely wrote: the name of what the
// link leads to keeps a cell's `python3` link to another program (which the
// document would run) out of the record.
TEST(VouchedPythonInterpreter, ALinkIsJudgedByWhatItLeadsTo) {
  const std::string python = real_python();
  ASSERT_TRUE(std::filesystem::path(python).filename().string().starts_with("python3"))
      << "/usr/bin/python3 must lead to a Python interpreter: " << python;
  // Outside the project and the temporary directories, which a cell without
  // the sandbox surely writes: only the names are judged here.
  ScratchDirectory scratch(ScratchDirectory::Current::No, "/var/tmp");
  {
    std::ofstream script(scratch / "launch");
    script << "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";
  }
  ASSERT_EQ(::chmod((scratch / "launch").c_str(), 0755), 0);

  struct Row {
    const char* name;
    // Links made in this order, each (link, where it leads); the first is
    // the one reported.
    std::vector<std::pair<std::string, std::string>> links;
    bool vouched;
  };
  const std::vector<Row> rows{
      {"to_the_interpreter", {{"a/python3", python}}, true},
      {"through_an_interpreter_name", {{"b/python3", (scratch / "b/python").string()}, {"b/python", python}}, true},
      {"to_a_shell", {{"c/python3", "/bin/sh"}}, false},
      {"to_a_script", {{"d/python3", (scratch / "launch").string()}}, false},
      {"through_an_interpreter_name_to_a_shell",
       {{"e/python3", (scratch / "e/python3.11").string()}, {"e/python3.11", "/bin/sh"}},
       false},
      {"named_otherwise", {{"f/py", python}}, false},
  };
  client::ClientSettings settings;
  settings.no_sandbox = true;
  auto client = client::new_shared_state(std::move(settings));
  for (const Row& row : rows) {
    for (const auto& [link, target] : row.links) {
      std::filesystem::create_directories((scratch / link).parent_path());
      std::filesystem::create_symlink(target, scratch / link);
    }
    const std::string reported = (scratch / row.links.front().first).string();
    EXPECT_EQ(client::vouched_python_interpreter(*client, reported),
              row.vouched ? std::optional<std::string>(reported) : std::nullopt)
        << row.name;
  }
}

}  // namespace
}  // namespace tarvick::worker_client::testing
