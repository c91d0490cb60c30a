"""A real OpenSSH server on 127.0.0.1 for the SSH target tests, and an `ssh`
wrapper that reaches it.

The program builds its `ssh` command lines without `-F`, `-i` or `-p`, so the
tests put a small `ssh` script first on PATH that runs the real client with a
configuration of their own: its Host alias gives the port, the user key and a
known-hosts file filled by `ssh-keyscan` (BatchMode refuses unknown hosts).
Everything lives in one temporary directory; the user's own `~/.ssh` is never
read or written. The server runs in the foreground (`-D`) and is stopped by
its process id.
"""

import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import time

SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
SSH_KEYSCAN = "/usr/bin/ssh-keyscan"
ALIAS = "tarvick-test-host"

# How long the server may take to listen, and ssh-keyscan to answer.
START_DEADLINE = 20.0


class SshdError(Exception):
    pass


def tools_missing() -> list[str]:
    return [tool for tool in (SSHD, SSH, SSH_KEYGEN, SSH_KEYSCAN) if not os.access(tool, os.X_OK)]


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _keygen(path: pathlib.Path) -> None:
    subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "tarvick-test", "-f", str(path)],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=30)


class SshdTarget:
    """One sshd on 127.0.0.1 with its own host key, user key and port, and
    the `ssh` wrapper directory to put first on PATH."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.alias = ALIAS
        self.port = 0
        self.process: subprocess.Popen | None = None
        self.log = root / "sshd.log"
        self.config = root / "sshd_config"
        self.client_config = root / "ssh_config"
        self.known_hosts = root / "known_hosts"
        self.bin_dir = root / "bin"
        self.remote_bin = root / "remote-bin"

    # ---- start and stop

    def start(self) -> None:
        self.root.mkdir(parents=True, exist_ok=True)
        host_key = self.root / "host_ed25519"
        user_key = self.root / "user_ed25519"
        _keygen(host_key)
        _keygen(user_key)
        authorized = self.root / "authorized_keys"
        shutil.copyfile(user_key.with_suffix(".pub"), authorized)
        authorized.chmod(0o600)
        # Commands run by the server find what the tests install here first.
        self.remote_bin.mkdir(exist_ok=True)
        # sshd wants its privilege-separation directory.
        pathlib.Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        self.port = _free_port()
        self.config.write_text(
            "\n".join([
                "ListenAddress 127.0.0.1",
                f"Port {self.port}",
                f"HostKey {host_key}",
                f"AuthorizedKeysFile {authorized}",
                f"PidFile {self.root / 'sshd.pid'}",
                "UsePAM no",
                "StrictModes no",
                "PermitRootLogin prohibit-password",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PubkeyAuthentication yes",
                f"AllowUsers {self.user}",
                f"SetEnv PATH={self.remote_bin}:/usr/local/bin:/usr/bin:/bin",
                "LogLevel VERBOSE",
                "",
            ]))
        self.config.chmod(0o600)
        self.process = subprocess.Popen([SSHD, "-D", "-f", str(self.config), "-E", str(self.log)],
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        self._wait_for_port()
        self._fill_known_hosts()
        self.client_config.write_text(
            "\n".join([
                f"Host {self.alias}",
                "  HostName 127.0.0.1",
                f"  Port {self.port}",
                f"  User {self.user}",
                f"  IdentityFile {user_key}",
                "  IdentitiesOnly yes",
                f"  UserKnownHostsFile {self.known_hosts}",
                "  GlobalKnownHostsFile /dev/null",
                "  StrictHostKeyChecking yes",
                "  BatchMode yes",
                "  LogLevel ERROR",
                "",
            ]))
        self.client_config.chmod(0o600)
        self.bin_dir.mkdir(exist_ok=True)
        wrapper = self.bin_dir / "ssh"
        wrapper.write_text(f'#!/bin/sh\nexec {SSH} -F "{self.client_config}" "$@"\n')
        wrapper.chmod(0o755)

    def _wait_for_port(self) -> None:
        deadline = time.monotonic() + START_DEADLINE
        while True:
            if self.process.poll() is not None:
                raise SshdError(f"sshd exited with {self.process.returncode} before listening\n{self.log_text()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1.0):
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise SshdError(f"sshd did not listen on 127.0.0.1:{self.port} within {START_DEADLINE} s\n"
                                f"{self.log_text()}")
            time.sleep(0.05)

    def _fill_known_hosts(self) -> None:
        scan = subprocess.run([SSH_KEYSCAN, "-T", "10", "-t", "ed25519", "-p", str(self.port), "127.0.0.1"],
                              capture_output=True, text=True, timeout=START_DEADLINE, stdin=subprocess.DEVNULL)
        if scan.returncode != 0 or not scan.stdout.strip():
            raise SshdError(f"ssh-keyscan found no host key on port {self.port}: {scan.stderr}\n{self.log_text()}")
        self.known_hosts.write_text(scan.stdout)

    def stop(self) -> None:
        if self.process is None:
            return
        if self.process.poll() is None:
            # The listener leads its own group; connections it forked are
            # children in that group too.
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
        self.process = None

    # ---- use

    def log_text(self) -> str:
        try:
            return "sshd log:\n" + self.log.read_text(errors="replace")
        except OSError as e:
            return f"sshd log unreadable: {e}"

    def environment(self, base: dict | None = None) -> dict:
        """An environment whose `ssh` is the wrapper."""
        env = dict(os.environ if base is None else base)
        env["PATH"] = f"{self.bin_dir}:{env.get('PATH', '/usr/bin:/bin')}"
        return env

    def ssh(self, *command: str, timeout: float = 30.0, **kwargs) -> subprocess.CompletedProcess:
        """Runs `ssh <alias> <command...>` through the wrapper."""
        return subprocess.run(["ssh", self.alias, *command], env=self.environment(), capture_output=True,
                              timeout=timeout, stdin=kwargs.pop("stdin", subprocess.DEVNULL), **kwargs)


class RefusedSsh:
    """A port on 127.0.0.1 that refuses every connection while this object
    is open (bound, never listening, so no other program can take it
    meanwhile), and an `ssh` wrapper in `bin_dir` that connects there with
    no configuration of the user's."""

    def __init__(self, bin_dir: pathlib.Path):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        bin_dir.mkdir(parents=True, exist_ok=True)
        wrapper = bin_dir / "ssh"
        wrapper.write_text(f'#!/bin/sh\nexec {SSH} -F /dev/null -o Port={self.port} "$@"\n')
        wrapper.chmod(0o755)
        self.bin_dir = bin_dir
        # ssh's own words for the refusal.
        self.refusal = f"ssh: connect to host 127.0.0.1 port {self.port}: Connection refused"

    def environment(self, base: dict | None = None) -> dict:
        """An environment whose `ssh` is the wrapper."""
        env = dict(os.environ if base is None else base)
        env["PATH"] = f"{self.bin_dir}:{env.get('PATH', '/usr/bin:/bin')}"
        return env

    def close(self) -> None:
        self.socket.close()
