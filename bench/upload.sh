#!/usr/bin/env bash
# Upload rate of a 100 MB program through POST /api/job with curl (HTTP/1.1,
# plain text on loopback), beside the same curl sending the same file to a
# null sink (socat into /dev/null); and the server's peak resident memory
# before and after the uploads (it must stay flat: bodies are streamed).
# Then the product half: a job of the same size loaded on the simulator with
# a 2 x 2 grid recipe, its product downloaded with curl (built anew and
# streamed for each request), MB/s and the peak memory again, beside
# job_product_bench's in-process build rates when that program is built.
# Run after scripts/build: bench/upload.sh [megabytes] [rounds]
# (the product half needs the npm modules of tests/e2e)
set -euo pipefail
cd "$(dirname "$0")/.."
megabytes=${1:-100}
rounds=${2:-3}
core=${TESSALINE_BUILD_DIR:-build}/tessaline-core/tessaline-core
command -v socat >/dev/null || { echo "socat is not installed"; exit 1; }
[ -x "$core" ] || { echo "build first: scripts/build"; exit 1; }

. bench/work_folder.sh

core_port=$(free_port)
"$core" run --config "$work/.cncrc" --host 127.0.0.1 --port "$core_port" --no-discovery --no-tls \
  --simulated-machine 2>"$work/core.log" &
core_pid=$!
pids+=("$core_pid")
for _ in $(seq 100); do grep -q "listening at" "$work/core.log" && break; sleep 0.05; done
peak_kb() { awk '/^VmHWM/ {print $2}' "/proc/$core_pid/status"; }
start_kb=$(peak_kb)

token=$(curl -s -X POST -H 'content-type: application/json' \
  -d '{"deviceName":"bench","clientUUID":"bench-uuid"}' "http://127.0.0.1:$core_port/api/pair/request" | jq -r .token)

program="$work/program.gcode"
{ yes 'G1 X12.5 Y7.25 F1200' || true; } | head -c "$((megabytes * 1000 * 1000))" > "$program"
sha=$(sha256sum "$program" | cut -d' ' -f1)

# The null sink: socat hands each connection to a script that reads the
# head, sends the body to /dev/null and answers an empty 200.
cat > "$work/sink.sh" <<SINK
#!/usr/bin/env bash
while IFS= read -r line; do [ "\${line%\$'\\r'}" = "" ] && break; done
head -c $(stat -c %s "$program") > /dev/null
printf 'HTTP/1.1 200 OK\\r\\ncontent-length: 0\\r\\nconnection: close\\r\\n\\r\\n'
SINK
chmod +x "$work/sink.sh"
sink_port=$(free_port)
socat "TCP-LISTEN:$sink_port,bind=127.0.0.1,reuseaddr,fork" "EXEC:$work/sink.sh" 2>/dev/null &
pids+=("$!")
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$sink_port") 2>/dev/null && break; sleep 0.05; done

rate() {  # url [curl options...]: MB/s of the best of the rounds
  local url=$1; shift
  local best=0
  for _ in $(seq "$rounds"); do
    local speed
    speed=$(curl -s -o /dev/null -w '%{speed_upload}' --data-binary "@$program" "$@" "$url" || true)
    best=$(awk -v a="$best" -v b="$speed" 'BEGIN { print (b > a) ? b : a }')
  done
  awk -v b="$best" 'BEGIN { printf "%.1f", b / 1e6 }'
}

upload=$(rate "http://127.0.0.1:$core_port/api/job?port=bench&sha256=$sha" -H "Authorization: Bearer $token")
null_sink=$(rate "http://127.0.0.1:$sink_port/")
end_kb=$(peak_kb)

printf '%-44s %10s\n' "what" "MB/s"
printf '%-44s %10s\n' "POST /api/job, ${megabytes} MB program" "$upload"
printf '%-44s %10s\n' "the same curl into a null sink (socat)" "$null_sink"
printf 'server peak resident memory: %s KiB at start, %s KiB after %s uploads of %s MB\n' \
  "$start_kb" "$end_kb" "$rounds" "$megabytes"

node bench/upload_product.mjs "$core_port" "$token" "$megabytes" "$rounds" "$core_pid"
product_bench=${TESSALINE_BUILD_DIR:-build}/bench/job_product_bench
if [ -x "$product_bench" ]; then
  echo "in process (job_product_bench):"
  "$product_bench" "$work"
fi
