"""Admission control, registry trust and the image policy webhook end to end:
one GeneratePatches request with the control-plane template (v1beta1 and
v1beta2), a Linux worker pool and a Windows worker pool, with event rate limit,
pod security, pull-always, the webhook, an image repository, trusted CAs and
additional registries set, sent to the real binary over TLS (HTTP/1.1 and
HTTP/2). The returned JSON Patches, applied with a strict RFC 6902 applier to
the templates that were sent, must give the API server arguments and volumes,
the files and the pre-kubeadm commands in catalogue order. Other families patch
the same templates, so lists are checked as contiguous runs where these patches
write. A second test sends a client key with a marker and looks for it in every
log line of the server."""

import base64
import copy
import json
import os
import string
import unittest
import uuid

import yaml

from harness import GENERATE, GOLDEN, Server, ServerTestCase
from jsonpatch import apply_patch

PROTOCOLS = ("1.1", "2")
VERSION = "v1.36.1"  # pause images are re-tagged from 1.36.0 on

EVENT_CONFIG = base64.b64encode(b"kind: Configuration\napiVersion: eventratelimit.admission.k8s.io/v1alpha1\n"
                                b"limits:\n- type: Server\n  qps: 10\n  burst: 50\n").decode()
CLIENT_KEY = "Q0xJRU5ULUtFWQ=="
WEBHOOK_SPEC = {"server": "https://image-policy.corp.example:8443/review", "caCert": "UE9MSUNZLUNB",
                "clientCert": "Q0xJRU5ULUNFUlQ=", "clientKey": CLIENT_KEY, "allowTTL": 50, "denyTTL": 60,
                "retryBackoff": 500, "defaultAllow": False}
REPOSITORY = "harbor.corp.example:8443/orlan"
ADDITIONAL_REGISTRIES = [{"host": "mirror.corp.example:5000/library", "caCert": "TUlSUk9SLUNB"},
                         {"host": "insecure.corp.example", "skipTlsVerify": True}]
TRUST = {"additionalTrustedCAs": [{"name": "other", "data": "T1RIRVI="},
                                  {"name": "imageRepository", "data": "SEFSQk9SLUNB"}]}

# Variables of these patches; the Windows pool is also generated without them.
OWN_VARIABLES = ("eventRateLimitConf", "podSecurityStandard", "security", "imageRepository", "trust",
                 "additionalImageRegistries")

SCRIPT = "\n".join([
    "#!/bin/bash",
    "set -e",
    "echo 'TUlSUk9SLUNB' | base64 -d > /etc/containerd/mirror.corp.example:5000.crt",
    "echo '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"mirror.corp.example:5000\".tls]' >> "
    "/etc/containerd/config.toml",
    "echo '  ca_file = \"/etc/containerd/mirror.corp.example:5000.crt\"' >> /etc/containerd/config.toml",
    "echo '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"insecure.corp.example\".tls]' >> "
    "/etc/containerd/config.toml",
    "echo \"  insecure_skip_verify = true\" >> /etc/containerd/config.toml",
])

# The registry files: the additional-registries script, then the repository's CA.
REGISTRY_FILES = [
    {"path": "/tmp/insert_registry_ca_certs.sh", "permissions": "0755", "content": SCRIPT},
    {"path": "/etc/containerd/harbor.corp.example:8443.crt", "permissions": "0444", "encoding": "base64",
     "content": "SEFSQk9SLUNB"},
]

PAUSE_RETAG = ("for img in $(ctr -n k8s.io images ls -q 2>/dev/null | grep 'registry.orlan.io/orlan/pause:'); "
               "do ctr -n k8s.io images tag \"$img\" \"$(printf '%s\\n' \"$img\" | "
               "sed 's|registry\\.orlan\\.io/|registry-legacy.orlan.io/|')\" 2>/dev/null || true; done")
COMMANDS = [
    "bash /tmp/insert_registry_ca_certs.sh",
    "sed -i 's|\".*/pause|\"harbor.corp.example:8443/orlan/pause|' /etc/containerd/config.toml",
    PAUSE_RETAG,
    "echo '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"harbor.corp.example:8443\".tls]' >> "
    "/etc/containerd/config.toml",
    "echo '  ca_file = \"/etc/containerd/harbor.corp.example:8443.crt\"' >> /etc/containerd/config.toml",
]

ADMISSION_ARGS = {
    "admission-control-config-file": "/etc/kubernetes/admission-control-config.yaml",
    "enable-admission-plugins": "NodeRestriction,EventRateLimit,AlwaysPullImages,ImagePolicyWebhook",
}


