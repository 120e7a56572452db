"""HTTP proxy, package repository and node labels end to end: one
GeneratePatches request with the control-plane template (v1beta1 and v1beta2),
two Linux worker pools and a Windows worker pool, with proxy, trust, package
repository and labels set, sent to the real binary over TLS (HTTP/1.1 and
HTTP/2). The returned JSON Patches, applied with a strict RFC 6902 applier to
the templates that were sent, must give the drop-ins, certificates and
pre-kubeadm commands in catalogue order and the node labels; the Windows pool
must come out exactly as it does without these variables. Other families patch
the same templates, so the lists are checked where these patches write: the
tail of `files` and one contiguous run of `preKubeadmCommands`."""

import base64
import copy
import json
import unittest

from harness import GENERATE, ServerTestCase
from jsonpatch import apply_patch

PROTOCOLS = ("1.1", "2")
VERSION = "v1.31.1"

PROXY = {"httpProxy": "http://proxy.corp.example:3128", "httpsProxy": "http://proxy.corp.example:3128",
         "noProxy": ["*.corp.example", "registry.example.com", "registry.example.com"], "systemWide": True}
TRUST = {"additionalTrustedCAs": [{"name": "proxy", "data": "UFJPWFktQ0E="},
                                  {"name": "imageRepository", "data": "UkVHLUNB"}]}
REPOSITORY_CA = "WUVMVC1DQQ=="

# Sorted, without the duplicate, with the cluster's pod and service CIDRs.
NO_PROXY = ("*.corp.example,.svc,.svc.cluster.local,10.96.0.0/12,127.0.0.1,192.168.0.0/16,localhost,"
            "registry.example.com")
DROP_IN = ('[Service]\nEnvironment="HTTP_PROXY=http://proxy.corp.example:3128"\n'
           'Environment="HTTPS_PROXY=http://proxy.corp.example:3128"\n'
           'Environment="NO_PROXY=' + NO_PROXY + '"')

FILES = [
    {"path": "/etc/systemd/system/containerd.service.d/http-proxy.conf", "owner": "root:root",
     "permissions": "0640", "content": DROP_IN},
    {"path": "/usr/lib/systemd/system/kubelet.service.d/http-proxy.conf", "owner": "root:root",
     "permissions": "0640", "content": DROP_IN},
    {"path": "/etc/ssl/certs/orlan-custom-ca.pem", "permissions": "0444", "encoding": "base64",
     "content": "UFJPWFktQ0E="},
    {"path": "/etc/ssl/certs/private-yelt-repository-ca.pem", "permissions": "0444", "encoding": "base64",
     "content": REPOSITORY_CA},
]

# The NO_PROXY text holds "*", so it is written as one quoted shell word.
QUOTED_NO_PROXY = "'" + NO_PROXY + "'"
PROFILE_NO_PROXY = "printf '%s\\n' 'export NO_PROXY='\"'\"'" + NO_PROXY + "'\"'\"''"
COMMANDS = [
    # HTTP proxy
    "systemctl daemon-reload",
    "export HTTP_PROXY=http://proxy.corp.example:3128",
    "export HTTPS_PROXY=http://proxy.corp.example:3128",
    "export NO_PROXY=" + QUOTED_NO_PROXY,
    # the proxy CA
    "! which rehash_ca_certificates.sh 2>/dev/null || rehash_ca_certificates.sh",
    "! which update-ca-certificates 2>/dev/null || (mv /etc/ssl/certs/orlan-custom-ca.pem "
    "/usr/local/share/ca-certificates/orlan-custom-ca.crt && update-ca-certificates)",
    "! which update-ca-trust 2>/dev/null || (update-ca-trust force-enable && mv /etc/ssl/certs/orlan-custom-ca.pem "
    "/etc/pki/ca-trust/source/anchors/orlan-custom-ca.crt && update-ca-trust extract)",
    # the package repository: default folder removed, then the custom repository
    "rm -rf /etc/yum.repos.d/*",
    "! which rehash_ca_certificates.sh 2>/dev/null || rehash_ca_certificates.sh",
    "rm -rf /etc/yum.repos.d/*",
    # system-wide proxy
    'echo "export HTTP_PROXY=http://proxy.corp.example:3128" >> /etc/profile',
    'echo "export HTTPS_PROXY=http://proxy.corp.example:3128" >> /etc/profile',
    PROFILE_NO_PROXY + " >> /etc/profile",
    'echo "export HTTP_PROXY=http://proxy.corp.example:3128" >> /etc/environment',
    'echo "export HTTPS_PROXY=http://proxy.corp.example:3128" >> /etc/environment',
    # pam_env reads /etc/environment without shell rules: the value as it is.
    "printf '%s\\n' 'export NO_PROXY=" + NO_PROXY + "' >> /etc/environment",
]

RELEASE_LABELS = "orlan.example/flavor=orlan,orlan.example/release=1.3.0"
CONTROL_PLANE_LABELS = RELEASE_LABELS + ",tier=control-plane,zone=a"
TEXT_POOL_LABELS = RELEASE_LABELS + ",env=prod,role=db"
OBJECT_POOL_LABELS = RELEASE_LABELS + ",gpu=,role=cache"

