#pragma once
/// The seccomp program that keeps sandboxed code away from what its
/// namespaces do not separate: the kernel's key rings always, and the host's
/// sockets while the network is restricted.
///
/// Key rings belong to the kernel, not to a namespace, and the sandbox user
/// may be the host's root: `keyctl` would reach root's rings on the host by
/// their numbers, to read, plant or remove keys. So `add_key`, `keyctl` and
/// `request_key` fail (EPERM). A new user namespace would hand the sandboxed
/// code every capability again inside it (to mount, unshare and set up what
/// the sandbox took away), so `unshare` and `clone` with `CLONE_NEWUSER` fail
/// (EPERM); `clone3`, whose flags lie in memory where the filter cannot
/// read them, is unavailable (ENOSYS), and the C library then falls back to
/// `clone` for threads and forked processes.
///
/// With the network restricted, a read-only bind does not stop `connect()`
/// to a socket file, and the network namespace only separates IP and
/// abstract sockets: the Docker daemon's socket, an ssh-agent or D-Bus would
/// still answer. So a socket of the Unix family cannot be created at all
/// (EACCES); connected pairs (`socketpair`) still can, as long as they are
/// stream or sequenced-packet pairs, since a datagram pair could still
/// address any socket file with `sendto`. Only the families a private
/// network namespace keeps private (IPv4, IPv6, netlink) stay open; any other
/// family (vsock reaches the hypervisor whatever the namespace) fails as
/// unsupported. io_uring is refused as unavailable: its requests create and
/// connect sockets without the system calls this program sees.
///
/// System calls of another ABI (32-bit or x32) end the process, since they
/// cannot be inspected the same way.

#include <linux/filter.h>

#include <vector>

namespace tarvick::sandbox::runner {

/// The filter program, for the architecture this runner was built for; the
/// socket rules apply only when `restrict_sockets` is set.
std::vector<sock_filter> sandbox_filter(bool restrict_sockets);

}  // namespace tarvick::sandbox::runner
