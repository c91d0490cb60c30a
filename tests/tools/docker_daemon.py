"""The Docker Engine the Docker tests run against: the one that answers at
DOCKER_HOST (or the client's default), or else a `dockerd` of the tests'
own with everything it keeps under one folder of the build tree, stopped by
its pid when the tests end.

The client is Debian's `/usr/bin/docker`, named by path: another `docker`
(an unrelated static client) may come first on PATH.

Run as a program it starts a daemon under the given folder and prints the
`DOCKER_HOST` to use (`python3 docker_daemon.py start DIR`), or stops it
(`python3 docker_daemon.py stop DIR`)."""

import os
import pathlib
import signal
import socket
import struct
import subprocess
import sys
import time

DOCKER = "/usr/bin/docker"
DOCKERD = "/usr/sbin/dockerd"
MAKE_BASE_IMAGE = pathlib.Path(__file__).resolve().parent / "make-base-image"

START_SECONDS = 60
STOP_SECONDS = 30


class DaemonError(Exception):
    """The daemon could not be started or reached; the text carries its log."""


def client_env(docker_host: str | None) -> dict:
    env = dict(os.environ)
    if docker_host is None:
        env.pop("DOCKER_HOST", None)
    else:
        env["DOCKER_HOST"] = docker_host
    # The tests' client is Debian's; a stand-in directory may be put first.
    env["PATH"] = "/usr/bin:" + env.get("PATH", "")
    return env


def answers(docker_host: str | None, timeout: float = 10) -> bool:
    try:
        done = subprocess.run(
            [DOCKER, "version", "--format", "{{.Server.Version}}"],
            env=client_env(docker_host),
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return False
    return done.returncode == 0 and done.stdout.strip() != b""


def serving_pid(docker_host: str) -> int | None:
    """The pid of the process that answers on a local socket DOCKER_HOST
    (the daemon itself), from the socket's peer credentials; None for any
    other kind of address."""
    if not docker_host.startswith("unix://"):
        return None
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(docker_host[len("unix://"):])
        credentials = connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", credentials)[0]


class Daemon:
    """One daemon's paths under `folder`; `owned` is false when the tests use
    a daemon that was already running."""

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self.socket = folder / "docker.sock"
        self.pidfile = folder / "dockerd.pid"
        self.log = folder / "dockerd.log"
        self.docker_host = f"unix://{self.socket}"
        self.owned = False
        self.process = None

    def log_text(self) -> str:
        try:
            return self.log.read_text(errors="replace")[-8000:]
        except OSError as e:
            return f"(no daemon log: {e})"

    def start(self) -> None:
        self.folder.mkdir(parents=True, exist_ok=True)
        if answers(self.docker_host, timeout=5):
            # Ours from an earlier run that was not stopped: reuse it.
            self.owned = True
            return
        for stale in (self.socket, self.pidfile):
            stale.unlink(missing_ok=True)
        if not os.access(DOCKERD, os.X_OK):
            raise DaemonError(f"{DOCKERD} is missing (scripts/setup installs docker.io)")
        log = open(self.log, "ab")
        self.process = subprocess.Popen(
            [
                DOCKERD,
                "--iptables=false",
                "--ip6tables=false",
                f"--data-root={self.folder / 'data'}",
                f"--exec-root={self.folder / 'exec'}",
                f"--pidfile={self.pidfile}",
                f"--host={self.docker_host}",
            ],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=log,
            start_new_session=True,
        )
        log.close()
        self.owned = True
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise DaemonError(
                    f"dockerd exited with status {self.process.returncode} while starting; its log:\n"
                    + self.log_text()
                )
            if self.socket.exists() and answers(self.docker_host, timeout=5):
                return
            time.sleep(0.2)
        self.stop()
        raise DaemonError(
            f"dockerd did not answer at {self.docker_host} within {START_SECONDS} s; its log:\n" + self.log_text()
        )

    def pid(self) -> int | None:
        try:
            return int(self.pidfile.read_text().strip())
        except (OSError, ValueError):
            return None

    def stop(self) -> None:
        pid = self.process.pid if self.process is not None else self.pid()
        if pid is None:
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + STOP_SECONDS
        while time.monotonic() < deadline:
            if self.process is not None:
                if self.process.poll() is not None:
                    return
            else:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    return
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
        if self.process is not None:
            self.process.wait(timeout=STOP_SECONDS)


def base_image(tarvick: pathlib.Path, docker_host: str, work: pathlib.Path) -> str:
    """The tag of the base image, made when the daemon lacks it."""
    done = subprocess.run(
        [str(MAKE_BASE_IMAGE), str(tarvick), str(work)],
        env=client_env(docker_host),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=3600,
    )
    if done.returncode != 0:
        raise DaemonError(f"make-base-image failed with status {done.returncode}:\n{done.stderr[-8000:]}")
    return done.stdout.strip().splitlines()[-1]


def main(argv: list[str]) -> int:
    if len(argv) != 3 or argv[1] not in ("start", "stop"):
        print("usage: docker_daemon.py start|stop DIR", file=sys.stderr)
        return 2
    daemon = Daemon(pathlib.Path(argv[2]).resolve())
    if argv[1] == "start":
        try:
            daemon.start()
        except DaemonError as e:
            print(e, file=sys.stderr)
            return 1
        print(daemon.docker_host)
    else:
        daemon.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
