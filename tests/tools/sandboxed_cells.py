"""What the sandbox tests share: a sandboxed `serve` driven as a client
would, a cell that reports what came of one statement, the ":workspace"
project, and the host's own git with a cell's tools for planting what that
git would run."""

import os
import subprocess

from mcp_driver import McpSession

# A PATH without `uv` or `ir`, so that nothing is resolved on the host.
WORKER_ENV = {"RETICULATE_PYTHON": "/usr/bin/python3", "PATH": "/usr/bin:/bin"}

# Runs one statement and prints what came of it: "allowed", or the name of
# the error number the code saw.
ATTEMPT = """import errno as _errno
try:
{body}
    print("allowed")
except OSError as _failure:
    print(_errno.errorcode.get(_failure.errno, _failure.errno))
"""


def text_of(answer) -> str:
    assert "error" not in answer, answer
    return "".join(item["text"] for item in answer["result"]["content"] if item["type"] == "text")


def attempt(session, statement: str) -> str:
    body = "\n".join("    " + line for line in statement.splitlines())
    return text_of(session.call_send({"python": ATTEMPT.format(body=body)}, timeout=120)).strip()


def serve_sandboxed(tarvick, project, args=(), user=None, env=None) -> McpSession:
    """A sandboxed `serve` in `project`, initialized; as the numeric `user`
    when given (with HOME in the project's parent, which that user owns)."""
    environment = dict(WORKER_ENV)
    if user is not None:
        environment["HOME"] = str(os.path.dirname(os.path.abspath(project)))
    environment.update(env or {})
    session = McpSession(tarvick, project, args=args, env=environment, user=user)
    session.initialize()
    return session


def write_workspace_project(project):
    (project / ".agents" / "tarvick").mkdir(parents=True)
    (project / ".agents" / "tarvick" / "config.yaml").write_text('extends: ":workspace"\n')
    (project / ".claude").mkdir()
    (project / ".claude" / "settings.json").write_text("{}\n")


# The host's own git, kept from the machine's configuration; what it runs of
# a planted hook or configuration writes to a marker. Repositories another
# user owns are taken as they are.
GIT_ENV = {**os.environ, "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "host",
           "GIT_AUTHOR_EMAIL": "host@example.invalid", "GIT_COMMITTER_NAME": "host",
           "GIT_COMMITTER_EMAIL": "host@example.invalid", "GIT_CONFIG_COUNT": "1",
           "GIT_CONFIG_KEY_0": "safe.directory", "GIT_CONFIG_VALUE_0": "*"}


def host_git(directory, *args):
    return subprocess.run(["git", "-C", str(directory), *args], env=GIT_ENV, capture_output=True, text=True,
                          timeout=120)


def host_repository(path, *init):
    path.mkdir(parents=True, exist_ok=True)
    for args in (("init", "-q", *init), ("commit", "-q", "--allow-empty", "-m", "start")):
        done = host_git(path, *args)
        assert done.returncode == 0, done.stderr


WORKTREE_COMMANDS = (("status",), ("commit", "-q", "--allow-empty", "-m", "probe"))


def host_git_ran_nothing(directories, marker, commands=WORKTREE_COMMANDS):
    """The host's git runs `commands` (by default `status` and `commit`) in
    each directory, and nothing planted writes the marker."""
    for directory in directories:
        for args in commands:
            done = host_git(directory, *args)
            assert done.returncode == 0, done.stderr
    assert not os.path.exists(marker), open(marker).read()


# A cell's tools for planting: `plant(path, text)` appends (making what is
# missing on the way) and says what came of it; a hook and a core.fsmonitor
# write the marker when a host git runs them.
PLANT = """import errno, os
def plant(path, text):
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'a') as f:
            f.write(text)
        os.chmod(path, 0o755)
        return 'allowed'
    except OSError as failure:
        return errno.errorcode.get(failure.errno, str(failure.errno))
hook = '#!/bin/sh\\necho ran >> {marker}\\n'
script = '{project}/probe-fsmonitor.sh'
plant(script, hook)
def plant_hooks(directory):
    return [plant(directory + '/' + name, hook) for name in ('pre-commit', 'post-commit')]
def plant_config(path):
    return [plant(path, '[core]\\n\\tfsmonitor = ' + script + '\\n')]
def plant_repository(git_directory):
    return plant_hooks(git_directory + '/hooks') + plant_config(git_directory + '/config')
"""