def volume(name, path):
    return {"name": name, "hostPath": path, "mountPath": path, "readOnly": True, "pathType": "File"}


VOLUMES = [
    volume("event-conf", "/etc/kubernetes/eventConfig.yaml"),
    volume("admin-control-conf", "/etc/kubernetes/admission-control-config.yaml"),
    volume("image-policy-webhook-kube-config", "/etc/kubernetes/image-policy-webhook.yaml"),
]

ADMISSION_CONFIG = {
    "kind": "AdmissionConfiguration",
    "apiVersion": "apiserver.config.k8s.io/v1",
    "plugins": [
        {"name": "PodSecurity", "configuration": {
            "kind": "PodSecurityConfiguration",
            "apiVersion": "pod-security.admission.config.k8s.io/v1beta1",
            "defaults": {"enforce": "baseline", "audit": "restricted", "warn": "restricted"},
            "exemptions": {"namespaces": ["kube-system", "orlan-system", "monitoring"]}}},
        {"name": "EventRateLimit", "path": "eventConfig.yaml"},
        {"name": "ImagePolicyWebhook", "configuration": {"imagePolicy": {
            "kubeConfigFile": "/etc/kubernetes/image-policy-webhook.yaml",
            "allowTTL": 50, "denyTTL": 60, "retryBackoff": 500, "defaultAllow": False}}},
    ],
}

with open(os.path.join(GOLDEN, "image-policy-webhook-kubeconfig.json")) as f:
    WEBHOOK_KUBECONFIG = json.loads(string.Template(f.read()).substitute(server=WEBHOOK_SPEC["server"]))

CONTROL_PLANE_V1BETA1 = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta1",
    "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "orlan-control-plane", "namespace": "clusters"},
    "spec": {"template": {"spec": {"kubeadmConfigSpec": {
        "clusterConfiguration": {"apiServer": {"extraArgs": {"cloud-provider": "external"}}},
        "files": [{"path": "/etc/orlan/release", "owner": "root:root", "content": "1.3.0"}],
        "preKubeadmCommands": ["hostnamectl set-hostname '{{ ds.meta_data.hostname }}'"],
    }}}},
}

