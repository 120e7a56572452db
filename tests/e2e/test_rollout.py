"""Rolling updates: with --shutdown-delay the process goes on accepting and
serving after SIGTERM while /readyz already answers 503, so that callers
routed here until the endpoints update lose nothing; the drain follows."""

import http.client
import os
import signal
import ssl
import threading
import time
import unittest

import harness
from harness import DISCOVER_VARIABLES, VALIDATE
from test_metrics import ObservedServer

DELAY = 4.0
# Calls start until this long after the signal: well inside the delay, so that
# each one is accepted and handshaken before the listener closes.
WINDOW = 2.5


class ShutdownDelay(unittest.TestCase):
    def test_calls_during_the_delay_all_succeed_under_load(self):
        with ObservedServer(args=["--shutdown-delay=%gs" % DELAY]) as srv:
            results = []  # (time the call started, outcome or exception)
            lock = threading.Lock()
            stop_at = [float("inf")]

            def record(started, outcome):
                with lock:
                    results.append((started, outcome))

            def new_connections(n):
                # A new TLS connection per call, HTTP/1.1 and HTTP/2 in turn.
                i = 0
                while time.monotonic() < stop_at[0]:
                    started = time.monotonic()
                    try:
                        r = srv.post(VALIDATE if i % 2 else DISCOVER_VARIABLES, '{"settings":{"flavor":"orlan"}}',
                                     http="2" if (i + n) % 2 else "1.1", timeout=20)
                        record(started, r.json().get("status"))
                    except Exception as e:  # reported below
                        record(started, e)
                    i += 1

            def kept_connection():
                # One HTTP/1.1 connection kept alive across the signal, to the address itself
                # (a machine may not resolve "localhost": the certificate names 127.0.0.1 too).
                ctx = ssl.create_default_context(cafile=os.path.join(srv.cert_dir, "tls.crt"))
                conn = http.client.HTTPSConnection("127.0.0.1", srv.port, context=ctx, timeout=20)
                try:
                    while time.monotonic() < stop_at[0]:
                        started = time.monotonic()
                        try:
                            conn.request("POST", VALIDATE, body=b"{}", headers={"Content-Type": "application/json"})
                            resp = conn.getresponse()
                            body = resp.read()
                            record(started, "Success" if resp.status == 200 and b'"Success"' in body else body)
                        except Exception as e:  # reported below
                            record(started, e)
                            return
                finally:
                    conn.close()

            threads = [threading.Thread(target=new_connections, args=(n,)) for n in range(3)]
            threads.append(threading.Thread(target=kept_connection))
            for t in threads:
                t.start()
            deadline = time.monotonic() + 20
            while len(results) < 20 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(srv.probe("/readyz")[0], 200)
            signalled = time.monotonic()
            srv.signal(signal.SIGTERM)
            stop_at[0] = signalled + WINDOW
            # Not ready from the signal on, while the port still serves.
            status = srv.probe("/readyz")
            deadline = time.monotonic() + 2
            while status[0] != 503 and time.monotonic() < deadline:
                time.sleep(0.05)
                status = srv.probe("/readyz")
            self.assertEqual(status, (503, "not ready: shutting down\n"))
            for t in threads:
                t.join(60)
            self.assertEqual(srv.wait(timeout=70), 0)
            waited = time.monotonic() - signalled

            failed = [(round(t - signalled, 3), o) for t, o in results if o != "Success"]
            self.assertEqual(failed, [])
            after = sum(1 for t, _ in results if t >= signalled)
            self.assertGreater(after, 10, "calls made during the delay")
            # The drain began only once the delay was over.
            self.assertGreaterEqual(waited, DELAY - 0.1)
            log = srv.log()
            self.assertIn("Delaying the shutdown of the webhook server; serving on meanwhile", log)
            self.assertIn('delay="4s"', log)
            self.assertLess(log.index("Delaying the shutdown"), log.index("Shutting down webhook server"))

    def test_a_second_signal_during_the_delay_exits_at_once(self):
        with ObservedServer(args=["--shutdown-delay=60s"]) as srv:
            srv.signal(signal.SIGTERM)
            deadline = time.monotonic() + 10
            while "Delaying the shutdown" not in srv.log() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(srv.post(VALIDATE).json()["status"], "Success")
            srv.signal(signal.SIGTERM)
            self.assertEqual(srv.wait(timeout=10), 1)


if __name__ == "__main__":
    unittest.main()
