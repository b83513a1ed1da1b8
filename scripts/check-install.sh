#!/usr/bin/env bash
# Installs the project twice, into a temporary prefix and staged with
# DESTDIR as a distribution package would (prefix /usr, a multiarch library
# folder), builds the example consumer against each install with find_package
# and with pkg-config, and runs each build against the installed sender on a
# private channel; then builds the C examples (examples/c) with cc and
# pkg-config alone and runs them against each other.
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
  check_c "$name" "$prefix" "$libdir"
}

# check_c NAME PREFIX_ON_DISK LIBDIR: the C examples, built as a C host
# would build them, send three streams and take them back; a refused
# address makes take print the library's line and return 2 by itself.
check_c() {
  local name=$1 prefix=$2 libdir=$3 flags out="$work/$name/c"
  mkdir -p "$out"
  flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs telvane)
  for example in send take; do
    # shellcheck disable=SC2086 # the flags are words
    cc -std=c99 -Wall -Wextra -pedantic -Werror "examples/c/$example.c" $flags \
      -Wl,-rpath,"$prefix/$libdir" -o "$out/$example"
  done
  "$out/send" "$work/c-channel" 3
  got=$(timeout 10 "$out/take" "$work/c-channel" 3)
  rm -f "$work/c-channel"
  if [ "$got" != $'1 2 1\n2 3 2\n3 4 3' ]; then
    echo "check-install: $name: the C take printed:" >&2
    echo "$got" >&2
    exit 1
  fi
  local status=0
  "$out/take" 'no such name!' 1 2>"$out/refused" || status=$?
  if [ "$status" != 2 ] || ! grep -q '^telvane: ' "$out/refused"; then
    echo "check-install: $name: a refused take returned $status" >&2
    exit 1
  fi
  echo "check-install: $name: the C examples built with pkg-config ran"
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
