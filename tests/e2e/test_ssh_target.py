"""SSH targets against a real OpenSSH server on 127.0.0.1 (conftest's
`sshd_target`), reached through the `ssh` wrapper first on PATH."""

import subprocess


def test_ssh_wrapper_reaches_the_test_server(sshd_target):
    done = sshd_target.ssh("true")
    assert done.returncode == 0, f"ssh {sshd_target.alias} true: {done.stderr!r}\n{sshd_target.log_text()}"


def test_remote_commands_run_on_the_far_side_of_a_connection(sshd_target):
    done = sshd_target.ssh("printf %s \"$SSH_CONNECTION\"; echo; command -v sh", text=True)
    assert done.returncode == 0, done.stderr
    connection, path_line = done.stdout.splitlines()[:2]
    # client address, client port, server address, server port
    fields = connection.split()
    assert len(fields) == 4 and fields[0] == "127.0.0.1" and fields[3] == str(sshd_target.port), connection
    assert path_line.endswith("/sh")


def test_programs_installed_for_the_remote_side_are_first_on_its_path(sshd_target):
    probe = sshd_target.remote_bin / "tarvick-path-probe"
    probe.write_text("#!/bin/sh\necho remote-bin-first\n")
    probe.chmod(0o755)
    try:
        done = sshd_target.ssh("tarvick-path-probe", text=True)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "remote-bin-first\n"
    finally:
        probe.unlink()


def test_an_unknown_host_key_is_refused(sshd_target, tmp_path):
    # The same server under a key that is not in known_hosts: BatchMode and
    # strict checking refuse it rather than ask.
    config = tmp_path / "ssh_config"
    config.write_text(sshd_target.client_config.read_text().replace(str(sshd_target.known_hosts),
                                                                    str(tmp_path / "empty_known_hosts")))
    done = subprocess.run(["/usr/bin/ssh", "-F", str(config), sshd_target.alias, "true"], capture_output=True,
                          text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert done.returncode == 255
    assert "Host key verification failed" in done.stderr



def test_the_staged_program_runs_on_the_remote_side_by_path_and_through_a_symlink(sshd_target, tarvick):
    # Targets name the program by absolute path (their `command`), or find it
    # on the remote search path.
    by_path = sshd_target.ssh(str(tarvick), "--version", text=True)
    assert by_path.returncode == 0, by_path.stderr
    link = sshd_target.remote_bin / "tarvick"
    link.symlink_to(tarvick)
    try:
        on_path = sshd_target.ssh("tarvick", "--version", text=True)
        assert on_path.returncode == 0, on_path.stderr
        assert on_path.stdout == by_path.stdout
        assert on_path.stdout.startswith("tarvick ")
    finally:
        link.unlink()
