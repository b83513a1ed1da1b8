#!/usr/bin/env bash
# Compares two builds of libtelvane.so under the sender program alone: the
# same sender binary sends STREAMS "Send Stream N" commands into a channel
# that keeps nothing (so it never waits for a reader), against each build
# in turn, ROUNDS times, interleaved; prints the CPU time per stream of
# each (user + system, medians) and their ratio.
#
#   scripts/compare-sender.sh BEFORE_LIB_DIR AFTER_LIB_DIR [ROUNDS] [STREAMS]
#
# Each LIB_DIR holds a libtelvane.so.1 (e.g. a build tree's telvane/).
set -euo pipefail
before=$1 after=$2 rounds=${3:-7} streams=${4:-2000000}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target sender >/dev/null
sender=build-release/sender/sender
commands=$(mktemp)
times=$(mktemp)
trap 'rm -f "$commands" "$times" /dev/shm/compare-sender-$$' EXIT
python3 -c "
import sys
for i in range($streams): sys.stdout.write(f'Send Stream {i}\n')
print('Exit')" >"$commands"

# shellcheck source=scripts/lib/rounds.sh
. scripts/lib/rounds.sh
ns_a_stream() {
  rm -f /dev/shm/compare-sender-$$
  TELVANE_CHANNEL="/dev/shm/compare-sender-$$?keep=none&size=16M" LD_LIBRARY_PATH=$1 \
    /usr/bin/time -f "%U %S" -o "$times" "$sender" <"$commands" >/dev/null
  awk -v n="$streams" '{printf "%.0f\n", ($1 + $2) * 1e9 / n}' "$times"
}
b=() a=()
for ((i = 0; i < rounds; i++)); do
  b+=("$(ns_a_stream "$before")")
  a+=("$(ns_a_stream "$after")")
done
report_rounds "ns a stream" "${b[*]}" "${a[*]}"
