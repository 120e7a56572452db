"""Helpers for end-to-end tests that run the real extension binary over TLS.

The binary comes from the environment variable ORLAN_BINARY (tests/e2e/run.py
sets it). Everything talks to 127.0.0.1 only.

    make_cert(directory, cn="localhost")
        Writes a fresh self-signed EC certificate and key as tls.crt and tls.key
        (names localhost, 127.0.0.1, ::1) into `directory`, replacing both files
        at once (rename), as a certificate rotation would.
    fingerprint(pem_path) / served_fingerprint(port)
        SHA-256 fingerprint (hex) of a PEM certificate file / of the certificate
        that the server presents on `port`.
    free_port()
        A TCP port that is free on this machine right now (IPv4 and IPv6).
    has_ipv6()
        True when the machine can use IPv6 on the loopback interface.

    Server(args=(), cert=True, port=None, env=None)
        A running extension, used as a context manager (stopped on exit):
            with Server() as srv:
                r = srv.post(GENERATE, body, http="2")
        .port, .cert_dir, .proc; .url(path); .log() (standard error so far);
        .post(path, body, http="1.1"|"2", **curl_options) -> Response;
        .listening_ports() -> set of ports; .connections() -> number of
        established connections of the server process;
        .signal(sig); .wait(timeout) -> exit status;
        .stop(timeout=70) -> exit status (SIGTERM, then wait).
        .close() stops it for good and fails (AssertionError) when the server
        printed a sanitizer report or died of a crash signal.
        args are extra command-line flags; cert=False leaves the certificate
        directory empty; start() waits for "Serving webhook server". The
        process runs with a 1 MiB stack limit (STACK_BYTES).
    run_binary(args, timeout=10) -> (exit status, stdout, stderr)
        Runs the binary to completion (bad flags, --help, start-up failures).

    curl(url, body=None, http="1.1", method=None, cacert=None, headers=(),
         extra=(), timeout=30) -> Response
        One request with curl. body: bytes/str (sent with --data-binary, POST
        unless `method` says otherwise) or None. http "1.1" or "2" forces the
        protocol (ALPN). Raises CurlError when curl itself fails.
    Response: .status (int), .body (bytes), .protocol ("1.1" or "2"),
        .content_type, .text(), .json()

    DISCOVERY, VALIDATE, GENERATE, DISCOVER_VARIABLES: the four hook paths.

    ServerTestCase
        A unittest.TestCase base whose tests share one running extension,
        started once for the class: self.srv (or cls.srv).
"""

import hashlib
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("ORLAN_BINARY", "")
# Reviewed documents shared with the C++ tests: tests/golden/<set>/.
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden")

PREFIX = "/hooks.runtime.cluster.x-k8s.io/v1alpha1"
DISCOVERY = PREFIX + "/discovery"
VALIDATE = PREFIX + "/validatetopology/validate-topology"
GENERATE = PREFIX + "/generatepatches/generate-patches"
DISCOVER_VARIABLES = PREFIX + "/discovervariables/discover-variables"


class CurlError(Exception):
    pass


class Response:
    def __init__(self, status, body, protocol, content_type):
        self.status = status
        self.body = body
        self.protocol = protocol
        self.content_type = content_type

    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Response(%d, HTTP/%s, %r)" % (self.status, self.protocol, self.body[:200])


def make_cert(directory, cn="localhost"):
    os.makedirs(directory, exist_ok=True)
    tmp = tempfile.mkdtemp(dir=directory, prefix=".new-")
    try:
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=" + cn,
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
             "-keyout", os.path.join(tmp, "tls.key"), "-out", os.path.join(tmp, "tls.crt")],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(os.path.join(tmp, "tls.key"), os.path.join(directory, "tls.key"))
        os.replace(os.path.join(tmp, "tls.crt"), os.path.join(directory, "tls.crt"))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def _der_fingerprint(der):
    return hashlib.sha256(der).hexdigest().upper()


def fingerprint(pem_path):
    with open(pem_path) as f:
        return _der_fingerprint(ssl.PEM_cert_to_DER_cert(f.read()))


