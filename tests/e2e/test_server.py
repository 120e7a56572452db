"""The extension server end to end: the real binary over TLS, with curl speaking
HTTP/1.1 and HTTP/2 and Python's ssl module."""

import fcntl
import json
import shutil
import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import DISCOVERY, DISCOVER_VARIABLES, GENERATE, VALIDATE, Server

PROTOCOLS = ("1.1", "2")
LIMIT = 64 * 1024 * 1024
# A 64 MiB body over TLS (parsed in full under the sanitizers too) on a loaded
# two-core machine: well past the usual 30 s of a request, still bounded.
BIG_BODY_TIMEOUT = 120


class Serving(unittest.TestCase):
    """Requests against one server shared by the class."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()

    @classmethod
    def tearDownClass(cls):
        status = cls.srv.stop()
        cls.srv.close()
        assert status == 0, "server exit status %d" % status

    def test_discovery_lists_three_handlers(self):
        for http in PROTOCOLS:
            with self.subTest(http=http):
                r = self.srv.post(DISCOVERY, http=http)
                self.assertEqual((r.status, r.protocol), (200, http))
                self.assertEqual(r.content_type, "application/json")
                doc = r.json()
                self.assertEqual(doc["status"], "Success")
                self.assertEqual(doc["kind"], "DiscoveryResponse")
                hooks = {(h["name"], h["requestHook"]["hook"]) for h in doc["handlers"]}
                self.assertEqual(hooks, {("validate-topology", "ValidateTopology"),
                                         ("generate-patches", "GeneratePatches"),
                                         ("discover-variables", "DiscoverVariables")})
                self.assertEqual(len(doc["handlers"]), 3)
                for h in doc["handlers"]:
                    self.assertNotIn("timeoutSeconds", h)
                    self.assertNotIn("failurePolicy", h)
                    self.assertEqual(h["requestHook"]["apiVersion"], "hooks.runtime.cluster.x-k8s.io/v1alpha1")

    def test_other_paths_are_not_found(self):
        paths = ["/", "/hooks.runtime.cluster.x-k8s.io/v1alpha1/generatepatches",
                 "/hooks.runtime.cluster.x-k8s.io/v1alpha1/generatepatches/", GENERATE + "/extra",
                 "/hooks.runtime.cluster.x-k8s.io/v1alpha1/generatepatches/other", DISCOVERY + "/"]
        for http in PROTOCOLS:
            for path in paths:
                with self.subTest(http=http, path=path):
                    r = self.srv.post(path, http=http)
                    self.assertEqual((r.status, r.protocol), (404, http))

    def test_validate_topology_with_any_method(self):
        for http in PROTOCOLS:
            for method in ("POST", "PUT", "GET"):
                with self.subTest(http=http, method=method):
                    r = self.srv.post(VALIDATE, body="{}", http=http, method=method)
                    self.assertEqual((r.status, r.protocol), (200, http))
                    doc = r.json()
                    self.assertEqual(doc["status"], "Success")
                    self.assertEqual(doc["kind"], "ValidateTopologyResponse")

    def test_bodies_that_are_not_json_fail_with_200(self):
        for http in PROTOCOLS:
            for body in ("this is not json", "", "[1, 2"):
                with self.subTest(http=http, body=body):
                    r = self.srv.post(GENERATE, body=body, http=http)
                    self.assertEqual(r.status, 200)
                    doc = r.json()
                    self.assertEqual(doc["status"], "Failure")
                    self.assertTrue(doc["message"].startswith("error unmarshalling request: "), doc["message"])

    def test_body_over_limit_fails_and_service_goes_on(self):
        big = b"x" * (LIMIT + 1)
        cases = [("1.1", ()),              # curl asks with Expect: 100-continue and sends nothing
                 ("1.1", ("Expect:",)),    # the body arrives anyway and is drained
                 ("2", ())]
        for http, headers in cases:
            with self.subTest(http=http, headers=headers):
                r = self.srv.post(GENERATE, body=big, http=http, headers=headers, timeout=BIG_BODY_TIMEOUT)
                self.assertEqual((r.status, r.protocol), (200, http))
                doc = r.json()
                self.assertEqual(doc["status"], "Failure")
                self.assertEqual(doc["kind"], "GeneratePatchesResponse")
                self.assertTrue(doc["message"].startswith("error reading request: "), doc["message"])
                self.assertEqual(self.srv.post(VALIDATE, http=http).json()["status"], "Success")

    def test_body_at_limit_is_read(self):
        # Exactly the limit: read in full, then rejected only as JSON.
        body = b"[" + b" " * (LIMIT - 1)
        for http in PROTOCOLS:
            with self.subTest(http=http):
                doc = self.srv.post(GENERATE, body=body, http=http, timeout=BIG_BODY_TIMEOUT).json()
                self.assertTrue(doc["message"].startswith("error unmarshalling request: "), doc["message"])

    def test_many_streams_on_one_http2_connection(self):
        # curl multiplexes the transfers over one connection; every answer must
        # belong to its own request.
        tmp = tempfile.mkdtemp()
        cmd = ["curl", "-sS", "--http2", "--parallel", "--parallel-max", "32",
               "--cacert", os.path.join(self.srv.cert_dir, "tls.crt")]
        paths = []
        for i in range(40):
            path = [VALIDATE, DISCOVERY, GENERATE + "?not-json"][i % 3]
            paths.append(path)
            cmd += ["--data-binary", "{}" if path != GENERATE + "?not-json" else "nope",
                    "-o", os.path.join(tmp, str(i)), self.srv.url(path)]
        subprocess.run(cmd, check=True, timeout=60, capture_output=True)
        for i, path in enumerate(paths):
            with open(os.path.join(tmp, str(i))) as f:
                doc = json.load(f)
            kind = {VALIDATE: "ValidateTopologyResponse", DISCOVERY: "DiscoveryResponse"}.get(
                path, "GeneratePatchesResponse")
            self.assertEqual(doc["kind"], kind)

    def test_tls_sessions_resume(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.srv.cert_dir, "tls.crt"))
        ctx.set_alpn_protocols(["http/1.1"])

        def request(session=None):
            with socket.create_connection(("127.0.0.1", self.srv.port), timeout=5) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
                    tls.sendall(b"POST " + VALIDATE.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                                b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
                    data = b""
                    while chunk := tls.recv(65536):
                        data += chunk
                    self.assertTrue(data.startswith(b"HTTP/1.1 200"), data)
                    return tls.session, tls.session_reused

        session, reused = request()
        self.assertFalse(reused)
        _, reused = request(session)
        self.assertTrue(reused)

    def test_only_the_https_port_listens(self):
        self.assertEqual(self.srv.listening_ports(), {self.srv.port})

    @unittest.skipUnless(harness.has_ipv6(), "no IPv6 on this machine")
    def test_dual_stack_listener(self):
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(host=host):
                r = harness.curl("https://%s:%d%s" % ("[::1]" if family == socket.AF_INET6 else host,
                                                      self.srv.port, VALIDATE),
                                 body="{}", cacert=os.path.join(self.srv.cert_dir, "tls.crt"))
                self.assertEqual(r.json()["status"], "Success")


class Lifecycle(unittest.TestCase):
    """Start-up, rotation and shutdown, each with a server of its own."""

    def slow_request(self, srv, results, size=2 * 1024 * 1024, rate="1M"):
        """Starts a ValidateTopology request whose body trickles in; its
        Response (or exception) lands in results."""
        body = b'{"pad":"' + b"x" * size + b'"}'

        def run():
            try:
                results.append(srv.post(VALIDATE, body=body, extra=("--limit-rate", rate), timeout=60))
            except Exception as e:  # reported by the test
                results.append(e)

        t = threading.Thread(target=run)
        t.start()
        deadline = time.time() + 10
        while srv.connections() == 0 and time.time() < deadline:
            time.sleep(0.02)
        time.sleep(0.5)  # past the handshake, the body is under way
        return t

    def test_graceful_shutdown_finishes_requests_in_flight(self):
        with Server() as srv:
            results = []
            t = self.slow_request(srv, results)
            srv.signal(signal.SIGTERM)
            time.sleep(0.2)
            # The listener is closed while the request goes on.
            with self.assertRaises(harness.CurlError):
                srv.post(VALIDATE, timeout=5)
            t.join(70)
            self.assertEqual(srv.wait(), 0)
            self.assertIsInstance(results[0], harness.Response, results)
            self.assertEqual(results[0].json()["status"], "Success")
            self.assertIn("Shutting down webhook server with timeout of 1 minute", srv.log())

    def test_second_signal_exits_at_once_with_1(self):
        with Server() as srv:
            results = []
            t = self.slow_request(srv, results, size=8 * 1024 * 1024, rate="500K")
            srv.signal(signal.SIGINT)
            time.sleep(0.3)
            srv.signal(signal.SIGINT)
            self.assertEqual(srv.wait(timeout=5), 1)
            t.join(70)

    def test_idle_server_stops_with_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig), Server() as srv:
                srv.post(VALIDATE, http="2")
                srv.signal(sig)
                self.assertEqual(srv.wait(timeout=10), 0)

    def test_certificate_rotation_while_serving(self):
        with Server() as srv:
            old = harness.served_fingerprint(srv.port)
            self.assertEqual(old, harness.fingerprint(os.path.join(srv.cert_dir, "tls.crt")))
            harness.make_cert(srv.cert_dir, cn="rotated")
            new = harness.fingerprint(os.path.join(srv.cert_dir, "tls.crt"))
            self.assertNotEqual(new, old)
            deadline = time.time() + 12
            while harness.served_fingerprint(srv.port) != new and time.time() < deadline:
                time.sleep(0.2)
            self.assertEqual(harness.served_fingerprint(srv.port), new)
            for http in PROTOCOLS:
                self.assertEqual(srv.post(VALIDATE, http=http).json()["status"], "Success")

    def test_broken_rotation_keeps_the_old_certificate(self):
        with Server() as srv:
            old = harness.served_fingerprint(srv.port)
            with open(os.path.join(srv.cert_dir, "tls.key"), "w") as f:
                f.write("not a key")
            deadline = time.time() + 12
            while "failed read certificate" not in srv.log() and time.time() < deadline:
                time.sleep(0.2)
            self.assertIn("failed read certificate", srv.log())
            self.assertEqual(harness.served_fingerprint(srv.port), old)
            self.assertEqual(srv.post(VALIDATE).json()["status"], "Success")

    def test_underscore_flag_names(self):
        port = harness.free_port()
        with Server(args=["--webhook_port", str(port)], port_flag=False, port=port) as srv:
            self.assertEqual(srv.post(VALIDATE).json()["status"], "Success")

    def test_empty_certificate_directory_selects_the_temporary_one(self):
        tmp = tempfile.mkdtemp(prefix="orlan-e2e-tmpdir-")
        try:
            harness.make_cert(os.path.join(tmp, "k8s-webhook-server", "serving-certs"))
            env = dict(os.environ, TMPDIR=tmp)
            # The harness's own --webhook-cert-dir comes first; the empty one wins.
            with Server(args=["--webhook-cert-dir="], env=env, cert=False) as srv:
                self.assertEqual(srv.post(VALIDATE, cacert=None).json()["status"], "Success")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_profiler_listens_only_with_its_flag(self):
        pport = harness.free_port()
        with Server(args=["--profiler-address=127.0.0.1:%d" % pport]) as srv:
            self.assertIn("Profiler listening for requests at 127.0.0.1:%d" % pport, srv.log())
            base = "http://127.0.0.1:%d/debug/pprof/" % pport
            deadline = time.time() + 5
            while pport not in srv.listening_ports() and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(srv.listening_ports(), {srv.port, pport})
            index = harness.curl(base, method="GET")
            self.assertEqual(index.status, 200)
            for page in ("cmdline", "profile", "symbol", "trace"):
                self.assertIn(page, index.text())
            cmdline = harness.curl(base + "cmdline", method="GET")
            self.assertIn(harness.BINARY, cmdline.text())
            profile = harness.curl(base + "profile?seconds=1", method="GET")
            if os.environ.get("ORLAN_E2E_NO_PROFILER"):  # sanitizer builds leave gperftools out
                self.assertEqual(profile.status, 501)
            else:
                self.assertEqual(profile.status, 200)
                self.assertGreater(len(profile.body), 0)
            self.assertEqual(harness.curl(base + "symbol", method="GET").text(), "num_symbols: 1\n")
            self.assertEqual(srv.stop(), 0)

    def test_profiler_failure_does_not_stop_the_service(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            address = "127.0.0.1:%d" % taken.getsockname()[1]
            with Server(args=["--profiler-address=" + address]) as srv:
                deadline = time.time() + 5
                while "problem running profiler server" not in srv.log() and time.time() < deadline:
                    time.sleep(0.05)
                self.assertIn("problem running profiler server", srv.log())
                self.assertEqual(srv.post(VALIDATE).json()["status"], "Success")


class StartUp(unittest.TestCase):
    """Command lines that end the process before it serves."""

    def test_bad_command_lines_exit_2_with_usage(self):
        for args in (["--no-such-flag"], ["--webhook-port=abc"], ["--log-flush-frequency=soon"],
                     ["--webhook-port=abc", "--webhook-port=9443"], ["--handler-threads=-1"],
                     ["--handler-threads=x"]):
            with self.subTest(args=args):
                status, out, err = harness.run_binary(args)
                self.assertEqual(status, 2)
                self.assertIn("Usage:", err)
                self.assertIn("--webhook-port", err)

    def test_unknown_subcommands_and_arguments_exit_2(self):
        for args in (["foo"], ["serve", "--webhook-port=9443"], ["--webhook-port=9443", "extra"],
                     ["version", "--short"]):
            with self.subTest(args=args):
                status, out, err = harness.run_binary(args)
                self.assertEqual(status, 2, out + err)
                self.assertIn("Error: ", err)
                self.assertEqual(out, "")
        # The known subcommands stay known.
        self.assertEqual(harness.run_binary(["render", "--help"])[0], 0)

    def test_version_in_both_forms_and_in_the_start_up_line(self):
        status, out, err = harness.run_binary(["--version"])
        self.assertEqual((status, err), (0, ""))
        m = re.fullmatch(r"orlan-extension (\S+) \(revision (\S+)\)\n", out)
        self.assertIsNotNone(m, out)
        version, revision = m.groups()
        self.assertNotIn(version, ("", "unknown"))
        self.assertEqual(harness.run_binary(["version"]), (0, out, ""))
        with Server() as srv:
            self.assertIn('"starting RuntimeExtension" logger="main" version="%s"' % version, srv.log())
        if not os.environ.get("ORLAN_REVISION"):
            self.assertRegex(revision, r"^([0-9a-f]{40}|unknown)$")

    def test_version_stamp_comes_from_the_build_setting_then_the_environment(self):
        # cmake/version.cmake as the build runs it: the cache entry first, then
        # ORLAN_VERSION and ORLAN_REVISION from the environment; the header is
        # rewritten only when its text changes (so nothing else recompiles).
        root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
        script = os.path.join(root, "cmake", "version.cmake")
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "orlan_version.h")

            def stamp(version="", **env):
                subprocess.run(["cmake", "-DSOURCE_DIR=" + root, "-DOUTPUT=" + out, "-DVERSION=" + version,
                                "-P", script], check=True, capture_output=True, timeout=60,
                               env=dict(os.environ, **env))
                with open(out) as f:
                    return f.read(), os.stat(out).st_mtime_ns

            text, _ = stamp(ORLAN_VERSION="v9.8.7-rc.1", ORLAN_REVISION="abc123")
            self.assertIn('#define ORLAN_BUILD_VERSION "v9.8.7-rc.1"\n', text)
            self.assertIn('#define ORLAN_BUILD_REVISION "abc123"\n', text)
            text, _ = stamp("v1.0.0", ORLAN_VERSION="v9.8.7", ORLAN_REVISION="abc123")
            self.assertIn('"v1.0.0"', text)
            # Quotes and backslashes cannot break out of the string literal.
            text, first = stamp(ORLAN_VERSION='v1"; evil(); "\\', ORLAN_REVISION="abc123")
            self.assertRegex(text, r'\n#define ORLAN_BUILD_VERSION "v1_+evil_+"\n')
            os.utime(out, ns=(0, 0))
            _, again = stamp(ORLAN_VERSION='v1"; evil(); "\\', ORLAN_REVISION="abc123")
            self.assertEqual(again, 0)

    def test_help_exits_0(self):
        for flag in ("-h", "--help"):
            status, out, _ = harness.run_binary([flag])
            self.assertEqual(status, 0)
            self.assertIn("--webhook-cert-dir", out)
            self.assertIn("Bind address to expose the pprof profiler (e.g. localhost:6060)", out)

    def test_start_up_failures_exit_1(self):
        taken = socket.socket(socket.AF_INET6 if harness.has_ipv6() else socket.AF_INET)
        taken.bind(("::" if harness.has_ipv6() else "0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        cases = [
            ("no certificate", dict(cert=False), "error running webhook server"),
            ("port in use", dict(port=port), "error running webhook server"),
            ("alpha logging option", dict(args=["--log-text-split-stream"]), "unable to start extension"),
            ("unknown log format", dict(args=["--logging-format=json"]), "unable to start extension"),
        ]
        try:
            for name, kwargs, message in cases:
                with self.subTest(name):
                    srv = Server(**kwargs)
                    try:
                        status, _, err = harness.run_binary(srv.args)
                    finally:
                        srv.close()
                    self.assertEqual(status, 1, err)
                    self.assertIn(message, err)
        finally:
            taken.close()

    def test_log_pipe_is_widened(self):
        # Under a container runtime standard error is a pipe; the server widens
        # it so that a request's batch of lines does not wait for the reader.
        with tempfile.TemporaryDirectory() as tmp:
            harness.make_cert(tmp)
            proc = subprocess.Popen([harness.BINARY, "--webhook-cert-dir=" + tmp,
                                     "--webhook-port=%d" % harness.free_port()],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                started = b""
                deadline = time.time() + 15
                while b"Serving webhook server" not in started and time.time() < deadline:
                    line = proc.stderr.readline()
                    if not line:
                        break
                    started += line
                self.assertIn(b"Serving webhook server", started)
                with open("/proc/%d/fd/2" % proc.pid, "wb") as end:
                    self.assertGreaterEqual(fcntl.fcntl(end.fileno(), fcntl.F_GETPIPE_SZ), 1 << 20)
            finally:
                proc.kill()
                proc.wait(timeout=10)
                proc.stderr.close()

    def test_starting_log_lines(self):
        with Server() as srv:
            log = srv.log()
        for line in ('"starting RuntimeExtension"', 'pauseRetagFix="enabled"', '"Registering webhook"',
                     'path="' + DISCOVER_VARIABLES + '"', '"Starting webhook server"', 'port=%d' % srv.port):
            self.assertIn(line, log)
        # The pools follow the CPUs the process may use: its affinity mask, or
        # fewer under a CPU quota.
        sized = re.search(r'"thread pools sized" logger="main" cpus="(\d+)" ioThreads="(\d+)" '
                          r'handlerThreads="(\d+)"', log)
        self.assertIsNotNone(sized, log)
        cpus, io_threads, handler_threads = (int(n) for n in sized.groups())
        self.assertTrue(1 <= cpus <= len(os.sched_getaffinity(0)), log)
        self.assertEqual((io_threads, handler_threads), (cpus, cpus))

    def test_thread_pools_follow_the_flag_and_the_affinity_mask(self):
        with Server(args=["--handler-threads=3"]) as srv:
            self.assertEqual(srv.post(DISCOVER_VARIABLES, b"{}").status, 200)
            log = srv.log()
        self.assertIn('handlerThreads="3"', log)
        # A process allowed one CPU runs one I/O thread and one handler thread
        # (the child inherits the mask it starts with).
        mask = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(mask)})
        try:
            srv = Server(args=["--handler-threads=0"]).start()
        finally:
            os.sched_setaffinity(0, mask)
        try:
            self.assertEqual(srv.post(DISCOVER_VARIABLES, b"{}").status, 200)
            log = srv.log()
        finally:
            srv.close()
        self.assertIn('cpus="1" ioThreads="1" handlerThreads="1"', log)


if __name__ == "__main__":
    unittest.main()
