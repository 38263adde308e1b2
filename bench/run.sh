#!/usr/bin/env bash
# Builds Tallywick in release mode (its own build folder) and runs the
# benchmarks: the three analyses over 200 000 rows, the parsing of one
# 1 000-row sumip page, one view of each page against tallywick-sim beside
# the sequential network floor (tallywick at its default concurrency of 4),
# the peak memory and time of /stale, /churn and /cidr over a million rows
# (20 x 50 000) and of a repository's IP list of the largest repository the simulator makes (1 x 65 000),
# each as it opens by default (every address), then /stale six views at once, six downloads of that
# repository's IP list CSV at once, and one
# reclaim plan over about 300 stored scan results of about 1 000 addresses each
# beside the floor of the same requests, and /license and the dashboard with a
# 110 MB audit log beside none.
# Prints the tables and writes bench/results/*.json.
#
#   bench/run.sh [--quick] [--wait-load N] [--skip-build]
#     --quick        the smallest estate and fewer runs, no million-row view (a smoke
#                    run, a minute or two); its figures go to a temporary folder
#     --wait-load N  first wait (up to 15 minutes) for a 1-minute load average below N
#     --skip-build   use the binaries already in the build folder
# TW_BENCH_BUILD_DIR names another build folder (default: build-release).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TW_BENCH_BUILD_DIR:-$root/build-release}"
results="$root/bench/results"

quick=0
wait_load=""
skip_build=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) quick=1 ;;
    --wait-load) wait_load="${2:?--wait-load needs a number}"; shift ;;
    --skip-build) skip_build=1 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [[ $skip_build -eq 0 ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALLYWICK_TESTS=OFF -DTALLYWICK_WINDOW=OFF >/dev/null
  cmake --build "$build" -j2 --target bench_analysis bench_parse bench_pages bench_reclaim bench_audit_log
fi

load() { cut -d' ' -f1 /proc/loadavg; }
if [[ -n "$wait_load" ]]; then
  for _ in $(seq 1 90); do
    awk -v l="$(load)" -v m="$wait_load" 'BEGIN { exit !(l < m) }' && break
    echo "waiting for the load to fall below $wait_load (now $(load))"
    sleep 10
  done
fi
echo "load average: $(cat /proc/loadavg)"

if [[ $quick -eq 1 ]]; then
  results="$(mktemp -d "${TMPDIR:-/tmp}/tallywick-bench.XXXXXX")"
  echo "quick run: figures go to $results"
fi
mkdir -p "$results"
if [[ $quick -eq 1 ]]; then
  "$build/bench/bench_analysis" --runs 3 --out "$results/analysis.json"
  echo
  "$build/bench/bench_parse" --runs 5 --out "$results/parse.json"
  echo
  "$build/bench/bench_pages" --tallywick "$build/tallywick" --sim "$build/tallywick-sim" \
    --estate 5x2000 --runs 3 --latency-runs 1 --concurrency 4 --out "$results/pages.json"
  echo
  "$build/bench/bench_reclaim" --sim "$build/tallywick-sim" --repos 5 --hosts 1600 --runs 2 \
    --out "$results/reclaim.json"
  echo
  "$build/bench/bench_audit_log" --tallywick "$build/tallywick" --sim "$build/tallywick-sim" --log-mb 5 --runs 3 \
    --out "$results/audit-log.json"
else
  "$build/bench/bench_analysis" --out "$results/analysis.json"
  echo
  "$build/bench/bench_parse" --out "$results/parse.json"
  echo
  # The 20 ms floors take several seconds per view at 200 000 rows: fewer repetitions.
  "$build/bench/bench_pages" --tallywick "$build/tallywick" --sim "$build/tallywick-sim" \
    --runs 7 --latency-runs 3 --concurrency 4 --out "$results/pages.json"
  echo
  # A million rows read to the end, for the peak memory: one view after a warm one.
  "$build/bench/bench_pages" --tallywick "$build/tallywick" --sim "$build/tallywick-sim" \
    --large --estate 20x50000 --page /stale --page /churn --page /cidr --concurrency 4 \
    --out "$results/pages-large.json"
  echo
  "$build/bench/bench_pages" --tallywick "$build/tallywick" --sim "$build/tallywick-sim" \
    --large --estate 1x65000 --page "/repos/<id>" --concurrency 4 --out "$results/pages-large-iplist.json"
  echo
  "$build/bench/bench_pages" --tallywick "$build/tallywick" --sim "$build/tallywick-sim" \
    --large --estate 20x50000 --page /stale --concurrency 4 --parallel 6 --out "$results/pages-large-parallel.json"
  echo
  # Six downloads of the largest repository's IP list at once: each streams, and they take turns.
  "$build/bench/bench_pages" --tallywick "$build/tallywick" --sim "$build/tallywick-sim" \
    --large --estate 1x65000 --page "/repos/<id>?format=csv&all=1" --runs 1 --latency-runs 1 --concurrency 4 \
    --parallel 6 --out "$results/repo-csv-parallel.json"
  echo
  "$build/bench/bench_reclaim" --sim "$build/tallywick-sim" --out "$results/reclaim.json"
  echo
  "$build/bench/bench_audit_log" --tallywick "$build/tallywick" --sim "$build/tallywick-sim" \
    --out "$results/audit-log.json"
fi
