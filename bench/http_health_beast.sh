#!/usr/bin/env bash
# Requests per second of GET /api/health over keep-alive HTTP/1.1 (wrk), plain
# and over TLS, at 1, 16 and 128 connections, beside a bare Boost.Beast server
# (bench/beast_health_server.cpp) answering the same JSON, in the same run:
# the median of interleaved rounds for each, and their ratio. With 8 or more
# cores the servers share the first half and wrk the second.
# Run after scripts/build: bench/http_health_beast.sh [seconds] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
rounds=${2:-3}
build=${TESSALINE_BUILD_DIR:-build}
core=$build/tessaline-core/tessaline-core
beast=$build/bench/beast_health_server
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
[ -x "$core" ] && [ -x "$beast" ] || { echo "build first: scripts/build tessaline-core beast_health_server"; exit 1; }

. bench/work_folder.sh

cores=$(nproc)
servers=() load=()
if [ "$cores" -ge 8 ]; then
  half=$((cores / 2))
  servers=(taskset -c "0-$((half - 1))") load=(taskset -c "$half-$((cores - 1))")
  load_threads=$half
else
  load_threads=$cores
fi

start_core() {  # name [run options]: prints the port
  local name=$1 port
  shift
  port=$(free_port)
  mkdir -p "$work/$name"
  "${servers[@]}" "$core" run --config "$work/$name/.cncrc" --host 127.0.0.1 --port "$port" --no-discovery "$@" \
    2>"$work/$name.log" >&2 &
  echo "$!" >>"$work/pids"  # a subshell's: $pids would not reach the cleanup
  for _ in $(seq 200); do grep -q "listening at" "$work/$name.log" && break; sleep 0.05; done
  echo "$port"
}
plain_port=$(start_core plain --no-tls)
tls_port=$(start_core tls)
body=$(curl -s "http://127.0.0.1:$plain_port/api/health")

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
beast_plain=$(free_port)
"${servers[@]}" "$beast" "$beast_plain" "$body" &
pids+=("$!")
beast_tls=$(free_port)
"${servers[@]}" "$beast" "$beast_tls" "$body" "$work/cert.pem" "$work/key.pem" &
pids+=("$!")
for url in "http://127.0.0.1:$beast_plain/" "https://127.0.0.1:$beast_tls/" "https://127.0.0.1:$tls_port/api/health"; do
  for _ in $(seq 100); do curl -sk "$url" >/dev/null && break; sleep 0.05; done
done

rps() {  # url connections
  local threads=$(( $2 < load_threads ? $2 : load_threads ))
  "${load[@]}" wrk -t"$threads" -c"$2" -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "GET /api/health, keep-alive, ${seconds} s per figure, median of $rounds interleaved rounds, $cores cores"
printf '%-8s %-12s %14s %14s %8s\n' protocol connections tessaline-core beast ratio
for protocol in http https; do
  if [ "$protocol" = http ]; then ours_url="http://127.0.0.1:$plain_port/api/health" theirs_url="http://127.0.0.1:$beast_plain/api/health"
  else ours_url="https://127.0.0.1:$tls_port/api/health" theirs_url="https://127.0.0.1:$beast_tls/api/health"; fi
  for c in 1 16 128; do
    ours=() theirs=()
    for _ in $(seq "$rounds"); do
      ours+=("$(rps "$ours_url" "$c")")
      theirs+=("$(rps "$theirs_url" "$c")")
    done
    a=$(printf '%s\n' "${ours[@]}" | median)
    b=$(printf '%s\n' "${theirs[@]}" | median)
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%-8s %-12s %14s %14s %8s\n' "$protocol" "$c" "$a" "$b" "${ratio}x"
  done
done
