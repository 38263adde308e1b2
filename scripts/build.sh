#!/usr/bin/env bash
# Configures and builds Tallywick into ./build (Release with debug info).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TALLYWICK_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"
launcher=()
# A compiler cache, where one is installed, keeps rebuilds of several checkouts short.
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
