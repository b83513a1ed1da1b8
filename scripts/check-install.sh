#!/usr/bin/env bash
# Installs the project twice, into a temporary prefix and staged with
# DESTDIR as a distribution package would (prefix /usr, a multiarch library
# folder), builds the example consumer against each install with find_package
# and with pkg-config, and runs each build against the installed sender on a
# private channel.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$(mktemp -d "${TMPDIR:-/tmp}/telvane-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

expected='stream 3 "today" 0.1: 2 3 5 8 13 21 34 55 89 44
stream 0 "today" 0.1: 0 1 1 2 3 5 8 13 21 34'

# check NAME PREFIX_ON_DISK LIBDIR: builds the consumer both ways against the
# install whose files are under PREFIX_ON_DISK, and runs it.
check() {
  local name=$1 prefix=$2 libdir=$3
  local pc="$prefix/$libdir/pkgconfig/telvane.pc"
  [ -f "$pc" ] || { echo "check-install: $name: no $pc" >&2; exit 1; }
  cmake -S examples/consumer -B "$work/$name/with-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/$name/with-cmake" >/dev/null
  mkdir -p "$work/$name/with-pkg-config"
  PKG_CONFIG_PATH="$(dirname "$pc")" make -s -C examples/consumer \
    OUT="$work/$name/with-pkg-config/consumer"
  local cflags include
  cflags=$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags telvane)
  include=${cflags#-I}
  include=${include%% *}
  [ -f "$include/telvane/telvane.hpp" ] ||
    { echo "check-install: $name: pkg-config --cflags gives $cflags" >&2; exit 1; }
  for consumer in "$work/$name/with-cmake/consumer" "$work/$name/with-pkg-config/consumer"; do
    export TELVANE_CHANNEL="$work/channel"
    printf 'Send Stream 3\nhello\nExit\n' | "$prefix/bin/sender" >/dev/null
    got=$(timeout 10 "$consumer" 2)
    rm -f "$TELVANE_CHANNEL"
    if [ "$got" != "$expected" ]; then
      echo "check-install: $name: $consumer printed:" >&2
      echo "$got" >&2
      exit 1
    fi
    echo "check-install: $name: $consumer took the installed sender's streams"
  done
  "$prefix/bin/telvane-channel" --help >/dev/null
}

cmake --preset release >/dev/null
cmake --build --preset release
cmake --install build-release --prefix "$work/prefix" >/dev/null
check prefix "$work/prefix" lib

cmake -S . -B build-staged -G Ninja -DCMAKE_BUILD_TYPE=Release -DTELVANE_BUILD_TESTS=OFF \
  -DTELVANE_BUILD_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu >/dev/null
cmake --build build-staged
DESTDIR="$work/stage" cmake --install build-staged >/dev/null
check staged "$work/stage/usr" lib/x86_64-linux-gnu

echo "check-install: passed"
