"""`tarvick serve` with an SSH target: the worker runs on the far side of a
real OpenSSH server on 127.0.0.1 (conftest's `sshd_target`), the preparation
session discovers the host at start-up, and nothing of the session is left
on either side when MCP input closes."""

import json
import os
import pathlib
import shutil
import stat
import time

import pytest

from cell_bounds import (PIDS_LIMIT, FORK_STORM_CALL_SECONDS, UNDO_OOM_PREFERENCE, fork_storm_call, group_can_be_made,
                         holds_resource_override, undone_preference)
from conftest import require, require_sandbox
from mcp_driver import McpSession
from resolver_stand_ins import remote_command
from sandboxed_cells import PLANT, host_git_ran_nothing, host_repository
from session_processes import WatchedSession, still_running
from test_ambient_python import bare_venv, missing_module_hint

WORKER_ENV = {"RETICULATE_PYTHON": "/usr/bin/python3"}


def text_of(answer) -> str:
    assert "error" not in answer, answer
    return "".join(item["text"] for item in answer["result"]["content"] if item["type"] == "text")


def processes_in(directory: pathlib.Path):
    """(pid, command line) of every process whose working directory is
    `directory`: the remote side of a session runs in its workspace."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/cwd") != str(directory):
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                found.append((int(entry), f.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            continue
    return found


def write_config(project: pathlib.Path, host: str, workspace: pathlib.Path, command: list[str] | None):
    """The SSH target; without `command` the host finds `tarvick` itself."""
    config = project / ".agents" / "tarvick" / "config.yaml"
    config.parent.mkdir(parents=True, exist_ok=True)
    text = f"target:\n  transport: {{kind: ssh, host: {host}}}\n  workspace: {workspace}\n"
    if command is not None:
        words = ", ".join("'" + word.replace("'", "''") + "'" for word in command)
        text += f"  command: [{words}]\n"
    config.write_text(text)


class SshServe(WatchedSession):
    def __init__(self, tarvick, project, sshd_target, env=None, args=("--no-sandbox",)):
        require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
        environment = sshd_target.environment()
        environment.update(WORKER_ENV)
        environment.update(env or {})
        super().__init__(tarvick, project, args=args, env=environment, send_timeout=90)


@pytest.fixture
def workspace(tmp_path):
    path = tmp_path / "remote-workspace"
    path.mkdir()
    return path


def serve(tarvick, tmp_path, workspace, sshd_target, args=("--no-sandbox",)) -> SshServe:
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, sshd_target.alias, workspace, [str(tarvick)])
    return SshServe(tarvick, project, sshd_target, args=args)


@pytest.fixture
def served(tarvick, tmp_path, workspace, sshd_target):
    s = serve(tarvick, tmp_path, workspace, sshd_target)
    yield s
    s.kill()


def test_cells_of_every_language_run_on_the_remote_side(served, workspace):
    connection = text_of(served.send({"r": "cat(Sys.getenv('SSH_CONNECTION'))"}))
    assert connection.split()[0] == "127.0.0.1", connection
    assert text_of(served.send({"r": "cat(getwd())"})).startswith(str(workspace))
    assert text_of(served.send({"python": "import os; print(os.environ.get('SSH_CONNECTION', '').split()[0])"})) \
        .startswith("127.0.0.1")
    assert "42" in text_of(served.send({"sql": "SELECT 42 AS answer"}))


@pytest.mark.parametrize("sandboxed", [True, False], ids=["sandbox", "no-sandbox"])
def test_the_remote_worker_is_bounded_like_a_local_one(tarvick, tmp_path, workspace, sshd_target, sandboxed):
    session = serve(tarvick, tmp_path, workspace, sshd_target, args=() if sandboxed else ("--no-sandbox",))
    try:
        # The launcher on the far side (the sandbox around the relay) or the
        # relay makes the worker the first choice when memory runs out. The
        # far side is this machine: the login holds what this process holds.
        # The server keeps its own value.
        assert text_of(session.send({"r": "cat(readLines('/proc/self/oom_score_adj'), '\\n', sep = '')"})) == "1000\n"
        assert text_of(session.send({"python": UNDO_OOM_PREFERENCE})) == undone_preference(
            sandboxed, holds_resource_override())
        with open(f"/proc/{session.mcp.process.pid}/oom_score_adj") as server, open("/proc/self/oom_score_adj") as own:
            assert server.read() == own.read()
        # As root, where this machine lets root make a pids group, the
        # launcher bounds the worker's tree with one.
        require(os.geteuid() == 0 and group_can_be_made("pids") is not None,
                "a pids control group that root can make")
        storm = text_of(session.send(fork_storm_call(), timeout=FORK_STORM_CALL_SECONDS))
        count, refusal = storm.split()
        assert refusal == "EAGAIN" and PIDS_LIMIT - 200 < int(count) < PIDS_LIMIT, storm
        assert text_of(session.send({"r": "1 + 1"})) == "[1] 2\n"
    finally:
        session.kill()


def test_interrupt_and_restart_reach_the_remote_worker(served):
    served.send({"r": "x <- 5"})
    served.send({"r": "Sys.sleep(60)", "timeout_ms": 300})
    began = time.monotonic()
    answer = served.send({"control": "interrupt"})
    assert time.monotonic() - began < 5
    assert "[running" not in text_of(answer)
    assert text_of(served.send({"r": "x"})) == "[1] 5\n"
    restarted = served.send({"control": "restart"})
    assert "[starting new worker]" in text_of(restarted)
    assert text_of(served.send({"r": "exists('x')"})) == "[1] FALSE\n"


def test_closing_input_retires_everything_on_both_sides(tarvick, tmp_path, workspace, sshd_target):
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, sshd_target.alias, workspace, [str(tarvick)])
    s = SshServe(tarvick, project, sshd_target)
    try:
        assert text_of(s.send({"r": "1 + 1"})) == "[1] 2\n"
        remote = processes_in(workspace)
        commands = " | ".join(command for _, command in remote)
        assert "ssh-prepare" in commands and "ssh-launch" in commands, commands
        began = time.monotonic()
        status, _, err = s.close()
        assert time.monotonic() - began < 15, err
        assert status == 0, err
    finally:
        s.kill()
    deadline = time.monotonic() + 10
    while (still_running(s.seen) or processes_in(workspace)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert still_running(s.seen) == [], "local processes of the session left"
    assert processes_in(workspace) == [], "remote processes of the session left"
    # The preparation host answered Close with Closed and the launcher's
    # retirement report was confirmed: either failure would be the server's
    # error on standard error.
    assert err == b"", err


def test_a_command_word_with_a_single_quote_survives_the_remote_shell(tarvick, tmp_path, workspace, sshd_target):
    # The program through a link whose name holds a quote and a blank.
    odd = tmp_path / "it's here"
    odd.mkdir()
    link = odd / "tar vick"
    link.symlink_to(tarvick)
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, sshd_target.alias, workspace, [str(link)])
    s = SshServe(tarvick, project, sshd_target)
    try:
        assert text_of(s.send({"r": "cat(nzchar(Sys.getenv('SSH_CONNECTION')))"})) == "TRUE"
        status, _, err = s.close()
        assert status == 0, err
    finally:
        s.kill()


# Whether the user's known_hosts holds the test server's key.
@pytest.mark.parametrize("known", [True, False], ids=["known-host", "unknown-host"])
def test_a_user_configuration_without_host_key_checking_reaches_only_a_known_host(tarvick, tmp_path, workspace,
                                                                                  sshd_target, known):
    # The user's own configuration turns host key checking off; the server
    # still connects only to a host whose key is known.
    known_hosts = tmp_path / "user_known_hosts"
    known_hosts.write_text(sshd_target.known_hosts.read_text() if known else "")
    config = tmp_path / "user_ssh_config"
    config.write_text(sshd_target.client_config.read_text()
                      .replace(str(sshd_target.known_hosts), str(known_hosts))
                      .replace("StrictHostKeyChecking yes", "StrictHostKeyChecking no"))
    config.chmod(0o600)
    bin_dir = tmp_path / "user-bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "ssh"
    wrapper.write_text(f'#!/bin/sh\nexec /usr/bin/ssh -F "{config}" "$@"\n')
    wrapper.chmod(0o755)
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, sshd_target.alias, workspace, [str(tarvick)])
    s = SshServe(tarvick, project, sshd_target,
                 env={"PATH": f"{bin_dir}:{sshd_target.environment()['PATH']}"})
    try:
        if known:
            assert text_of(s.send({"r": "1 + 1"})) == "[1] 2\n"
            status, _, err = s.close()
            assert status == 0, err
        else:
            assert s.mcp.process.wait(timeout=60) == 1
            err = s.mcp.process.stderr.read().decode()
            # ssh's own words, then the server's, which say what to do:
            # nothing started on the host, so no retirement is in doubt.
            assert err == (f"No ED25519 host key is known for [127.0.0.1]:{sshd_target.port} and you have requested "
                           "strict checking.\r\nHost key verification failed.\r\ncannot reach SSH target "
                           f"'{sshd_target.alias}' (Host key verification failed.); check that `ssh "
                           f"{sshd_target.alias}` logs in with a key and without a prompt, and that the host's key is "
                           "in known_hosts\n"), err
            # Nothing was learnt about the unknown host either.
            assert known_hosts.read_text() == ""
    finally:
        s.kill()
    assert processes_in(workspace) == []


@pytest.mark.parametrize("selected", [False, True], ids=["nothing-selected", "selected"])
def test_a_missing_module_on_the_host_is_explained_by_the_hosts_selection(tarvick, tmp_path, workspace, sshd_target,
                                                                          selected):
    # A host without `ir` or `uv`: with nothing selected its worker runs the
    # first python3 on the host's PATH, the ambient Python; with
    # RETICULATE_PYTHON set in the host's environment, that interpreter,
    # which is the user's. Each says so, and names the interpreter.
    r_home = os.environ.get("TARVICK_TEST_SERVE_R_HOME")
    require(r_home is not None, "R with libR.so (the suite's R home without a resolver)")
    python = bare_venv(tmp_path) / "bin" / "python3"
    # Selected, the interpreter is not on PATH: only the selection leads to it.
    remote = {"PATH": "/usr/bin:/bin" if selected else f"{python.parent}:/usr/bin:/bin", "R_HOME": r_home}
    command = remote_command(tmp_path, tarvick, remote, {"RETICULATE_PYTHON": str(python)} if selected else None)
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, sshd_target.alias, workspace, [str(command)])
    s = SshServe(tarvick, project, sshd_target, env={"RETICULATE_PYTHON": None})
    try:
        assert text_of(s.send({"python": "import sys; print(sys.prefix)"})) == f"{python.parent.parent}\n"
        missing = text_of(s.send({"python": "import matplotlib"}))
        assert "ModuleNotFoundError: No module named 'matplotlib'" in missing, missing
        assert missing.endswith(missing_module_hint(python, selected) + "\n"), missing
    finally:
        s.kill()


def failed_start(tarvick, project, env):
    """Serves `project` until its start-up fails: the handshake, then one
    request, which is answered with the failure. (answer, status, stderr)."""
    session = McpSession(tarvick, project, env=env)
    try:
        session.initialize()
        answer = json.loads(session.request("tools/list", timeout=90))
        status = session.process.wait(timeout=30)
        return answer, status, session.process.stderr.read().decode()
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


# Repeated: a refused connection gets the same text every time, however
# the server's threads happen to run.
@pytest.mark.parametrize("attempt", range(5))
def test_a_refused_connection_says_so_in_ssh_words_without_a_retirement_note(tarvick, tmp_path, attempt):
    from sshd_target import RefusedSsh, tools_missing

    require(not tools_missing(), "the OpenSSH client")
    refused = RefusedSsh(tmp_path / "bin")
    try:
        project = tmp_path / "project"
        project.mkdir()
        write_config(project, "127.0.0.1", tmp_path / "remote-workspace", None)
        answer, status, err = failed_start(tarvick, project, refused.environment())
    finally:
        refused.close()
    explained = (f"cannot reach SSH target '127.0.0.1' ({refused.refusal}); check that `ssh 127.0.0.1` logs in with "
                 "a key and without a prompt, and that the host's key is in known_hosts")
    # ssh's line as it wrote it, then the server's explanation; nothing ran
    # on the host, so no retirement is in doubt.
    assert (status, err) == (1, f"{refused.refusal}\r\n{explained}\n")
    assert answer["error"] == {"code": -32603, "message": explained}, answer


# Host programs that end ssh with status 255 before the host says anything,
# after they began: a remote command killed by a signal (ssh writes nothing),
# and a connection lost under a running command (ssh writes its own line).
# Each leaves a process running in the workspace, as a host program can.
HOST_PROGRAMS_ENDING_SSH_WITH_255 = {
    "killed-by-a-signal": ("(sleep 300 </dev/null >/dev/null 2>&1 &); kill -9 $$", "ssh exited with status 255"),
    "connection-lost": ("(sleep 300 </dev/null >/dev/null 2>&1 &); p=$PPID; "
                        "while [ \"$(cat /proc/$p/comm)\" != sshd ]; do p=$(cut -d' ' -f4 /proc/$p/stat); done; "
                        "kill -9 $p; sleep 30",
                        "Connection to 127.0.0.1 closed by remote host."),
}


@pytest.mark.parametrize("case", HOST_PROGRAMS_ENDING_SSH_WITH_255)
def test_an_ssh_exit_255_after_the_host_program_began_keeps_the_retirement_note(tarvick, tmp_path, workspace,
                                                                                sshd_target, case):
    # Only ssh's own words for a connection that opened no session say
    # "cannot reach": here the host program ran, and something it started
    # still runs there.
    script, said = HOST_PROGRAMS_ENDING_SSH_WITH_255[case]
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, sshd_target.alias, workspace, ["sh", "-c", f"cd '{workspace}' && {script}"])
    try:
        answer, status, err = failed_start(tarvick, project, sshd_target.environment())
        assert processes_in(workspace) != [], "the host program left nothing running"
    finally:
        for pid, _ in processes_in(workspace):
            os.kill(pid, 9)
    host = sshd_target.alias
    explained = (f"the SSH preparation session on '{host}' ended before it was ready ({said})\n"
                 f"what it started on '{host}' may still run there: nothing confirmed that it ended\n"
                 "SSH preparation retirement is unconfirmed: ")
    assert status == 1, err
    assert answer["error"]["code"] == -32603, answer
    assert answer["error"]["message"].startswith(explained), answer
    assert "cannot reach" not in err, err
    # The server's last words on its standard error are the same text.
    assert err.endswith(answer["error"]["message"] + "\n"), err


# The host refuses a workspace it cannot use before it starts anything: the
# start says only why, without the note that something may still run there.
@pytest.mark.parametrize("kind", ["missing", "a-file"])
def test_a_workspace_the_host_refuses_says_only_why(tarvick, tmp_path, sshd_target, kind):
    workspace = tmp_path / "remote-workspace"
    if kind == "a-file":
        workspace.write_text("")
        refusal = f"remote target.workspace '{workspace}' is not a directory"
    else:
        refusal = f"cannot access remote target.workspace '{workspace}': No such file or directory (os error 2)"
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, sshd_target.alias, workspace, [str(tarvick)])
    answer, status, err = failed_start(tarvick, project, sshd_target.environment())
    explained = f"the SSH preparation session on '{sshd_target.alias}' ended before it was ready ({refusal})"
    # The host's line as it wrote it, then the server's.
    assert (status, err) == (1, f"{refusal}\n{explained}\n")
    assert answer["error"] == {"code": -32603, "message": explained}, answer


def test_a_host_without_tarvick_on_its_path_says_what_to_do(tarvick, tmp_path, workspace, sshd_target):
    # The host's search path holds neither `tarvick` nor `uvx`.
    assert not [d for d in (sshd_target.remote_bin, "/usr/local/bin", "/usr/bin", "/bin")
                if os.path.exists(os.path.join(d, "tarvick")) or os.path.exists(os.path.join(d, "uvx"))]
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, sshd_target.alias, workspace, None)
    answer, status, err = failed_start(tarvick, project, sshd_target.environment())
    explained = (f"SSH target '{sshd_target.alias}' has no `tarvick` on its search path and no `uvx` to fetch it "
                 "(tarvick: 1: exec: uvx: not found); set `target.command` to the tarvick program on the host, or "
                 "install `tarvick` or `uv` on the host")
    assert (status, err) == (1, f"tarvick: 1: exec: uvx: not found\n{explained}\n")
    assert answer["error"] == {"code": -32603, "message": explained}, answer
    assert processes_in(workspace) == []


# Repositories git takes for real, shallower than the protected ones: they
# fill the search's bound of 128 at every start that searches afresh.
MANY_REPOSITORIES = ("import os\nfor i in range(130):\n    for part in ('objects', 'refs'):\n"
                     "        os.makedirs('r%d/.git/%s' % (i, part))\n"
                     "    open('r%d/.git/HEAD' % i, 'w').write('ref: refs/heads/main\\n')\n")


def test_a_restart_on_the_target_binds_what_its_first_start_protected_and_tells_it_in_the_reply(
        tarvick, tmp_path, workspace, sshd_target):
    """The runner on the host is handed the server's memory of its target
    and reports back on the launch stream: what the first start protected
    is bound first at a restart, however many repositories a cell made, and
    the bound and a displacement are told in the reply, not only on the
    server's standard error. The host's git then runs nothing planted."""
    require_sandbox()
    require(shutil.which("git") is not None, "git")
    marker = tmp_path / "marker"
    for name in ("app", "lib"):
        host_repository(workspace / "vendor" / name)
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, sshd_target.alias, workspace, [str(tarvick)])
    with (project / ".agents" / "tarvick" / "config.yaml").open("a") as config:
        config.write('extends: ":workspace"\n')
    session = SshServe(tarvick, project, sshd_target, args=())
    tools = PLANT.format(marker=marker, project=workspace)
    bound = (f"git repository search in {workspace} stopped at 128 repositories: repositories beyond it are not "
             "protected")
    replaced = (f"protected git path {workspace}/vendor/lib/.git was replaced since the last sandboxed start: check "
                "its hooks and configuration before running git there")
    try:
        assert text_of(session.send({"python": tools + "print('ready')"}, timeout=180)) == "ready\n"
        # One protected repository renamed aside (its read-only bind goes
        # along) with a copy in its place, and the bound filled.
        text_of(session.send({"python": MANY_REPOSITORIES + "import shutil\n"
                                        "os.rename('vendor/lib', 'vendor/lib-aside')\n"
                                        "shutil.copytree('vendor/lib-aside', 'vendor/lib', symlinks=True)\n"
                                        "print('done')"}, timeout=600))
        restarted = text_of(session.send({"control": "restart"}, timeout=600))
        assert f"[{bound}]" in restarted, restarted
        assert f"[{replaced}]" in restarted, restarted
        for repository in ("vendor/app/.git", "vendor/lib/.git"):
            seen = text_of(session.send({"python": tools + f"print(plant_repository({repository!r}))"}, timeout=180))
            assert "allowed" not in seen, f"{repository}: {seen}"
        # Told once: the next restart of the same server has nothing new.
        again = text_of(session.send({"control": "restart"}, timeout=600))
        assert "replaced" not in again, again
        status, _, err = session.close()
    finally:
        session.kill()
    assert status == 0, err
    assert f"tarvick-sandbox: {replaced}\n" in err.decode(errors="replace"), err
    host_git_ran_nothing([workspace / "vendor" / name for name in ("app", "lib", "lib-aside")], marker)
