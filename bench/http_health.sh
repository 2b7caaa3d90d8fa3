#!/usr/bin/env bash
# Requests per second of GET /api/health over keep-alive HTTP/1.1 (wrk) and
# over plain-text HTTP/2 (h2load, one request at a time per connection, with
# the mean time per answer) at 1, 16 and 128 connections, beside minimal
# Node.js http and http2 servers answering the same JSON on this machine in
# the same run; the server's idle resident memory after start, and again
# after a long HTTP/2 run on one connection (it must stay flat).
# Run after scripts/build: bench/http_health.sh [seconds] [long-run requests]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
long_run=${2:-500000}
core=${TESSALINE_BUILD_DIR:-build}/tessaline-core/tessaline-core
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)"; exit 1; }
command -v h2load >/dev/null || { echo "h2load is not installed (scripts/setup installs nghttp2-client)"; exit 1; }
[ -x "$core" ] || { echo "build first: scripts/build"; exit 1; }

. bench/work_folder.sh

core_port=$(free_port)
"$core" run --config "$work/.cncrc" --host 127.0.0.1 --port "$core_port" --no-discovery --no-tls 2>"$work/core.log" &
core_pid=$!
pids+=("$core_pid")
for _ in $(seq 100); do grep -q "listening at" "$work/core.log" && break; sleep 0.05; done
sleep 1
idle_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$core_pid/status")

# The same answer as the server's health route, from Node's own http module
# and from its http2 module (plain text with prior knowledge, as h2load
# speaks it).
body=$(curl -s "http://127.0.0.1:$core_port/api/health")
node_server() {  # module port [curl option]
  BODY="$body" MODULE="$1" PORT="$2" node -e '
    const body = process.env.BODY;
    require(process.env.MODULE).createServer((req, res) => {
      res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
      res.end(body);
    }).listen(Number(process.env.PORT), "127.0.0.1");' &
  pids+=("$!")
  for _ in $(seq 100); do curl -s ${3:-} "http://127.0.0.1:$2/" >/dev/null && break; sleep 0.05; done
}
node_port=$(free_port)
node_server http "$node_port"
node2_port=$(free_port)
node_server http2 "$node2_port" --http2-prior-knowledge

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

h2() {  # url connections: "requests/s mean-time-per-request"
  local threads=$(( $2 < $(nproc) ? $2 : $(nproc) ))
  h2load -t"$threads" -c"$2" -m1 -D"$seconds" --warm-up-time=1 "$1" |
    awk '/^finished in/ {rps = $4} /^time for request:/ {mean = $6} END {print rps, mean}'
}

echo
echo "GET /api/health, plain-text HTTP/2, one request at a time per connection, ${seconds} s per figure"
printf '%-12s %14s %10s %14s %10s %8s\n' connections tessaline-core mean node-http2 mean ratio
for c in 1 16 128; do
  read -r ours ours_mean < <(h2 "http://127.0.0.1:$core_port/api/health" "$c")
  read -r theirs theirs_mean < <(h2 "http://127.0.0.1:$node2_port/api/health" "$c")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-12s %14s %10s %14s %10s %8s\n' "$c" "$ours" "$ours_mean" "$theirs" "$theirs_mean" "${ratio}x"
done

echo
echo "idle resident memory of tessaline-core after start: $((idle_kb / 1024)) MiB (${idle_kb} KiB)"
before_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$core_pid/status")
h2load -c1 -m10 -n"$long_run" "http://127.0.0.1:$core_port/api/health" >"$work/long.txt"
after_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$core_pid/status")
done_count=$(awk '/^requests:/ {print $8}' "$work/long.txt")
echo "resident memory before and after ${done_count:-?} HTTP/2 requests on one connection:" \
  "$((before_kb / 1024)) MiB -> $((after_kb / 1024)) MiB (${before_kb} -> ${after_kb} KiB)"
