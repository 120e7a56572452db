#!/usr/bin/env bash
# Fleet load of the running extension on the loopback interface:
#   bench/fleet.sh path/to/orlan-extension [path/to/orlan-loadgen]
# GeneratePatches with the realistic request as one cluster sends it again and
# again, and as 1,000 distinct clusters send it, round robin (cluster name,
# namespace, endpoint, labels and the names made from them differ; the
# templates are the same: bench/fleet.hpp), so that no two consecutive
# requests to a thread are alike. For each, over HTTP/2 (orlan-loadgen, one
# connection x STREAMS streams) and HTTP/1.1 (wrk, CONNECTIONS keep-alive
# connections): server CPU per request (user + system time of the server
# process from /proc, divided by the requests answered) and throughput; then
# resident memory idle and after MEMORY_REQUESTS fleet requests (and halfway,
# to show it is flat). Ends with a table, one cluster and the fleet side by
# side. Bounded: every run is cut after MAX_SECONDS; the server is stopped at
# the end. Run it on an otherwise idle machine.
set -euo pipefail

bin=$(realpath "${1:?usage: fleet.sh BINARY [LOADGEN]}")
loadgen=$(realpath "${2:-$(dirname "$bin")/orlan-loadgen}")
REQUESTS=${REQUESTS:-20000}                 # per HTTP/2 run
MEMORY_REQUESTS=${MEMORY_REQUESTS:-100000}  # fleet requests before the last RSS reading
MAX_SECONDS=${MAX_SECONDS:-300}
STREAMS=${STREAMS:-16}
CONNECTIONS=${CONNECTIONS:-16}
WRK_SECONDS=${WRK_SECONDS:-10}

. "$(dirname "$0")/lib.sh"
need_tools wrk openssl python3
[ -x "$loadgen" ] || { echo "missing $loadgen (cmake --build ... --target orlan-loadgen)" >&2; exit 1; }
path=/hooks.runtime.cluster.x-k8s.io/v1alpha1/generatepatches/generate-patches

# The bodies: the fleet's, and the realistic one alone.
mkdir -p "$work/fleet" "$work/one"
"$loadgen" dump "$work/fleet"
cp "$(cd "$(dirname "$0")" && pwd)/generate_patches_request.json" "$work/one/0.json"
cat >"$work/rotate.lua" <<'LUA'
-- Each wrk thread sends the bodies of BODY_DIR in turn, from its own start.
local bodies = {}
local dir = os.getenv("BODY_DIR")
for i = 0, tonumber(os.getenv("BODY_COUNT")) - 1 do
  local f = assert(io.open(dir .. "/" .. i .. ".json", "rb"))
  bodies[#bodies + 1] = f:read("*a")
  f:close()
end
local at = 0
function setup(thread) thread:set("offset", math.random(#bodies)) end
function init(args) at = (offset or 1) - 1 end
function request()
  local body = bodies[at + 1]
  at = (at + 1) % #bodies
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
end
LUA

start_server "$bin"
echo "server pid $pid on port $port; $(nproc) cores shared by server and load generator"
rss_idle=$(rss_kib)

# h2 MODE N: sets h2_rps, h2_cpu
h2() {
  local t0 t1 ok
  t0=$(cpu_ticks)
  timeout "$MAX_SECONDS" "$loadgen" h2 "$port" "$path" "$2" 1 "$STREAMS" "$1" >"$work/h2.out" ||
    echo "  (orlan-loadgen failed or was cut after ${MAX_SECONDS}s: $(cat "$work/h2.out"))"
  t1=$(cpu_ticks)
  ok=$(awk '{print $4}' "$work/h2.out")
  h2_rps=$(awk '{print $10}' "$work/h2.out")
  h2_cpu=$(cpu_ms "$t0" "$t1" "${ok:-0}")
}

# h1 MODE: sets h1_rps, h1_cpu
h1() {
  local t0 t1 n count
  count=$(ls "$work/$1" | wc -l)
  t0=$(cpu_ticks)
  BODY_DIR="$work/$1" BODY_COUNT="$count" timeout "$MAX_SECONDS" wrk -t2 -c "$CONNECTIONS" -d "${WRK_SECONDS}s" \
    -s "$work/rotate.lua" "$base/generatepatches/generate-patches" >"$work/wrk.out"
  t1=$(cpu_ticks)
  if grep -qE "Non-2xx|Socket errors" "$work/wrk.out"; then grep -E "Non-2xx|Socket errors" "$work/wrk.out" >&2; fi
  n=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  h1_rps=$(awk '/^Requests\/sec/ {printf "%.0f", $2}' "$work/wrk.out")
  h1_cpu=$(cpu_ms "$t0" "$t1" "$n")
}

declare -A r
h2 one 2000  # warm-up
for mode in one fleet; do
  h2 "$mode" "$REQUESTS"
  r[$mode.h2.rps]=$h2_rps; r[$mode.h2.cpu]=$h2_cpu
  echo "$mode  HTTP/2   1x$STREAMS streams: $h2_rps req/s, server CPU $h2_cpu ms/request"
  h1 "$mode"
  r[$mode.h1.rps]=$h1_rps; r[$mode.h1.cpu]=$h1_cpu
  echo "$mode  HTTP/1.1 $CONNECTIONS conns: $h1_rps req/s, server CPU $h1_cpu ms/request"
done

# The memory run: MEMORY_REQUESTS fleet requests over HTTP/2, read halfway and
# at the end.
half=$(( MEMORY_REQUESTS / 2 ))
h2 fleet "$half"
sleep 1
rss_half=$(rss_kib)
h2 fleet "$(( MEMORY_REQUESTS - half ))"
sleep 1
rss_after=$(rss_kib)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo
echo "| GeneratePatches | one cluster | 1,000 clusters round robin | fleet / one |"
echo "|---|---|---|---|"
echo "| server CPU per request, HTTP/2 (1x$STREAMS) | ${r[one.h2.cpu]} ms | ${r[fleet.h2.cpu]} ms | $(ratio "${r[fleet.h2.cpu]}" "${r[one.h2.cpu]}") |"
echo "| server CPU per request, HTTP/1.1 ($CONNECTIONS conns) | ${r[one.h1.cpu]} ms | ${r[fleet.h1.cpu]} ms | $(ratio "${r[fleet.h1.cpu]}" "${r[one.h1.cpu]}") |"
echo "| HTTP/1.1 / HTTP/2 server CPU | $(ratio "${r[one.h1.cpu]}" "${r[one.h2.cpu]}") | $(ratio "${r[fleet.h1.cpu]}" "${r[fleet.h2.cpu]}") | |"
echo "| throughput, HTTP/2 | ${r[one.h2.rps]} req/s | ${r[fleet.h2.rps]} req/s | |"
echo "| throughput, HTTP/1.1 | ${r[one.h1.rps]} req/s | ${r[fleet.h1.rps]} req/s | |"
echo "| resident memory idle / after $half / after $MEMORY_REQUESTS fleet requests | $(mib "$rss_idle") / $(mib "$rss_half") / $(mib "$rss_after") | | |"

stop_server
