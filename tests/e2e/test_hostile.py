"""Hostile and careless clients against the real binary: raw HTTP/1.1 bytes and
raw HTTP/2 frames over TLS on 127.0.0.1. For every case the process must stay
up, a normal request on another connection must still be answered, and what
the client held (connections, bodies, streams) must be given back.

The server runs with short deadlines (2-3 s) so that the cases end quickly;
every wait below is bounded."""

import json
import os
import signal
import socket
import ssl
import struct
import threading
import time
import unittest

from harness import DISCOVERY, GENERATE, VALIDATE, Server, curl, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
REQUEST = os.path.join(HERE, "..", "..", "bench", "generate_patches_request.json")

BUDGET = 8 << 20
# The memory budget, scaled down from its default so that the cases that fill
# it stay quick; one connection's share is a quarter.
MEMORY_BUDGET = 16 << 20
MAX_CONNECTIONS = 40
SHORT_DEADLINES = ["--request-body-timeout=3s", "--stream-idle-timeout=1s", "--write-timeout=3s",
                   "--tls-handshake-timeout=2s", "--max-connections=%d" % MAX_CONNECTIONS,
                   "--request-body-budget=%d" % BUDGET, "--memory-budget=%d" % MEMORY_BUDGET]


# TLS and raw HTTP/1.1 -------------------------------------------------------

def tls_connect(port, alpn="http/1.1", rcvbuf=None, timeout=10):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(timeout)
    raw.connect(("127.0.0.1", port))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx.wrap_socket(raw, server_hostname="localhost")


def read_until_closed(sock, limit=10.0):
    """Everything the server sends until it closes (or `limit` seconds pass)."""
    data = b""
    deadline = time.time() + limit
    while time.time() < deadline:
        sock.settimeout(max(0.1, deadline - time.time()))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ssl.SSLError, ConnectionError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return data


