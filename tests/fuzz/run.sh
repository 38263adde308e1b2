#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (address and undefined-behaviour
# sanitizers) into build-fuzz/ and runs each for a bounded time, starting from
# its committed corpus in tests/fuzz/corpus/<target>/.
#
#   tests/fuzz/run.sh [--seconds N] [target...]     targets: sumip convert form audit settings request scrub
#
# New inputs go to build-fuzz/corpus/<target>/, failing ones to
# build-fuzz/artifacts/<target>/. Once a finding is fixed, copy its input into
# tests/fuzz/corpus/<target>/ as regression-<what>: CTest replays every corpus file.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${TALLYWICK_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds=15
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --seconds=*) seconds="${1#*=}"; shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(sumip convert form audit settings request scrub)

cxx="${FUZZ_CXX:-clang++-14}"
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (scripts/install-deps.sh --test installs it)" >&2
  exit 1
fi
jobs="$(nproc 2>/dev/null || echo 2)"
# -O1: the usual trade for fuzzing with sanitizers, and a quicker build.
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -g" \
  -DTALLYWICK_FUZZ=ON -DTALLYWICK_TESTS=OFF -DTALLYWICK_WINDOW=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null

status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  if "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$work" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1; then
    echo "fuzz $t: ${seconds}s, $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' || true)" \
         "runs, $(find "$work" -type f | wc -l) corpus inputs, no finding"
  else
    status=1
    echo "fuzz $t: FAILED, input in $artifacts/ (log: $log)" >&2
    grep -E 'check failed|ERROR|SUMMARY|Test unit written' "$log" | head -n 20 >&2 || true
  fi
done
exit "$status"
