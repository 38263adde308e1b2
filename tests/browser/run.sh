#!/usr/bin/env bash
# The operator's journey through Tallywick in a real browser: Debian's Chromium,
# driven by playwright-core, against `tallywick --serve` and tallywick-sim.
# Builds nothing: it uses the build in TALLYWICK_BUILD_DIR, else ./build.
# Screenshots of every page land in tests/browser/artifacts/.
# Usage: tests/browser/run.sh [extra node --test arguments, e.g. --test-reporter=spec]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${TALLYWICK_BUILD_DIR:-$root/build}"
chromium="${TW_CHROMIUM:-/usr/bin/chromium}"

fail() { echo "browser tests: $*" >&2; exit 1; }
for exe in tallywick tallywick-sim; do
  [[ -x "$build/$exe" ]] || fail "$build/$exe is missing; build first (scripts/build.sh)"
done
command -v node >/dev/null || fail "node is not installed (scripts/install-deps.sh --test)"
[[ -x "$chromium" ]] || fail "$chromium is not installed (scripts/install-deps.sh --test)"

# playwright-core only: it never downloads a browser of its own. Installed when
# missing or when it is not the pinned version.
pinned="$(node -p "require('$here/package.json').dependencies['playwright-core']")"
installed="$(node -p "try { require('$here/node_modules/playwright-core/package.json').version } catch { '' }")"
if [[ "$installed" != "$pinned" ]]; then
  echo "browser tests: installing node modules" >&2
  (cd "$here" && export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 &&
    { npm ci --no-audit --no-fund || npm install --no-audit --no-fund; }) >&2
fi

artifacts="$here/artifacts"
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png "$artifacts"/*.txt "$artifacts"/*.jsonl

work="$(mktemp -d)"
sim_pid="" app_pid=""
cleanup() {
  for pid in $app_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Obviously fake keys; the journey enters them through the settings page.
export TW_SIM_ACCESS="test-access" TW_SIM_SECRET="test-secret"

# Reads the first "http://127.0.0.1:PORT" a process wrote to FILE.
wait_for_url() {
  local file=$1 pid=$2 what=$3 url=""
  for _ in $(seq 1 150); do
    url="$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$file" 2>/dev/null | head -n 1 || true)"
    [[ -n "$url" ]] && { echo "$url"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "browser tests: $what did not start" >&2
  cat "$work"/*.err >&2
  return 1
}

# Starts tallywick-sim (with the extra options given) and a Tallywick with a
# fresh data directory of its own, and exports their addresses.
start_servers() {
  local tag=$1
  shift
  # Three repositories of 5000 addresses: one repository fills the IP list's
  # 5000-row cap, and the analyses see 15000 rows.
  "$build/tallywick-sim" --port 0 --repos 3 --hosts 5000 "$@" \
    --access-key "$TW_SIM_ACCESS" --secret-key "$TW_SIM_SECRET" \
    >"$work/sim-$tag.out" 2>"$work/sim-$tag.err" &
  sim_pid=$!
  sim_url="$(wait_for_url "$work/sim-$tag.out" "$sim_pid" tallywick-sim)"

  # Tallywick with its own HOME (so its data directory is a fresh temporary one)
  # and an xdg-open that opens nothing: the tests bring their own browser.
  local home="$work/home-$tag"
  mkdir -p "$home" "$work/bin" "$work/browser-home"
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
  chmod +x "$work/bin/xdg-open"
  local port=$((20000 + RANDOM % 30000))   # a busy port is replaced by a free one
  env -u SEMBREL_PORTABLE -u TALLYWICK_PORTABLE HOME="$home" PATH="$work/bin:$PATH" \
    "$build/tallywick" --serve --port "$port" >"$work/app-$tag.out" 2>"$work/app-$tag.err" &
  app_pid=$!
  app_url="$(wait_for_url "$work/app-$tag.out" "$app_pid" tallywick)"

  export TW_APP_URL="$app_url" TW_SIM_URL="$sim_url" TW_HOME="$home"
  export TW_DATA_DIR="$home/.sembrel/tallywick"
  echo "browser tests ($tag): tallywick at $app_url, tallywick-sim at $sim_url" >&2
}

stop_servers() {
  for pid in $app_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  app_pid="" sim_pid=""
}

show_app_errors() {
  if [[ -s "$work/app-$1.err" ]]; then
    echo "--- tallywick standard error ($1) ---" >&2
    cat "$work/app-$1.err" >&2
  fi
}

export TW_ARTIFACTS="$artifacts" TW_CHROMIUM="$chromium" TW_BUILD_DIR="$build"

# TW_BROWSER_FILES (names of test files, blank-separated) runs only those.
files=()
for f in ${TW_BROWSER_FILES:-journey.test.mjs pages.test.mjs safety.test.mjs reclaim.test.mjs tables.test.mjs progress.test.mjs settings.test.mjs big_tables.test.mjs screens.test.mjs report.test.mjs truth.test.mjs gone.test.mjs}; do
  files+=("$here/$f")
done
node_args=("$@")
# The files that need an estate of their own run after the others.
shared_files=()
for f in "${files[@]}"; do
  case "$f" in */truth.test.mjs|*/gone.test.mjs) ;; *) shared_files+=("$f") ;; esac
done

status=0
start_servers current
if ((${#shared_files[@]})); then
  TW_SHAPE=current HOME="$work/browser-home" node --test --test-concurrency=1 "$@" "${shared_files[@]}" || status=$?
fi
show_app_errors current
stop_servers

# The journey and the reclaim steps once more against a server that answers as
# Tenable.sc 5.8 does, and once more as a 6.x server does.
shape_files=()
for f in journey.test.mjs reclaim.test.mjs; do
  [[ " ${files[*]} " == *"/$f "* ]] && shape_files+=("$here/$f")
done
if ((${#shape_files[@]})); then
  for shape in 5.8 6; do
    start_servers "shape-$shape" --shape "$shape"
    mkdir -p "$artifacts/shape-$shape"
    rm -f "$artifacts/shape-$shape"/*
    TW_SHAPE="$shape" TW_ARTIFACTS="$artifacts/shape-$shape" HOME="$work/browser-home" \
      node --test --test-concurrency=1 "$@" "${shape_files[@]}" || status=$?
    show_app_errors "shape-$shape"
    stop_servers
  done
fi
# Around a deletion, against estates of their own: recent imports, and a
# server that goes away once it has answered the first deletion.
run_alone() {
  local tag=$1 file=$2
  shift 2
  [[ " ${files[*]} " == *"/$file "* ]] || return 0
  start_servers "$tag" "$@"
  TW_SHAPE=current HOME="$work/browser-home" node --test --test-concurrency=1 "${node_args[@]}" "$here/$file" || status=$?
  show_app_errors "$tag"
  stop_servers
}
run_alone truth truth.test.mjs --recent-imports
run_alone gone gone.test.mjs --exit-after-deletes 1
exit "$status"
