#!/usr/bin/env bash
# What a live reader costs the sender and the keeping reader: the CPU time
# per stream that the kernel counted for each process, the time each was
# ready to run but waited for a CPU, and the keeping reader's rate.
# Each round runs contract_throughput three times: one keeping reader
# alone, then with a live reader beside it, then alone again, so that the
# two runs alone give the spread the machine makes with nothing changed.
#
#   scripts/live-reader-cost.sh [ROUNDS] [STREAMS] [SUFFIX]
#
# Prints each round's figures, then for every measure the medians alone
# and beside a live reader, beside / alone (median of the rounds' ratios,
# with the lowest and highest), and alone again / alone the same way.
set -euo pipefail
rounds=${1:-11} streams=${2:-1000000} suffix=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target contract_throughput >/dev/null
bench=build-release/bench/contract_throughput
errors=$(mktemp)
figures=$(mktemp)
trap 'rm -f "$errors" "$figures"' EXIT

# One run: the rate, then the sender's, the keeping reader's and the live
# reader's CPU, then the same three's waits for a CPU, in ns per stream.
run() {
  local rate
  rate=$(LD_LIBRARY_PATH=build-release/telvane $bench "$streams" "$suffix" "$@" 2>"$errors")
  awk -v rate="$rate" '/^cpu ns\/stream:/ {cpu = $4 " " $6 " " $8}
    /^run queue ns\/stream:/ {queue = $5 " " $7 " " $9}
    END {if (cpu == "" || queue == "") exit 1; print rate, cpu, queue}' "$errors"
}

echo "round kind streams/s cpu:sender reader live run-queue:sender reader live"
for ((i = 1; i <= rounds; i++)); do
  for kind in alone live again; do
    if [ "$kind" = live ]; then got=$(run live); else got=$(run); fi
    echo "$i $kind $got" | tee -a "$figures"
  done
done
awk '
  { for (m = 1; m <= 7; m++) v[$2, $1, m] = $(m + 2); n = $1 }
  function median(a, k,    i, j, t) {
    for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
      t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  function ratios(kind, m,    r, i, lo, hi) {
    lo = ""; hi = ""
    for (i = 1; i <= n; i++) {
      r[i] = v[kind, i, m] / v["alone", i, m]
      if (lo == "" || r[i] < lo) lo = r[i]
      if (hi == "" || r[i] > hi) hi = r[i]
    }
    return sprintf("%.3f (rounds from %.3f to %.3f)", median(r, n), lo, hi)
  }
  function medians(kind, m,    a, i) {
    for (i = 1; i <= n; i++) a[i] = v[kind, i, m]
    return median(a, n)
  }
  END {
    split("keeping reader streams/s,sender CPU,keeping reader CPU,live reader CPU," \
      "sender waiting for a CPU,keeping reader waiting for a CPU,live reader waiting for a CPU", name, ",")
    printf "%d rounds of %s streams; times in ns per stream\n", n, '"$streams"'
    for (m = 1; m <= 7; m++) {
      if (m == 4 || m == 7) { printf "%s: beside %.2f\n", name[m], medians("live", m); continue }
      printf "%s: alone %.2f, beside a live reader %.2f, again alone %.2f\n", name[m],
        medians("alone", m), medians("live", m), medians("again", m)
      printf "  beside / alone: %s\n", ratios("live", m)
      printf "  again / alone:  %s\n", ratios("again", m)
    }
  }' "$figures"
