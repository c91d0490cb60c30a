#include "sandbox/runner/proof_start.hpp"

#include <climits>
#include <cstdlib>

#include "sandbox/runner/bwrap_args.hpp"

namespace tarvick::sandbox::runner {
namespace {

/// Whether `path` is a writable path of `config` or lies inside one.
bool writable_in(const RunnerConfig& config, const std::string& path) {
  for (const PathAccess& entry : config.paths) {
    if (!entry.writable) continue;
    std::string root = normalise(entry.path);
    if (root == path || lies_inside(path, root)) return true;
  }
  return false;
}

}  // namespace

StartKind start_kind(const RunnerConfig& config, const std::vector<std::string>& command) {
  if (config.repository_ledger || command.size() != 1 || command.front() != kProofProgram) return StartKind::Run;
  const std::string program(kProofProgram);
  // Writable paths hold no link (they are refused before), so the
  // sandbox's name leads where the host's does: both the name and the file
  // it leads to must lie outside them. One that cannot be resolved is no
  // proof: the safe side.
  char real[PATH_MAX];
  if (::realpath(program.c_str(), real) == nullptr) return StartKind::Run;
  if (writable_in(config, program) || writable_in(config, normalise(real))) return StartKind::Run;
  return StartKind::Proof;
}

}  // namespace tarvick::sandbox::runner
