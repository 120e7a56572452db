"""Health probes and Prometheus metrics of the real binary over real HTTP:
readiness through start-up, certificate loss and shutdown; the scraped text
checked by promtool; and a real Prometheus server that scrapes the binary and
answers a request counter back through its query API."""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import harness
from harness import DISCOVERY, DISCOVER_VARIABLES, GENERATE, VALIDATE, Server, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
REQUEST = os.path.join(HERE, "..", "..", "bench", "generate_patches_request.json")
INSTALL_HINT = "missing %s: run scripts/install-deps.sh (Debian package prometheus)"


def get(port, path, method="GET", timeout=5):
    """(status, body text) of a plain-HTTP request to 127.0.0.1:port."""
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def samples(text):
    """{'name{labels}': value} of a text exposition."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out


def requests_total(hook, outcome):
    return 'orlan_requests_total{hook="%s",outcome="%s"}' % (hook, outcome)


class ObservedServer(Server):
    """An extension with both listeners on free ports of 127.0.0.1."""

    def __init__(self, same_port=False, **kwargs):
        self.health_port = free_port()
        self.metrics_port = self.health_port if same_port else free_port()
        args = ["--health-probe-bind-address=127.0.0.1:%d" % self.health_port,
                "--metrics-bind-address=127.0.0.1:%d" % self.metrics_port] + list(kwargs.pop("args", ()))
        super().__init__(args=args, **kwargs)

    def probe(self, path, **kwargs):
        return get(self.health_port, path, **kwargs)

    def scrape(self):
        status, text = get(self.metrics_port, "/metrics")
        if status != 200:
            raise AssertionError("scrape answered %d: %s" % (status, text))
        return text

    def metrics(self):
        return samples(self.scrape())


def post_realistic(srv, http):
    with open(REQUEST) as f:
        return srv.post(GENERATE, f.read(), http=http)


class Probes(unittest.TestCase):
    def test_ready_only_once_the_webhook_port_accepts(self):
        srv = ObservedServer()
        try:
            srv._log = open(srv._log_path, "wb")
            srv.proc = subprocess.Popen([harness.BINARY] + srv.args, stdout=subprocess.DEVNULL, stderr=srv._log)
            seen = []
            deadline = time.time() + 15
            while time.time() < deadline:
                try:
                    status, body = srv.probe("/readyz", timeout=2)
                except OSError:
                    continue  # the probe listener is not up yet
                seen.append(status)
                if status == 200:
                    # Ready means the HTTPS port already takes connections.
                    self.assertIn("Serving webhook server", srv.log())
                    socket.create_connection(("127.0.0.1", srv.port), timeout=2).close()
                    break
                self.assertEqual(status, 503)
                self.assertTrue(body.startswith("not ready: "), body)
                self.assertEqual(body.count("\n"), 1, body)
            self.assertEqual(seen[-1:], [200], seen)
            self.assertEqual(srv.probe("/healthz"), (200, "ok\n"))
            self.assertEqual(srv.stop(), 0)
        finally:
            srv.close()

    def test_endpoints_methods_and_separate_ports(self):
        with ObservedServer() as srv:
            self.assertEqual(srv.probe("/healthz", method="HEAD")[0], 200)
            self.assertEqual(srv.probe("/readyz?verbose=1")[0], 200)
            self.assertEqual(srv.probe("/healthz", method="POST")[0], 405)
            self.assertEqual(srv.probe("/nope")[0], 404)
            # Each listener serves its own paths only.
            self.assertEqual(srv.probe("/metrics")[0], 404)
            self.assertEqual(get(srv.metrics_port, "/readyz")[0], 404)
            self.assertEqual(srv.listening_ports(), {srv.port, srv.health_port, srv.metrics_port})

    def test_one_address_serves_probes_and_metrics(self):
        with ObservedServer(same_port=True) as srv:
            self.assertEqual(srv.probe("/readyz"), (200, "ok\n"))
            self.assertIn("orlan_requests_total", srv.scrape())
            self.assertEqual(srv.listening_ports(), {srv.port, srv.health_port})

    def test_lost_certificate_files_keep_the_loaded_pair_ready(self):
        # The store keeps the pair it holds when the files vanish, so the
        # process still serves and stays ready; the failed reads are counted.
        with ObservedServer() as srv:
            before = srv.metrics()["orlan_certificate_reload_failures_total"]
            os.unlink(os.path.join(srv.cert_dir, "tls.crt"))
            os.unlink(os.path.join(srv.cert_dir, "tls.key"))
            deadline = time.time() + 15
            while "failed read certificate" not in srv.log() and time.time() < deadline:
                time.sleep(0.1)
            self.assertIn("failed read certificate", srv.log())
            self.assertEqual(srv.probe("/readyz"), (200, "ok\n"))
            self.assertGreater(srv.metrics()["orlan_certificate_reload_failures_total"], before)
            self.assertEqual(srv.post(VALIDATE, cacert=None).json()["status"], "Success")

    def test_not_ready_while_shutting_down(self):
        with ObservedServer() as srv:
            results = []
            body = b'{"pad":"' + b"x" * (2 * 1024 * 1024) + b'"}'

            def slow():
                try:
                    results.append(srv.post(VALIDATE, body=body, extra=("--limit-rate", "1M"), timeout=60))
                except Exception as e:  # reported below
                    results.append(e)

            t = threading.Thread(target=slow)
            t.start()
            deadline = time.time() + 10
            while srv.connections() < 1 and time.time() < deadline:
                time.sleep(0.02)
            time.sleep(0.3)
            self.assertEqual(srv.probe("/readyz")[0], 200)
            srv.signal(signal.SIGTERM)
            deadline = time.time() + 5
            status, text = srv.probe("/readyz")
            while status != 503 and time.time() < deadline:
                time.sleep(0.05)
                status, text = srv.probe("/readyz")
            # The request in flight keeps the process draining meanwhile.
            self.assertEqual((status, text), (503, "not ready: shutting down\n"))
            self.assertEqual(srv.probe("/healthz")[0], 200)
            self.assertIn("orlan_requests_in_flight", srv.scrape())
            t.join(70)
            self.assertEqual(srv.wait(), 0)
            self.assertIsInstance(results[0], harness.Response, results)
            self.assertEqual(results[0].json()["status"], "Success")

    def test_bad_address_is_a_bad_command_line(self):
        status, _, err = harness.run_binary(["--metrics-bind-address=8080"])
        self.assertEqual(status, 2)
        self.assertIn("--metrics-bind-address", err)

    def test_taken_port_fails_start_up(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            srv = Server(args=["--health-probe-bind-address=127.0.0.1:%d" % port])
            try:
                with self.assertRaises(RuntimeError) as ctx:
                    srv.start()
                self.assertEqual(srv.proc.returncode, 1)
                self.assertIn("unable to start the health probe and metrics listeners", str(ctx.exception))
            finally:
                srv.close()


class Metrics(unittest.TestCase):
    def test_counts_after_real_calls_and_promtool_accepts_the_text(self):
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, INSTALL_HINT % "promtool")
        started = time.time()
        with ObservedServer() as srv:
            for http in ("1.1", "2"):
                self.assertEqual(post_realistic(srv, http).json()["status"], "Success")
            srv.post(DISCOVERY, http="2")
            srv.post(DISCOVER_VARIABLES, "{}")
            self.assertEqual(srv.post(VALIDATE, "not json").json()["status"], "Failure")
            self.assertEqual(srv.post(harness.PREFIX + "/nope").status, 404)
            # A request that is not HTTP, and a client that does not speak TLS.
            ctx = ssl.create_default_context(cafile=os.path.join(srv.cert_dir, "tls.crt"))
            ctx.set_alpn_protocols(["http/1.1"])
            with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                    tls.sendall(b"NOT HTTP\r\n\r\n")
                    self.assertIn(b" 400 ", tls.recv(4096))
            with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as raw:
                raw.sendall(b"GET / HTTP/1.1\r\n\r\n")
                raw.recv(4096)

            text = srv.scrape()
            m = samples(text)
            self.assertEqual(m[requests_total("GeneratePatches", "Success")], 2)
            self.assertEqual(m[requests_total("Discovery", "Success")], 1)
            self.assertEqual(m[requests_total("DiscoverVariables", "Success")], 1)
            self.assertEqual(m[requests_total("ValidateTopology", "Failure")], 1)
            self.assertEqual(m[requests_total("unknown", "HTTPError")], 1)
            self.assertEqual(m['orlan_request_duration_seconds_count{hook="GeneratePatches"}'], 2)
            self.assertGreater(m['orlan_request_body_bytes_sum{hook="GeneratePatches"}'], 2 * 10000)
            self.assertGreater(m['orlan_response_body_bytes_sum{hook="GeneratePatches"}'], 0)
            self.assertEqual(m['orlan_requests_in_flight{hook="GeneratePatches"}'], 0)
            # The realistic request holds every template of one cluster, twice.
            request = json.load(open(REQUEST))
            kinds = {}
            for item in request["items"]:
                kinds[item["object"]["kind"]] = kinds.get(item["object"]["kind"], 0) + 2
            for kind, n in kinds.items():
                self.assertEqual(m['orlan_generate_patches_items_total{kind="%s"}' % kind], n, kind)
            self.assertEqual(m["orlan_generate_patches_items_skipped_total"], 0)
            self.assertEqual(sum(v for k, v in m.items() if k.startswith("orlan_patch_failures_total")), 0)
            self.assertGreaterEqual(m["orlan_tls_handshakes_total"], 7)
            self.assertGreaterEqual(m["orlan_tls_handshake_failures_total"], 1)
            self.assertEqual(m["orlan_certificate_reloads_total"], 1)
            # The certificate held: its notAfter, and when it was loaded.
            not_after = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in",
                                        os.path.join(srv.cert_dir, "tls.crt")], capture_output=True, check=True,
                                       timeout=30).stdout.decode().strip().split("=", 1)[1]
            self.assertEqual(m["orlan_certificate_not_after_timestamp_seconds"], ssl.cert_time_to_seconds(not_after))
            self.assertLess(abs(m["orlan_certificate_last_load_timestamp_seconds"] - started), 60)
            self.assertLess(abs(m["process_start_time_seconds"] - started), 60)
            self.assertLessEqual(m["process_start_time_seconds"], m["orlan_certificate_last_load_timestamp_seconds"])
            # Build identity: the version --version prints.
            version = harness.run_binary(["--version"])[1].split()[1]
            info = [k for k in m if k.startswith("orlan_build_info{")]
            self.assertEqual(len(info), 1, info)
            self.assertIn('version="%s"' % version, info[0])
            self.assertRegex(info[0], r'revision="[^"]+"')
            self.assertEqual(m[info[0]], 1)
            # Durations from 50 µs; the time callers see, by hook.
            for hook in ("GeneratePatches", "ValidateTopology"):
                self.assertIn('orlan_request_duration_seconds_bucket{hook="%s",le="5e-05"}' % hook, m)
            self.assertEqual(m['orlan_request_roundtrip_seconds_count{hook="GeneratePatches"}'], 2)
            self.assertEqual(m['orlan_request_roundtrip_seconds_count{hook="ValidateTopology"}'], 1)
            self.assertEqual(m['orlan_request_roundtrip_seconds_count{hook="Discovery"}'], 1)
            self.assertGreaterEqual(m['orlan_request_roundtrip_seconds_sum{hook="GeneratePatches"}'],
                                    m['orlan_request_duration_seconds_sum{hook="GeneratePatches"}'])
            self.assertEqual(m['orlan_connections_closed_total{reason="bad_request"}'], 1)
            self.assertIn('orlan_open_connections{protocol="h2"}', m)
            self.assertGreaterEqual(m["process_cpu_seconds_total"], 0)  # in clock ticks: may still be 0
            for name in ("process_resident_memory_bytes", "process_open_fds", "process_max_fds"):
                self.assertGreater(m[name], 0, name)
            # Labels stay bounded: nothing of the request reaches them.
            self.assertNotIn("prod", text)
            self.assertNotIn("orlan-clusters", text)

            check = subprocess.run([promtool, "check", "metrics"], input=text.encode(), capture_output=True,
                                   timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())

    def test_prometheus_scrapes_the_binary(self):
        prometheus = shutil.which("prometheus")
        self.assertIsNotNone(prometheus, INSTALL_HINT % "prometheus")
        with ObservedServer() as srv:
            tmp = tempfile.mkdtemp(prefix="orlan-prometheus-")
            prom = None
            try:
                config = os.path.join(tmp, "prometheus.yml")
                with open(config, "w") as f:
                    f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                            "scrape_configs:\n  - job_name: orlan\n    static_configs:\n"
                            "      - targets: ['127.0.0.1:%d']\n" % srv.metrics_port)
                prom_port = free_port()
                with open(os.path.join(tmp, "prometheus.log"), "wb") as log:
                    prom = subprocess.Popen(
                        [prometheus, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(tmp, "data"),
                         "--web.listen-address=127.0.0.1:%d" % prom_port, "--log.level=warn"],
                        stdout=log, stderr=log, cwd=tmp)
                deadline = time.time() + 30
                while time.time() < deadline:
                    try:
                        if get(prom_port, "/-/ready", timeout=2)[0] == 200:
                            break
                    except OSError:
                        pass
                    self.assertIsNone(prom.poll(), "prometheus exited")
                    time.sleep(0.2)
                for http in ("2", "1.1", "2"):
                    self.assertEqual(post_realistic(srv, http).json()["status"], "Success")

                query = urllib.parse.quote(requests_total("GeneratePatches", "Success"))
                value = None
                deadline = time.time() + 45
                while time.time() < deadline:
                    status, body = get(prom_port, "/api/v1/query?query=" + query)
                    if status == 200:
                        result = json.loads(body)["data"]["result"]
                        if result:
                            value = float(result[0]["value"][1])
                            if value == 3:
                                break
                    time.sleep(0.5)
                self.assertEqual(value, 3)
                self.assertEqual(json.loads(get(prom_port, "/api/v1/query?query=up")[1])["data"]["result"][0]
                                 ["value"][1], "1")
            finally:
                if prom is not None:
                    prom.terminate()
                    try:
                        prom.wait(timeout=20)
                    except subprocess.TimeoutExpired:
                        prom.kill()
                        prom.wait()
                shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
