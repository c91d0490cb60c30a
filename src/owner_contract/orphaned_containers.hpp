#pragma once
/// Containers whose owner is gone. An owner removes its container itself,
/// but an owner killed at once with its server (SIGKILL of the whole process
/// group) removes nothing, and the exited container would stay for good. So
/// every container carries its owner's process identity in the label
/// `org.tarvick.owner.process`: the machine's boot ID, the owner's PID
/// namespace, its PID and its start time. A server starting a Docker target
/// removes the containers on that daemon whose owner was a process of this
/// machine and PID namespace that is known to have ended: no process has
/// its PID, or the one that has it ended or started at another time. A
/// container whose owner runs (another server's, in any project), or may
/// run for all this process can tell (another machine, another PID
/// namespace, no identity label, a process that /proc hides from it), is
/// never touched.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process/backend_command.hpp"
#include "docker/endpoint.hpp"

namespace tarvick::owner_contract {

inline constexpr const char* kOwnerProcessLabel = "org.tarvick.owner.process";

/// One process as the kernel tells it apart from any later one with the
/// same PID.
struct OwnerProcess {
  std::string boot_id;
  /// The PID namespace as /proc names it ("pid:[4026531836]").
  std::string pid_namespace;
  pid_t pid = 0;
  /// Clock ticks after boot (field 22 of /proc/PID/stat).
  std::string start_time;
  friend bool operator==(const OwnerProcess&, const OwnerProcess&) = default;
};

/// "{boot_id}/{pid_namespace}/{pid}/{start_time}".
std::string owner_process_label(const OwnerProcess& owner);

/// The label's identity, or nothing for a text of another form.
std::optional<OwnerProcess> parse_owner_process_label(std::string_view text);

/// A process as a view of /proc shows it.
struct ProcEntry {
  /// Clock ticks after boot (field 22 of its stat).
  std::string start_time;
  /// A zombie: ended, though its PID is still taken.
  bool ended = false;
  friend bool operator==(const ProcEntry&, const ProcEntry&) = default;
};

/// What this process can learn of another one by its PID.
struct ProcessView {
  /// kill(pid, 0): 0, or the errno it failed with.
  std::function<int(pid_t)> signal_probe;
  /// The process's entry, or nothing where the view shows none.
  std::function<std::optional<ProcEntry>(pid_t)> entry_of;
};

/// The view through the procfs mounted at `proc_root` ("/proc"). It shows
/// entries only when that procfs is of this process's PID namespace: one of
/// another namespace names other processes by the same PIDs.
ProcessView process_view(std::string proc_root);

/// This process's identity: "cannot read the owner process identity: {}".
Result<OwnerProcess> this_owner_process();

/// Whether a container whose identity label is `label` has lost its owner:
/// the label names a process of `self`'s machine and PID namespace, and
/// `view` gives proof that it ended: the probe finds no process with its
/// PID, or the PID's entry shows a zombie or another start time. An owner
/// that the probe finds but /proc hides may run, and keeps its container.
bool owner_is_gone(std::string_view label, const OwnerProcess& self, const ProcessView& view);

/// Lists the containers with an identity label on the endpoint's daemon and
/// removes those whose owner is gone; returns their IDs. A listing or
/// removal that fails is the error (the removal of each orphan is tried).
Result<std::vector<std::string>> remove_orphaned_containers(const docker::Endpoint& endpoint,
                                                            const process::CancellationPipe& cancellation);

}  // namespace tarvick::owner_contract
