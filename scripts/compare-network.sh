#!/usr/bin/env bash
# Compares this tree's release build with another build of the programs
# on the network channel, in one run: end to end (sender -> nats:// ->
# reader), the reader's lines to a file and to /dev/null, each round both
# builds and the reader's output limit on one server; then one lone
# stream's latency, each build's own benchmark in turn, RUNS times.
#
#   scripts/compare-network.sh OTHER_BUILD_DIR [RUNS]
#
# OTHER_BUILD_DIR is a release build tree of the other commit with its
# sender, reader, bench/output_limit and bench/nats_bench built, e.g.
#   git archive COMMIT | tar -x -C /tmp/other && cd /tmp/other &&
#   cmake --preset release && cmake --build build-release \
#     --target sender reader output_limit nats_bench
set -euo pipefail
other=$(cd "$1" && pwd) runs=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target sender reader output_limit nats_bench >/dev/null
ours="build-release"
"$ours/bench/nats_bench" --only end-to-end --to-file --against "$other" "$ours"
"$ours/bench/nats_bench" --only end-to-end --against "$other" "$ours"
# Each benchmark measures its own build's library in its own process.
latency_rows() { "$1/bench/nats_bench" --only latency "$1" | grep '^| sendStream'; }
echo
echo "## Latency of one lone stream, one every millisecond, microseconds, $runs runs each"
echo
echo "| build | run | p50 | p99 |"
echo "|---|---:|---:|---:|"
# Each run in turn, the one that goes first alternating.
for ((i = 1; i <= runs; i++)); do
  order=("$ours" "$other")
  if ((i % 2 == 0)); then order=("$other" "$ours"); fi
  for build in "${order[@]}"; do
    name=this
    [ "$build" = "$other" ] && name=other
    latency_rows "$build" | awk -F'|' -v b="$name" -v r="$i" '{printf "| %s | %s |%s|%s|\n", b, r, $3, $4}'
  done
done
