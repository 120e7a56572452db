"""Deep and long request data end to end. The server runs with a 1 MiB stack
(see harness.Server): JSON nested up to the depth limit is served, deeper JSON
is answered with a clear Failure, and a 100,000-digit text that ends up in the
kube-vip manifest is written quoted. After each request the process must still
be alive and serve an ordinary request."""

import base64
import copy
import json
import unittest

import test_network as network
from harness import DISCOVER_VARIABLES, DISCOVERY, GENERATE, ServerTestCase
from jsonpatch import apply_patch

PROTOCOLS = ("1.1", "2")

# The deepest nesting of arrays and objects the server accepts in a body.
MAX_DEPTH = 128

DEPTH_ERROR = "error unmarshalling request: JSON nesting depth exceeds the limit of %d levels" % MAX_DEPTH


def depth(value):
    """Nesting depth of a JSON value: 0 for a scalar, 1 for [] or {}."""
    if isinstance(value, dict):
        return 1 + max((depth(v) for v in value.values()), default=0)
    if isinstance(value, list):
        return 1 + max((depth(v) for v in value), default=0)
    return 0


def nested(levels, leaf="end"):
    """`levels` objects and arrays nested in turn around `leaf`."""
    value = leaf
    for i in range(levels):
        value = {"k%d" % i: value} if i % 2 else [value]
    return value


def deepen(request, container, key, total):
    """Sets container[key] to a nested value so that the request is `total` deep."""
    levels = 0
    container[key] = nested(levels)
    while depth(request) < total:
        levels += 1
        container[key] = nested(levels)
    assert depth(request) == total, (depth(request), total)


def fresh_request():
    """The IPv4 request of the network tests, as a copy of its own to change."""
    return copy.deepcopy(network.request("ipv4"))


def kubeadm_config(request):
    return request["items"][0]["object"]["spec"]["template"]["spec"]["kubeadmConfigSpec"]


def variable(request, name):
    return next(v for v in request["variables"] if v["name"] == name)