def read_response(sock, limit=10.0):
    """One HTTP/1.1 response with a Content-Length: (status, headers, body)."""
    data = b""
    deadline = time.time() + limit
    while b"\r\n\r\n" not in data:
        sock.settimeout(max(0.1, deadline - time.time()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a response: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        sock.settimeout(max(0.1, deadline - time.time()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside a response body")
        rest += chunk
    return status, headers, rest[:length]


def send_all(sock, data):
    """Sends what the server lets through: one that answers and closes while
    the client is still sending ends the send, and its answer is then read."""
    try:
        sock.sendall(data)
        return True
    except (ssl.SSLError, ConnectionError, OSError):
        return False


def read_exactly_head(sock, limit=10.0):
    """One interim response head ("HTTP/1.1 100 Continue"), nothing after it."""
    data = b""
    deadline = time.time() + limit
    while not data.endswith(b"\r\n\r\n") and time.time() < deadline:
        sock.settimeout(max(0.1, deadline - time.time()))
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def http1_request(path, body=b"", headers=()):
    lines = ["POST %s HTTP/1.1" % path, "Host: localhost", "Content-Length: %d" % len(body)] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


# Raw HTTP/2 ------------------------------------------------------------------

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value, indexing=False):
    """A literal field with a literal name, no Huffman coding."""
    name = name.encode() if isinstance(name, str) else name
    value = value.encode() if isinstance(value, str) else value
    first = hpack_int(0, 6, 0x40) if indexing else b"\x00"
    return first + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def request_block(path, method="POST", extra=b""):
    return (hpack_literal(":method", method) + hpack_literal(":scheme", "https") +
            hpack_literal(":path", path) + hpack_literal(":authority", "localhost") + extra)


class H2:
    """A raw HTTP/2 client connection that records every frame it receives."""

    def __init__(self, port, settings=b"", auto_window=True):
        self.auto_window = auto_window
        self.sock = tls_connect(port, alpn="h2")
        assert self.sock.selected_alpn_protocol() == "h2"
        self.buf = b""
        self.frames = []
        self.closed = False
        self.send(PREFACE + frame(SETTINGS, 0, 0, settings))

    def send(self, data):
        self.sock.sendall(data)

    def send_block(self, stream, block, end_stream=True):
        """A header block in frames of at most 16 KiB: HEADERS, then CONTINUATION."""
        pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)] or [b""]
        for i, piece in enumerate(pieces):
            flags = END_HEADERS if i == len(pieces) - 1 else 0
            if i == 0:
                self.send(frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, piece))
            else:
                self.send(frame(CONTINUATION, flags, stream, piece))

    def request(self, stream, path, body=b"", end=True):
        block = request_block(path, extra=hpack_literal("content-length", str(len(body))) if body else b"")
        if body or not end:
            self.send(frame(HEADERS, END_HEADERS, stream, block))
            if body:
                for i in range(0, len(body), 16384):
                    last = i + 16384 >= len(body)
                    self.send(frame(DATA, END_STREAM if (last and end) else 0, stream, body[i:i + 16384]))
        else:
            self.send(frame(HEADERS, END_HEADERS | END_STREAM, stream, block))

    def pump(self, until, limit=10.0):
        """Reads frames until `until(self)` holds, the connection closes or time runs out."""
        deadline = time.time() + limit
        while not until(self) and not self.closed and time.time() < deadline:
            self.sock.settimeout(max(0.05, min(0.5, deadline - time.time())))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (ssl.SSLError, ConnectionError, OSError):
                chunk = b""
            if not chunk:
                self.closed = True
                break
            self.buf += chunk
            while len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) < 9 + length:
                    break
                ftype, flags = self.buf[3], self.buf[4]
                stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
                payload = self.buf[9:9 + length]
                self.buf = self.buf[9 + length:]
                self.frames.append((ftype, flags, stream, payload))
                if ftype == SETTINGS and not flags & 0x1:
                    self._reply(frame(SETTINGS, 0x1, 0))
                if ftype == PING and not flags & 0x1:
                    self._reply(frame(PING, 0x1, 0, payload))
                if ftype == DATA and payload and self.auto_window:
                    update = struct.pack(">I", len(payload))
                    self._reply(frame(WINDOW_UPDATE, 0, 0, update) + frame(WINDOW_UPDATE, 0, stream, update))
        return until(self)

    def _reply(self, data):
        """What the protocol makes a client answer; the server may have closed by then."""
        try:
            self.send(data)
        except (ssl.SSLError, OSError):
            pass

    def body(self, stream):
        return b"".join(p for t, _, s, p in self.frames if t == DATA and s == stream)

    def ended(self, stream):
        return any(s == stream and (t == RST_STREAM or (t in (DATA, HEADERS) and f & END_STREAM))
                   for t, f, s, _ in self.frames)

    def reset_code(self, stream):
        for t, _, s, p in self.frames:
            if t == RST_STREAM and s == stream:
                return int.from_bytes(p[:4], "big")
        return None

    def goaway(self):
        for t, _, _, p in self.frames:
            if t == GOAWAY:
                return int.from_bytes(p[:4], "big") & 0x7FFFFFFF, int.from_bytes(p[4:8], "big")
        return None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


SANITIZED = bool(os.environ.get("ORLAN_E2E_SANITIZED"))
# Growth of resident memory a case may cause: the memory budget (twice: what
# an ended holder still holds while it lets go), what each connection costs by
# itself (TLS, buffers) and the allocator's slack; far from the 768 MiB limit.
MEMORY_BOUND = 2 * MEMORY_BUDGET + (96 << 20)


