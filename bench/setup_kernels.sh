#!/usr/bin/env bash
# Installs the Jupyter kernels that bench/send_bench.py --kernels compares
# against (IRkernel and ipykernel with the Jupyter client). Only the
# benchmark needs them; the tests do not. Idempotent.
set -euo pipefail
packages=(r-cran-irkernel python3-ipykernel python3-jupyter-client)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  for attempt in 1 2 3 4 5; do
    if apt-get install -y --no-install-recommends "${missing[@]}"; then break; fi
    # Another installation may hold apt's lock.
    sleep 10
  done
fi
# Debian's packages register both kernel specs under /usr/share/jupyter.
for kernel in ir python3; do
  test -f "/usr/share/jupyter/kernels/$kernel/kernel.json" || { echo "kernel spec $kernel is missing" >&2; exit 1; }
done
