"""GeneratePatches and DiscoverVariables over HTTPS, HTTP/1.1 and HTTP/2."""

import base64
import json
import os
import unittest

from harness import DISCOVER_VARIABLES, GENERATE, Server

HERE = os.path.dirname(os.path.abspath(__file__))
CATALOGUE = os.path.join(HERE, "..", "..", "resources", "variables", "orlan.json")

KCT_V1BETA1 = {
    "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
    "kind": "KubeadmConfigTemplate",
    "metadata": {"name": "workers"},
    "spec": {"template": {"spec": {"preKubeadmCommands": ["echo hi"], "unknownField": {"kept": []}}}},
}
KCP_V1BETA2 = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta2",
    "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "cp"},
    "spec": {"template": {"spec": {"kubeadmConfigSpec": {"clusterConfiguration": {"apiServer": {
        "extraArgs": [{"name": "b", "value": "2"}, {"name": "a", "value": "1"}]}}}}}},
}


def item(uid, obj, holder_api_version="cluster.x-k8s.io/v1beta2"):
    return {
        "uid": uid,
        "holderReference": {"apiVersion": holder_api_version, "kind": "MachineDeployment", "namespace": "default",
                            "name": "md-0", "fieldPath": "spec.template"},
        "object": obj,
    }


def request(items, flavor="orlans", version="v1.2.0"):
    return json.dumps({"apiVersion": "hooks.runtime.cluster.x-k8s.io/v1alpha1", "kind": "GeneratePatchesRequest",
                       "settings": {"flavor": flavor, "version": version}, "items": items})


def patch_of(resp_item):
    return json.loads(base64.b64decode(resp_item["patch"]))


class GeneratePatchesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def generate(self, body, http):
        r = self.server.post(GENERATE, body, http=http)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.protocol, http)
        return r.json()

    def test_walks_items_in_order_over_both_protocols(self):
        body = request([
            item("1", KCT_V1BETA1),
            item("2", {"apiVersion": "zelmar.infrastructure.cluster.x-k8s.io/v1beta1", "kind": "ZelmarMachineTemplate"}),
            item("3", {"apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1", "kind": "KubeadmConfig", "spec": {}}),
            item("4", {"apiVersion": "infrastructure.cluster.x-k8s.io/v1beta1", "kind": "NorvaneMachineTemplate",
                       "spec": {"template": {"spec": {"numCPUs": 2}}}}),
        ])
        for http in ("1.1", "2"):
            resp = self.generate(body, http)
            self.assertEqual(resp["status"], "Success")
            self.assertEqual(resp["kind"], "GeneratePatchesResponse")
            self.assertEqual([i["uid"] for i in resp["items"]], ["1", "3", "4"])
            for i in resp["items"]:
                self.assertEqual(i["patchType"], "JSONPatch")
                self.assertEqual(patch_of(i), [])

    def test_holder_api_version_with_two_slashes_fails(self):
        resp = self.generate(request([item("1", KCT_V1BETA1, "a/b/c")]), "2")
        self.assertEqual(resp["status"], "Failure")
        self.assertEqual(resp["message"], 'error generating patches - HolderReference apiVersion "a/b/c" is not in '
                                          'valid format: unexpected GroupVersion string: a/b/c')

    def test_unparsable_version_is_refused(self):
        for version, message in (("1.3", "semver: Parse(1.3): No Major.Minor.Patch elements found"),
                                 ("", "semver: Parse(): Version string empty")):
            resp = self.generate(request([item("1", KCT_V1BETA1)], flavor="orlan", version=version), "1.1")
            self.assertEqual(resp["status"], "Failure")
            self.assertEqual(resp["message"], message)
            self.assertNotIn("items", resp)

    def test_v1beta2_argument_lists_come_back_sorted(self):
        resp = self.generate(request([item("1", KCP_V1BETA2)], flavor="orlan", version="1.1.0"), "2")
        self.assertEqual(resp["status"], "Success")
        ops = patch_of(resp["items"][0])
        from jsonpatch import apply_patch
        patched = apply_patch(KCP_V1BETA2, ops)
        args = patched["spec"]["template"]["spec"]["kubeadmConfigSpec"]["clusterConfiguration"]["apiServer"]["extraArgs"]
        self.assertEqual(args, [{"name": "a", "value": "1"}, {"name": "b", "value": "2"}])

    def test_identical_requests_give_identical_bodies(self):
        body = request([item("1", KCT_V1BETA1), item("2", KCP_V1BETA2)], flavor="orlan", version="v1.2.0")
        first = self.server.post(GENERATE, body, http="2").body
        for http in ("1.1", "2"):
            self.assertEqual(self.server.post(GENERATE, body, http=http).body, first)


class DiscoverVariablesTest(unittest.TestCase):
    def test_lists_by_flavor(self):
        with open(CATALOGUE) as f:
            catalogue = json.load(f)
        with Server() as srv:
            for http in ("1.1", "2"):
                full = srv.post(DISCOVER_VARIABLES, json.dumps({"settings": {"flavor": "orlan"}}), http=http).json()
                self.assertEqual(full["status"], "Success")
                self.assertEqual(full["kind"], "DiscoverVariablesResponse")
                self.assertEqual(len(full["variables"]), 39)
                for got, want in zip(full["variables"], catalogue):
                    self.assertEqual(got, want, want["name"])
            for flavor in ("orlans", "marl"):
                short = srv.post(DISCOVER_VARIABLES, json.dumps({"settings": {"flavor": flavor}}), http="2").json()
                self.assertEqual([v["name"] for v in short["variables"]], ["kubeadmControlPlaneMaxSurge"])
            for body in ("{}", json.dumps({"settings": {"flavor": "Orlan"}})):
                none = srv.post(DISCOVER_VARIABLES, body, http="1.1").json()
                self.assertEqual(none["status"], "Success")
                self.assertFalse(none.get("variables"))


if __name__ == "__main__":
    unittest.main()
