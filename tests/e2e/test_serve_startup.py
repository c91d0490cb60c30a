"""The start-up of `tarvick serve` under the watch of its MCP input: finding
R can take long, and a client that closes the server's standard input
meanwhile ends the server at once."""

import fcntl
import os
import stat
import subprocess
import time

from mcp_driver import no_target_notice

CANCELLED = b"server startup cancelled because MCP input closed\n"


def environment_with_slow_r(tmp_path, seconds):
    """The environment with an `R` first on PATH that takes `seconds` to
    answer, and no R_HOME, so the server has to ask it."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "R"
    fake.write_text(f"#!/bin/sh\nsleep {seconds}\necho /usr/lib/R\n")
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    env = {k: v for k, v in os.environ.items() if k != "R_HOME"}
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    return env


def test_closing_the_input_during_startup_ends_the_server(tarvick, tmp_path):
    env = environment_with_slow_r(tmp_path, 5)
    fifo = tmp_path / "input"
    os.mkfifo(fifo)
    # Both ends of the FIFO: the server reads one, and the write end held
    # here is the MCP client that is still connected.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    writer = os.open(fifo, os.O_WRONLY)
    fcntl.fcntl(reader, fcntl.F_SETFL, fcntl.fcntl(reader, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    server = subprocess.Popen([str(tarvick), "serve", "--no-sandbox"], stdin=reader, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=tmp_path, env=env)
    os.close(reader)
    try:
        time.sleep(0.5)
        assert server.poll() is None, "the server ended before its input closed"
        closed = time.monotonic()
        os.close(writer)
        writer = None
        out, err = server.communicate(timeout=4)
        took = time.monotonic() - closed
    finally:
        if writer is not None:
            os.close(writer)
        if server.poll() is None:
            server.kill()
            server.wait()
    assert (server.returncode, out, err) == (1, b"", no_target_notice(tmp_path) + CANCELLED)
    assert took < 2.0, took


def test_input_from_a_file_is_not_watched(tarvick, tmp_path):
    """An input that is a regular file is not watched: the start-up waits for
    R however long it takes."""
    env = environment_with_slow_r(tmp_path, 1)
    empty = tmp_path / "input"
    empty.write_bytes(b"")
    with open(empty, "rb") as stdin:
        started = time.monotonic()
        done = subprocess.run([str(tarvick), "serve", "--no-sandbox"], stdin=stdin, capture_output=True,
                              cwd=tmp_path, env=env, timeout=60)
    assert time.monotonic() - started >= 1.0
    assert CANCELLED not in done.stderr


def test_an_r_home_without_r_is_named_as_the_cause(tarvick, tmp_path):
    """R_HOME naming no R installation ends the start-up saying so, with the
    way out, instead of blaming the first program run from it."""
    env = dict(os.environ, R_HOME="/nonexistent")
    empty = tmp_path / "input"
    empty.write_bytes(b"")
    with open(empty, "rb") as stdin:
        done = subprocess.run([str(tarvick), "serve", "--no-sandbox"], stdin=stdin, capture_output=True,
                              cwd=tmp_path, env=env, timeout=60)
    assert (done.returncode, done.stdout, done.stderr.decode()) == (
        1, b"", no_target_notice(tmp_path).decode() + "R was not found at R_HOME `/nonexistent`: `/nonexistent/bin/Rscript` does not exist; unset R_HOME "
                "or point it at an R installation\n")


def test_initialize_is_answered_while_r_is_still_being_found(tarvick, tmp_path):
    """Finding R runs beside the handshake: `initialize` is answered while
    the slow `R` still runs, and the tool list once it has answered."""
    from mcp_driver import McpSession

    path = environment_with_slow_r(tmp_path, 3)["PATH"]
    finished = tmp_path / "r-answered"
    (tmp_path / "bin" / "R").write_text(f"#!/bin/sh\nsleep 3\ntouch {finished}\necho /usr/lib/R\n")
    env = {"PATH": path, "R_HOME": None, "TARVICK_TEST_SERVE_R_HOME": None,
           "TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION": "0"}
    session = McpSession(tarvick, tmp_path, env=env)
    try:
        answer = session.initialize()
        assert b'"result":{"protocolVersion"' in answer, answer
        assert not finished.exists(), "initialize was answered only after R was found"
        listed = session.request("tools/list", timeout=60)
        assert finished.exists()
        assert b'"name":"send"' in listed, listed
        status, out, err = session.close()
        assert (status, out, err) == (0, b"", no_target_notice(tmp_path))
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


def test_no_sandbox_without_a_configuration_in_its_directory_says_its_cells_run_on_this_host(tarvick, tmp_path):
    """A client started one directory below its project finds no target:
    with --no-sandbox its cells would run on this host unsandboxed, so the
    server says so, naming the directory. Started in the project, it says
    nothing of the kind."""
    project = tmp_path / "project"
    config = project / ".agents" / "tarvick" / "config.yaml"
    config.parent.mkdir(parents=True)
    config.write_text("sandbox: {network: enabled}\n")
    deeper = project / "analysis"
    deeper.mkdir()
    for cwd, said in ((deeper, no_target_notice(deeper)), (project, b"")):
        done = subprocess.run([str(tarvick), "serve", "--no-sandbox"], cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        assert (done.returncode, done.stdout, done.stderr) == (1, b"", said + b"connection closed: initialize "
                                                                              b"request\n"), cwd
