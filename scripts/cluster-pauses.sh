#!/bin/sh
# A reader's longest pause when the stream's leader is lost on a three-node
# cluster, over several runs, with the election's own share and the
# medians (bench/cluster_pauses.cpp says what one run does).
# Usage: scripts/cluster-pauses.sh [RUNS]   (5 by default; build/ built)
set -eu
cd "$(dirname "$0")/.."
exec build/bench/cluster_pauses "${1:-5}"
