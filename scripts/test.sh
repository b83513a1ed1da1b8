#!/usr/bin/env bash
# Builds and runs every test: first installs what the build and the tests
# need and the machine lacks (Debian 12 or Ubuntu 24.04, as root or with
# sudo), then runs the test workflow (cmake --workflow --preset test).
# When the MinGW-w64 cross compiler and Wine are installed, the Windows
# build and its tests run first (scripts/test-windows.sh);
# --no-windows skips them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
windows=yes
for argument in "$@"; do
  case $argument in
    --no-windows) windows=no ;;
    *)
      echo "test: unknown option $argument (only --no-windows)" >&2
      exit 2
      ;;
  esac
done
# shellcheck source=scripts/lib/packages.sh
. scripts/lib/packages.sh
need_packages test cmake ninja-build g++ pkg-config git libgtest-dev libgmock-dev \
  libnats-dev liblz4-dev nats-server openssl pybind11-dev python3-dev python3-numpy python3-pytest \
  libhdf5-dev hdf5-tools python3-h5py
if [ "$windows" = yes ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 &&
  { command -v wine64 >/dev/null 2>&1 || [ -x /usr/lib/wine/wine64 ]; }; then
  scripts/test-windows.sh
elif [ "$windows" = yes ]; then
  echo "test: Windows tests skipped: MinGW-w64 (g++-mingw-w64-x86-64-posix) or Wine (wine64) is not installed"
fi
# Last, so that its summary closes the output.
exec cmake --workflow --preset test
