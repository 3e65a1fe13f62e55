#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Usage: scripts/deps.sh [--build-only] [MORE_PACKAGES...]
#   --build-only: only what building the program and making the sample
#   image need (for the demo), not the test tools.
set -euo pipefail
build=(g++ cmake ninja-build pkg-config libvectorscan-dev libicu-dev libisal-dev zlib1g-dev libbz2-dev liblzma-dev libtsk-dev
  libewf-dev libnbd-dev fdisk dosfstools mtools)
tests=(bzip2 xz-utils tar sleuthkit libgtest-dev libfuse3-dev fuse3 ewf-tools qemu-utils qemu-system-common e2fsprogs ntfs-3g jq strace openssl
  redis-server python3-celery python3-redis chromium nodejs)
packages=("${build[@]}")
build_only=no
if [ "${1:-}" = "--build-only" ]; then
  build_only=yes
  shift
else
  packages+=("${tests[@]}")
fi
missing=()
for package in "${packages[@]}" "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
    missing+=("$package")
done
# npm comes with some builds of nodejs (and conflicts with Debian's own then).
if [ "$build_only" = no ] && ! command -v npm >/dev/null; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# The browser tests drive chromium with puppeteer-core, from the npm registry
# at the version tests/browser/package-lock.json records (no browser of its own).
browser_tests="$(dirname "$0")/../tests/browser"
if [ "$build_only" = no ] && [ ! -d "$browser_tests/node_modules/puppeteer-core" ]; then
  echo "Installing: puppeteer-core (npm, into tests/browser)"
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
