#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a
# bounded time, starting from the seed corpus.  Fails on any finding.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_target() {
  local target=$1 corpus=$2 max_len=$3
  mkdir -p "$work/$corpus"
  cp tests/fuzz/corpus/"$corpus"/* "$work/$corpus/"
  echo "== $target: ${seconds}s"
  (cd "$work" && "$OLDPWD/build/fuzz/tests/fuzz/$target" -max_total_time="$seconds" \
      -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$work/finding-" \
      "$work/$corpus" 2>"$work/$target.log") || {
    tail -n 60 "$work/$target.log"
    # The input that shows it, kept and shown, to be replayed with
    # build/fuzz/tests/fuzz/TARGET FILE.
    mkdir -p build/fuzz/findings
    for finding in "$work"/finding-*; do
      [ -e "$finding" ] || continue
      cp "$finding" "build/fuzz/findings/$target-$(basename "$finding")"
      echo "input (base64) of $(basename "$finding"):"
      base64 -w 0 "$finding"
      echo
    done
    echo "FUZZ FINDING in $target"
    return 1
  }
  grep -E "stat::number_of_executed_units|Done" "$work/$target.log" | tail -n 2
}
run_target options_fuzz options 1024
run_target string_scan_fuzz string_scan 4096
run_target spelled_scan_fuzz spelled_scan 8192
run_target signature_scan_fuzz signature_scan 4096
run_target image_metadata_fuzz image_metadata 65536
run_target container_decode_fuzz containers 65536
