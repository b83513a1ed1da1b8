#!/usr/bin/env bash
# Compares two builds of libtelvane.so side by side on this machine: the
# same benchmark binary runs against each in turn, ROUNDS times,
# interleaved, and the medians and their ratio are printed.
#
#   scripts/compare-libraries.sh BEFORE_LIB_DIR AFTER_LIB_DIR [ROUNDS] [STREAMS] [SUFFIX]
#
# Each LIB_DIR holds a libtelvane.so.1 (e.g. a build tree's telvane/).
# SUFFIX goes after the channel's path (contract_throughput): "?size=1M"
# runs a build that reads it on a ring of an earlier build's size.
set -euo pipefail
before=$1 after=$2 rounds=${3:-5} streams=${4:-1000000} suffix=${5:-}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target contract_throughput >/dev/null
bench=build-release/bench/contract_throughput

# shellcheck source=scripts/lib/rounds.sh
. scripts/lib/rounds.sh
b=() a=()
for ((i = 0; i < rounds; i++)); do
  b+=("$(LD_LIBRARY_PATH=$before $bench "$streams" "$suffix" 2>/dev/null)")
  a+=("$(LD_LIBRARY_PATH=$after $bench "$streams" "$suffix" 2>/dev/null)")
done
report_rounds "streams/s" "${b[*]}" "${a[*]}"
