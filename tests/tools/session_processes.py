"""The processes of a served session, as /proc shows them: every process
ever seen below the server, and which of them still run. Workers run in
process groups of their own behind a relay, so a session's processes are
found by descent from the server, not by its process group."""

import os
import threading

from mcp_driver import McpSession


def stat_fields(pid: int):
    """The fields of /proc/PID/stat after the command name (the state
    first, the parent pid second), or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def every_stat():
    """{pid: stat fields} of every process visible now."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (fields := stat_fields(int(entry))) is not None:
            found[int(entry)] = fields
    return found


def process_table():
    """{pid: (parent pid, start time)} of every process visible now."""
    return {pid: (int(fields[1]), fields[19]) for pid, fields in every_stat().items()}


def descendants(root: int):
    """(pid, start time) of every process below `root` now."""
    table = process_table()
    found, frontier = set(), {root}
    while frontier:
        children = {pid for pid, (parent, _) in table.items() if parent in frontier}
        found |= {(pid, table[pid][1]) for pid in children}
        frontier = children
    return found


def still_running(processes):
    """The recorded processes that still exist (the same start time, not a
    zombie)."""
    alive = []
    for pid, started in processes:
        fields = stat_fields(pid)
        if fields is not None and fields[19] == started and fields[0] != "Z":
            alive.append(pid)
    return alive


class DescendantWatch:
    """Records the descendants of `root` every `interval` seconds on a
    thread of its own, so that processes living between two calls are seen
    too; `seen` holds every (pid, start time) found."""

    def __init__(self, root: int, interval=0.02):
        self.root = root
        self.seen = set()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(interval,), daemon=True)
        self._thread.start()

    def _run(self, interval):
        while not self._stop.wait(interval):
            self.sample()

    def sample(self):
        found = descendants(self.root)
        with self._lock:
            self.seen |= found

    def stop(self):
        self._stop.set()
        self._thread.join()
        return set(self.seen)


class WatchedSession:
    """A served session (`McpSession`) that remembers every process it ever
    saw below the server, looked at after each `send`."""

    def __init__(self, tarvick, cwd, args=("--no-sandbox",), env=None, send_timeout=60):
        self.mcp = McpSession(tarvick, cwd, args=args, env=env)
        self.mcp.initialize()
        self.seen = set()
        self.send_timeout = send_timeout

    def send(self, arguments, timeout=None):
        answer = self.mcp.call_send(arguments, self.send_timeout if timeout is None else timeout)
        self.seen |= descendants(self.mcp.process.pid)
        return answer

    def close(self):
        return self.mcp.close(timeout=60)

    def kill(self):
        if self.mcp.process.poll() is None:
            self.mcp.process.kill()
            self.mcp.process.wait()
