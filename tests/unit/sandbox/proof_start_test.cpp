// Which starts are a proof: only the proof program alone, outside every
// writable path, without a server's ledger. Anything else is a start whose
// command may write, which every protection covers.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/runner/proof_start.hpp"

namespace tarvick::sandbox::runner {
namespace {

// Checks start_kind over a table of commands, path lists and ledgers. Each row fills a
// RunnerConfig and compares the answer with the expected kind. The first two rows are proofs; the
// others change the command, give a ledger or make a path at or above the program writable, and
// each of these alone turns the start into a Run.
TEST(StartKind, OnlyTheProofProgramAloneOutsideEveryWritablePathIsAProof) {
  char real[PATH_MAX];
  ASSERT_NE(::realpath(std::string(kProofProgram).c_str(), real), nullptr);
  // Where the program's file lies, should its name be a link.
  const std::string real_directory = std::filesystem::path(real).parent_path().string();
  const std::vector<std::string> proof = {std::string(kProofProgram)};
  struct Row {
    const char* why;
    std::vector<std::string> command;
    std::vector<PathAccess> paths;
    std::optional<int> ledger;
    StartKind expected;
  };
  // /usr lies above the program but is only readable here, so this list still allows a proof; the
  // row that makes /usr writable does not.
  const std::vector<PathAccess> workspace = {{"/work/project", true}, {"/usr", false}};
  // Commands are compared by name, so /bin/true is no proof even where it leads to the same file.
  // Paths are compared by the place they mean: `/usr/./lib/../bin/` counts as /usr/bin.
  for (const Row& row : {
           Row{"the preflight", proof, workspace, std::nullopt, StartKind::Proof},
           Row{"nothing writable", proof, {}, std::nullopt, StartKind::Proof},
           Row{"with an argument", {std::string(kProofProgram), "--version"}, workspace, std::nullopt, StartKind::Run},
           Row{"the same program by another name", {"/bin/true"}, workspace, std::nullopt, StartKind::Run},
           Row{"by a relative name", {"true"}, workspace, std::nullopt, StartKind::Run},
           Row{"no command", {}, workspace, std::nullopt, StartKind::Run},
           Row{"a server's start", proof, workspace, 3, StartKind::Run},
           Row{"the program writable", proof, {{std::string(kProofProgram), true}}, std::nullopt, StartKind::Run},
           Row{"its directory writable", proof, {{"/usr/bin", true}}, std::nullopt, StartKind::Run},
           Row{"a parent writable", proof, {{"/usr", true}}, std::nullopt, StartKind::Run},
           Row{"everything writable", proof, {{"/", true}}, std::nullopt, StartKind::Run},
           Row{"a parent writable under another spelling",
               proof,
               {{"/usr/./lib/../bin/", true}},
               std::nullopt,
               StartKind::Run},
           Row{"the file it leads to writable", proof, {{real_directory, true}}, std::nullopt, StartKind::Run},
       }) {
    RunnerConfig config;
    config.workspace = "/work/project";
    config.paths = row.paths;
    config.repository_ledger = row.ledger;
    EXPECT_EQ(start_kind(config, row.command), row.expected) << row.why;
  }
}

}  // namespace
}  // namespace tarvick::sandbox::runner
