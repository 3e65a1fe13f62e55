#!/usr/bin/env bash
# Builds the program of an earlier git revision, optimised as the release
# build is, into a cache, and prints the path of its binary: what the bench
# pairs every row against (BENCH_BASELINE).
# Usage: bench/build-revision.sh REVISION
# The cache is $BENCH_CACHE, by default ~/.cache/platterhunt-bench; a
# revision already built there is not built again.
set -euo pipefail
cd "$(dirname "$0")/.."
revision=$(git rev-parse --short=12 "${1:?name a git revision}^{commit}")
cache=${BENCH_CACHE:-$HOME/.cache/platterhunt-bench}
binary="$cache/$revision/platterhunt"
if [ ! -x "$binary" ]; then
  source_dir="$cache/$revision/source"
  rm -rf "$cache/$revision"
  mkdir -p "$source_dir"
  git archive "$revision" | tar -x -C "$source_dir"
  cmake -S "$source_dir" -B "$cache/$revision/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPLATTERHUNT_TESTS=OFF -DPLATTERHUNT_WERROR=OFF > "$cache/$revision/build.log" 2>&1
  cmake --build "$cache/$revision/build" --target platterhunt >> "$cache/$revision/build.log" 2>&1
  cp "$cache/$revision/build/platterhunt" "$binary"
fi
echo "$binary"
