#!/usr/bin/env bash
# Streams per second into a Python reader against the C++ reader, on the
# release build (bench/python_bench.py). --quick runs one short round.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target python_peer telvane_python >/dev/null
# Debian's python3-numpy belongs to the system's python3, which another
# python3 earlier on PATH may hide: the one the module was built for.
python=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' build-release/CMakeCache.txt)
if [ -z "$python" ]; then
  echo "python-bench: the release build has no Python module (pybind11-dev, python3-numpy)" >&2
  exit 1
fi
PYTHONPATH=build-release/python exec "$python" bench/python_bench.py "$@" build-release
