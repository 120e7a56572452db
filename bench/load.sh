#!/usr/bin/env bash
# Load test of the running extension on the loopback interface:
#   bench/load.sh path/to/orlan-extension
# Starts the binary with a throw-away certificate on a free port and drives
# ValidateTopology and GeneratePatches with the same realistic body
# (bench/generate_patches_request.json):
#   - HTTP/2 with h2load (one connection, 32 concurrent streams): throughput and
#     server CPU per request (user + system time of the server process, read
#     from /proc, divided by the requests answered);
#   - HTTP/1.1 with wrk (32 keep-alive connections): the same figures;
#   - GeneratePatches paced at half the HTTP/1.1 peak rate (wrk with a per-
#     connection delay): p50 / p99 latency; beside it, the floor of the
#     transport: ValidateTopology and DiscoverVariables, which do no work
#     beyond reading the same body, each paced at half its own peak;
#   - resident memory (VmRSS) at idle and after MEMORY_REQUESTS GeneratePatches
#     requests.
# Ends with a summary table. Bounded: every run is cut after MAX_SECONDS. The
# server is stopped at the end. Run it on an otherwise idle machine.
set -euo pipefail

bin=$(realpath "${1:?usage: load.sh BINARY}")
REQUESTS=${REQUESTS:-20000}                   # per h2load run
MEMORY_REQUESTS=${MEMORY_REQUESTS:-100000}    # GeneratePatches requests before the last RSS reading
MAX_SECONDS=${MAX_SECONDS:-300}               # a run that takes longer is cut
STREAMS=${STREAMS:-32}
WRK_SECONDS=${WRK_SECONDS:-10}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-32}
BODY=${BODY:-$(cd "$(dirname "$0")" && pwd)/generate_patches_request.json}

. "$(dirname "$0")/lib.sh"
need_tools h2load wrk openssl curl python3
start_server "$bin"

declare -A url=([validate]="$base/validatetopology/validate-topology"
                [discover]="$base/discovervariables/discover-variables"
                [generate]="$base/generatepatches/generate-patches")
body="$work/body.json"
cp "$BODY" "$body"

cat >"$work/post.lua" <<'EOF'
local f = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
local pause = tonumber(os.getenv("DELAY_MS") or "0")
if pause > 0 then
  function delay() return pause end
end
EOF

check() {  # one request first: a broken set-up must not pass for a fast one
  local status
  status=$(curl -sk -o /dev/null -w '%{http_code}' --data-binary @"$body" "$1")
  [ "$status" = 200 ] || { echo "$1 answered $status" >&2; exit 1; }
}

# h2load NAME N: sets h2_rps, h2_cpu, h2_ok
h2() {
  local t0 t1
  t0=$(cpu_ticks)
  timeout "$MAX_SECONDS" h2load -n "$2" -c 1 -m "$STREAMS" -d "$body" "${url[$1]}" >"$work/h2.out" ||
    echo "  (h2load failed or was cut after ${MAX_SECONDS}s)"
  t1=$(cpu_ticks)
  h2_ok=$(awk '/^status codes:/ {print $3}' "$work/h2.out")
  h2_rps=$(awk '/^finished in/ {printf "%.0f", $4}' "$work/h2.out")
  h2_cpu=$(cpu_ms "$t0" "$t1" "${h2_ok:-0}")
}

# wrk NAME SECONDS [DELAY_MS]: sets wrk_rps, wrk_cpu, wrk_p50, wrk_p99
wrk_run() {
  local t0 t1 n
  t0=$(cpu_ticks)
  BODY_FILE="$body" DELAY_MS="${3:-0}" timeout "$MAX_SECONDS" wrk -t2 -c "$WRK_CONNECTIONS" -d "${2}s" --latency \
    -s "$work/post.lua" "${url[$1]}" >"$work/wrk.out"
  t1=$(cpu_ticks)
  if grep -qE "Non-2xx|Socket errors" "$work/wrk.out"; then grep -E "Non-2xx|Socket errors" "$work/wrk.out" >&2; fi
  n=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  wrk_rps=$(awk '/^Requests\/sec/ {printf "%.0f", $2}' "$work/wrk.out")
  wrk_cpu=$(cpu_ms "$t0" "$t1" "$n")
  wrk_p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.out")
  wrk_p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
}

