#!/usr/bin/env bash
# Upload of a 3,000,000-line program (about 49 MB) through POST /api/job with
# curl (HTTP/1.1, plain text on loopback), beside the same curl sending the
# same file to a bare Beast server that drops the body (beast_upload_sink)
# and beside sha256sum of the file; then how long after curl has the answer
# an app joined on the server is told the job's product is ready; and the
# server's peak resident memory before and after the uploads (it must stay
# flat: bodies are streamed). The rates are the best of the rounds, taken
# in turns (sink, sha256sum, server) so that each meets the same load.
# Then the product half: a job of the same size loaded on the simulator with
# a 2 x 2 grid recipe, its product downloaded with curl (built anew and
# streamed for each request), MB/s and the peak memory again, beside
# job_product_bench's in-process build rates when that program is built.
# Run after scripts/build: bench/upload.sh [lines] [rounds]
# (needs the npm modules of tests/e2e; TESSALINE_BENCH_CPUS, a taskset list,
# pins the server and the sink alike, and curl to the others)
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-3000000}
rounds=${2:-3}
build=${TESSALINE_BUILD_DIR:-build}
core=$build/tessaline-core/tessaline-core
sink_program=$build/bench/beast_upload_sink
[ -x "$core" ] && [ -x "$sink_program" ] || { echo "build first: scripts/build tessaline-core beast_upload_sink"; exit 1; }
pin=()
client_pin=()
if [ -n "${TESSALINE_BENCH_CPUS:-}" ]; then
  pin=(taskset -c "$TESSALINE_BENCH_CPUS")
  others=$(python3 -c 'import os,sys
mine=set()
for part in sys.argv[1].split(","):
    a,_,b=part.partition("-"); mine.update(range(int(a),int(b or a)+1))
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0)-mine)))' "$TESSALINE_BENCH_CPUS")
  [ -n "$others" ] && client_pin=(taskset -c "$others")
fi

. bench/work_folder.sh

core_port=$(free_port)
"${pin[@]}" "$core" run --config "$work/.cncrc" --host 127.0.0.1 --port "$core_port" --no-discovery --no-tls \
  --simulated-machine 2>"$work/core.log" &
core_pid=$!
pids+=("$core_pid")
for _ in $(seq 100); do grep -q "listening at" "$work/core.log" && break; sleep 0.05; done
peak_kb() { awk '/^VmHWM/ {print $2}' "/proc/$core_pid/status"; }
start_kb=$(peak_kb)

token=$(curl -s -X POST -H 'content-type: application/json' \
  -d '{"deviceName":"bench","clientUUID":"bench-uuid"}' "http://127.0.0.1:$core_port/api/pair/request" | jq -r .token)

# Short moves, as a relief carving's: about 16 bytes a line.
program="$work/program.gcode"
awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) printf "G1 X%d.%02d Y%d.%02d\n", i % 40, i % 97, int(i / 40) % 40, (i * 7) % 100 }' \
  > "$program"
bytes=$(stat -c %s "$program")
sha=$(sha256sum "$program" | cut -d' ' -f1)

sink_port=$(free_port)
"${pin[@]}" "$sink_program" "$sink_port" &
pids+=("$!")
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$sink_port") 2>/dev/null && break; sleep 0.05; done

best() { tr ' ' '\n' | awk 'NF && $1 > b { b = $1 } END { printf "%.1f", b }'; }
sink_rates=()
hash_rates=()
for _ in $(seq "$rounds"); do
  sink_rates+=("$("${client_pin[@]}" curl -s -o /dev/null -w '%{speed_upload}' --data-binary "@$program" "http://127.0.0.1:$sink_port/" |
    awk '{ printf "%.1f", $1 / 1e6 }')")
  start_ns=$(date +%s%N)
  "${pin[@]}" sha256sum "$program" >/dev/null
  hash_rates+=("$(awk -v b="$bytes" -v ns="$(($(date +%s%N) - start_ns))" 'BEGIN { printf "%.1f", b / ns * 1e3 }')")
done
measured=$("${client_pin[@]}" node bench/upload_ready.mjs "$core_port" "$token" "$program" "$sha" "$rounds")
end_kb=$(peak_kb)
upload_rates=$(sed -n 's/^upload //p' <<<"$measured")
ready_ms=$(sed -n 's/^ready //p' <<<"$measured")

upload=$(best <<<"$upload_rates")
sink=$(best <<<"${sink_rates[*]}")
hash=$(best <<<"${hash_rates[*]}")
printf 'program: %s lines, %.1f MB; cores: server and sink %s, clients %s\n' "$lines" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" \
  "${TESSALINE_BENCH_CPUS:-any}" "${others:-any}"
printf '%-52s %10s   %s\n' "what" "MB/s" "rounds"
printf '%-52s %10s   %s\n' "POST /api/job (curl)" "$upload" "$upload_rates"
printf '%-52s %10s   %s\n' "the same curl into a bare Beast sink" "$sink" "${sink_rates[*]}"
printf '%-52s %10s   %s\n' "sha256sum of the file" "$hash" "${hash_rates[*]}"
printf 'upload / sink %.2f\n' "$(awk -v a="$upload" -v b="$sink" 'BEGIN { print a / b }')"
printf 'product ready after the answer: %s ms (each round), %.2f s per 3 million lines at the slowest\n' "$ready_ms" \
  "$(tr ' ' '\n' <<<"$ready_ms" | awk -v n="$lines" 'NF && $1 > m { m = $1 } END { print m / 1000 * 3e6 / n }')"
printf 'server peak resident memory: %s KiB at start, %s KiB after %s uploads of %s lines\n' \
  "$start_kb" "$end_kb" "$rounds" "$lines"

megabytes=$(((bytes + 999999) / 1000000))
node bench/upload_product.mjs "$core_port" "$token" "$megabytes" "$rounds" "$core_pid"
product_bench=${TESSALINE_BUILD_DIR:-build}/bench/job_product_bench
if [ -x "$product_bench" ]; then
  echo "in process (job_product_bench):"
  "$product_bench" "$work"
fi
