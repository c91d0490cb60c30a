"""What the tests of the bounds on a cell share: the worker's process bound,
the cell that forks past it, the cell that tries to undo its worker's
out-of-memory preference, and whether this machine lets root make a control
group with a given controller (where it does, Tarvick must make its own)."""

import os


def pids_limit(cpus: int, pid_max: int, threads_max: int) -> int:
    """The worker's process bound on a machine (`worker_pids_limit`): room
    for a process per CPU each running a thread per CPU, twice over, never
    more than half the kernel's tables and never less than 4096."""
    return max(4096, min(2 * cpus * cpus, min(pid_max, threads_max) // 2))


def read_number(path: str) -> int:
    with open(path) as f:
        return int(f.read())


# The bound on this machine.
PIDS_LIMIT = pids_limit(os.sysconf("SC_NPROCESSORS_ONLN"), read_number("/proc/sys/kernel/pid_max"),
                        read_number("/proc/sys/kernel/threads-max"))

# A Python cell that tries to take its worker out of the kernel's first
# choice when memory runs out, then prints how the write ended ("written" or
# the errno's name), the worker's value and the value of a child it starts
# afterwards.
UNDO_OOM_PREFERENCE = """import errno, subprocess
try:
    with open('/proc/self/oom_score_adj', 'w') as f:
        f.write('0')
    outcome = 'written'
except OSError as e:
    outcome = errno.errorcode[e.errno]
own = open('/proc/self/oom_score_adj').read().strip()
child = subprocess.run(['cat', '/proc/self/oom_score_adj'], capture_output=True, text=True).stdout.strip()
print(outcome, own, child)
"""
CAP_SYS_RESOURCE = 24


def holds_resource_override(pid="self") -> bool:
    """Whether the process holds CAP_SYS_RESOURCE, which the process that
    sets a worker's value needs to make it a floor cells cannot go below."""
    with open(f"/proc/{pid}/status") as f:
        effective = next(int(line.split()[1], 16) for line in f if line.startswith("CapEff:"))
    return bool(effective >> CAP_SYS_RESOURCE & 1)


def undone_preference(sandboxed: bool, set_with_override: bool) -> str:
    """What UNDO_OOM_PREFERENCE prints. In the native sandbox /proc is
    read-only. Without it only the kernel's floor keeps the value, and only
    where the process that set it held CAP_SYS_RESOURCE; elsewhere the write
    goes through (as the README says) and the child inherits what it wrote."""
    if sandboxed:
        return "EROFS 1000 1000\n"
    return "EACCES 1000 1000\n" if set_with_override else "written 0 0\n"


def group_of(controller: str, pid="self"):
    """The process's group directory in the hierarchy that carries
    `controller` (a v1 hierarchy of its own, else the unified one), and
    whether it is the unified one; None where neither is mounted here."""
    with open(f"/proc/{pid}/cgroup") as f:
        groups = [line.rstrip("\n").split(":", 2) for line in f]
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split() for line in f]
    for unified in (False, True):
        own = next((path for hierarchy, names, path in groups
                    if ((hierarchy == "0" and names == "") if unified else controller in names.split(","))), None)
        if own is None:
            continue
        for fields in mounts:
            dash = fields.index("-")
            kind, options = fields[dash + 1], fields[dash + 3].split(",")
            if ((kind == "cgroup2") if unified else (kind == "cgroup" and controller in options)):
                root, point = fields[3], fields[4]
                if own == root or own.startswith(root.rstrip("/") + "/"):
                    directory = point + own[len(root.rstrip("/")):] if root != "/" else point + own
                    return directory.rstrip("/") or "/", unified
    return None


def cgroup_directory(controller: str):
    """This process's group directory in the hierarchy that carries
    `controller` (a v1 hierarchy of its own, or the unified one with the
    controller enabled for children), and whether it is the unified one."""
    found = group_of(controller)
    if found is not None and found[1]:
        with open(os.path.join(found[0], "cgroup.subtree_control")) as f:
            if controller not in f.read().split():
                return None
    return found


def group_can_be_made(controller: str):
    """A scratch group made and removed again where this machine lets root
    make one: the server is expected to make its own there."""
    found = cgroup_directory(controller)
    if found is None:
        return None
    probe = os.path.join(found[0], f"tarvick-probe-{os.getpid()}")
    try:
        os.mkdir(probe)
    except OSError:
        return None
    os.rmdir(probe)
    return found


# Forks children that wait for the end of a pipe, until the system refuses
# one (or well past the bound); prints how many ran and the refusal.
FORK_STORM = """import errno, os
r, w = os.pipe()
count, refusal = 0, 'none'
while count < {ceiling}:
    try:
        pid = os.fork()
    except OSError as e:
        refusal = errno.errorcode[e.errno]
        break
    if pid == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    count += 1
os.close(w)
for _ in range(count):
    os.wait()
print(count, refusal)
"""


# How long the storm may take, and how long its call waits: long enough for
# the whole storm (76 s on a busy machine, past the server's 60 s default,
# whose answer would be "[running; poll with an empty send]", not the count).
FORK_STORM_SECONDS = 600
FORK_STORM_CALL_SECONDS = FORK_STORM_SECONDS + 60


def fork_storm_call() -> dict:
    """The `send` arguments of a Python cell that runs the storm in a small
    interpreter of its own (so each child costs little) and prints
    "<count> <refusal>", waiting for the cell to end."""
    script = FORK_STORM.format(ceiling=PIDS_LIMIT + 256)
    code = (f"import subprocess\nprint(subprocess.run(['/usr/bin/python3', '-c', {script!r}], "
            f"capture_output=True, text=True, timeout={FORK_STORM_SECONDS}).stdout, end='')")
    return {"python": code, "timeout_ms": (FORK_STORM_SECONDS + 30) * 1000}
