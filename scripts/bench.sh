#!/usr/bin/env bash
# Builds the release tree and runs every benchmark: the channel against its
# peers between two processes, idle cost, end to end against the reader's
# output limit, memory, one to four readers of a channel, the network
# channel against plain NATS (when nats-server is installed), and the
# generator. It keeps the figures in
# bench/results/figures.md and draws the charts beside them from the same run
# (python3-matplotlib). --quick runs each once, briefly, to show that they
# build and run, and draws its charts into a temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
out=bench/results
if [ "${1:-}" = "--quick" ]; then out=$(mktemp -d "${TMPDIR:-/tmp}/telvane-bench-XXXXXX"); fi
mkdir -p "$out"
figures="$out/figures.md"

run_benchmarks() {
  echo "# Telvane benchmarks, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -r)"
  echo
  nats_bench=build-release/bench/nats_bench
  if ! [ -x "$nats_bench" ] || ! command -v nats-server >/dev/null 2>&1; then nats_bench=""; fi
  if [ "${1:-}" = "--quick" ]; then
    build-release/bench/process_bench --quick build-release
    build-release/bench/readers_bench --quick
    build-release/bench/generator_bench --benchmark_min_time=0.01
    build-release/bench/ring_instructions channel 1
    build-release/bench/ring_instructions peer 1
    if [ -n "$nats_bench" ]; then "$nats_bench" --quick build-release; fi
  else
    build-release/bench/process_bench build-release
    echo
    build-release/bench/readers_bench
    if [ -n "$nats_bench" ]; then "$nats_bench" build-release; fi
    echo
    echo "## Generator, one stream"
    echo
    build-release/bench/generator_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
  fi
}

run_benchmarks "${1:-}" | tee "$figures"
# Debian's python3-matplotlib belongs to the system's python3, which another
# python3 earlier on PATH may hide.
python=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import matplotlib' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -n "$python" ]; then
  "$python" scripts/charts.py "$figures" "$out"
  echo "bench: figures and charts in $out" >&2
else
  echo "bench: charts need python3-matplotlib; figures in $figures" >&2
fi
if [ "${1:-}" = "--quick" ]; then rm -rf "$out"; fi
