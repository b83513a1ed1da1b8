#!/bin/sh
# A reader's longest pause when the stream's leader is lost on a three-node
# cluster, over several runs, with the election's own share and the
# medians (bench/cluster_pauses.cpp says what one run does). KILLS of 4:
# the leader of the time killed four times, 8 s apart, each back after 2 s.
# Usage: scripts/cluster-pauses.sh [RUNS] [KILLS]   (5 runs, 1 kill; build/ built)
set -eu
cd "$(dirname "$0")/.."
exec build/bench/cluster_pauses "${1:-5}" "${2:-1}"
