#!/usr/bin/env bash
# Installs what building and testing Tolvane needs, from Debian's packages,
# and the packages named as arguments (what one script needs besides).
# Installs only what is missing; uses sudo when not run as root.
set -euo pipefail

packages=(cmake g++ ninja-build libgtest-dev libgmock-dev lrzsz clang-14 libclang-rt-14-dev)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
