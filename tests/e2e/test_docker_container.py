"""The owned container of a Docker worker on a real Docker Engine (through
the `docker_container_probe` test tool): created from the resolved base
image with the staged tree mounted read-only, started attached, and removed
with the removal confirmed by listing."""

import json
import os
import selectors
import subprocess
import time

import pytest
from conftest import STAGE, TEST_TOOLS, require

PROBE = TEST_TOOLS / "docker_container_probe"
STEP_SECONDS = 120

# Runs as the container's entry point, with the word the owner appends
# (docker-launch) as $1.
SCRIPT = r"""
echo "argument=$1"
. /etc/os-release; echo "os=$ID-$VERSION_CODENAME"
echo "hostname=$HOSTNAME"
/opt/tarvick/bin/tarvick --version
if touch /opt/tarvick/written 2>/dev/null; then echo stage=writable; else echo stage=read-only; fi
Rscript -e 'cat("R", R.version$major, "\n", sep = "")'
python3 -c 'import sys; print("python", sys.version_info.major)'
Rscript -e 'for (p in c("reticulate", "DBI", "duckdb", "nanoarrow", "jsonlite", "pillar", "tibble", "RSQLite"))
  suppressMessages(library(p, character.only = TRUE)); cat("R packages loaded\n")'
python3 -c 'import psutil, matplotlib; print("python modules loaded")'
"""

# The R packages the worker loads that come from CRAN, not from Debian: the
# image holds the Debian ones, the host's CRAN library is mounted.
CRAN_LIBRARY = "/usr/local/lib/R/site-library"


class ProbeSession:
    """The probe's lines read one at a time, each within a deadline."""

    def __init__(self, process):
        self.process = process
        self.selector = selectors.DefaultSelector()
        self.selector.register(process.stdout, selectors.EVENT_READ)

    def line(self, what: str) -> dict:
        deadline = time.monotonic() + STEP_SECONDS
        while time.monotonic() < deadline:
            if self.selector.select(timeout=deadline - time.monotonic()):
                text = self.process.stdout.readline()
                assert text, f"the probe ended while waiting for {what}: {self.process.stderr.read()}"
                return json.loads(text)
        pytest.fail(f"no {what} from the probe within {STEP_SECONDS} s")

    def finish(self) -> None:
        self.process.stdin.write("retire\n")
        self.process.stdin.flush()


@pytest.fixture
def probe():
    require(PROBE.is_file(), f"{PROBE} (run scripts/build)")
    return PROBE


def owned(engine, name):
    return engine.docker("ps", "-a", "-q", "--no-trunc", "--filter", f"label=org.tarvick.owner={name}").stdout.split()


def test_owned_container_runs_the_staged_tree_and_is_removed(probe, docker_engine, docker_base_image, tarvick):
    require(os.path.isdir(CRAN_LIBRARY), f"{CRAN_LIBRARY} (scripts/setup installs the CRAN packages)")
    name = f"tarvick-test-{os.getpid()}-{time.monotonic_ns()}"
    target = {
        "compute": {
            "kind": "docker",
            "image": docker_base_image,
            "pull": "never",
            "mounts": [
                {"source": str(STAGE), "target": "/opt/tarvick", "access": "read_only"},
                {"source": CRAN_LIBRARY, "target": CRAN_LIBRARY, "access": "read_only"},
            ],
        },
        "command": ["/bin/sh", "-c", SCRIPT, "sh"],
    }
    process = subprocess.Popen(
        [str(probe), json.dumps(target), name],
        env=docker_engine.env(),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    session = ProbeSession(process)
    try:
        created = session.line("the created container")
        assert "created" in created, created
        container = created["created"]
        assert len(container) == 64

        started = session.line("the container's output")
        assert "output" in started, started
        output = started["output"].splitlines()
        assert "argument=docker-launch" in output
        assert "os=debian-bookworm" in output
        assert f"hostname={container[:12]}" in output
        assert "stage=read-only" in output
        assert "R4" in output
        assert "python 3" in output
        assert "R packages loaded" in output, started["output"]
        assert "python modules loaded" in output, started["output"]
        version = subprocess.run([str(tarvick), "--version"], capture_output=True, text=True, timeout=30).stdout
        assert version.strip() in output

        # Marked as owned, by name and label, with the options of the owner.
        assert owned(docker_engine, name) == [container]
        inspected = json.loads(docker_engine.docker("container", "inspect", container).stdout)[0]
        assert inspected["Name"] == f"/{name}"
        # The creating process (the probe, as an owner) names itself, so a
        # later server can tell whether the container outlived it.
        with open("/proc/sys/kernel/random/boot_id") as boot_id, open(f"/proc/{process.pid}/stat") as stat:
            identity = (f"{boot_id.read().strip()}/{os.readlink('/proc/self/ns/pid')}/{process.pid}/"
                        f"{stat.read().rsplit(')', 1)[1].split()[19]}")
        assert inspected["Config"]["Labels"] == {"org.tarvick.owner": name, "org.tarvick.owner.process": identity}
        assert inspected["HostConfig"]["Init"] is True
        assert inspected["HostConfig"]["NetworkMode"] == "bridge"
        assert inspected["Image"] == docker_engine.docker(
            "image", "inspect", "--format", "{{.Id}}", docker_base_image
        ).stdout.strip()
        assert sorted((m["Destination"], m["RW"]) for m in inspected["Mounts"]) == [
            ("/opt/tarvick", False),
            (CRAN_LIBRARY, False),
        ]

        session.finish()
        retired = session.line("the retirement")
        assert retired == {"retired": True}
        assert process.wait(timeout=STEP_SECONDS) == 0
        assert owned(docker_engine, name) == []
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        for leftover in owned(docker_engine, name):
            docker_engine.docker("rm", "--force", leftover, check=False)
