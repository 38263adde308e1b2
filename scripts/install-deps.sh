#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Only packages that are missing are installed; safe to run again.
set -euo pipefail

build_pkgs=(build-essential cmake pkg-config git
  libcpp-httplib-dev libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev
  libkainjow-mustache-dev libcli11-dev libgtest-dev libssl-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev)
run_pkgs=(xdg-utils)
test_pkgs=(xvfb xauth x11-utils xdotool chromium nodejs npm openssl imagemagick
  clang-14 libclang-rt-14-dev)

want=("${build_pkgs[@]}" "${run_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  # node/npm may come from elsewhere than Debian; accept a working command
  if [[ "$p" == nodejs ]] && command -v node >/dev/null; then continue; fi
  if [[ "$p" == npm ]] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
