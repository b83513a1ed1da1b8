# shellcheck shell=bash
# Helpers for scripts that compare two builds over interleaved rounds.

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# report_rounds UNIT "BEFORE ROUNDS" "AFTER ROUNDS": each side's rounds and
# median, then after / before.
report_rounds() {
  local unit=$1 before=$2 after=$3 mb ma
  mb=$(tr ' ' '\n' <<<"$before" | median)
  ma=$(tr ' ' '\n' <<<"$after" | median)
  echo "before: $before $unit (median $mb)"
  echo "after:  $after $unit (median $ma)"
  awk -v a="$ma" -v b="$mb" 'BEGIN {printf "after / before: %.3f\n", a / b}'
}