class DeepAndLongRequests(ServerTestCase):

    def assert_still_serving(self, http):
        self.assertIsNone(self.srv.proc.poll(), "the server exited:\n" + self.srv.log()[-2000:])
        r = self.srv.post(DISCOVERY, http=http)
        self.assertEqual((r.status, r.protocol), (200, http))
        self.assertEqual(r.json()["kind"], "DiscoveryResponse")

    def post(self, path, body, http):
        r = self.srv.post(path, body=body, http=http, timeout=60)
        self.assertEqual((r.status, r.protocol), (200, http))
        return r.json()

    def generate(self, request, http):
        """The templates of the request with the returned patches applied."""
        doc = self.post(GENERATE, json.dumps(request), http)
        self.assertEqual(doc["status"], "Success", doc.get("message"))
        out = {}
        for sent, item in zip(request["items"], doc["items"]):
            ops = json.loads(base64.b64decode(item["patch"]))
            out[item["uid"]] = apply_patch(copy.deepcopy(sent["object"]), ops)
        return out

    def test_bodies_deeper_than_the_limit_get_a_clear_failure(self):
        cases = {
            "array just over": "[" * (MAX_DEPTH + 1) + "]" * (MAX_DEPTH + 1),
            "object just over": '{"a":' * (MAX_DEPTH + 1) + "1" + "}" * (MAX_DEPTH + 1),
            "100000 levels": "[" * 100000 + "]" * 100000,
            "100000 levels, never closed": '{"items":' + "[" * 100000,
        }
        for http in PROTOCOLS:
            for name, body in cases.items():
                for path in (GENERATE, DISCOVER_VARIABLES):
                    with self.subTest(http=http, case=name, path=path):
                        doc = self.post(path, body, http)
                        self.assertEqual((doc["status"], doc["message"]), ("Failure", DEPTH_ERROR))
                        self.assert_still_serving(http)

    def test_template_just_over_the_limit_gets_a_clear_failure(self):
        request = fresh_request()
        deepen(request, kubeadm_config(request), "deep", MAX_DEPTH + 1)
        for http in PROTOCOLS:
            with self.subTest(http=http):
                doc = self.post(GENERATE, json.dumps(request), http)
                self.assertEqual((doc["status"], doc["message"]), ("Failure", DEPTH_ERROR))
                self.assert_still_serving(http)

    def test_bodies_at_the_limit_are_served(self):
        # A bare array is no request: an ordinary Failure, not the depth one.
        for http in PROTOCOLS:
            with self.subTest(http=http, case="array"):
                doc = self.post(GENERATE, "[" * MAX_DEPTH + "]" * MAX_DEPTH, http)
                self.assertEqual(doc["status"], "Failure")
                self.assertTrue(doc["message"].startswith("error unmarshalling request: "), doc["message"])
                self.assertNotIn("depth", doc["message"])
                self.assert_still_serving(http)
        # A template nested to the limit is patched, the deep part left alone.
        request = fresh_request()
        deepen(request, kubeadm_config(request), "deep", MAX_DEPTH)
        for http in PROTOCOLS:
            with self.subTest(http=http, case="template"):
                out = self.generate(request, http)
                spec = out["cp"]["spec"]["template"]["spec"]["kubeadmConfigSpec"]
                self.assertEqual(spec["deep"], kubeadm_config(request)["deep"])
                self.assertIn("/etc/kubernetes/manifests/kube-vip.yaml", [f["path"] for f in spec["files"]])
                self.assert_still_serving(http)

    def test_deep_variables_and_templates_are_served(self):
        # Just under the limit everywhere the values are walked: the template
        # (copied, patched and diffed), variables the patches read back from
        # text (DOVAN_DATA, builtin, network) and one nobody reads.
        request = fresh_request()
        near = MAX_DEPTH - 1
        deepen(request, kubeadm_config(request), "deep", near)
        deepen(request, request["items"][2]["object"]["spec"]["template"]["spec"], "deep", near)
        dovan = variable(request, "DOVAN_DATA")["value"]
        deepen(request, dovan[next(iter(dovan))]["kubernetesSpec"], "deep", near)
        deepen(request, variable(request, "builtin")["value"]["cluster"], "deep", near)
        request["variables"].append({"name": "network", "value": {}})
        deepen(request, variable(request, "network")["value"], "deep", near)
        request["variables"].append({"name": "unused", "value": None})
        deepen(request, variable(request, "unused"), "value", near)
        plain = self.generate(fresh_request(), "1.1")
        for http in PROTOCOLS:
            with self.subTest(http=http):
                out = self.generate(request, http)
                for uid, item in zip(("cp", "md"), (request["items"][0], request["items"][2])):
                    spec = out[uid]["spec"]["template"]["spec"]
                    sent = item["object"]["spec"]["template"]["spec"]
                    if uid == "cp":
                        spec, sent = spec["kubeadmConfigSpec"], sent["kubeadmConfigSpec"]
                    self.assertEqual(spec.pop("deep"), sent["deep"])
                    # Otherwise the same patches as without the deep values.
                    plain_spec = plain[uid]["spec"]["template"]["spec"]
                    self.assertEqual(spec, plain_spec.get("kubeadmConfigSpec", plain_spec) if uid == "cp"
                                     else plain_spec)
                self.assert_still_serving(http)

    def test_long_number_texts_reach_the_kube_vip_manifest_quoted(self):
        digits = "7" * 100000
        for name, line in (("apiServerEndpoint", "    - name: address\n      value: \"%s\"\n" % digits),
                           ("vipNetworkInterface", "    - name: vip_interface\n      value: \"%s\"\n" % digits)):
            request = fresh_request()
            variable(request, name)["value"] = digits
            for http in PROTOCOLS:
                with self.subTest(http=http, variable=name):
                    out = self.generate(request, http)
                    files = out["cp"]["spec"]["template"]["spec"]["kubeadmConfigSpec"]["files"]
                    manifest = next(f["content"] for f in files
                                    if f["path"] == "/etc/kubernetes/manifests/kube-vip.yaml")
                    self.assertIn(line, manifest)
                    if network.yaml is not None:
                        pod = network.yaml.safe_load(manifest)
                        env = {e["name"]: e["value"] for e in pod["spec"]["containers"][0]["env"]}
                        self.assertEqual(env["address" if name == "apiServerEndpoint" else "vip_interface"], digits)
                    self.assert_still_serving(http)


if __name__ == "__main__":
    unittest.main()
