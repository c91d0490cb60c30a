"""Servers whose resolver is the stand-ins of tests/standins/resolver: they
come first on PATH, their calls are logged, and the R home is a farm of the
real one whose bin/Rscript fakes only the DuckDB installer."""

import json
import os

from r_homes import ROOT, r_home_farm

FIXTURES = ROOT / "tests" / "standins" / "resolver"
INVENTORY = json.dumps([{"version": "3.12.11", "version_parts": {"major": 3, "minor": 12, "patch": 11},
                         "variant": "default", "implementation": "cpython", "path": "/usr/bin/python3",
                         "symlink": None}])


def stand_in_environment(tmp_path, tools):
    """PATH with the chosen stand-ins first, their log, and the farm."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in tools:
        (bin_dir / tool).symlink_to(FIXTURES / tool)
    env = {k: v for k, v in os.environ.items() if not k.startswith("UV_") and k != "RETICULATE_UV"}
    env.update({
        "PATH": f"{bin_dir}:/usr/bin:/bin",
        "R_HOME": str(r_home_farm(tmp_path / "rhome", FIXTURES / "Rscript")),
        "FAKE_TOOL_LOG": str(tmp_path / "tools.jsonl"),
        "FAKE_RSCRIPT_INSTALLER_ONLY": "1",
        "FAKE_IR_LIBRARY": str(tmp_path / "library"),
        "FAKE_UV_LIST_ONLY_MANAGED": INVENTORY,
        "TMPDIR": str(tmp_path),
    })
    return env, bin_dir


def tool_log(tmp_path):
    path = tmp_path / "tools.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def resolver_failing_for(bin_dir, package):
    """An `ir` that fails for `package`, as the real one does for a package
    it cannot find, and is the stand-in otherwise."""
    (bin_dir / "ir").write_text(f"""#!/bin/sh
case "$*" in *{package}*) echo 'error: {package} is not in the index' >&2; exit 1;; esac
exec {FIXTURES / "ir"} "$@"
""")
    (bin_dir / "ir").chmod(0o755)


# What of the stand-ins' environment a remote command needs: sshd starts it
# with an environment of its own, not the server's.
REMOTE_VARIABLES = ("PATH", "R_HOME", "FAKE_TOOL_LOG", "FAKE_RSCRIPT_INSTALLER_ONLY", "FAKE_IR_LIBRARY",
                    "FAKE_UV_LIST_ONLY_MANAGED", "TMPDIR")


def remote_command(tmp_path, tarvick, env, extra=None):
    """A target `command` for an SSH host whose resolvers are the stand-ins:
    a script that sets their environment (`env`, from stand_in_environment,
    and `extra`) in the commands sshd starts and then runs `tarvick` there.
    The server's own environment stays without them. An `env` of other
    origin sets those of the variables it has."""
    import shlex

    variables = {name: env[name] for name in REMOTE_VARIABLES if name in env}
    variables.update(extra or {})
    lines = ["#!/bin/sh"] + [f"export {name}={shlex.quote(value)}" for name, value in variables.items()]
    lines.append(f'exec {shlex.quote(str(tarvick))} "$@"')
    script = tmp_path / "remote-tarvick"
    script.write_text("\n".join(lines) + "\n")
    script.chmod(0o755)
    return script
