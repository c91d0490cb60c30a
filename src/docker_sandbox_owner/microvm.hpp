#pragma once
/// The one microVM a Docker Sandbox owner creates for a worker, and the proof
/// that it is gone. Ownership is marked by the microVM's name, the owner's
/// random name; the id the listing shows for it guards against removing a
/// microVM that took the name later. A creation command that failed or was
/// cut short may still be making the microVM, so only a listing after an
/// acknowledged creation or after a removal of the owned id confirms the
/// retirement.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json/record.hpp"
#include "common/process/backend_command.hpp"
#include "common/process/command.hpp"
#include "docker_sandbox/target.hpp"
#include "launch_protocol/records.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::docker_sandbox_owner {

/// The deadlines of the `sbx` commands.
inline constexpr std::chrono::seconds kListingDeadline{2};
inline constexpr std::chrono::seconds kCreationDeadline{25};
inline constexpr std::chrono::seconds kRemovalDeadline{10};

/// The longest a retirement can take: the listing, the removal and the
/// confirming listing, each up to its deadline plus the second the runner
/// waits for a killed command.
inline constexpr std::chrono::seconds kRetirementWorstCase = (kListingDeadline + std::chrono::seconds(1)) +
                                                             (kRemovalDeadline + std::chrono::seconds(1)) +
                                                             (kListingDeadline + std::chrono::seconds(1));

/// The longest an owner can take from the end of its input to its exit: the
/// transport killed (two waits of a second), the retirement, and the write
/// of its report (a second, to a server that reads it; one that lags behind
/// the output gives it up to the retirement wait more). A shorter wait for
/// the owner's report would count a slow but successful removal as
/// unconfirmed, which breaks the target for the rest of the server process.
inline constexpr std::chrono::seconds kOwnerExitWorstCase =
    std::chrono::seconds(2) + kRetirementWorstCase + std::chrono::seconds(1);
static_assert(kOwnerExitWorstCase == std::chrono::seconds(20));
// An owner asked to retire is waited for at least as long as its worst case
// from the end of its input to its exit.
static_assert(target_kind::kDockerSandbox.retirement_wait == kOwnerExitWorstCase);

/// One microVM of `sbx ls --json`; the keys of the listing it does not
/// declare (status, agent, labels, ...) are skipped.
struct Sandbox {
  static constexpr std::string_view record_name = "Sandbox";
  static constexpr bool kSkipsUndeclared = true;
  std::string name;
  std::string id;
  /// The shared paths as the provider reports them ("PATH" or "PATH:ro").
  std::vector<std::string> workspaces;

  static constexpr auto fields() {
    return std::tuple{json::field("name", &Sandbox::name), json::field("id", &Sandbox::id),
                      json::field("workspaces", &Sandbox::workspaces, json::Presence::Defaulted)};
  }
  friend bool operator==(const Sandbox&, const Sandbox&) = default;
};

/// The answer of `sbx ls --json`.
struct Listing {
  static constexpr std::string_view record_name = "Listing";
  static constexpr bool kSkipsUndeclared = true;
  std::vector<Sandbox> sandboxes;

  static constexpr auto fields() { return std::tuple{json::field("sandboxes", &Listing::sandboxes)}; }
};

/// A listing read from `sbx ls --json` output: "invalid Docker Sandbox
/// listing: {the JSON reader's message}".
Result<Listing> read_listing(std::string_view output);

/// Runs `sbx ls --json` (2 s) and reads its answer.
Result<Listing> list_sandboxes(const process::CancellationPipe& cancellation);

/// The first entry named exactly `name`, or null.
const Sandbox* find_owned(const std::vector<Sandbox>& sandboxes, std::string_view name);

/// `sbx create --quiet --name NAME --template TEMPLATE shell SOURCE[:ro]...`,
/// one word per mount in order, ":ro" after a read-only mount's source.
tarvick::process::Command create_command(const docker_sandbox::Captured& session, const std::string& name);

/// The shared paths a listing must report for the session's mounts: each
/// target, followed by ":ro" for a read-only mount.
std::vector<std::string> expected_workspaces(const docker_sandbox::Captured& session);

/// `sbx exec -i --workdir WORKSPACE NAME COMMAND... docker-sandbox-probe`
/// (probe) or `... docker-sandbox-launch`.
tarvick::process::Command exec_command(const docker_sandbox::Captured& session, std::string_view sandbox_name,
                                       bool probe);

/// A list of texts as `["a", "b"]`, each quoted as the messages quote texts.
std::string debug_list(const std::vector<std::string>& texts);

class MicroVmGuard {
 public:
  MicroVmGuard(docker_sandbox::Captured session, std::string name)
      : session_(std::move(session)), name_(std::move(name)) {}
  MicroVmGuard(const MicroVmGuard&) = delete;
  MicroVmGuard& operator=(const MicroVmGuard&) = delete;

  const std::optional<launch_protocol::SandboxIdentity>& identity() const { return identity_; }
  const std::string& name() const { return name_; }
  const docker_sandbox::Captured& session() const { return session_; }
  bool attempted() const { return attempted_; }
  bool returned() const { return returned_; }

  /// Creates the microVM (25 s) unless a listed microVM carries the name
  /// already, and takes its identity from the listing that follows:
  /// "Docker Sandbox ownership name already exists; refusing to adopt or
  /// remove it", the creation's failure with the shared sources and the
  /// set-up hint, "Docker Sandbox create succeeded but its owned microVM is
  /// absent from the listing", "Docker Sandbox resolved shared paths to {};
  /// mounts[].target must use the provider's same absolute paths".
  Result<void> create_microvm(const process::CancellationPipe& cancellation);

  /// Removes the owned microVM and confirms by listing that it is gone:
  /// "Docker Sandbox microVM '{name}' ({id}) retirement is unconfirmed:
  /// {reason}". Nothing runs when no creation was attempted.
  Result<void> retire_microvm();

  /// The command that runs the launcher in the microVM.
  tarvick::process::Command transport_command(bool probe) const;

 private:
  docker_sandbox::Captured session_;
  std::string name_;
  std::optional<launch_protocol::SandboxIdentity> identity_;
  bool attempted_ = false;
  bool returned_ = false;
};

}  // namespace tarvick::docker_sandbox_owner
