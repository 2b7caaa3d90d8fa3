#!/usr/bin/env bash
# Requests per second of GET /api/health over keep-alive HTTP/1.1 (wrk) at 1,
# 16 and 128 connections, beside a minimal Node.js http server answering the
# same JSON on this machine in the same run, and the server's idle resident
# memory after start. Run after scripts/build: bench/http_health.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
core=${TESSALINE_BUILD_DIR:-build}/tessaline-core/tessaline-core
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)"; exit 1; }
[ -x "$core" ] || { echo "build first: scripts/build"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

core_port=$(free_port)
"$core" run --config "$work/.cncrc" --host 127.0.0.1 --port "$core_port" --no-discovery --no-tls 2>"$work/core.log" &
core_pid=$!
pids+=("$core_pid")
for _ in $(seq 100); do grep -q "listening at" "$work/core.log" && break; sleep 0.05; done
sleep 1
idle_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$core_pid/status")

# The same answer as the server's health route, from Node's own http module.
body=$(curl -s "http://127.0.0.1:$core_port/api/health")
node_port=$(free_port)
BODY="$body" PORT="$node_port" node -e '
  const body = process.env.BODY;
  require("http").createServer((req, res) => {
    res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
    res.end(body);
  }).listen(Number(process.env.PORT), "127.0.0.1");' &
pids+=("$!")
for _ in $(seq 100); do curl -s "http://127.0.0.1:$node_port/" >/dev/null && break; sleep 0.05; done

rps() {  # url connections
  local threads=$(( $2 < $(nproc) ? $2 : $(nproc) ))
  wrk -t"$threads" -c"$2" -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

echo "GET /api/health, keep-alive HTTP/1.1, ${seconds} s per figure, $(nproc) cores"
printf '%-12s %14s %14s %8s\n' connections tessaline-core node-http ratio
for c in 1 16 128; do
  ours=$(rps "http://127.0.0.1:$core_port/api/health" "$c")
  theirs=$(rps "http://127.0.0.1:$node_port/api/health" "$c")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-12s %14s %14s %8s\n' "$c" "$ours" "$theirs" "${ratio}x"
done
echo "idle resident memory of tessaline-core after start: $((idle_kb / 1024)) MiB (${idle_kb} KiB)"
