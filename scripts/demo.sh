#!/usr/bin/env bash
# Installs what it needs and the machine lacks (Debian 12 or Ubuntu 24.04, as
# root or with sudo), builds the two programs and shows them at work: a
# reader on a fresh private channel, a sender fed a handful of commands, and
# both outputs; then the same across a local nats-server. Leaves no process
# and no channel behind, also when interrupted.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Only the library and the two programs are built: no test or benchmark
# framework is needed. The network channel needs the NATS client and server.
# shellcheck source=scripts/lib/packages.sh
. scripts/lib/packages.sh
need_packages demo cmake ninja-build g++ pkg-config libnats-dev liblz4-dev nats-server
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELVANE_BUILD_TESTS=OFF -DTELVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-demo --target sender reader >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/telvane-demo-XXXXXX")
reader_pid=""
server_pid=""

cleanup() {
  for pid in "$reader_pid" "$server_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

commands=$'Send Stream 3\nSend Stream 7\nSend Stream 10\nhello there\nSend Stream -3\nExit'
streams=5

# exchange LABEL: runs a reader and a sender on TELVANE_CHANNEL and shows both.
exchange() {
  local label=$1
  build-demo/reader/reader >"$work/reader.out" 2>&1 &
  reader_pid=$!
  printf '%s\n' "$commands" | build-demo/sender/sender >"$work/sender.out" 2>&1
  # The reader prints two lines per stream; wait for all of them.
  for _ in $(seq 100); do
    [ "$(wc -l <"$work/reader.out")" -ge $((2 * streams)) ] && break
    sleep 0.1
  done
  local printed
  printed=$(wc -l <"$work/reader.out")
  kill "$reader_pid"
  wait "$reader_pid" 2>/dev/null || true
  reader_pid=""

  echo "== sender ($label, channel $TELVANE_CHANNEL) =="
  cat "$work/sender.out"
  echo
  echo "== reader =="
  cat "$work/reader.out"
  if [ "$printed" -lt $((2 * streams)) ]; then
    echo "demo: the reader printed $printed of $((2 * streams)) lines" >&2
    exit 1
  fi
}

export TELVANE_CHANNEL="$work/channel"
exchange "shared memory"

if ! command -v nats-server >/dev/null 2>&1 ||
  ! grep -q '^NATS_FOUND:INTERNAL=1' build-demo/CMakeCache.txt ||
  ! grep -q '^LZ4_FOUND:INTERNAL=1' build-demo/CMakeCache.txt; then
  echo
  echo "demo: for a channel across machines as well, install nats-server, libnats-dev and liblz4-dev:"
  echo "  sudo apt-get install -y nats-server libnats-dev liblz4-dev"
  exit 0
fi
port=$((20000 + RANDOM % 20000))
nats-server -js -a 127.0.0.1 -p "$port" -sd "$work/nats" >"$work/nats.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
echo
export TELVANE_CHANNEL="nats://127.0.0.1:$port/demo"
export TELVANE_STATE_DIR="$work/state"
exchange "NATS JetStream"
