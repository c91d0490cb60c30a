"""The start of `tarvick worker` up to embedded R: the sideband from the
environment, R's home, and the one re-execution that puts R's library
directory first on the library path."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import require

R_HOME = "/usr/lib/R"


def test_missing_sideband_variable(tarvick, tmp_path):
    done = subprocess.run(f"env -u TARVICK_SIDEBAND_WRITE_FD TARVICK_SIDEBAND_READ_FD=5 {tarvick} worker 5</dev/null",
                          shell=True, stdin=subprocess.DEVNULL, capture_output=True, cwd=tmp_path, timeout=30)
    assert done.stderr == b"TARVICK_SIDEBAND_WRITE_FD is missing\n"
    assert (done.stdout, done.returncode) == (b"", 1)


def executions(tarvick, library_path):
    """How often the worker program was executed, and the library path each
    execution saw."""
    strace = shutil.which("strace")
    require(strace is not None, "strace")
    require(os.path.isfile(os.path.join(R_HOME, "lib", "libR.so")), "R with libR.so")
    to_worker, from_worker = os.pipe(), os.pipe()
    env = dict(os.environ, R_HOME=R_HOME, TARVICK_SIDEBAND_READ_FD=str(to_worker[0]),
               TARVICK_SIDEBAND_WRITE_FD=str(from_worker[1]))
    env.pop("LD_LIBRARY_PATH", None)
    if library_path is not None:
        env["LD_LIBRARY_PATH"] = library_path
    process = subprocess.Popen([strace, "-f", "-qq", "-v", "-s", "4096", "-e", "trace=execve", "-e", "signal=none",
                                str(tarvick), "worker"],
                               env=env, pass_fds=(to_worker[0], from_worker[1]), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # With its sideband closed the worker stops after `ready`.
    for fd in (*to_worker, from_worker[1]):
        os.close(fd)
    out, err = process.communicate(timeout=60)
    with os.fdopen(from_worker[0], "rb") as sideband:
        sent = sideband.read()
    done = subprocess.CompletedProcess(process.args, process.returncode, out, err)
    done.sideband = sent
    calls = [line for line in done.stderr.splitlines()
             if "execve(" in line and str(tarvick) in line and "= 0" in line]
    paths = [re.search(r'"LD_LIBRARY_PATH=([^"]*)"', call) for call in calls]
    done.r_home_runs = len([line for line in done.stderr.splitlines()
                            if "execve(" in line and '"RHOME"' in line and "= 0" in line])
    done.proven_seen = "TARVICK_WORKER_R_HOME_PROVEN" in "".join(
        line for line in done.stderr.splitlines() if "execve(" in line and str(tarvick) not in line)
    return [p.group(1) if p else None for p in paths], done


@pytest.mark.parametrize("library_path, seen", [
    (None, [None, "/usr/lib/R/lib"]),
    ("/a:/b", ["/a:/b", "/usr/lib/R/lib:/a:/b"]),
    ("/usr/lib/R/lib/", ["/usr/lib/R/lib/"]),
    ("/usr//lib/R/lib:/a", ["/usr//lib/R/lib:/a"]),
])
def test_worker_reexecutes_once_with_r_library_first(tarvick, library_path, seen):
    paths, done = executions(tarvick, library_path)
    assert paths == seen, done.stderr
    # The re-executed worker found its sideband again and went on to R.
    assert done.sideband == b'{"kind":"ready"}\n'
    # R's home is proven once (`R RHOME` run), not again after the
    # re-execution, and the marker that says so reaches no other program.
    assert done.r_home_runs == 1, done.stderr
    assert not done.proven_seen, done.stderr
    assert done.stderr.rstrip().endswith("worker sideband read failed: worker sideband closed")
