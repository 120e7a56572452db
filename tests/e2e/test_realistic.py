"""A whole cluster in one GeneratePatches request: the control plane (v1beta1),
Linux and Windows worker pools, the cluster template and the control-plane and
worker machine templates (one of them v1beta1), with every cluster variable
set. Each returned patch must apply strictly to the template that was sent, and
the results must match the reviewed documents in tests/golden/realistic/.

ORLAN_REGENERATE=1 rewrites those documents from the current answers; review
the diff before committing it."""

import base64
import json
import os
import unittest

from harness import GENERATE, GOLDEN, Server
from jsonpatch import apply_patch

HERE = os.path.dirname(os.path.abspath(__file__))
REQUEST = os.path.join(HERE, "..", "..", "bench", "generate_patches_request.json")
FIXTURES = os.path.join(GOLDEN, "realistic")


class RealisticClusterTest(unittest.TestCase):
    def test_every_template_of_a_cluster(self):
        with open(REQUEST) as f:
            body = f.read()
        request = json.loads(body)
        with Server() as srv:
            responses = [srv.post(GENERATE, body, http=http) for http in ("2", "1.1")]
        self.assertEqual(responses[0].body, responses[1].body, "the same request must give the same bytes")
        resp = responses[0].json()
        self.assertEqual(resp["status"], "Success", resp.get("message"))
        objects = {i["uid"]: i["object"] for i in request["items"]}
        self.assertEqual([i["uid"] for i in resp["items"]], list(objects))
        for item in resp["items"]:
            self.assertEqual(item["patchType"], "JSONPatch")
            ops = json.loads(base64.b64decode(item["patch"]))
            self.assertTrue(ops, item["uid"])
            patched = apply_patch(objects[item["uid"]], ops)
            path = os.path.join(FIXTURES, item["uid"] + ".json")
            if os.environ.get("ORLAN_REGENERATE"):
                with open(path, "w") as f:
                    json.dump(patched, f, indent=2, ensure_ascii=False)
                    f.write("\n")
            with open(path) as f:
                expected = json.load(f)
            self.assertEqual(patched, expected, item["uid"])


if __name__ == "__main__":
    unittest.main()
