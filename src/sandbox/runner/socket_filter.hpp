#pragma once
/// The seccomp program that keeps sandboxed code away from the host's
/// sockets while the network is restricted.
///
/// A read-only bind does not stop `connect()` to a socket file, and the
/// network namespace only separates IP and abstract sockets: the Docker
/// daemon's socket, an ssh-agent or D-Bus would still answer. So a socket of
/// the Unix family cannot be created at all (EACCES); connected pairs
/// (`socketpair`) still can, as long as they are stream or sequenced-packet
/// pairs, since a datagram pair could still address any socket file with
/// `sendto`. Only the families a private network namespace keeps private
/// (IPv4, IPv6, netlink) stay open; any other family (vsock reaches the
/// hypervisor whatever the namespace) fails as unsupported. io_uring is
/// refused as unavailable: its requests create and connect sockets without
/// the system calls this program sees. System calls of another ABI (32-bit
/// or x32) end the process, since their socket calls cannot be inspected the
/// same way.

#include <linux/filter.h>

#include <vector>

namespace tarvick::sandbox::runner {

/// The filter program, for the architecture this runner was built for.
std::vector<sock_filter> socket_filter();

}  // namespace tarvick::sandbox::runner