class Watch:
    """For the length of a hostile case: a normal client that sends requests on
    connections of its own, one after another, and the process's peak resident
    memory. On exit both are checked: every normal request was answered and the
    peak stayed within `bound` of the baseline (sanitizer builds skip that)."""

    def __init__(self, test, bound=MEMORY_BOUND):
        self.test, self.bound = test, bound
        self.failures, self.served, self.peak = [], 0, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        srv = self.test.srv
        http = "1.1"
        while not self.stop.is_set():
            try:
                r = srv.post(DISCOVERY, http=http, timeout=10 if not SANITIZED else 30)
                if r.status != 200:
                    self.failures.append((http, r.status, r.body[:200]))
                else:
                    self.served += 1
            except Exception as e:  # noqa: BLE001 - a failed request is what is counted
                self.failures.append((http, repr(e)))
            http = "2" if http == "1.1" else "1.1"
            self.peak = max(self.peak, proc_status(srv.proc.pid, "VmRSS"))
            self.stop.wait(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(60)
        if exc[0] is not None:
            return False
        self.test.assertIsNone(self.test.srv.proc.poll(), "the server died:\n" + self.test.srv.log()[-3000:])
        self.test.assertEqual(self.failures, [], "a normal client was refused during the case")
        self.test.assertGreater(self.served, 0)
        if not SANITIZED:
            self.test.assertLessEqual(self.peak - self.test.baseline_rss, self.bound,
                                      "resident memory grew past its bound")
        return False


class HostileClientTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.probe_port = free_port()
        cls.srv = Server(SHORT_DEADLINES + ["--health-probe-bind-address=127.0.0.1:%d" % cls.probe_port]).start()
        with open(REQUEST, "rb") as f:
            cls.generate_body = f.read()
        cls.expected = cls.srv.post(GENERATE, cls.generate_body).body
        cls.baseline_rss = proc_status(cls.srv.proc.pid, "VmRSS")

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.srv.close()

    def assert_serving(self):
        """The process lives and answers normal requests on new connections."""
        self.assertIsNone(self.srv.proc.poll(), "the server died:\n" + self.srv.log()[-3000:])
        for http in ("1.1", "2"):
            r = self.srv.post(GENERATE, self.generate_body, http=http, timeout=10)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, self.expected)
            self.assertEqual(self.srv.post(DISCOVERY, http=http, timeout=10).status, 200)

    def setUp(self):
        self.rss_before = proc_status(self.srv.proc.pid, "VmRSS")

    def assert_memory_back(self, slack=64 << 20):
        """Resident memory returns near where it was before the case (freed heap
        goes back on a 10 s tick; what an earlier case left to the allocator
        stays). Not in sanitizer builds, whose allocators hold freed memory
        back on purpose."""
        if os.environ.get("ORLAN_E2E_SANITIZED"):
            return
        bound = max(self.baseline_rss, self.rss_before) + slack
        deadline = time.time() + 25
        rss = proc_status(self.srv.proc.pid, "VmRSS")
        while rss > bound and time.time() < deadline:
            time.sleep(0.5)
            rss = proc_status(self.srv.proc.pid, "VmRSS")
        self.assertLessEqual(rss, bound, "resident memory stays up")

    def wait_log(self, *texts, limit=15.0):
        """Waits until one of `texts` is in the server's log."""
        deadline = time.time() + limit
        while not any(t in self.srv.log() for t in texts) and time.time() < deadline:
            time.sleep(0.1)
        log = self.srv.log()
        self.assertTrue(any(t in log for t in texts), "%r not logged; the log ends with:\n%s" % (texts, log[-2000:]))

    # HTTP/1.1 ---------------------------------------------------------------

    def test_http1_large_header_and_trailer_fields(self):
        # Fields of any size are fine within the 1 MiB header limit; past it the
        # answer is 431, and the client still sending its header reads it. A
        # trailer section is chunk framing: 8 KiB at most, then 400.
        cases = [("header", 65534, 200), ("header", 70000, 200), ("header", 900000, 200),
                 ("header", 1100000, 431), ("header", 3000000, 431), ("trailer", 7000, 200),
                 ("trailer", 70000, 400)]
        for where, size, want in cases:
            with self.subTest(where=where, size=size):
                s = tls_connect(self.srv.port)
                big = "X-Big: " + "a" * size
                if where == "header":
                    send_all(s, http1_request(DISCOVERY, headers=[big]))
                else:
                    send_all(s, ("POST %s HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "2\r\n{}\r\n0\r\n%s\r\n\r\n" % (VALIDATE, big)).encode())
                status, _, body = read_response(s)
                self.assertEqual(status, want, body[:200])
                s.close()
        self.assert_serving()

    def test_http1_chunk_framing_lines_are_bounded(self):
        # An unfinished chunk-size line, chunk extension or trailer field is
        # never buffered whole: past 8 KiB the answer is 400 and the connection
        # closes, after the client has read it.
        head = ("POST %s HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" % VALIDATE).encode()
        size = 4 << 20
        cases = [("chunk-size line", b"0" * size), ("chunk extension", b"2;ext=" + b"e" * size),
                 ("trailer field", b"2\r\n{}\r\n0\r\nX-Trailer: " + b"t" * size)]
        with Watch(self):
            for name, framing in cases:
                with self.subTest(name):
                    s = tls_connect(self.srv.port)
                    send_all(s, head + framing)
                    status, _, _ = read_response(s)
                    self.assertEqual(status, 400)
                    self.assertEqual(read_until_closed(s), b"")
                    s.close()
        self.wait_log("malformed request")
        self.assert_serving()
        self.assert_memory_back(slack=32 << 20)

    def test_http1_transfer_codings(self):
        # A request whose length cannot be told is refused and the connection
        # closed: what follows it is never read as a request of its own.
        smuggled = "GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % DISCOVERY
        cases = [("Transfer-Encoding: gzip", 400), ("Transfer-Encoding: chunked, chunked", 400),
                 ("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", 400),
                 ("Transfer-Encoding: gzip, chunked", 501)]
        for header, want in cases:
            with self.subTest(header=header):
                s = tls_connect(self.srv.port)
                s.sendall(("POST %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n\r\n%s" %
                           (VALIDATE, header, smuggled)).encode())
                data = read_until_closed(s)
                self.assertTrue(data.startswith(b"HTTP/1.1 %d " % want), data[:200])
                self.assertEqual(data.count(b"HTTP/1.1 "), 1, "a second answer was sent: %r" % data)
                s.close()
        self.assert_serving()

    def test_http1_body_deadline_counts_the_whole_body(self):
        # A byte every half second restarts no timer: the 2 s body deadline holds.
        s = tls_connect(self.srv.port)
        s.sendall(("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n" % VALIDATE).encode())
        started = time.time()
        closed = False
        while time.time() - started < 15:
            try:
                s.sendall(b"x")
                s.settimeout(0.5)
                if s.recv(1024) == b"":
                    closed = True
                    break
            except socket.timeout:
                continue
            except (ssl.SSLError, ConnectionError, OSError):
                closed = True
                break
        self.assertTrue(closed, "a trickled body held the connection")
        s.close()
        self.wait_log("request body not received in time")
        self.assert_serving()

    def test_http1_client_that_never_reads(self):
        # Pipelined requests whose answers are never read: the write deadline
        # closes the connection.
        s = tls_connect(self.srv.port, rcvbuf=4096)
        one = ("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n" % DISCOVERY).encode()
        s.settimeout(1)
        try:
            for _ in range(200):
                s.sendall(one * 100)
        except (socket.timeout, ssl.SSLError, OSError):
            pass
        self.wait_log("response not taken in time")
        s.close()
        self.assert_serving()

    def wait_connections(self, want, limit=10.0):
        deadline = time.time() + limit
        while self.srv.connections() != want and time.time() < deadline:
            time.sleep(0.05)
        return self.srv.connections()

    def test_connection_cap_makes_room_from_idle_sockets(self):
        # Sockets that never send a ClientHello, and TLS connections idle
        # between requests, hold every slot: each new client closes the one
        # waiting the longest instead of being refused.
        held = []
        try:
            for i in range(MAX_CONNECTIONS):
                if i % 2:
                    s = tls_connect(self.srv.port)
                    s.sendall(http1_request(DISCOVERY))
                    self.assertEqual(read_response(s)[0], 200)
                    held.append(s)
                else:
                    held.append(socket.create_connection(("127.0.0.1", self.srv.port), timeout=5))
            self.assertEqual(self.wait_connections(MAX_CONNECTIONS), MAX_CONNECTIONS)
            with Watch(self):
                for _ in range(3):
                    self.assert_serving()
            self.wait_log("too many open connections")
        finally:
            for sock in held:
                sock.close()
        # Handshakes that never finish end at the handshake deadline on their own.
        sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=5)
        try:
            sock.settimeout(10)
            self.assertEqual(sock.recv(1), b"")
        finally:
            sock.close()
        self.assertEqual(self.wait_connections(0), 0)

    def test_connection_cap_refuses_when_every_connection_is_busy(self):
        # Requests under way are never closed to make room: the new client is.
        held = []
        try:
            for _ in range(MAX_CONNECTIONS):
                s = tls_connect(self.srv.port)
                s.sendall(http1_request(VALIDATE, b"{}", headers=["Expect: 100-continue"])[:-2])
                held.append(s)
            # "100 Continue" shows that the header is read: a body is awaited.
            for s in held:
                self.assertIn(b" 100 ", read_exactly_head(s))
            with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
                c = tls_connect(self.srv.port, timeout=5)
                try:
                    c.sendall(http1_request(DISCOVERY))
                    read_response(c, limit=5)
                finally:
                    c.close()
            # The held requests are still served.
            held[0].sendall(b"{}")
            self.assertEqual(read_response(held[0])[0], 200)
        finally:
            for sock in held:
                sock.close()
        self.assertEqual(self.wait_connections(0), 0)
        self.assert_serving()

    def probe(self, path="/healthz"):
        s = socket.create_connection(("127.0.0.1", self.probe_port), timeout=5)
        try:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path.encode())
            return read_response(s, limit=5)[0]
        finally:
            s.close()

    def test_probe_listener_makes_room_for_probes(self):
        # 64 kept-alive connections and 64 silent sockets on the probe port:
        # every probe is still answered.
        held = []
        try:
            for _ in range(64):
                s = socket.create_connection(("127.0.0.1", self.probe_port), timeout=5)
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(read_response(s)[0], 200)
                held.append(s)
            for _ in range(64):
                held.append(socket.create_connection(("127.0.0.1", self.probe_port), timeout=5))
            for path in ["/healthz", "/readyz"] * 6:
                self.assertEqual(self.probe(path), 200)
        finally:
            for sock in held:
                sock.close()
        self.assert_serving()

    def test_tls12_offers_only_forward_secret_aead_suites(self):
        def handshake(ciphers):
            raw = socket.create_connection(("127.0.0.1", self.srv.port), timeout=5)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.set_ciphers(ciphers)
            try:
                with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                    return s.cipher()[0]
            except (ssl.SSLError, ConnectionError, OSError):
                return None
            finally:
                raw.close()

        cases = [("AES128-SHA", None), ("AES256-GCM-SHA384", None), ("ECDHE-ECDSA-AES128-SHA", None),
                 ("ECDHE-RSA-AES128-SHA", None), ("ECDHE-ECDSA-AES256-SHA384", None),
                 ("ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"),
                 ("ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305")]
        for ciphers, want in cases:
            with self.subTest(ciphers=ciphers):
                self.assertEqual(handshake(ciphers), want)
        self.assert_serving()

    def body_request(self, size):
        """A valid GeneratePatches request of `size` bytes or more (leading spaces)."""
        return b" " * max(0, size - len(self.generate_body)) + self.generate_body

    def test_body_over_the_whole_budget_is_refused(self):
        # A body that grows past the budget for bodies with nobody else to end
        # is refused with a Failure, over both protocols.
        for http in ("1.1", "2"):
            r = self.srv.post(GENERATE, b" " * (BUDGET + (1 << 20)), http=http)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.json()["status"], "Failure")
            self.assertEqual(r.json()["message"],
                             "error reading request: server busy: request bodies in progress would pass "
                             "the budget of %d bytes, retry later" % BUDGET)
        self.wait_log("request bodies in progress at the memory budget")
        self.assert_serving()

    def test_slow_uploads_over_their_share_give_way_to_newcomers(self):
        # Two uploads trickled inside the body deadline, each holding half the
        # budget for bodies (twice its share): requests on fresh connections
        # are served in full, the slow holders answered "server busy" and closed.
        holders = []
        for _ in range(2):
            h = tls_connect(self.srv.port)
            h.sendall(("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" %
                       (VALIDATE, BUDGET)).encode())
            send_all(h, b" " * (BUDGET // 2 - 4096))
            holders.append(h)
        try:
            with Watch(self):
                for http in ("1.1", "2") * 3:
                    r = self.srv.post(GENERATE, self.body_request(600 << 10), http=http, timeout=20)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.body, self.expected)
                # A holder ended answers "server busy"; one that was not needed
                # meets the body deadline. Both are closed.
                answers = []
                for h in holders:
                    data = read_until_closed(h)
                    answers.append(b"server busy" in data)
                self.assertIn(True, answers)
        finally:
            for h in holders:
                h.close()
        # Ended by a newcomer, or refused its next bytes while newcomers held
        # the room: which of the two comes first depends on timing.
        self.wait_log("bytes held at the memory budget", "request bodies in progress at the memory budget")
        self.assert_serving()

    def test_answers_nobody_reads_are_held_within_the_budget(self):
        # Requests whose answers the client never takes: an HTTP/2 connection
        # with a zero window and HTTP/1.1 connections that do not read. What
        # the budget cannot hold is reset (HTTP/2) or closed (HTTP/1.1) at
        # once; the rest goes at the write deadline.
        request = json.loads(self.generate_body)
        items = request["items"]
        request["items"] = [dict(items[i % len(items)], uid="uid-%d" % i) for i in range(250)]
        body = json.dumps(request).encode()  # about 230 KB, its answer about 2.3 MB
        count = 20 if SANITIZED else 60
        with Watch(self):
            c = H2(self.srv.port, settings=struct.pack(">HI", 0x4, 0), auto_window=False)
            quiet = [tls_connect(self.srv.port, rcvbuf=4096) for _ in range(count // 6)]
            try:
                # "Connection: close": an answer the client finally takes ends
                # its connection, so that reading it to the end is quick.
                for s_ in quiet:
                    s_.sendall(http1_request(GENERATE, body, ["Connection: close"]))
                for i in range(count):
                    c.request(1 + 2 * i, GENERATE, body)
                self.assertTrue(c.pump(lambda c: all(c.ended(1 + 2 * i) for i in range(count)), limit=60),
                                "streams still open")
                self.assertTrue(all(c.reset_code(1 + 2 * i) is not None for i in range(count)))
                for s_ in quiet:
                    s_.settimeout(15)
                    try:
                        while s_.recv(65536):
                            pass
                    except (socket.timeout, ssl.SSLError, ConnectionError, OSError):
                        pass
            finally:
                c.close()
                for s_ in quiet:
                    s_.close()
        if SANITIZED:
            # Answers made several times slower may each meet the write
            # deadline before enough of them wait to fill the budget.
            self.wait_log("bytes held at the memory budget", "response not taken in time")
        else:
            self.wait_log("bytes held at the memory budget")
        self.assert_serving()

    def test_unfinished_headers_are_held_within_the_budget(self):
        # Connections each sending an unfinished header of about 1 MiB, over
        # HTTP/1.1 and as HTTP/2 header blocks without END_HEADERS: together
        # more than the memory budget. The oldest are ended to make room, and
        # a normal client is served throughout.
        conns, h2s = [], []
        try:
            with Watch(self):
                for i in range(MAX_CONNECTIONS - 6):
                    if i % 2:
                        c = H2(self.srv.port)
                        block = request_block(DISCOVERY, extra=hpack_literal("x-fill", "f" * 60000) * 17)
                        for k in range(0, len(block), 16384):
                            piece = block[k:k + 16384]
                            ftype = HEADERS if k == 0 else CONTINUATION
                            if not send_all(c.sock, frame(ftype, 0, 1, piece)):
                                break
                        h2s.append(c)
                    else:
                        s_ = tls_connect(self.srv.port)
                        send_all(s_, b"POST %s HTTP/1.1\r\nHost: localhost\r\nX-Fill: " % VALIDATE.encode() +
                                 b"f" * ((1 << 20) - 4096))
                        conns.append(s_)
                for _ in range(2):
                    self.assert_serving()
        finally:
            for s_ in conns:
                s_.close()
            for c in h2s:
                c.close()
        self.wait_log("bytes held at the memory budget")
        self.assertEqual(self.wait_connections(0), 0)
        self.assert_serving()

    def test_sigterm_http2_clients_that_keep_sending(self):
        # HTTP/2 clients keep opening streams while the server drains: every
        # stream up to the GOAWAY's last stream id is answered in full, even
        # though frames keep arriving after the server's last write.
        with Server() as srv:
            clients = [H2(srv.port) for _ in range(4)]
            started = threading.Barrier(len(clients) + 1)
            results = []

            def run(c):
                sid, sent = 1, []
                started.wait(10)
                deadline = time.time() + 30
                while time.time() < deadline and not c.closed and c.goaway() is None:
                    if sum(1 for s_ in sent if not c.ended(s_)) < 40:
                        c.request(sid, GENERATE, self.generate_body)
                        sent.append(sid)
                        sid += 2
                    c.pump(lambda c: False, limit=0.01)
                # After the GOAWAY the client goes on sending for a while
                # without reading, as a busy client does: the answers wait in
                # its socket while its frames reach a server that is done.
                for _ in range(10):
                    try:
                        c.request(sid, GENERATE, self.generate_body)
                        sid += 2
                    except (ssl.SSLError, OSError):
                        break
                    time.sleep(0.05)
                c.pump(lambda c: c.closed, limit=10)
                results.append((c.goaway(), sent, c))

            threads = [threading.Thread(target=run, args=(c,)) for c in clients]
            for t in threads:
                t.start()
            started.wait(10)
            deadline = time.time() + 10
            while time.time() < deadline and sum(1 for c in clients for f in c.frames if f[0] == DATA) < 40:
                time.sleep(0.02)
            srv.signal(signal.SIGTERM)
            for t in threads:
                t.join(60)
            self.assertEqual(srv.wait(70), 0)
            answered = 0
            for goaway, sent, c in results:
                self.assertIsNotNone(goaway, "no GOAWAY")
                last, code = goaway
                self.assertEqual(code, 0)
                for stream in sent:
                    if stream <= last:
                        self.assertTrue(c.ended(stream) and c.reset_code(stream) is None,
                                        "stream %d of %d lost" % (stream, last))
                        self.assertEqual(c.body(stream), self.expected)
                        answered += 1
                c.close()
            self.assertGreater(answered, 0)

    def test_sigterm_answers_requests_already_sent(self):
        # A keep-alive request that is in the socket when SIGTERM arrives is
        # answered (with "Connection: close" when the shutdown began first), the
        # connection then closes and the process exits with 0.
        for _ in range(5):
            with Server() as srv:
                s = tls_connect(srv.port)
                s.sendall(http1_request(DISCOVERY))
                self.assertEqual(read_response(s)[0], 200)
                time.sleep(0.05)  # the connection is idle now
                s.sendall(http1_request(DISCOVERY))
                srv.signal(signal.SIGTERM)
                status, _, _ = read_response(s)
                self.assertEqual(status, 200)
                self.assertEqual(read_until_closed(s), b"")
                s.close()
                self.assertEqual(srv.wait(70), 0)

    # HTTP/2 -----------------------------------------------------------------

    def test_http2_silent_stream_is_reset(self):
        c = H2(self.srv.port)
        try:
            c.request(1, VALIDATE, end=False)  # headers, then nothing
            self.assertTrue(c.pump(lambda c: c.reset_code(1) is not None), c.frames)
            self.assertEqual(c.reset_code(1), 0x8)  # CANCEL
            # The connection itself goes on.
            c.request(3, DISCOVERY)
            self.assertTrue(c.pump(lambda c: c.ended(3)))
            self.assertIn(b"GeneratePatches", c.body(3))
        finally:
            c.close()
        self.wait_log("request stalled")
        self.assert_serving()

    def test_http2_client_with_a_closed_window(self):
        # SETTINGS_INITIAL_WINDOW_SIZE 0: the answer can never be sent; the
        # stream is reset at the write deadline.
        c = H2(self.srv.port, settings=struct.pack(">HI", 0x4, 0), auto_window=False)
        try:
            c.request(1, DISCOVERY)
            self.assertTrue(c.pump(lambda c: c.reset_code(1) is not None, limit=15), c.frames)
        finally:
            c.close()
        self.wait_log("response not taken in time")
        self.assert_serving()

    def test_http2_announced_length_reserves_nothing(self):
        # 200 streams announce 60 MB bodies and send none: no memory is taken
        # for them, and they are reset when they stall.
        vm_before = proc_status(self.srv.proc.pid, "VmSize")
        c = H2(self.srv.port)
        try:
            for i in range(200):
                block = request_block(VALIDATE, extra=hpack_literal("content-length", "60000000"))
                c.send(frame(HEADERS, END_HEADERS, 1 + 2 * i, block))
            c.pump(lambda c: False, limit=0.5)
            if not os.environ.get("ORLAN_E2E_SANITIZED"):  # sanitizers reserve address space of their own
                self.assertLess(proc_status(self.srv.proc.pid, "VmSize") - vm_before, 1 << 30)
            self.assertTrue(c.pump(lambda c: all(c.reset_code(1 + 2 * i) is not None for i in range(200))))
        finally:
            c.close()
        self.assert_serving()
        self.assert_memory_back()

    def test_http2_header_list_over_the_limit_refuses_only_its_stream(self):
        # 4 KB stored once in the dynamic table and referenced 300 times: over
        # 1 MiB decoded from a few hundred bytes. That stream gets 431; the
        # connection and its other streams go on.
        c = H2(self.srv.port)
        try:
            extra = hpack_literal("x-fill", "f" * 4000, indexing=True) + bytes([0x80 | 62]) * 300
            c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block(DISCOVERY, extra=extra)))
            self.assertTrue(c.pump(lambda c: c.ended(1)))
            self.assertEqual(c.body(1), b"431 Request Header Fields Too Large")
            c.request(3, GENERATE, self.generate_body)
            self.assertTrue(c.pump(lambda c: c.ended(3)))
            self.assertEqual(c.body(3), self.expected)
        finally:
            c.close()
        self.assert_serving()

    def test_http2_oversized_header_block_ends_the_connection_gracefully(self):
        # A name or value over 64 KiB as sent, or a block of endless
        # CONTINUATION frames, cannot be decoded without ending the connection:
        # the streams before it are finished, GOAWAY names the last one, and
        # only then does the connection close.
        def field(n):
            return hpack_literal("x-big", "b" * n)

        def continuations(c, stream):
            block = request_block(DISCOVERY, extra=hpack_literal("x-many", "m" * 100))
            c.send(frame(HEADERS, 0, stream, block[:1]))
            for i in range(1, len(block)):
                c.send(frame(CONTINUATION, END_HEADERS if i == len(block) - 1 else 0, stream, block[i:i + 1]))

        cases = [("field of 70,000", lambda c, s: c.send_block(s, request_block(DISCOVERY, extra=field(70000)))),
                 ("100+ continuation frames", continuations)]
        for name, send_bad in cases:
            with self.subTest(name):
                c = H2(self.srv.port)
                try:
                    # At the limit exactly: served on the same connection.
                    c.send_block(1, request_block(DISCOVERY, extra=field(65536)))
                    self.assertTrue(c.pump(lambda c: c.ended(1)))
                    self.assertIn(b"GeneratePatches", c.body(1))
                    c.request(3, GENERATE, self.generate_body)
                    send_bad(c, 5)
                    self.assertTrue(c.pump(lambda c: c.closed, limit=15))
                    self.assertEqual(c.goaway(), (3, 0x9))  # last stream 3, COMPRESSION_ERROR
                    self.assertEqual(c.body(3), self.expected)
                    self.assertFalse(c.ended(5))
                finally:
                    c.close()
        self.assert_serving()

    # Both -----------------------------------------------------------------

    def test_long_requests_do_not_hold_up_others(self):
        # Two requests of a few thousand items run on the handler pool; the I/O
        # threads stay free for the others.
        request = json.loads(self.generate_body)
        items = request["items"]
        # Two of them stay within the class's 8 MiB body budget, their answers
        # within its memory budget.
        request["items"] = [dict(items[i % len(items)], uid="uid-%d" % i) for i in range(600)]
        big = json.dumps(request).encode()
        self.assertLess(2 * len(big), BUDGET)
        results = []

        def post(http):
            r = self.srv.post(GENERATE, big, http=http, timeout=120)
            results.append((r.status, r.json()["status"], len(r.json().get("items", []))))

        threads = [threading.Thread(target=post, args=(http,)) for http in ("1.1", "2")]
        for t in threads:
            t.start()
        time.sleep(0.3)
        for http in ("1.1", "2"):
            r = curl(self.srv.url(DISCOVERY), body=b"", http=http, timeout=5)
            self.assertEqual(r.status, 200)
        for t in threads:
            t.join(150)
        self.assertEqual(results, [(200, "Success", 600)] * 2)
        self.assert_serving()
        self.assert_memory_back(slack=128 << 20)


if __name__ == "__main__":
    unittest.main()
