# Shared by bench/load.sh and bench/fleet.sh (sourced): a throw-away
# certificate, a free port, the server started with its log lines going to a
# pipe (the first MiB kept for the start-up check), stopped on exit, and the
# readings of its CPU time and resident memory from /proc.

need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
}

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

# start_server BINARY: sets pid, port and base (the hooks' URL prefix);
# SERVER_ARGS holds extra flags (e.g. --handler-threads=2).
start_server() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # A pipe, as under a container runtime. (A file that grows by gigabytes over
  # the runs would make the later runs pay for page-cache writeback.)
  # shellcheck disable=SC2086  # SERVER_ARGS: extra flags, split on blanks
  "$1" --webhook-port="$port" --webhook-cert-dir="$work" ${SERVER_ARGS:-} 2> >({ head -c 1048576 >"$work/server.log"; cat >/dev/null; }) &
  pid=$!
  for _ in $(seq 100); do
    grep -q "Serving webhook server" "$work/server.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
    sleep 0.1
  done
  base="https://127.0.0.1:$port/hooks.runtime.cluster.x-k8s.io/v1alpha1"
}

stop_server() {
  kill -TERM "$pid"
  wait "$pid" && echo "server stopped (exit 0)"
  pid=""
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }  # user + system, clock ticks
hz=$(getconf CLK_TCK)
# Milliseconds of server CPU per request between two tick readings.
cpu_ms() { awk -v t0="$1" -v t1="$2" -v n="$3" -v hz="$hz" 'BEGIN { printf "%.3f", (n ? (t1 - t0) / hz * 1000 / n : 0) }'; }
