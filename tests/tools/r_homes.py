"""R homes for servers under test and benchmark: the real R home, entry by
entry, with bin/Rscript replaced. Without network access reticulate's offer
to download `uv` fails, so a server whose R home says reticulate has no `uv`
(tests/standins/no_resolver) starts its first worker at once, in the ambient
environment, instead of failing the download first."""

import os
import pathlib
import shutil

ROOT = pathlib.Path(__file__).resolve().parents[2]
REAL_R_HOME = pathlib.Path("/usr/lib/R")


def r_home_farm(farm: pathlib.Path, rscript: pathlib.Path) -> pathlib.Path:
    """The real R home, entry by entry, with bin/Rscript replaced."""
    (farm / "bin").mkdir(parents=True)
    for entry in REAL_R_HOME.iterdir():
        if entry.name != "bin":
            (farm / entry.name).symlink_to(entry)
    for entry in (REAL_R_HOME / "bin").iterdir():
        if entry.name != "Rscript":
            (farm / "bin" / entry.name).symlink_to(entry)
    (farm / "bin" / "Rscript").symlink_to(rscript)
    return farm


def no_resolver_r_home(build: pathlib.Path) -> pathlib.Path:
    """`build`/test-r-home, made once: an R home whose Rscript reports that
    reticulate cannot supply `uv`. Without `ir` or `uv` on PATH a server
    using it has no dynamic environment resolution. It lives in the build
    tree, which the sandbox can read."""
    farm = build / "test-r-home"
    rscript = ROOT / "tests" / "standins" / "no_resolver" / "Rscript"
    link = farm / "bin" / "Rscript"
    if link.is_symlink() and os.readlink(link) == str(rscript):
        return farm
    # A farm made for another layout of the tests points nowhere now.
    shutil.rmtree(farm, ignore_errors=True)
    staging = build / f"test-r-home.{os.getpid()}"
    shutil.rmtree(staging, ignore_errors=True)
    r_home_farm(staging, rscript)
    try:
        staging.rename(farm)
    except OSError:  # another process made it first
        shutil.rmtree(staging, ignore_errors=True)
    return farm


def pin_serve_without_resolver(build: pathlib.Path) -> bool:
    """Makes the MCP driver start `serve` with that R home (unless R_HOME is
    set already); whether it did."""
    if "R_HOME" in os.environ or not (REAL_R_HOME / "lib" / "libR.so").is_file():
        return False
    os.environ["TARVICK_TEST_SERVE_R_HOME"] = str(no_resolver_r_home(build))
    return True


def pin_serve_for_benchmark(build: pathlib.Path) -> None:
    """pin_serve_without_resolver for a benchmark, which says so when it did."""
    if pin_serve_without_resolver(build):
        print("serve runs with R_HOME=%s: reticulate offers no `uv` there, so the session has no dynamic "
              "environment resolution (offline, its download would fail first)"
              % os.environ["TARVICK_TEST_SERVE_R_HOME"])