echo "server pid $pid on port $port; $(nproc) cores shared by server and load generator; body $(wc -c <"$body") bytes"
rss_idle=$(rss_kib)
declare -A r
for name in validate generate; do
  check "${url[$name]}"
  h2 "$name" "$REQUESTS"
  r[$name.h2.rps]=$h2_rps; r[$name.h2.cpu]=$h2_cpu
  echo "$name  HTTP/2   h2load 1x$STREAMS, $h2_ok ok: $h2_rps req/s, server CPU $h2_cpu ms/request"
  wrk_run "$name" "$WRK_SECONDS"
  r[$name.h1.rps]=$wrk_rps; r[$name.h1.cpu]=$wrk_cpu
  echo "$name  HTTP/1.1 wrk $WRK_CONNECTIONS conns: $wrk_rps req/s, server CPU $wrk_cpu ms/request"
done

# Half the HTTP/1.1 peak: each connection waits so that all of them together
# send about peak/2 requests per second. Sets half, wrk_rps, wrk_p50, wrk_p99.
paced() {
  local delay_ms
  half=$(( $2 / 2 ))
  delay_ms=$(awk -v c="$WRK_CONNECTIONS" -v h="$half" 'BEGIN { d = (h > 0) ? c * 1000 / h : 1000; printf "%d", (d < 1 ? 1 : d) }')
  wrk_run "$1" "$WRK_SECONDS" "$delay_ms"
  echo "$1 HTTP/1.1 paced at ~$half req/s ($delay_ms ms between requests per connection): $wrk_rps req/s, p50 $wrk_p50, p99 $wrk_p99"
}
paced generate "${r[generate.h1.rps]}"
generate_paced="$wrk_p50 / $wrk_p99 at ~$half req/s"

# The memory run: MEMORY_REQUESTS GeneratePatches requests over HTTP/2.
left=$MEMORY_REQUESTS
while [ "$left" -gt 0 ]; do
  n=$(( left < 50000 ? left : 50000 ))
  h2 generate "$n"
  left=$(( left - n ))
done
sleep 1
rss_after=$(rss_kib)

# The floor of the transport on this machine (after the memory reading, which
# is of GeneratePatches alone): hooks that do no work beyond reading the same
# body, paced at half their own peaks. ValidateTopology answers a few bytes;
# DiscoverVariables ("orlan", as the body's settings say) answers a constant
# 30 KB list and logs one line.
paced validate "${r[validate.h1.rps]}"
floor_validate="$wrk_p50 / $wrk_p99 at ~$half req/s"
check "${url[discover]}"
wrk_run discover "$WRK_SECONDS"
echo "discover HTTP/1.1 wrk $WRK_CONNECTIONS conns: $wrk_rps req/s, server CPU $wrk_cpu ms/request"
discover_cpu=$wrk_cpu
paced discover "$wrk_rps"
floor_discover="$wrk_p50 / $wrk_p99 at ~$half req/s"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f%%", (b ? a * 100 / b : 0) }'; }
echo
echo "| figure | value |"
echo "|---|---|"
echo "| GeneratePatches server CPU per request, HTTP/2 | ${r[generate.h2.cpu]} ms |"
echo "| GeneratePatches server CPU per request, HTTP/1.1 | ${r[generate.h1.cpu]} ms |"
echo "| ValidateTopology server CPU per request, HTTP/2 / HTTP/1.1 | ${r[validate.h2.cpu]} / ${r[validate.h1.cpu]} ms |"
echo "| GeneratePatches throughput, HTTP/2 / HTTP/1.1 | ${r[generate.h2.rps]} / ${r[generate.h1.rps]} req/s |"
echo "| ValidateTopology throughput, HTTP/2 / HTTP/1.1 | ${r[validate.h2.rps]} / ${r[validate.h1.rps]} req/s |"
echo "| GeneratePatches vs ValidateTopology throughput, HTTP/2 | $(ratio "${r[generate.h2.rps]}" "${r[validate.h2.rps]}") |"
echo "| GeneratePatches p50 / p99 at half the HTTP/1.1 peak | $generate_paced |"
echo "| the transport's floor: ValidateTopology p50 / p99 at half its HTTP/1.1 peak (same body, no work) | $floor_validate |"
echo "| the transport's floor: DiscoverVariables p50 / p99 at half its HTTP/1.1 peak (same body, 30 KB answer; $discover_cpu ms server CPU) | $floor_discover |"
echo "| resident memory idle / after $MEMORY_REQUESTS GeneratePatches | $(mib "$rss_idle") / $(mib "$rss_after") |"

stop_server
