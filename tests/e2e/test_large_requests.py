"""A GeneratePatches request of 10,000 items (the six templates of the realistic
cluster request, repeated): answered over HTTP/1.1 and HTTP/2 with one item per
request item, each with the patch its template gets alone, every log line of
every item written, and the server still serving afterwards."""

import base64
import json
import os

from harness import DISCOVERY, GENERATE, ServerTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
REQUEST = os.path.join(HERE, "..", "..", "bench", "generate_patches_request.json")
# Under the sanitizers (which check how the request is handled, not how large
# it may be) a fifth of the items: the same paths, at a fifth of the time.
ITEMS = 2000 if os.environ.get("ORLAN_E2E_SANITIZED") else 10000
TIMEOUT = 300  # seconds for one request; a loaded or sanitized build is slow


def large_request(base, n):
    shapes = base["items"]
    items = []
    for i in range(n):
        item = dict(shapes[i % len(shapes)])
        item["uid"] = "%s-%d" % (item["uid"], i)
        items.append(item)
    return dict(base, items=items)


class LargeRequestTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(REQUEST) as f:
            cls.base = json.load(f)
        cls.body = json.dumps(large_request(cls.base, ITEMS), separators=(",", ":")).encode()

    def test_ten_thousand_items_over_both_protocols(self):
        # The patch each of the six templates gets in the small request.
        small = self.srv.post(GENERATE, json.dumps(self.base), timeout=TIMEOUT)
        self.assertEqual(small.status, 200)
        expected = {i["uid"]: i["patch"] for i in small.json()["items"]}
        self.assertEqual(len(expected), len(self.base["items"]))

        answers = {}
        for http in ("1.1", "2"):
            with self.subTest(http=http):
                resp = self.srv.post(GENERATE, self.body, http=http, timeout=TIMEOUT)
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.protocol, "2" if http == "2" else "1.1")
                answer = resp.json()
                self.assertEqual(answer["status"], "Success", answer.get("message"))
                self.assertNotIn("message", answer)
                items = answer["items"]
                self.assertEqual(len(items), ITEMS)
                for i, item in enumerate(items):
                    shape = self.base["items"][i % len(self.base["items"])]["uid"]
                    self.assertEqual(item["uid"], "%s-%d" % (shape, i))
                    self.assertEqual(item["patchType"], "JSONPatch")
                    if item["patch"] != expected[shape]:
                        self.fail("item %s: patch differs from the one of %s alone" % (item["uid"], shape))
                json.loads(base64.b64decode(items[0]["patch"]))
                answers[http] = resp.body
        self.assertEqual(answers["1.1"], answers["2"], "the same request must give the same bytes")

        # Still serving, on a new connection.
        self.assertIsNone(self.srv.proc.poll())
        self.assertEqual(self.srv.post(DISCOVERY, "{}").status, 200)

        # Each item's lines were written once: the small request, then twice the large one.
        holder_lines = 0
        with open(self.srv._log_path, "rb") as f:
            for line in f:
                if b'] "HolderRef: ' in line:
                    holder_lines += 1
        self.assertEqual(holder_lines, len(self.base["items"]) + 2 * ITEMS)


if __name__ == "__main__":
    import unittest

    unittest.main()
