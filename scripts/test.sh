#!/usr/bin/env bash
# Builds and runs every test: first installs what the build and the tests
# need and the machine lacks (Debian 12 or Ubuntu 24.04, as root or with
# sudo), then runs the test workflow (cmake --workflow --preset test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/lib/packages.sh
. scripts/lib/packages.sh
need_packages test cmake ninja-build g++ pkg-config git libgtest-dev libgmock-dev \
  libnats-dev nats-server openssl pybind11-dev python3-dev python3-numpy python3-pytest
exec cmake --workflow --preset test
