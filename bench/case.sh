#!/usr/bin/env bash
# The case command on this machine (Redis on a free port, one worker with a
# process per core) against one platterhunt run per image, one after another,
# on two 512 MiB images with the page cache dropped before each.
# Usage: bench/case.sh PLATTERHUNT
set -euo pipefail
program=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/platterhunt-case-bench-XXXXXX)
chmod 755 "$work"
trap 'kill $(cat "$work"/*.pid 2>/dev/null) 2>/dev/null || true; pkill -f "$work" || true; rm -rf "$work"' EXIT
for name in one two; do
  head -c $((512 << 20)) /dev/urandom > "$work/$name.img"
  printf 'walrus' | dd of="$work/$name.img" bs=1 seek=$((300 << 20)) conv=notrunc status=none
  chmod 644 "$work/$name.img"
done
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no > /dev/null &
echo $! > "$work/redis.pid"
export PLATTERHUNT_BROKER="redis://127.0.0.1:$port/0" PLATTERHUNT_SERVE="$work" PLATTERHUNT_BIN="$program"
(cd "$here/cluster" && exec /usr/bin/python3 -m celery -A platterhunt_cluster worker \
  --concurrency "$(nproc)" --loglevel WARNING > "$work/worker.log" 2>&1) &
echo $! > "$work/worker.pid"
sleep 6
drop() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }
drop
start=$(date +%s.%N)
for name in one two; do "$program" /STRING:walrus "$work/$name.img" > /dev/null 2>&1 || true; done
single=$(echo "$(date +%s.%N) - $start" | bc)
printf 'one run per image, in turn: %.2f s\n' "$single"
# Default shards (one per image here), then shards of 16 MiB.
for shards in default 16; do
  drop
  flag=()
  [ "$shards" = default ] || flag=(--shard-cylinders "$shards")
  rm -f "$work/case.jsonl"
  start=$(date +%s.%N)
  "$here/cluster/platterhunt-case" "${flag[@]}" --report "$work/case.jsonl" \
    "$work/one.img" "$work/two.img" -- /STRING:walrus > "$work/case.out"
  case_seconds=$(echo "$(date +%s.%N) - $start" | bc)
  finds=$(grep -c '"type": "find"' "$work/case.jsonl")
  printf 'case, %d worker processes, shards of %s cylinders: %.2f s (%d finds)\n' \
    "$(nproc)" "$shards" "$case_seconds" "$finds"
done
