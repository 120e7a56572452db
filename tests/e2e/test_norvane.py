"""Infrastructure templates end to end: one GeneratePatches request holding the
cluster template and the machine templates of the control plane (sent as
infrastructure v1beta1), a Linux worker pool and a Windows worker pool, sent to
the real binary over TLS (HTTP/1.1 and HTTP/2). Every returned JSON Patch,
applied with a strict RFC 6902 applier to the template that was sent, must give
the expected document under tests/golden/norvane/.

The machine templates reach the control-plane or the worker patch list by the
item's builtin.controlPlane.version, which the topology controller sends only
with the control plane's templates."""

import base64
import copy
import json
import os
import unittest

from harness import GENERATE, GOLDEN, ServerTestCase
from jsonpatch import apply_patch

PROTOCOLS = ("1.1", "2")
FIXTURES = os.path.join(GOLDEN, "norvane")


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return json.load(f)


CONTROL_PLANE_BUILTIN = {"controlPlane": {"version": "v1.30.2", "replicas": 3, "name": "demo-cp"}}


def worker_builtin(cls, name):
    return {"machineDeployment": {"version": "v1.30.2", "class": cls, "name": name, "topologyName": "md-0",
                                  "replicas": 2}}


# Each item: fixture name, holder reference, the item's own variables.
ITEMS = [
    ("cluster",
     {"apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "Cluster", "namespace": "clusters", "name": "demo",
      "fieldPath": "spec.infrastructureRef"},
     {}),
    ("machine-control-plane",
     {"apiVersion": "controlplane.cluster.x-k8s.io/v1beta1", "kind": "KubeadmControlPlane",
      "namespace": "clusters", "name": "demo-cp", "fieldPath": "spec.machineTemplate.infrastructureRef"},
     {"builtin": CONTROL_PLANE_BUILTIN}),
    ("machine-worker",
     {"apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "MachineDeployment", "namespace": "clusters",
      "name": "demo-md-0", "fieldPath": "spec.template.spec.infrastructureRef"},
     {"builtin": worker_builtin("orlan-worker", "demo-md-0")}),
    # The Windows pool overrides the network variable: addresses from a pool, no DHCP.
    ("machine-worker-windows",
     {"apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "MachineDeployment", "namespace": "clusters",
      "name": "demo-win-0", "fieldPath": "spec.template.spec.infrastructureRef"},
     {"builtin": worker_builtin("orlan-worker-windows", "demo-win-0"),
      "network": {"addressesFromPools": [{"apiGroup": "ipam.cluster.x-k8s.io", "kind": "InClusterIPPool",
                                          "name": "demo-windows-pool"}],
                  "dhcp4": False}}),
]


def as_list(values):
    return [{"name": k, "value": v} for k, v in values.items()]


def request(variables=None, items=None):
    items = ITEMS if items is None else items
    return {
        "apiVersion": "hooks.runtime.cluster.x-k8s.io/v1alpha1",
        "kind": "GeneratePatchesRequest",
        "settings": {"flavor": "orlan", "version": "v1.3.0"},
        "variables": as_list(fixture("variables.json") if variables is None else variables),
        "items": [{"uid": "uid-" + name, "holderReference": holder,
                   "object": fixture(name + ".template.json"), "variables": as_list(item_vars)}
                  for name, holder, item_vars in items],
    }


class NorvaneTemplates(ServerTestCase):

    def generate(self, body, http):
        r = self.srv.post(GENERATE, body=json.dumps(body), http=http)
        self.assertEqual((r.status, r.protocol), (200, http))
        return r.json()

    def patches(self, body, http):
        doc = self.generate(body, http)
        self.assertEqual(doc["status"], "Success", doc.get("message"))
        out = {}
        for item in doc["items"]:
            self.assertEqual(item["patchType"], "JSONPatch")
            out[item["uid"]] = json.loads(base64.b64decode(item["patch"]))
        return out

    def test_patches_give_the_expected_templates(self):
        for http in PROTOCOLS:
            patches = self.patches(request(), http)
            self.assertEqual(sorted(patches), sorted("uid-" + name for name, _, _ in ITEMS))
            for name, _, _ in ITEMS:
                with self.subTest(http=http, template=name):
                    patched = apply_patch(fixture(name + ".template.json"), patches["uid-" + name])
                    self.assertEqual(patched, fixture(name + ".expected.json"))

    def test_machine_template_without_control_plane_version_takes_the_worker_list(self):
        # Without builtin.controlPlane.version the template takes the worker
        # list, whose first patch then misses the machine deployment's version.
        items = [("machine-control-plane", ITEMS[1][1], {})]
        doc = self.generate(request(items=items), "2")
        self.assertEqual(doc["status"], "Failure")
        self.assertEqual(doc["message"], "error patching NorvaneMachineTemplate, failed to apply patch "
                                         "WorkerMachineTemplate: could not load machineDeployment version variable")

    def test_failing_entries_are_combined_and_the_request_fails(self):
        variables = copy.deepcopy(fixture("variables.json"))
        del variables["domara"]["network"]
        variables["DOVAN_DATA"] = {"v1.29.6": variables["DOVAN_DATA"]["v1.29.6"]}
        doc = self.generate(request(variables=variables, items=[ITEMS[1]]), "1.1")
        self.assertEqual(doc["status"], "Failure")
        self.assertEqual(doc["message"],
                         "[error patching NorvaneMachineTemplate, failed to apply patch ControlPlaneMachineTemplate: "
                         "failed to process DOVAN_DATA template for cp: can not find dovanData for version v1.30.2, "
                         "error patching NorvaneMachineTemplate, failed to apply patch "
                         "ControlPlaneNetworkConfiguration: The Domara network name (`.domara.network`) is required]")

    def test_other_flavors_leave_the_templates_unchanged(self):
        body = request()
        body["settings"]["flavor"] = "orlans"
        patches = self.patches(body, "1.1")
        self.assertEqual(list(patches.values()), [[]] * len(ITEMS))


if __name__ == "__main__":
    unittest.main()
