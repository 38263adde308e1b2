#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tallywick.
#   ./run.sh              native window (falls back to the browser)
#   ./run.sh --serve      in the default browser
#   ./run.sh --demo       against a simulated Tenable.sc, with its own data directory
# Any other arguments are passed to tallywick (see ./run.sh --help).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
if [[ "${1:-}" == "--demo" ]]; then
  shift
  exec "$root/scripts/demo.sh" "$@"
fi
exec "$root/build/tallywick" "$@"
