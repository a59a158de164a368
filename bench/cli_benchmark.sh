#!/usr/bin/env bash
# ondix1ctl against raw libusb on the same virtual generator: a whole `get`, the sweep rate at
# dwell 0, and the lateness of points at dwell 5 ms, idle and with both cores loaded.
# Usage: bench/cli_benchmark.sh [BUILD-DIR]      (prints a table for the README)
#   RUNS, POINTS and LATE_POINTS make it shorter, as the smoke run does.
set -euo pipefail
build=${1:-build}
virtual=$build/ondix1-virtual ctl=$build/ondix1ctl raw=$build/bench/raw_exchanges
work=$(mktemp -d)
trap 'rm -rf "$work"; kill $(jobs -p) 2>/dev/null || true' EXIT
runs=${RUNS:-40}

# Median wall time of `get` in ms, the two programs interleaved run by run, in one emulation.
"$virtual" --state "$work/state" -- bash -c '
  ctl=$1 raw=$2 runs=$3
  now() { date +%s%N; }
  for i in $(seq "$runs"); do
    t=$(now); "$ctl" get >/dev/null; echo "ctl $(( ($(now) - t) / 1000 ))"
    t=$(now); "$raw" >/dev/null; echo "raw $(( ($(now) - t) / 1000 ))"
  done' _ "$ctl" "$raw" "$runs" >"$work/get"
median() { grep "^$1 " "$work/get" | cut -d' ' -f2 | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ctl_us=$(median ctl) raw_us=$(median raw)

# The start-up alone: `--version` against /bin/true, interleaved.
now() { date +%s%N; }
for i in $(seq "$runs"); do
  t=$(now); "$ctl" --version >/dev/null; echo "version $(( ($(now) - t) / 1000 ))"
  t=$(now); /bin/true; echo "true $(( ($(now) - t) / 1000 ))"
done >"$work/get"
version_us=$(median version) true_us=$(median true)

points=${POINTS:-3000}
sweep=$("$virtual" --state "$work/state" -- "$ctl" --json sweep 0 1M --points "$points" --dwell 0)
period_us=$(sed -n 's/.*"period_us":\([0-9]*\).*/\1/p' <<<"$sweep")
raw_rate=$("$virtual" --state "$work/state" -- "$raw" "$points")

late_points=${LATE_POINTS:-1000}
late() { "$virtual" --state "$work/state" -- "$ctl" --json sweep 1k 2k --points "$late_points" --dwell 5 | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
idle_worst=$(late worst_late_us) idle_mean=$(late mean_late_us)
for _ in $(seq "$(nproc)"); do (while :; do :; done) & done
loaded_worst=$(late worst_late_us) loaded_mean=$(late mean_late_us)
kill $(jobs -p) 2>/dev/null || true

awk -v c="$ctl_us" -v r="$raw_us" -v v="$version_us" -v t="$true_us" -v p="$period_us" -v rr="$raw_rate" \
    -v iw="$idle_worst" -v im="$idle_mean" -v lw="$loaded_worst" -v lm="$loaded_mean" 'BEGIN {
  printf "| measure | ondix1ctl | raw libusb | ratio |\n|---|---|---|---|\n"
  printf "| `get`, whole process (median of %d) | %.2f ms | %.2f ms | %.2fx (goal at most 1.1x) |\n", '"$runs"', c / 1000, r / 1000, c / r
  printf "| `--version`, whole process (median of %d) | %.2f ms | %.2f ms (`/bin/true`) | %.2fx (goal at most 2x) |\n", '"$runs"', v / 1000, t / 1000, v / t
  printf "| sweep points per second at dwell 0 | %.0f | %.0f | %.2fx (goal at least 0.95x) |\n", 1e6 / p, rr, (1e6 / p) / rr
  printf "| lateness at dwell 5 ms, '"$late_points"' points, idle | mean %d us, worst %d us | | |\n", im, iw
  printf "| the same with every core loaded | mean %d us, worst %d us | | |\n", lm, lw
}'
