#!/usr/bin/env bash
# The driver proxy's cost: requests per second of a small JSON route of the
# test driver through the server in driver mode (with a bearer token) and
# straight to the driver's port, at 1, 16 and 64 keep-alive connections (wrk),
# with the ratio; then a 256 MiB upload and a 256 MiB download through the
# proxy and direct, in MB/s, with the growth of the server's peak resident
# memory over each transfer through it.
# Run after building tessaline-core: bench/driver_proxy.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
core=${TESSALINE_BUILD_DIR:-build}/tessaline-core/tessaline-core
driver=tests/e2e/support/fake-driver.mjs
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)"; exit 1; }
[ -x "$core" ] || { echo "build tessaline-core first"; exit 1; }
[ -d tests/e2e/node_modules/socket.io ] || { echo "run npm ci in tests/e2e first"; exit 1; }

. bench/work_folder.sh

TESSALINE_FAKE_DRIVER_JOURNAL="$work/journal.jsonl" "$core" run --config "$work/.cncrc" --host 127.0.0.1 --port 0 \
  --no-discovery --no-tls --machine driver --driver "node $driver quiet" >"$work/core.log" 2>&1 &
core_pid=$!
pids+=("$core_pid")
for _ in $(seq 200); do grep -q "machine driver ready" "$work/core.log" && break; sleep 0.05; done
grep -q "machine driver ready" "$work/core.log" || { cat "$work/core.log"; exit 1; }
core_port=$(sed -n 's/.*listening at http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/core.log")
driver_port=$(node -e 'const fs=require("fs");const a=JSON.parse(fs.readFileSync(process.argv[1],"utf8").split("\n")[0]).argv;console.log(a[a.lastIndexOf("--port")+1])' "$work/journal.jsonl")
token=$(curl -s -X POST -H 'content-type: application/json' -d '{"deviceName":"bench","clientUUID":"bench"}' \
  "http://127.0.0.1:$core_port/api/pair/request" | node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>console.log(JSON.parse(t).token))')
auth="authorization: Bearer $token"

rps() {  # url connections [header]
  local threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t"$threads" -c"$2" -d"${seconds}s" ${3:+-H "$3"} "$1" | awk '/Requests\/sec/ {print $2}'
}

echo "GET /api/small, requests per second over ${seconds} s"
printf '%-12s %14s %14s %8s\n' connections proxied direct ratio
for c in 1 16 64; do
  through=$(rps "http://127.0.0.1:$core_port/api/small" "$c" "$auth")
  direct=$(rps "http://127.0.0.1:$driver_port/api/small" "$c")
  printf '%-12s %14s %14s %8.2f\n' "$c" "$through" "$direct" "$(echo "$through / $direct" | bc -l)"
done

size=$((256 * 1024 * 1024))
head -c "$size" /dev/zero >"$work/upload.bin"
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$core_pid/status"; }
mbps() { echo "$1 / 1000000" | bc -l; }

echo
echo "256 MiB transfers"
printf '%-10s %12s %12s %22s\n' transfer 'proxied MB/s' 'direct MB/s' 'peak RSS growth (KiB)'
before=$(hwm)
up_through=$(curl -s -o /dev/null -w '%{speed_upload}' -H "$auth" -T "$work/upload.bin" "http://127.0.0.1:$core_port/api/sink/bench")
up_growth=$(( $(hwm) - before ))
up_direct=$(curl -s -o /dev/null -w '%{speed_upload}' -T "$work/upload.bin" "http://127.0.0.1:$driver_port/api/sink/bench")
printf '%-10s %12.1f %12.1f %22s\n' upload "$(mbps "$up_through")" "$(mbps "$up_direct")" "$up_growth"
before=$(hwm)
down_through=$(curl -s -o /dev/null -w '%{speed_download}' -H "$auth" "http://127.0.0.1:$core_port/api/download?size=$size")
down_growth=$(( $(hwm) - before ))
down_direct=$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$driver_port/api/download?size=$size")
printf '%-10s %12.1f %12.1f %22s\n' download "$(mbps "$down_through")" "$(mbps "$down_direct")" "$down_growth"