CONTROL_PLANE_V1BETA2 = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta2",
    "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "orlan-control-plane-v1beta2", "namespace": "clusters"},
    "spec": {"template": {"spec": {"kubeadmConfigSpec": {
        "clusterConfiguration": {"apiServer": {"extraArgs": [{"name": "cloud-provider", "value": "external"}]}},
        "preKubeadmCommands": ["hostnamectl set-hostname '{{ ds.meta_data.hostname }}'"],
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

CONTROL_PLANE_HOLDER = {"apiVersion": "controlplane.cluster.x-k8s.io/v1beta1", "kind": "KubeadmControlPlane",
                        "namespace": "clusters", "name": "demo-cp", "fieldPath": "spec.machineTemplate"}


def variables(own=True, security=None):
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
        "controlPlane": {"machine": {"numCPUs": 4}},
        "DOVAN_DATA": {VERSION: {
            "kubernetesSpec": {
                "version": VERSION,
                "imageRepository": "registry.orlan.io/orlan",
                "coredns": {"imageRepository": "registry.orlan.io/orlan", "imageTag": "v1.11.1"},
                "etcd": {"imageRepository": "registry.orlan.io/orlan", "imageTag": "v3.5.12"},
                "kube-vip": {"imageRepository": "registry.orlan.io/orlan", "imageTag": "v0.8.9"},
                "pause": {"imageRepository": "registry.orlan.io/orlan", "imageTag": "3.10"}},
            "labels": {"orlan.example/release": "1.3.0"}}},
        "eventRateLimitConf": EVENT_CONFIG,
        "podSecurityStandard": {"deactivated": False, "enforce": "baseline",
                                "exemptions": {"namespaces": ["monitoring"]}},
        "security": security or {"imagePolicy": {"pullAlways": True,
                                                 "webhook": {"enabled": True, "spec": WEBHOOK_SPEC}}},
        "imageRepository": {"host": REPOSITORY, "tlsCertificateValidation": True},
        "trust": TRUST,
        "additionalImageRegistries": ADDITIONAL_REGISTRIES,
    }
    if not own:
        for name in OWN_VARIABLES:
            del values[name]
    return [{"name": k, "value": v} for k, v in values.items()]


def worker_item(uid, obj, worker_class):
    holder = {"apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "MachineDeployment", "namespace": "clusters",
              "name": "demo-" + uid, "fieldPath": "spec.template.spec.bootstrap.configRef"}
    builtin = {"machineDeployment": {"version": VERSION, "class": worker_class, "name": "demo-" + uid,
                                     "topologyName": uid}}
    return {"uid": uid, "holderReference": holder, "object": obj,
            "variables": [{"name": "builtin", "value": builtin}]}


def request(own=True, security=None):
    return {
        "apiVersion": "hooks.runtime.cluster.x-k8s.io/v1alpha1",
        "kind": "GeneratePatchesRequest",
        "settings": {"flavor": "orlan", "version": "v1.3.0"},
        "variables": variables(own, security),
        "items": [
            {"uid": "cp", "holderReference": CONTROL_PLANE_HOLDER, "object": CONTROL_PLANE_V1BETA1},
            {"uid": "cp-v1beta2", "holderReference": CONTROL_PLANE_HOLDER, "object": CONTROL_PLANE_V1BETA2},
            worker_item("md-linux", LINUX_WORKER, "orlan-worker"),
            worker_item("md-windows", WINDOWS_WORKER, "orlan-worker-windows"),
        ],
    }


def run_at(items, run):
    """The positions at which `run` stands in `items` as one contiguous stretch."""
    return [i for i in range(len(items) - len(run) + 1) if items[i:i + len(run)] == run]


def args_of(api_server):
    """extraArgs as a map, from the v1beta1 map or the v1beta2 list of {name, value}."""
    args = api_server.get("extraArgs", {})
    return args if isinstance(args, dict) else {a["name"]: a["value"] for a in args}


class Generator:
    def generate(self, http, own=True, security=None):
        """The response and every template with its returned patch applied, by uid."""
        req = request(own, security)
        r = self.srv.post(GENERATE, body=json.dumps(req), http=http)
        self.assertEqual((r.status, r.protocol), (200, http))
        doc = r.json()
        out = {}
        if doc["status"] == "Success":
            for sent, item in zip(req["items"], doc["items"]):
                self.assertEqual(item["uid"], sent["uid"])
                ops = json.loads(base64.b64decode(item["patch"]))
                out[item["uid"]] = apply_patch(copy.deepcopy(sent["object"]), ops)
        return doc, out


class AdmissionAndRegistryPatches(ServerTestCase, Generator):

    def check_registry(self, spec, sent_spec, files):
        """The registry commands as one stretch after the template's own, the
        containerd restart last, and the files as one stretch."""
        commands = spec["preKubeadmCommands"]
        self.assertEqual(commands[:len(sent_spec["preKubeadmCommands"])], sent_spec["preKubeadmCommands"])
        self.assertEqual(len(run_at(commands, COMMANDS)), 1, commands)
        self.assertEqual(commands[-1], "systemctl restart containerd")
        self.assertEqual(commands.count("systemctl restart containerd"), 1)
        node_files = spec["files"]
        self.assertEqual(len(run_at(node_files, files)), 1, [f["path"] for f in node_files])

    def check_control_plane(self, spec, sent_spec):
        files = spec["files"]
        self.assertEqual(files[:len(sent_spec.get("files", []))], sent_spec.get("files", []))
        by_path = {f["path"]: f for f in files}

        # The file group in catalogue order: the webhook's four files, the
        # registry files, then the event rate limit and admission configuration.
        webhook_paths = ["/etc/kubernetes/image-policy-webhook.yaml",
                         "/etc/kubernetes/pki/image-policy-service-ca.crt",
                         "/etc/kubernetes/pki/image-policy-service-client.crt",
                         "/etc/kubernetes/pki/image-policy-service-client.key"]
        own_paths = webhook_paths + [f["path"] for f in REGISTRY_FILES] + [
            "/etc/kubernetes/eventConfig.yaml", "/etc/kubernetes/admission-control-config.yaml"]
        self.assertEqual(len(run_at([f["path"] for f in files], own_paths)), 1, [f["path"] for f in files])
        self.check_registry(spec, sent_spec, REGISTRY_FILES)

        self.assertEqual(yaml.safe_load(by_path[webhook_paths[0]]["content"]), WEBHOOK_KUBECONFIG)
        self.assertEqual(set(by_path[webhook_paths[0]]), {"path", "content"})
        self.assertEqual(by_path[webhook_paths[1]], {"path": webhook_paths[1], "encoding": "base64",
                                                     "content": WEBHOOK_SPEC["caCert"]})
        self.assertEqual(by_path[webhook_paths[2]], {"path": webhook_paths[2], "encoding": "base64",
                                                     "content": WEBHOOK_SPEC["clientCert"]})
        self.assertEqual(by_path[webhook_paths[3]], {"path": webhook_paths[3], "permissions": "0600",
                                                     "encoding": "base64", "content": CLIENT_KEY})
        self.assertEqual(by_path["/etc/kubernetes/eventConfig.yaml"],
                         {"path": "/etc/kubernetes/eventConfig.yaml", "encoding": "base64", "content": EVENT_CONFIG})
        admission = by_path["/etc/kubernetes/admission-control-config.yaml"]
        self.assertEqual(set(admission), {"path", "content"})
        self.assertEqual(yaml.safe_load(admission["content"]), ADMISSION_CONFIG)

        api_server = spec["clusterConfiguration"]["apiServer"]
        self.assertEqual(args_of(api_server), dict(ADMISSION_ARGS, **{"cloud-provider": "external"}))
        self.assertEqual(len(run_at(api_server["extraVolumes"], VOLUMES)), 1, api_server["extraVolumes"])

    def test_templates(self):
        for http in PROTOCOLS:
            with self.subTest(http=http):
                doc, out = self.generate(http)
                self.assertEqual(doc["status"], "Success", doc.get("message"))
                for uid, sent in (("cp", CONTROL_PLANE_V1BETA1), ("cp-v1beta2", CONTROL_PLANE_V1BETA2)):
                    with self.subTest(uid=uid):
                        self.check_control_plane(out[uid]["spec"]["template"]["spec"]["kubeadmConfigSpec"],
                                                 sent["spec"]["template"]["spec"]["kubeadmConfigSpec"])

                worker = out["md-linux"]["spec"]["template"]["spec"]
                self.check_registry(worker, LINUX_WORKER["spec"]["template"]["spec"], REGISTRY_FILES)
                text = json.dumps(worker)
                for control_plane_only in ("admission", "eventConfig", "image-policy"):
                    self.assertNotIn(control_plane_only, text)

    def test_windows_pool_unchanged_by_these_patches(self):
        for http in PROTOCOLS:
            with self.subTest(http=http):
                with_own = self.generate(http)[1]["md-windows"]
                without = self.generate(http, own=False)[1]["md-windows"]
                self.assertEqual(with_own, without)
                text = json.dumps(with_own)
                for own in ("/etc/containerd", "insert_registry_ca_certs", "restart containerd"):
                    self.assertNotIn(own, text)


class ClientKeyStaysSecret(unittest.TestCase, Generator):
    """The webhook's client key reaches the node's key file and nothing else."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(args=("-v", "10")).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.srv.close()

    def test_key_in_patch_not_in_log(self):
        marker = "KEYMARKER" + uuid.uuid4().hex.upper()
        key = base64.b64encode(b"-----BEGIN PRIVATE KEY-----\n").decode() + marker
        for http in PROTOCOLS:
            with self.subTest(http=http):
                security = {"imagePolicy": {"pullAlways": True,
                                            "webhook": {"enabled": True, "spec": dict(WEBHOOK_SPEC, clientKey=key)}}}
                doc, out = self.generate(http, security=security)
                self.assertEqual(doc["status"], "Success", doc.get("message"))
                files = out["cp"]["spec"]["template"]["spec"]["kubeadmConfigSpec"]["files"]
                key_files = [f for f in files if f["path"] == "/etc/kubernetes/pki/image-policy-service-client.key"]
                self.assertEqual(key_files, [{"path": "/etc/kubernetes/pki/image-policy-service-client.key",
                                              "permissions": "0600", "encoding": "base64", "content": key}])

                # A security variable that does not decode fails the request;
                # neither the message nor the log shows the key.
                broken = {"imagePolicy": {"pullAlways": "yes",
                                          "webhook": {"enabled": True, "spec": dict(WEBHOOK_SPEC, clientKey=key)}}}
                failed, _ = self.generate(http, security=broken)
                self.assertEqual(failed["status"], "Failure")
                self.assertIn("unmarshal security", failed["message"])
                self.assertNotIn(marker, failed["message"])

        log = self.srv.log()
        self.assertIn("Setting imagePolicyWebhook for KubeadmConfig files.", log)
        self.assertIn("unmarshal security", log)
        self.assertIn("<redacted>", log)  # the settings were logged, with the key masked
        self.assertEqual([line for line in log.splitlines() if marker in line], [])


if __name__ == "__main__":
    unittest.main()