def served_fingerprint(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            return _der_fingerprint(tls.getpeercert(binary_form=True))


def has_ipv6():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def free_port():
    family, host = (socket.AF_INET6, "::") if has_ipv6() else (socket.AF_INET, "0.0.0.0")
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def curl(url, body=None, http="1.1", method=None, cacert=None, headers=(), extra=(), timeout=30):
    fd, out_path = tempfile.mkstemp(prefix="orlan-e2e-body-")
    os.close(fd)
    cmd = ["curl", "-sS", "--max-time", str(timeout), "-o", out_path,
           "-w", "%{http_code} %{http_version} %{content_type}",
           "--http1.1" if http == "1.1" else "--http2"]
    cmd += ["--cacert", cacert] if cacert else ["-k"]
    for h in headers:
        cmd += ["-H", h]
    data = None
    if body is not None:
        data = body.encode() if isinstance(body, str) else body
        cmd += ["--data-binary", "@-"]
    if method:
        cmd += ["-X", method]
    cmd += list(extra) + [url]
    try:
        proc = subprocess.run(cmd, input=data, capture_output=True, timeout=timeout + 10)
        if proc.returncode != 0:
            raise CurlError("curl exit %d: %s" % (proc.returncode, proc.stderr.decode(errors="replace")))
        status, protocol, content_type = (proc.stdout.decode().split(" ", 2) + [""])[:3]
        with open(out_path, "rb") as f:
            return Response(int(status), f.read(), protocol, content_type)
    finally:
        os.unlink(out_path)


# Sanitizer builds (make test-asan, make test-tsan) print a report on standard
# error and abort. A report, or a server that died of a crash signal, fails the
# test even when every answer it checked was right.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "ERROR: ThreadSanitizer", "runtime error:")
CRASH_SIGNALS = (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGILL, signal.SIGFPE)


def check_no_crash(stderr, returncode=None):
    for marker in SANITIZER_REPORTS:
        at = stderr.find(marker)
        if at >= 0:
            raise AssertionError("sanitizer report from the server:\n" + stderr[max(0, at - 200):at + 6000])
    if returncode is not None and returncode < 0 and -returncode in CRASH_SIGNALS:
        raise AssertionError("server crashed with signal %d:\n%s" % (-returncode, stderr[-6000:]))


def run_binary(args, timeout=10, env=None):
    proc = subprocess.run([BINARY] + list(args), capture_output=True, timeout=timeout,
                          env=env if env is not None else os.environ.copy())
    check_no_crash(proc.stderr.decode(errors="replace"), proc.returncode)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


# Servers run with a 1 MiB stack (glibc sizes new threads' stacks from this
# limit too), so that a request recursing deeper than it should crashes here
# rather than only under a sanitizer.
STACK_BYTES = 1 << 20


def _small_stack():
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    soft = STACK_BYTES if hard == resource.RLIM_INFINITY else min(STACK_BYTES, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))


class Server:
    def __init__(self, args=(), cert=True, port=None, env=None, port_flag=True):
        self.port = port or free_port()
        self._tmp = tempfile.mkdtemp(prefix="orlan-e2e-")
        self.cert_dir = os.path.join(self._tmp, "certs")
        os.makedirs(self.cert_dir)
        if cert:
            make_cert(self.cert_dir)
        self.args = list(args)
        if port_flag:
            self.args = ["--webhook-port=%d" % self.port] + self.args
        self.args = ["--webhook-cert-dir=" + self.cert_dir] + self.args
        self.env = env
        self.proc = None
        self._log_path = os.path.join(self._tmp, "stderr.log")

    # Lifecycle -----------------------------------------------------------
    def start(self, timeout=15):
        self._log = open(self._log_path, "wb")
        self.proc = subprocess.Popen([BINARY] + self.args, stdout=subprocess.DEVNULL, stderr=self._log,
                                     env=self.env if self.env is not None else os.environ.copy(),
                                     preexec_fn=_small_stack)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if "Serving webhook server" in self.log():
                return self
            if self.proc.poll() is not None:
                raise RuntimeError("server exited with %d:\n%s" % (self.proc.returncode, self.log()))
            time.sleep(0.02)
        raise RuntimeError("server did not start:\n" + self.log())

    def log(self):
        with open(self._log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=70):
        return self.proc.wait(timeout=timeout)

    def stop(self, timeout=70):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if getattr(self, "_log", None):
            self._log.close()
        log = self.log() if os.path.exists(self._log_path) else ""
        shutil.rmtree(self._tmp, ignore_errors=True)
        if self.proc is not None:
            check_no_crash(log, self.proc.returncode)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # Requests ------------------------------------------------------------
    def url(self, path):
        return "https://localhost:%d%s" % (self.port, path)

    def post(self, path, body=b"{}", http="1.1", **kwargs):
        kwargs.setdefault("cacert", os.path.join(self.cert_dir, "tls.crt"))
        return curl(self.url(path), body=body, http=http, **kwargs)

    def listening_ports(self):
        """TCP ports on which this process listens (from /proc)."""
        return {port for state, port in self._sockets() if state == "0A"}

    def connections(self):
        """Number of established TCP connections of this process."""
        return sum(1 for state, _ in self._sockets() if state == "01")

    def _sockets(self):
        inodes = set()
        fd_dir = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        found = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[9] in inodes:  # state 0A: listening, 01: established
                        found.append((fields[3], int(fields[1].rsplit(":", 1)[1], 16)))
        return found


class ServerTestCase(unittest.TestCase):
    """Tests of one class share one running extension, self.srv."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.srv.close()
