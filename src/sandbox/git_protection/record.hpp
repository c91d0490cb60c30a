#pragma once
/// The project's record of the git paths its sandboxes protect: the
/// repository ledger (see `ledger.hpp`) kept in the workspace's
/// `.agents/tarvick/git-protection.json`, so that every server of the
/// project, not only the one that protected a path, binds it first and
/// tells what changed since. Only a runner writes it, outside the sandbox,
/// before the sandbox exists; inside every sandbox `.agents` is read-only.
/// It is replaced whole by a rename, so a reader always finds one start's
/// record: two servers starting at once may each tell the same change, but
/// none is left untold. A record the sandbox could write (an explicit
/// writable entry over it) is neither read nor written.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "sandbox/git_protection/ledger.hpp"
#include "sandbox/runner/config.hpp"

namespace tarvick::sandbox::git_protection {

/// The record's place, relative to the workspace.
inline constexpr std::string_view kRecordPath = ".agents/tarvick/git-protection.json";

/// The record of the workspace `workspace` (a normalised absolute path).
std::string record_path(const std::string& workspace);

/// Whether a sandboxed process of `config` could write the record: a
/// writable path holds it, and none of the `guarded` paths (bound read-only
/// over the writable ones) does more closely.
bool record_exposed(const runner::RunnerConfig& config, const std::vector<std::string>& guarded);

/// The folder where the servers of `workspace` record their sessions.
std::string sessions_path(const std::string& workspace);

/// Whether the sessions folder of `workspace` shows a server's start other
/// than `server`'s (a session folder's name ends with its server's process
/// id): a record missing then was lost, not yet to be made. Nothing in a
/// session says whether its worker was sandboxed, so every other session
/// counts, and so does a folder that cannot be read.
bool earlier_sessions(const std::string& workspace, std::optional<pid_t> server);

/// The record of `workspace`; none when there is none yet.
Result<std::optional<Ledger>> read_record(const std::string& workspace);

/// Replaces the record of `workspace` with `ledger` (its paths and
/// unreadable places) and the workspace's name, making its directories
/// where they are missing, and never through a symbolic link.
Result<void> write_record(const std::string& workspace, const Ledger& ledger);

/// `record`, written for the workspace it names, with each path inside that
/// workspace taken to the same place inside `workspace` (a project moved or
/// copied there).
Ledger relocated(Ledger record, const std::string& workspace);

}  // namespace tarvick::sandbox::git_protection
