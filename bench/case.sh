#!/usr/bin/env bash
# The case command on this machine (Redis on a free port as the README sets
# it up: an ACL user with a password, the case key; one worker with a
# process per core) against one platterhunt run per image, one after
# another, on two 512 MiB images with the page cache dropped before each;
# then the same case with Redis reached over TLS.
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
head -c 32 /dev/urandom > "$work/case.key"
head -c 24 /dev/urandom | base64 > "$work/redis.password"
chmod 600 "$work/case.key" "$work/redis.password"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.crt" -days 2 \
  -subj /CN=bench-authority 2> /dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/redis.key" -out "$work/redis.csr" \
  -subj /CN=127.0.0.1 2> /dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$work/ext"
openssl x509 -req -in "$work/redis.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/redis.crt" -days 2 -extfile "$work/ext" 2> /dev/null
export PLATTERHUNT_SERVE="$work" PLATTERHUNT_BIN="$program" PLATTERHUNT_CASE_KEY="$work/case.key" \
  PLATTERHUNT_BROKER_PASSWORD_FILE="$work/redis.password" PLATTERHUNT_BROKER_CA="$work/ca.crt"
drop() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }

# Redis and a worker, plain (redis://) or over TLS (rediss://).
start_broker() {
  local port listen
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  listen=(--port "$port")
  [ "$1" = tls ] && listen=(--port 0 --tls-port "$port" --tls-cert-file "$work/redis.crt"
    --tls-key-file "$work/redis.key" --tls-ca-cert-file "$work/ca.crt" --tls-auth-clients no)
  redis-server "${listen[@]}" --bind 127.0.0.1 --save '' --appendonly no --user default off \
    --user platterhunt on ">$(cat "$work/redis.password")" '~*' '&*' +@all > /dev/null &
  echo $! > "$work/redis.pid"
  local scheme=redis
  [ "$1" = tls ] && scheme=rediss
  export PLATTERHUNT_BROKER="$scheme://platterhunt@127.0.0.1:$port/0"
  (cd "$here/cluster" && exec /usr/bin/python3 -m celery -A platterhunt_cluster worker \
    --concurrency "$(nproc)" --loglevel WARNING > "$work/worker.log" 2>&1) &
  echo $! > "$work/worker.pid"
  sleep 6
}

stop_broker() {
  kill "$(cat "$work/worker.pid")" "$(cat "$work/redis.pid")" 2> /dev/null || true
  sleep 2
  pkill -f "$work" 2> /dev/null || true
  rm -f "$work"/*.pid
}

drop
start=$(date +%s.%N)
for name in one two; do "$program" /STRING:walrus "$work/$name.img" > /dev/null 2>&1 || true; done
single=$(echo "$(date +%s.%N) - $start" | bc)
printf 'one run per image, in turn: %.2f s\n' "$single"
for transport in plain tls; do
  start_broker "$transport"
  # Default shards (one per image here), then shards of 16 cylinders.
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
    printf 'case over %s Redis, %d worker processes, shards of %s cylinders: %.2f s (%d finds)\n' \
      "$transport" "$(nproc)" "$shards" "$case_seconds" "$finds"
  done
  stop_broker
done
