#!/usr/bin/env bash
# Counts the instructions one ten-value stream costs, written and taken in
# one thread, in the shared-memory channel's ring and in the limit peer's,
# and sent and taken through each face of the library (the six functions,
# the C face; bench/face_instructions.cpp), under valgrind's callgrind. The counts do not move with the load of a
# shared machine, so builds compare on them where timings are too noisy.
#
#   scripts/count-instructions.sh [BUILD_DIR] [ROUNDS]
#
# Each case runs once with no streams and once with ROUNDS bursts; the
# difference, per stream, is what is printed.
set -euo pipefail
build=${1:-build-release} rounds=${2:-100}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! command -v valgrind >/dev/null; then
  echo "count-instructions: valgrind is not installed" >&2
  exit 1
fi
# The release tree is configured here when it is the one asked for, as on a
# fresh clone; any other build folder must be configured already.
if [ "$build" = build-release ]; then cmake --preset release >/dev/null; fi
cmake --build "$build" --target ring_instructions face_instructions >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Instructions callgrind counted for one run of the program; the streams
# that went through are left in $scratch/streams.
count() {
  valgrind --tool=callgrind --callgrind-out-file="$scratch/out" "$program" "$@" \
    2>"$scratch/log" | awk '{print $1}' >"$scratch/streams"
  awk '/Collected :/ {print $NF}' "$scratch/log"
}

per_stream() {
  local empty full
  empty=$(count "$1" 0)
  full=$(count "$1" "$rounds")
  awk -v e="$empty" -v f="$full" -v n="$(cat "$scratch/streams")" \
    'BEGIN {printf "%.1f", (f - e) / n}'
}

program=$build/bench/ring_instructions
channel=$(per_stream channel)
peer=$(per_stream peer)
echo "instructions a stream, written and taken: channel $channel, limit peer $peer"
awk -v c="$channel" -v p="$peer" 'BEGIN {printf "channel / limit peer: %.2f\n", c / p}'

program=$build/bench/face_instructions
six=$(per_stream six)
c_face=$(per_stream c)
echo "instructions a stream, sent and taken: six functions $six, C face $c_face"
awk -v s="$six" -v c="$c_face" 'BEGIN {printf "C face / six functions: %.3f\n", c / s}'
