"""The machine has what the worker needs: R with libR.so, the R packages at
their minimum versions, and Debian's Python with the modules the worker uses."""

import pathlib
import subprocess

import pytest

from conftest import require

R_PACKAGES = {
    "reticulate": "1.41",
    "DBI": "1.2",
    "duckdb": "0",
    "nanoarrow": "0",
    "jsonlite": "0",
    "pillar": "0",
    "tibble": "0",
    "RSQLite": "0",
}


def test_r_home_has_the_shared_library(rscript):
    home = subprocess.run([rscript, "-e", "cat(R.home())"], capture_output=True, text=True, timeout=60, check=True)
    require((pathlib.Path(home.stdout) / "lib" / "libR.so").is_file(), "libR.so in R's home (r-base-core)")


@pytest.mark.parametrize("package, minimum", sorted(R_PACKAGES.items()))
def test_r_package_loads_at_its_minimum_version(rscript, package, minimum):
    code = (
        f"ok <- requireNamespace('{package}', quietly = TRUE) && "
        f"packageVersion('{package}') >= '{minimum}'; cat(ok)"
    )
    done = subprocess.run([rscript, "--vanilla", "-e", code], capture_output=True, text=True, timeout=120)
    require(done.stdout.strip() == "TRUE", f"R package {package} >= {minimum} (run scripts/setup)")


@pytest.mark.parametrize("module", ["matplotlib", "psutil", "numpy", "pandas"])
def test_debian_python_has_the_worker_modules(module):
    python = pathlib.Path("/usr/bin/python3")
    require(python.is_file(), "/usr/bin/python3")
    done = subprocess.run([str(python), "-c", f"import {module}"], capture_output=True, timeout=120)
    require(done.returncode == 0, f"Python module {module} for /usr/bin/python3 (run scripts/setup)")


def test_debian_python_has_its_shared_library():
    require(pathlib.Path("/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0").is_file(), "libpython3.11")