CONTROL_PLANE_V1BETA1 = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta1",
    "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "orlan-control-plane", "namespace": "clusters"},
    "spec": {"template": {"spec": {"kubeadmConfigSpec": {
        "files": [{"path": "/etc/orlan/release", "owner": "root:root", "content": "1.3.0"}],
        "preKubeadmCommands": ["hostnamectl set-hostname '{{ ds.meta_data.hostname }}'"],
        "initConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"node-labels": "old=1"}}},
        "joinConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"node-labels": "x=y"}}},
    }}}},
}

CONTROL_PLANE_V1BETA2 = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta2",
    "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "orlan-control-plane-v1beta2", "namespace": "clusters"},
    "spec": {"template": {"spec": {"kubeadmConfigSpec": {
        "preKubeadmCommands": ["hostnamectl set-hostname '{{ ds.meta_data.hostname }}'"],
        "initConfiguration": {"nodeRegistration": {"kubeletExtraArgs": [{"name": "cloud-provider",
                                                                         "value": "external"}]}},
    }}}},
}

LINUX_WORKER = {
    "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
    "kind": "KubeadmConfigTemplate",
    "metadata": {"name": "orlan-worker-bootstrap", "namespace": "clusters"},
    "spec": {"template": {"spec": {
        "preKubeadmCommands": ["hostnamectl set-hostname '{{ ds.meta_data.hostname }}'"],
        "joinConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"node-labels": "x=y"}}},
    }}},
}

WINDOWS_WORKER = {
    "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
    "kind": "KubeadmConfigTemplate",
    "metadata": {"name": "orlan-worker-windows-bootstrap", "namespace": "clusters"},
    "spec": {"template": {"spec": {
        "joinConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"node-labels": "os=windows"}}},
    }}},
}

# The variables of these patches; the Windows pool is also generated without them.
OWN_VARIABLES = ("proxy", "trust", "customYELTRepository", "removeDefaultYELTRepositoryFolder", "nodePoolLabels")


def variables(own=True):
    values = {
        "builtin": {"cluster": {"name": "demo", "namespace": "clusters",
                                "topology": {"version": VERSION, "class": "orlan"},
                                "network": {"pods": ["192.168.0.0/16"], "services": ["10.96.0.0/12"],
                                            "serviceDomain": "cluster.local"}},
                    "controlPlane": {"version": VERSION, "replicas": 3, "name": "demo-cp"}},
        "apiServerEndpoint": "10.20.30.40",
        "cni": "antrea",
        "vipNetworkInterface": "ens192",
        "domara": {"server": "domara.example.com", "datacenter": "DC1", "network": "VM Network"},
        "controlPlane": {"machine": {"numCPUs": 4},
                         "nodeLabels": [{"key": "zone", "value": "a"}, {"key": "tier", "value": "control-plane"}]},
        "DOVAN_DATA": {VERSION: {
            "kubernetesSpec": {
                "version": VERSION,
                "imageRepository": "registry.example.com/orlan",
                "coredns": {"imageRepository": "registry.example.com/orlan", "imageTag": "v1.11.1"},
                "etcd": {"imageRepository": "registry.example.com/orlan", "imageTag": "v3.5.12"},
                "kube-vip": {"imageRepository": "registry.example.com/orlan", "imageTag": "v0.8.9"},
                "pause": {"imageRepository": "registry.example.com/orlan", "imageTag": "3.9"}},
            "labels": {"orlan.example/release": "1.3.0", "orlan.example/flavor": "orlan"}}},
        "proxy": PROXY,
        "trust": TRUST,
        "customYELTRepository": {"certificate": REPOSITORY_CA},
        "removeDefaultYELTRepositoryFolder": True,
        "nodePoolLabels": ["role=db", "env=prod"],
    }
    if not own:
        for name in OWN_VARIABLES:
            del values[name]
    return [{"name": k, "value": v} for k, v in values.items()]


CONTROL_PLANE_HOLDER = {"apiVersion": "controlplane.cluster.x-k8s.io/v1beta1", "kind": "KubeadmControlPlane",
                        "namespace": "clusters", "name": "demo-cp", "fieldPath": "spec.machineTemplate"}


def worker_item(uid, obj, worker_class, extra=()):
    holder = {"apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "MachineDeployment", "namespace": "clusters",
              "name": "demo-" + uid, "fieldPath": "spec.template.spec.bootstrap.configRef"}
    builtin = {"machineDeployment": {"version": VERSION, "class": worker_class, "name": "demo-" + uid,
                                     "topologyName": uid}}
    return {"uid": uid, "holderReference": holder, "object": obj,
            "variables": [{"name": "builtin", "value": builtin}] + list(extra)}


