"""Nothing a request computes outlives it: one server sent different clusters
in turn, and the same cluster with one value changed, answers and logs each
request exactly as a server that never saw another request does.

The clusters are the realistic request and variants of it that change what the
patches write from variables (names, endpoint, image tag, proxy, labels, pod
security levels), each sent first to a fresh server of its own for the
reference, then all of them round robin to one server, over HTTP/1.1 and
HTTP/2 in turn."""

import os
import re
import unittest

from harness import GENERATE, Server

HERE = os.path.dirname(os.path.abspath(__file__))
REQUEST = os.path.join(HERE, "..", "..", "bench", "generate_patches_request.json")

# "I1215 10:46:32.001250 18468 walker.cpp:56] " -> "I walker.cpp] "
HEADER = re.compile(r"^([IWEF])\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ ([^ :]+):\d+\] ", re.M)


def variants(base):
    def changed(*pairs):
        body = base
        for old, new in pairs:
            assert old in body, old
            body = body.replace(old, new)
        return body

    return {
        "cluster a": base,
        "cluster b": changed(("prod", "c0007"), ("orlan-clusters", "ns-0007"), ("10.20.0.10", "10.20.0.8"),
                             ("zone-a", "zone-7"), ('"general"', '"pool-0007"')),
        "endpoint": changed(("10.20.0.10", "10.20.0.99")),
        "kube-vip tag": changed(('"imageTag": "v0.8.7"', '"imageTag": "v0.8.9"')),
        "proxy": changed(("http://proxy.corp.example:3128", "http://proxy2.corp.example:3128")),
        "node pool label": changed(('"general"', '"batch"')),
        "pod security baseline": changed(('"enforce": "baseline"', '"deactivated": false, "enforce": "baseline"')),
        "pod security restricted": changed(('"enforce": "baseline"', '"deactivated": false, "enforce": "restricted"')),
    }


class FreshAnswersTest(unittest.TestCase):
    maxDiff = None

    def exchange(self, srv, body, http):
        """The answer to one request and the lines the server logged for it."""
        before = len(srv.log())
        r = srv.post(GENERATE, body, http=http)
        self.assertEqual(r.status, 200)
        return r.body, HEADER.sub(r"\1 \2] ", srv.log()[before:])

    def test_each_request_is_answered_afresh(self):
        with open(REQUEST) as f:
            bodies = variants(f.read())
        expected = {}
        for name, body in bodies.items():
            with Server() as srv:
                expected[name] = self.exchange(srv, body, "1.1")
            self.assertIn(b'"status":"Success"', expected[name][0], name)
        answers = [answer for answer, _ in expected.values()]
        self.assertEqual(len(set(answers)), len(answers), "every variant must change the answer")

        with Server() as srv:
            n = 0
            for rnd in range(3):
                for name, body in bodies.items():
                    http = "2" if n % 2 else "1.1"
                    n += 1
                    answer, lines = self.exchange(srv, body, http)
                    self.assertEqual(answer, expected[name][0], "%s, round %d, HTTP/%s" % (name, rnd, http))
                    self.assertEqual(lines, expected[name][1], "%s, round %d, HTTP/%s" % (name, rnd, http))
            self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    unittest.main()
