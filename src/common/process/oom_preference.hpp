#pragma once
/// Pre-exec steps that make a worker's tree the kernel's first choice when
/// memory runs out, for good.
///
/// Raising a process's `oom_score_adj` needs no privilege, but the process
/// (or any other of its user) may lower it again down to its floor
/// (`oom_score_adj_min`), which is 0 unless the value was written by a
/// process holding CAP_SYS_RESOURCE in the initial user namespace: such a
/// write sets the floor to the value too, and fork and exec keep both. So
/// the value sticks where it is written by a process that holds that
/// capability (a server or launcher running as root with it) while nothing
/// below keeps the capability, which would let it go below the floor; or
/// where nothing below can write it at all (the native sandbox, whose /proc
/// is read-only).

#include "common/process/command.hpp"

namespace tarvick::process {

/// The child's `oom_score_adj` becomes 1000, and its floor too where this
/// process holds CAP_SYS_RESOURCE. 0, also when /proc takes no write but the
/// value is 1000 already; else the errno of the write.
int prefer_for_oom_kill();

/// The child gives up CAP_SYS_RESOURCE for good (bounding, ambient,
/// inheritable, permitted and effective sets), so that nothing it runs can
/// lower its `oom_score_adj` below the floor again, root's programs and
/// set-user-ID ones included. Where it does not hold the capability this
/// changes nothing. 0 or the errno of a failed change.
int give_up_resource_override();

/// The two above as named pre-exec steps, so that a start they stop says
/// which ("setting oom_score_adj: ...").
PreExecHook oom_preference_step();
PreExecHook resource_override_step();

}  // namespace tarvick::process
