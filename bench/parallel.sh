#!/usr/bin/env bash
# How far searching many images at once scales on this machine: four E01
# images (and the same four as raw images) of 256 MiB each, searched one
# process per image with xargs -P 1, 2 and 4, page cache warm.
# Usage: bench/parallel.sh PLATTERHUNT   (run by bench/run.sh)
set -euo pipefail
binary=$(realpath "$1")
work=$(mktemp -d "${BENCH_DIR:-/tmp}/platterhunt-parallel-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
for i in 1 2 3 4; do
  python3 - "$i" <<'PY'
import sys
sys.path.insert(0, __import__("os").environ["BENCH_SOURCE"])
import formats
formats.make_image(f"disk{sys.argv[1]}.raw", seed=2026 + int(sys.argv[1]))
PY
  ewfacquire -u -q -t "disk$i" -c deflate:fast -f encase6 "disk$i.raw" >/dev/null
done
cat ./* > /dev/null
search_all() {  # PATTERN JOBS
  ls $1 | xargs -P "$2" -I{} sh -c 'PLATTERHUNT_DISKS="$1" "$2" /STRING:casefileseventeen 2>/dev/null; true' _ {} "$binary"
}
printf '%-10s %8s %8s %8s\n' images "-P 1" "-P 2" "-P 4"
for kind in raw E01; do
  row=$(printf '%-10s' "4 x $kind")
  for jobs in 1 2 4; do
    best=999
    for round in 1 2 3; do
      start=$(date +%s.%N)
      search_all "disk?.$kind" "$jobs"
      seconds=$(echo "$(date +%s.%N) - $start" | bc)
      best=$(echo "if ($seconds < $best) $seconds else $best" | bc)
    done
    row+=$(printf ' %8.2f' "$best")
  done
  echo "$row"
done
