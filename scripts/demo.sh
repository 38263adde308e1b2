#!/usr/bin/env bash
# Tries Tallywick against tallywick-sim, a simulated Tenable.sc, without touching
# the operator's own data: a copy of the program runs in portable mode from a
# throw-away folder that already holds the connection settings.
#   scripts/demo.sh [tallywick options, e.g. --serve or --port N]
# Expects a build in ./build (./run.sh --demo builds first); TALLYWICK_BUILD_DIR
# names another one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TALLYWICK_BUILD_DIR:-$root/build}"

for exe in tallywick tallywick-sim; do
  if [[ ! -x "$build/$exe" ]]; then
    echo "demo: $build/$exe is missing; build first (./run.sh --demo does)" >&2
    exit 1
  fi
done

# A plausible estate that still starts in an instant: 6 repositories of
# around 1000 addresses (sizes varied, the head office largest), with
# piled-up scan results, churn and stale hosts.
# Obviously fake keys: the simulator accepts exactly these.
demo_access="demo-access-key"
demo_secret="demo-secret-key"

work="$(mktemp -d "${TMPDIR:-/tmp}/tallywick-demo.XXXXXX")"
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$build/tallywick-sim" --port 0 --repos 6 --hosts 1000 --vary-sizes \
  --access-key "$demo_access" --secret-key "$demo_secret" \
  >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!

sim_url=""
for _ in $(seq 1 100); do
  sim_url="$(sed -n 's/^tallywick-sim listening on \(http[s]*:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/sim.out")"
  [[ -n "$sim_url" ]] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "demo: tallywick-sim did not start:" >&2
    cat "$work/sim.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z "$sim_url" ]]; then
  echo "demo: tallywick-sim did not report its port" >&2
  exit 1
fi

# Portable mode keeps the data beside the executable, so the copy's folder is
# the whole installation: <work>/sembrel-data/tallywick.
cp "$build/tallywick" "$work/"
if [[ -f "$build/tallywick_window.so" ]]; then
  cp "$build/tallywick_window.so" "$work/"
fi
data="$work/sembrel-data/tallywick"
mkdir -p "$data"
chmod 700 "$work/sembrel-data" "$data"

# The settings as Tallywick itself writes them.
(
  umask 077
  cat >"$data/sc.json" <<EOF
{
  "url": "$sim_url",
  "access_key": "$demo_access",
  "secret_key": "$demo_secret",
  "verify_tls": true,
  "note": "Demo: simulated Tenable.sc (tallywick-sim)"
}
EOF
)
chmod 600 "$data/sc.json"

echo "Demo: simulated Tenable.sc at $sim_url; demo data in $data (removed when Tallywick ends)" >&2
# Ctrl+C is Tallywick's own way to stop in browser mode: let it end normally.
trap ':' INT
status=0
TALLYWICK_PORTABLE=1 "$work/tallywick" "$@" || status=$?
exit "$status"
