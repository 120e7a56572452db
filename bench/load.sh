#!/usr/bin/env bash
# Load test of the running extension on the loopback interface:
#   bench/load.sh path/to/orlan-extension
# Starts the binary with a throw-away certificate on a free port, drives
# ValidateTopology and GeneratePatches with h2load (HTTP/2: one connection, 32
# concurrent streams) and wrk (HTTP/1.1, 32 keep-alive connections), prints
# requests per second, latency percentiles and the server's CPU use (200% is
# both cores of a 2-core machine), and its resident memory (VmRSS) at idle and
# after each run. Bounded: REQUESTS / GENERATE_REQUESTS per h2load run,
# WRK_SECONDS per wrk run, MAX_SECONDS at most for any run. The server is
# stopped at the end.
set -euo pipefail

bin=$(realpath "${1:?usage: load.sh BINARY}")
REQUESTS=${REQUESTS:-20000}                    # per h2load run of ValidateTopology
GENERATE_REQUESTS=${GENERATE_REQUESTS:-5000}   # per h2load run of GeneratePatches
MAX_SECONDS=${MAX_SECONDS:-300}                # a run that takes longer is cut
STREAMS=${STREAMS:-32}
WRK_SECONDS=${WRK_SECONDS:-10}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-32}
here=$(cd "$(dirname "$0")" && pwd)

for tool in h2load wrk openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

"$bin" --webhook-port="$port" --webhook-cert-dir="$work" 2>"$work/server.log" &
pid=$!
for _ in $(seq 100); do
  grep -q "Serving webhook server" "$work/server.log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done

base="https://127.0.0.1:$port/hooks.runtime.cluster.x-k8s.io/v1alpha1"
validate="$base/validatetopology/validate-topology"
generate="$base/generatepatches/generate-patches"

echo '{"apiVersion":"hooks.runtime.cluster.x-k8s.io/v1alpha1","kind":"ValidateTopologyRequest"}' >"$work/validate.json"
if [ -f "$here/generate_patches_request.json" ]; then
  cp "$here/generate_patches_request.json" "$work/generate.json"
else
  cat >"$work/generate.json" <<'EOF'
{"apiVersion":"hooks.runtime.cluster.x-k8s.io/v1alpha1","kind":"GeneratePatchesRequest",
 "settings":{"flavor":"orlan","version":"v1.2.0"},
 "variables":[{"name":"builtin","value":{"cluster":{"name":"c1","namespace":"default"},"controlPlane":{"version":"v1.30.4"}}}],
 "items":[{"uid":"1","holderReference":{"apiVersion":"controlplane.cluster.x-k8s.io/v1beta1","kind":"KubeadmControlPlane","namespace":"default","name":"c1","fieldPath":"spec.machineTemplate.infrastructureRef"},
   "object":{"apiVersion":"controlplane.cluster.x-k8s.io/v1beta1","kind":"KubeadmControlPlaneTemplate","metadata":{"name":"cp"},
     "spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{},"initConfiguration":{"nodeRegistration":{}},"joinConfiguration":{"nodeRegistration":{}}}}}}}}]}
EOF
fi

rss() { awk '/^VmRSS/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status"; }
# CPU time of the server so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
now_ms() { date +%s%3N; }
# Server CPU use between two samples, in percent of one core.
cpu_percent() {
  awk -v t0="$1" -v t1="$2" -v ms="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f%%", (t1 - t0) / hz * 100000 / ms }'
}

# Percentiles of the per-request durations (microseconds, third column) of an h2load log.
percentiles() {
  sort -n -k3 "$1" | awk '{ d[NR] = $3 } END {
    if (NR == 0) { print "  no requests logged"; exit }
    split("50 90 99 99.9", p, " ")
    for (i = 1; i <= 4; i++) { k = int(NR * p[i] / 100); if (k < 1) k = 1; printf "  p%-5s %8.2f ms\n", p[i], d[k] / 1000 }
  }'
}

cat >"$work/post.lua" <<'EOF'
local f = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
EOF

check() {  # one request first: a broken set-up should not pass for a fast one
  local status
  status=$(curl -sk -o /dev/null -w '%{http_code}' --data-binary @"$2" "$1")
  [ "$status" = 200 ] || { echo "$1 answered $status" >&2; exit 1; }
}

echo "server pid $pid on port $port; $(nproc) cores shared by server and load generator"
echo "RSS at idle: $(rss)"
for name in validate generate; do
  url=${!name}
  body="$work/$name.json"
  check "$url" "$body"
  echo
  n=$REQUESTS
  [ "$name" = generate ] && n=$GENERATE_REQUESTS
  echo "== $name: h2load, 1 connection, $STREAMS streams, $n requests"
  rm -f "$work/h2.log"  # h2load appends to its log
  t0=$(cpu_ticks); s0=$(now_ms)
  timeout "$MAX_SECONDS" h2load -n "$n" -c 1 -m "$STREAMS" -d "$body" --log-file="$work/h2.log" "$url" \
    >"$work/h2.out" || echo "  (h2load failed or was cut after ${MAX_SECONDS}s)"
  t1=$(cpu_ticks); s1=$(now_ms)
  grep -E "^finished in|^requests:|^status codes:" "$work/h2.out" | sed 's/^/  /'
  percentiles "$work/h2.log"
  echo "  server CPU over the run: $(cpu_percent "$t0" "$t1" $((s1 - s0))) of one core"
  echo "  RSS after: $(rss)"

  echo "== $name: wrk (HTTP/1.1), $WRK_CONNECTIONS connections, ${WRK_SECONDS}s"
  t0=$(cpu_ticks); s0=$(now_ms)
  BODY_FILE="$body" wrk -t2 -c "$WRK_CONNECTIONS" -d "${WRK_SECONDS}s" --latency -s "$work/post.lua" "$url" \
    >"$work/wrk.out"
  t1=$(cpu_ticks); s1=$(now_ms)
  grep -E "Requests/sec|^ +(50|75|90|99)%|Non-2xx|Socket errors" "$work/wrk.out" | sed 's/^ */  /'
  echo "  server CPU over the run: $(cpu_percent "$t0" "$t1" $((s1 - s0))) of one core"
  echo "  RSS after: $(rss)"
done

sleep 2
echo
echo "RSS after the load, 2 s idle: $(rss)"
kill -TERM "$pid"
wait "$pid" && echo "server stopped (exit 0)"
pid=""
