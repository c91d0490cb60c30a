"""What the tests of the bounds on a cell share: the worker's process bound,
the cell that forks past it, and whether this machine lets root make a
control group with a given controller (where it does, Tarvick must make its
own)."""

import os

# The worker's process bound (kWorkerPidsLimit).
PIDS_LIMIT = 4096


def cgroup_directory(controller: str):
    """This process's group directory in the hierarchy that carries
    `controller` (a v1 hierarchy of its own, or the unified one with the
    controller enabled for children), and whether it is the unified one."""
    with open("/proc/self/cgroup") as f:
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
                    directory = directory.rstrip("/") or "/"
                    if unified:
                        with open(os.path.join(directory, "cgroup.subtree_control")) as f:
                            if controller not in f.read().split():
                                return None
                    return directory, unified
    return None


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
