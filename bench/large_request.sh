#!/usr/bin/env bash
# Peak memory and time of one large GeneratePatches request:
#   bench/large_request.sh path/to/orlan-extension [ITEMS...]
# For each item count (default 10000 and 55000) builds a request with
# make_large_request.py, starts a fresh server on a free loopback port, sends
# the request once with curl (HTTP/1.1, or HTTP/2 with HTTP=2) and prints the
# body size, the server's peak resident memory (VmHWM) before and after, the
# peak as a multiple of the body size and of the answer's size, the wall time of
# the request and the server's CPU time (user + system) over it. Each
# request is cut after MAX_SECONDS; each server is stopped by its process id.
# INDENT=N pretty-prints the request body (same items, more bytes).
set -euo pipefail

bin=$(realpath "${1:?usage: large_request.sh BINARY [ITEMS...]}")
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 55000)
HTTP=${HTTP:-1.1}
INDENT=${INDENT:-}
MAX_SECONDS=${MAX_SECONDS:-300}
here=$(cd "$(dirname "$0")" && pwd)

for tool in openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
pid=""
stop_server() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null

hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

echo "HTTP/$HTTP; $(nproc) cores"
for n in "${sizes[@]}"; do
  body="$work/request-$n.json"
  python3 "$here/make_large_request.py" "$n" "$body" $INDENT
  bytes=$(stat -c %s "$body")

  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$bin" --webhook-port="$port" --webhook-cert-dir="$work" 2>/dev/null &
  pid=$!
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://127.0.0.1:$port/hooks.runtime.cluster.x-k8s.io/v1alpha1/discovery" -d '{}' && break
    kill -0 "$pid" 2>/dev/null || { echo "server exited" >&2; exit 1; }
    sleep 0.1
  done

  before=$(hwm_kib)
  t0=$(cpu_ticks)
  start=$(date +%s%3N)
  status=$(curl -sk --http"$HTTP" -m "$MAX_SECONDS" -o "$work/response.json" -w '%{http_code}' \
    -H 'Content-Type: application/json' --data-binary @"$body" \
    "https://127.0.0.1:$port/hooks.runtime.cluster.x-k8s.io/v1alpha1/generatepatches/generate-patches" || true)
  end=$(date +%s%3N)
  t1=$(cpu_ticks)
  after=$(hwm_kib)
  answer_bytes=$(stat -c %s "$work/response.json" 2>/dev/null || echo 0)
  answer=$(python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(r["status"], len(r.get("items") or []), "items")' \
    "$work/response.json" 2>/dev/null || echo "no answer")

  echo "== $n items, body $(mib $((bytes / 1024))) ($bytes bytes): HTTP $status, $answer"
  echo "  answer $(mib $((answer_bytes / 1024))) = $(awk -v a="$answer_bytes" -v b="$bytes" 'BEGIN {printf "%.1f", a / b}')x the body"
  echo "  VmHWM before $(mib "$before"), after $(mib "$after") = $(awk -v a="$after" -v b="$bytes" 'BEGIN {printf "%.1f", a * 1024 / b}')x the body"
  echo "  time $(awk -v ms=$((end - start)) 'BEGIN {printf "%.2f s", ms / 1000}'), server CPU $(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f s", t / hz}')"
  stop_server
done