def request(own=True):
    return {
        "apiVersion": "hooks.runtime.cluster.x-k8s.io/v1alpha1",
        "kind": "GeneratePatchesRequest",
        "settings": {"flavor": "orlan", "version": "v1.3.0"},
        "variables": variables(own),
        "items": [
            {"uid": "cp", "holderReference": CONTROL_PLANE_HOLDER, "object": CONTROL_PLANE_V1BETA1},
            {"uid": "cp-v1beta2", "holderReference": CONTROL_PLANE_HOLDER, "object": CONTROL_PLANE_V1BETA2},
            worker_item("md-text", LINUX_WORKER, "orlan-worker"),
            # The pool's own labels, as objects with member names in any case.
            worker_item("md-objects", LINUX_WORKER, "orlan-worker",
                        [{"name": "nodePoolLabels", "value": [{"Key": "role", "VALUE": "cache"}, {"key": "gpu"}]}]),
            worker_item("md-windows", WINDOWS_WORKER, "orlan-worker-windows"),
        ],
    }


def run_at(items, run):
    """The positions at which `run` stands in `items` as one contiguous stretch."""
    return [i for i in range(len(items) - len(run) + 1) if items[i:i + len(run)] == run]


class ProxyRepositoryLabelPatches(ServerTestCase):

    def generate(self, http, own=True):
        """Every template of the request with its returned patch applied, by uid."""
        req = request(own)
        r = self.srv.post(GENERATE, body=json.dumps(req), http=http)
        self.assertEqual((r.status, r.protocol), (200, http))
        doc = r.json()
        self.assertEqual(doc["status"], "Success", doc.get("message"))
        out = {}
        for sent, item in zip(req["items"], doc["items"]):
            self.assertEqual(item["uid"], sent["uid"])
            self.assertEqual(item["patchType"], "JSONPatch")
            ops = json.loads(base64.b64decode(item["patch"]))
            out[item["uid"]] = apply_patch(copy.deepcopy(sent["object"]), ops)
        return out

    def check_files_and_commands(self, spec, sent_spec):
        # These patches are the last file writers of their groups: the files
        # end with the drop-ins, the proxy CA and the repository CA.
        files = spec["files"]
        self.assertEqual(files[:len(sent_spec.get("files", []))], sent_spec.get("files", []))
        self.assertEqual(files[-len(FILES):], FILES)
        self.assertEqual(sum(f in FILES for f in files), len(FILES))

        # Their commands run as one stretch, in catalogue order, after the
        # template's own and before the containerd restart, which is last.
        commands = spec["preKubeadmCommands"]
        self.assertEqual(commands[:len(sent_spec["preKubeadmCommands"])], sent_spec["preKubeadmCommands"])
        at = run_at(commands, COMMANDS)
        self.assertEqual(len(at), 1, commands)
        outside = commands[:at[0]] + commands[at[0] + len(COMMANDS):]
        for own in ("export ", "/etc/profile", "/etc/environment", "yum.repos.d", "orlan-custom-ca",
                    "systemctl daemon-reload"):
            self.assertFalse([c for c in outside if own in c], own)
        self.assertEqual(commands[-1], "systemctl restart containerd")

    def test_templates(self):
        for http in PROTOCOLS:
            with self.subTest(http=http):
                out = self.generate(http)

                spec = out["cp"]["spec"]["template"]["spec"]["kubeadmConfigSpec"]
                self.check_files_and_commands(spec, CONTROL_PLANE_V1BETA1["spec"]["template"]["spec"]
                                              ["kubeadmConfigSpec"])
                # The init configuration replaces node-labels, the join configuration appends.
                self.assertEqual(spec["initConfiguration"]["nodeRegistration"]["kubeletExtraArgs"]["node-labels"],
                                 CONTROL_PLANE_LABELS)
                self.assertEqual(spec["joinConfiguration"]["nodeRegistration"]["kubeletExtraArgs"]["node-labels"],
                                 "x=y," + CONTROL_PLANE_LABELS)

                spec2 = out["cp-v1beta2"]["spec"]["template"]["spec"]["kubeadmConfigSpec"]
                self.check_files_and_commands(spec2, CONTROL_PLANE_V1BETA2["spec"]["template"]["spec"]
                                              ["kubeadmConfigSpec"])
                for config in ("initConfiguration", "joinConfiguration"):
                    args = spec2[config]["nodeRegistration"]["kubeletExtraArgs"]
                    self.assertEqual([a["value"] for a in args if a["name"] == "node-labels"],
                                     [CONTROL_PLANE_LABELS], config)

                for uid, labels in (("md-text", TEXT_POOL_LABELS), ("md-objects", OBJECT_POOL_LABELS)):
                    worker = out[uid]["spec"]["template"]["spec"]
                    self.check_files_and_commands(worker, LINUX_WORKER["spec"]["template"]["spec"])
                    self.assertEqual(worker["joinConfiguration"]["nodeRegistration"]["kubeletExtraArgs"]
                                     ["node-labels"], "x=y," + labels, uid)

    def test_windows_pool_unchanged_by_these_patches(self):
        for http in PROTOCOLS:
            with self.subTest(http=http):
                with_own = self.generate(http)["md-windows"]
                without = self.generate(http, own=False)["md-windows"]
                self.assertEqual(with_own, without)
                # The labels patches also read variables that both requests carry.
                text = json.dumps(with_own)
                for own in ("orlan.example/", "role=db", "tier=control-plane"):
                    self.assertNotIn(own, text)


if __name__ == "__main__":
    unittest.main()
