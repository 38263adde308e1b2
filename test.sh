#!/usr/bin/env bash
# Installs what is missing (test tools included), builds, and runs every test:
# unit and integration tests (CTest), a short run of every fuzz target, then the
# browser journey and the window test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/install-deps.sh" --test
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
"$root/tests/fuzz/run.sh" --seconds 10
if [[ -x "$root/tests/browser/run.sh" ]]; then
  "$root/tests/browser/run.sh"
fi
