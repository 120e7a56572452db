"""Byte-for-byte guard of what callers and operators see.

Every request in fixtures/guard/requests/ (a file name starting with
"generate-", "validate", "discover-variables" or "discovery" names the hook) is
sent in name order to one server at -v=0 and to one at -v=5. Each answer body
must equal fixtures/guard/responses/<name> byte for byte (at both
verbosities), and the server's whole log output, from start to shutdown, must
equal fixtures/guard/log-v<N>.txt.xz (read it with xzcat) once the parts that change from run to run are
masked: the time stamp, the process/thread id and the source line number of the
header, the listening port and the version of the build in the start-up line.

ORLAN_REGENERATE=1 rewrites the fixtures from the current answers and logs;
review the diff before committing it."""

import lzma
import os
import re
import unittest

from harness import DISCOVER_VARIABLES, DISCOVERY, GENERATE, VALIDATE, Server

HERE = os.path.dirname(os.path.abspath(__file__))
GUARD = os.path.join(HERE, "fixtures", "guard")
REQUESTS = os.path.join(GUARD, "requests")
RESPONSES = os.path.join(GUARD, "responses")
REGENERATE = bool(os.environ.get("ORLAN_REGENERATE"))

HOOKS = [("generate-", GENERATE), ("validate", VALIDATE), ("discover-variables", DISCOVER_VARIABLES),
         ("discovery", DISCOVERY)]

# "I1215 10:46:32.001250 18468 walker.cpp:56] " -> "I0000 00:00:00.000000 PID walker.cpp:N] "
HEADER = re.compile(rb"^([IWEF])\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ ([^ :]+):\d+\] ", re.M)


def hook_of(name):
    for prefix, path in HOOKS:
        if name.startswith(prefix):
            return path
    raise ValueError("no hook for request file " + name)


# The version the build stamped into the start-up line; the fixtures hold it empty.
VERSION = re.compile(rb'^(I[^\n]*"starting RuntimeExtension" logger="main" version=)"[^"\n]*"', re.M)


# The thread pools are sized to the machine's CPUs: the line is left out.
POOLS = re.compile(rb'^I[^\n]*"thread pools sized"[^\n]*\n', re.M)


def mask(log, port):
    log = POOLS.sub(b"", log, count=1)
    log = HEADER.sub(rb"\1 00:00:00.000000 PID \2:N] ", log)
    log = VERSION.sub(rb'\1""', log, count=1)
    return log.replace(b"port=%d" % port, b"port=PORT")


def check_or_write(test, path, actual, what):
    # The logs are kept xz-compressed: several megabytes of text, very repetitive.
    opener = lzma.open if path.endswith(".xz") else open
    if REGENERATE:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with opener(path, "wb") as f:
            f.write(actual)
    with opener(path, "rb") as f:
        expected = f.read()
    if actual != expected:
        # Show the first differing line rather than two large blobs.
        for n, (a, e) in enumerate(zip(actual.split(b"\n"), expected.split(b"\n")), 1):
            if a != e:
                test.fail("%s differs at line %d:\n  got:      %r\n  expected: %r" % (what, n, a[:600], e[:600]))
        test.fail("%s differs in length: got %d bytes, expected %d" % (what, len(actual), len(expected)))


class GuardTest(unittest.TestCase):
    def run_all(self, verbosity, passes=1):
        names = sorted(os.listdir(REQUESTS))
        self.assertTrue(names)
        answers = {}
        with Server(args=["-v=%d" % verbosity]) as srv:
            for p in range(passes):
                for i, name in enumerate(names):
                    with open(os.path.join(REQUESTS, name), "rb") as f:
                        body = f.read()
                    r = srv.post(hook_of(name), body, http="2" if (i + p) % 2 else "1.1")
                    self.assertEqual(r.status, 200, name)
                    if p == 0:
                        answers[name] = r.body
                    else:
                        self.assertEqual(r.body, answers[name], "answer to %s sent again" % name)
            self.assertEqual(srv.stop(), 0)
            with open(srv._log_path, "rb") as f:
                log = f.read()
            port = srv.port
        return answers, mask(log, port)

    def test_answers_and_logs_at_both_verbosities(self):
        for verbosity in (0, 5):
            with self.subTest(verbosity=verbosity):
                answers, log = self.run_all(verbosity)
                for name, body in answers.items():
                    check_or_write(self, os.path.join(RESPONSES, name), body, "answer to " + name)
                check_or_write(self, os.path.join(GUARD, "log-v%d.txt.xz" % verbosity), log,
                               "log at -v=%d" % verbosity)

    def test_requests_sent_again_answer_and_log_as_the_first_time(self):
        # The whole set twice to one server: the second pass, whose items the
        # server may give again from what it kept, answers and logs exactly as
        # the first, which the fixtures hold.
        answers, log = self.run_all(5, passes=2)
        for name, body in answers.items():
            check_or_write(self, os.path.join(RESPONSES, name), body, "answer to " + name)
        with lzma.open(os.path.join(GUARD, "log-v5.txt.xz"), "rb") as f:
            once = f.read().split(b"\n")
        start = next(i for i, line in enumerate(once) if b"Serving webhook server" in line) + 1
        end = next(i for i, line in enumerate(once) if b"Shutting down webhook server" in line)
        twice = once[:end] + once[start:end] + once[end:]
        if log.split(b"\n") != twice:
            for n, (a, e) in enumerate(zip(log.split(b"\n"), twice), 1):
                if a != e:
                    self.fail("log of two passes differs at line %d:\n  got:      %r\n  expected: %r" %
                              (n, a[:600], e[:600]))
            self.fail("log of two passes differs in length: got %d lines, expected %d" %
                      (len(log.split(b"\n")), len(twice)))


if __name__ == "__main__":
    unittest.main()
