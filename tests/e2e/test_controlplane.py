"""Control-plane patches end to end: one GeneratePatches request with a v1beta1
and a v1beta2 control-plane template and a Linux worker pool's bootstrap
template, sent to the real binary over TLS (HTTP/1.1 and HTTP/2). The returned
JSON Patches, applied with a strict RFC 6902 applier to the templates that were
sent, must give the API server, controller-manager, scheduler, etcd and kubelet
arguments, the audit volumes and policy file, the taints, the node users, the
release-data images, certificate rotation and the start-up timeout. Other
families patch the same templates, so the checks look at what these patches
own."""

import base64
import copy
import json
import unittest

import yaml

from harness import GENERATE, ServerTestCase
from jsonpatch import apply_patch

PROTOCOLS = ("1.1", "2")

CP_VERSION = "v1.33.1+orlan.1"
WORKER_VERSION = "v1.35.0"
CIPHERS = "TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384"
SSH_KEYS = ["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE2e2e operator@example", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB backup"]
NODE_USER = {"name": "caplar", "sudo": "ALL=(ALL) NOPASSWD:ALL", "sshAuthorizedKeys": SSH_KEYS}
AIDE = "systemctl enable aide && systemctl start aide"
POLICY = "/etc/kubernetes/audit-policy.yaml"

CONTROL_PLANE_V1BETA1 = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta1",
    "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "orlan-control-plane", "namespace": "clusters"},
    "spec": {"template": {"spec": {
        "rolloutBefore": {"certificatesExpiryDays": 30},
        "kubeadmConfigSpec": {
            "clusterConfiguration": {
                "apiServer": {"extraArgs": {"event-ttl": "2h"}, "certSANs": ["old.example.com"]},
                "controllerManager": {"extraArgs": {"bind-address": "0.0.0.0"}},
                "etcd": {"local": {"dataDir": "/var/lib/etcd"}},
            },
            "initConfiguration": {"nodeRegistration": {
                "criSocket": "/var/run/containerd/containerd.sock",
                "kubeletExtraArgs": {"pod-infra-container-image": "registry.example.com/orlan/pause:3.9",
                                     "node-labels": "tier=control"}}},
            "joinConfiguration": {"nodeRegistration": {"criSocket": "/var/run/containerd/containerd.sock"}},
            "files": [{"path": "/etc/orlan/release", "owner": "root:root", "content": "1.3.0"}],
            "postKubeadmCommands": ["echo control plane ready"],
            "users": [{"name": "legacy"}],
        }}}},
}

CONTROL_PLANE_V1BETA2 = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta2",
    "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "orlan-control-plane-v1beta2", "namespace": "clusters"},
    "spec": {"template": {"spec": {"kubeadmConfigSpec": {
        "clusterConfiguration": {"apiServer": {"extraArgs": [{"name": "event-ttl", "value": "2h"}]}},
        "initConfiguration": {"nodeRegistration": {
            "kubeletExtraArgs": [{"name": "node-labels", "value": "tier=control"}]}},
        "postKubeadmCommands": ["echo control plane ready"],
    }}}},
}

WORKER = {
    "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
    "kind": "KubeadmConfigTemplate",
    "metadata": {"name": "orlan-worker-bootstrap", "namespace": "clusters"},
    "spec": {"template": {"spec": {
        "joinConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"stale": "dropped"}}},
        "users": [{"name": "legacy"}],
    }}},
}

CONTROL_PLANE_HOLDER = {"apiVersion": "controlplane.cluster.x-k8s.io/v1beta1", "kind": "KubeadmControlPlane",
                        "namespace": "clusters", "name": "demo-cp", "fieldPath": "spec.machineTemplate"}
WORKER_HOLDER = {"apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "MachineDeployment", "namespace": "clusters",
                 "name": "demo-md-0", "fieldPath": "spec.template.spec.bootstrap.configRef"}

IMAGES = {
    "version": CP_VERSION,
    "imageRepository": "registry.example.com/orlan",
    "coredns": {"imageRepository": "registry.example.com/orlan/coredns", "imageTag": "v1.11.3"},
    "etcd": {"imageRepository": "registry.example.com/orlan/etcd", "imageTag": "v3.5.16"},
    "kube-vip": {"imageRepository": "registry.example.com/orlan", "imageTag": "v0.8.9"},
    "pause": {"imageRepository": "registry.example.com/orlan", "imageTag": "3.10"},
}


def variables():
    values = {
        "builtin": {"cluster": {"name": "demo", "namespace": "clusters",
                                "topology": {"version": CP_VERSION, "class": "orlan"},
                                "network": {"pods": ["192.168.0.0/16"], "services": ["10.96.0.0/12"],
                                            "serviceDomain": "cluster.local"}},
                    "controlPlane": {"version": CP_VERSION, "replicas": 3, "name": "demo-cp"}},
        "apiServerEndpoint": "10.20.30.40",
        "apiServerPort": 6443,
        "apiServerEndpointTimeout": "8m",
        "apiServerExtraArgs": {"audit-log-maxage": "7", "max-requests-inflight": "800"},
        "additionalFQDN": ["api.demo.example.com", "10.20.30.40"],
        "tlsCipherSuites": CIPHERS,
        "security": {"minimumTLSProtocol": "tls_1.2", "fileIntegrityMonitoring": {"enabled": True},
                     "kubeletOptions": {"eventQPS": 50, "streamConnectionIdleTimeout": "4h0m0s"}},
        "controlPlaneCertificateRotation": {"activate": True, "daysBefore": 90},
        "controlPlaneTaint": False,
        "kubeControllerManagerExtraArgs": {"node-monitor-grace-period": "50s"},
        "kubeSchedulerExtraArgs": {},
        "etcdExtraArgs": {"quota-backend-bytes": "8589934592"},
        "controlPlaneKubeletExtraArgs": {"max-pods": "110"},
        "workerKubeletExtraArgs": {"pod-infra-container-image": "registry.example.com/orlan/pause:3.10",
                                   "max-pods": "250"},
        "auditLogging": {"enabled": True},
        "user": {"sshAuthorizedKeys": SSH_KEYS},
        "cni": "antrea",
        "vipNetworkInterface": "ens192",
        "domara": {"server": "domara.example.com", "datacenter": "DC1", "network": "VM Network"},
        "controlPlane": {"machine": {"numCPUs": 4, "memoryMiB": 16384, "diskGiB": 80}},
        "DOVAN_DATA": {CP_VERSION: {"kubernetesSpec": IMAGES}, WORKER_VERSION: {"kubernetesSpec": IMAGES}},
    }
    return [{"name": k, "value": v} for k, v in values.items()]


def request():
    worker_builtin = {"machineDeployment": {"version": WORKER_VERSION, "class": "orlan-worker", "name": "demo-md-0",
                                            "topologyName": "md-0"}}
    return {
        "apiVersion": "hooks.runtime.cluster.x-k8s.io/v1alpha1",
        "kind": "GeneratePatchesRequest",
        "settings": {"flavor": "orlan", "version": "v1.3.0"},
        "variables": variables(),
        "items": [
            {"uid": "cp", "holderReference": CONTROL_PLANE_HOLDER, "object": CONTROL_PLANE_V1BETA1},
            {"uid": "cp-v1beta2", "holderReference": CONTROL_PLANE_HOLDER, "object": CONTROL_PLANE_V1BETA2},
            {"uid": "md", "holderReference": WORKER_HOLDER, "object": WORKER,
             "variables": [{"name": "builtin", "value": worker_builtin}]},
        ],
    }


AUDIT_ARGS = {"audit-log-path": "/var/log/kubernetes/audit.log", "audit-policy-file": POLICY,
              "audit-log-maxage": "30", "audit-log-maxbackup": "10", "audit-log-maxsize": "100"}
AUDIT_VOLUMES = [{"name": "audit-policy", "hostPath": POLICY, "mountPath": POLICY},
                 {"name": "audit-logs", "hostPath": "/var/log/kubernetes", "mountPath": "/var/log/kubernetes"}]
# What the control-plane patches set; other families add further arguments.
API_SERVER_ARGS = dict(AUDIT_ARGS, **{"max-requests-inflight": "800", "profiling": "false",
                                      "tls-cipher-suites": CIPHERS, "tls-min-version": "VersionTLS12"})
CONTROLLER_MANAGER_ARGS = {"node-monitor-grace-period": "50s", "cloud-provider": "external",
                           "tls-cipher-suites": CIPHERS, "profiling": "false", "tls-min-version": "VersionTLS12"}
SCHEDULER_ARGS = {"tls-cipher-suites": CIPHERS, "profiling": "false", "tls-min-version": "VersionTLS12"}
ETCD_ARGS = {"quota-backend-bytes": "8589934592", "auto-tls": "false", "cipher-suites": CIPHERS}
KUBELET_ARGS = {"max-pods": "110", "tls-cipher-suites": CIPHERS, "cloud-provider": "external",
                "make-iptables-util-chains": "true", "tls-min-version": "VersionTLS12",
                "streaming-connection-idle-timeout": "4h0m0s", "event-qps": "50"}


def as_map(args):
    """A v1beta2 {name, value} list as a map; every name must occur once."""
    out = {a["name"]: a["value"] for a in args}
    assert len(out) == len(args), args
    return out


def keys(value):
    """Every member name in the document, for looking for members that must not be there."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from keys(v)
    elif isinstance(value, list):
        for v in value:
            yield from keys(v)


class ControlPlanePatches(ServerTestCase):

    def generate(self, http):
        """The three templates of the request with the returned patches applied."""
        req = request()
        r = self.srv.post(GENERATE, body=json.dumps(req), http=http)
        self.assertEqual((r.status, r.protocol), (200, http))
        doc = r.json()
        self.assertEqual(doc["status"], "Success", doc.get("message"))
        self.assertEqual([i["uid"] for i in doc["items"]], ["cp", "cp-v1beta2", "md"])
        out = {}
        for sent, item in zip(req["items"], doc["items"]):
            self.assertEqual(item["patchType"], "JSONPatch")
            ops = json.loads(base64.b64decode(item["patch"]))
            out[item["uid"]] = apply_patch(copy.deepcopy(sent["object"]), ops)
        return out

    def check_subset(self, got, want, what):
        for key, value in want.items():
            self.assertIn(key, got, what)
            if value is not None:
                self.assertEqual(got[key], value, "%s %s" % (what, key))

    def check_policy_file(self, files):
        policy = [f for f in files if f["path"] == POLICY]
        self.assertEqual(len(policy), 1)
        self.assertEqual({k: v for k, v in policy[0].items() if k != "content"},
                         {"path": POLICY, "owner": "root:root", "permissions": "0600"})
        text = policy[0]["content"]
        self.assertTrue(text.startswith("---\n"))
        for line in text.splitlines():
            if line.lstrip().startswith("#"):
                self.assertTrue(line.lstrip().startswith("#!"), line)
        doc = yaml.safe_load(text)
        self.assertEqual((doc["apiVersion"], doc["kind"]), ("audit.k8s.io/v1", "Policy"))
        rules = doc["rules"]
        self.assertEqual(len(rules), 15)
        self.assertEqual([r["level"] for r in rules],
                         ["None"] * 9 + ["Request", "Request", "Metadata", "Request", "RequestResponse",
                                         "Metadata"])
        self.assertEqual(rules[0]["users"], ["system:serviceaccount:kube-system:kube-proxy"])
        self.assertEqual(rules[11]["resources"][0], {"group": "", "resources": ["secrets", "configmaps"]})
        self.assertEqual(len(rules[13]["resources"]), 17)
        self.assertEqual(rules[14], {"level": "Metadata", "omitStages": ["RequestReceived"]})

    def check_common(self, spec, cluster, api_args, cm_args, sched_args, etcd_args, init_kubelet, join_kubelet):
        """What both control-plane forms must hold, with argument lists read as maps."""
        self.check_subset(api_args, API_SERVER_ARGS, "apiServer")
        self.assertNotIn("event-ttl", api_args)  # the variable's map replaces the template's
        self.assertNotIn("cloud-provider", api_args)  # v1.33 and later
        self.check_subset(cm_args, CONTROLLER_MANAGER_ARGS, "controllerManager")
        self.check_subset(sched_args, SCHEDULER_ARGS, "scheduler")
        self.assertNotIn("cloud-provider", sched_args)
        self.assertEqual(etcd_args, ETCD_ARGS)
        self.assertEqual(cluster["imageRepository"], "registry.example.com/orlan")
        self.assertEqual(cluster["dns"], {"imageRepository": "registry.example.com/orlan/coredns",
                                          "imageTag": "v1.11.3"})
        local = cluster["etcd"]["local"]
        self.assertEqual((local["imageRepository"], local["imageTag"]), ("registry.example.com/orlan/etcd", "v3.5.16"))
        self.assertEqual(cluster["apiServer"]["certSANs"], ["api.demo.example.com", "10.20.30.40"])
        self.assertEqual(cluster["apiServer"]["extraVolumes"][:2], AUDIT_VOLUMES)

        self.check_subset(init_kubelet, KUBELET_ARGS, "init kubelet")
        self.assertIn("tier=control", init_kubelet["node-labels"])  # the template's own argument stays
        self.check_subset(join_kubelet, KUBELET_ARGS, "join kubelet")

        for config in ("initConfiguration", "joinConfiguration"):
            self.assertEqual(spec[config]["nodeRegistration"]["taints"], [], config)
        init_endpoint = spec["initConfiguration"]["localAPIEndpoint"]
        join_endpoint = spec["joinConfiguration"]["controlPlane"]["localAPIEndpoint"]
        for endpoint in (init_endpoint, join_endpoint):
            self.assertEqual(endpoint, {"bindPort": 6443, "advertiseAddress": "0.0.0.0"})
        self.assertEqual(spec["users"], [NODE_USER])
        self.assertEqual(spec["postKubeadmCommands"].count(AIDE), 1)
        self.assertEqual(spec["postKubeadmCommands"][0], "echo control plane ready")
        self.check_policy_file(spec["files"])

    def test_control_plane_and_worker(self):
        for http in PROTOCOLS:
            with self.subTest(http=http):
                out = self.generate(http)

                tpl = out["cp"]["spec"]["template"]["spec"]
                spec = tpl["kubeadmConfigSpec"]
                cluster = spec["clusterConfiguration"]
                self.check_common(spec, cluster, cluster["apiServer"]["extraArgs"],
                                  cluster["controllerManager"]["extraArgs"], cluster["scheduler"]["extraArgs"],
                                  cluster["etcd"]["local"]["extraArgs"],
                                  spec["initConfiguration"]["nodeRegistration"]["kubeletExtraArgs"],
                                  spec["joinConfiguration"]["nodeRegistration"]["kubeletExtraArgs"])
                self.assertEqual(tpl["rolloutBefore"], {"certificatesExpiryDays": 90})
                self.assertEqual(cluster["apiServer"]["timeoutForControlPlane"], "8m0s")
                self.assertEqual(cluster["etcd"]["local"]["dataDir"], "/var/lib/etcd")
                # The control plane runs v1.33: the pause image argument stays.
                self.assertEqual(spec["initConfiguration"]["nodeRegistration"]["kubeletExtraArgs"]
                                 ["pod-infra-container-image"], "registry.example.com/orlan/pause:3.9")
                self.assertEqual(spec["files"][0]["path"], "/etc/orlan/release")

                tpl2 = out["cp-v1beta2"]["spec"]["template"]["spec"]
                spec2 = tpl2["kubeadmConfigSpec"]
                cluster2 = spec2["clusterConfiguration"]
                lists = [cluster2["apiServer"]["extraArgs"], cluster2["controllerManager"]["extraArgs"],
                         cluster2["scheduler"]["extraArgs"], cluster2["etcd"]["local"]["extraArgs"],
                         spec2["initConfiguration"]["nodeRegistration"]["kubeletExtraArgs"],
                         spec2["joinConfiguration"]["nodeRegistration"]["kubeletExtraArgs"]]
                for args in lists:
                    self.assertIsInstance(args, list)
                    for a in args:
                        self.assertEqual(sorted(a), ["name", "value"], a)
                self.check_common(spec2, cluster2, *[as_map(a) for a in lists])
                self.assertEqual(tpl2["rollout"], {"before": {"certificatesExpiryDays": 90}})
                for config in ("initConfiguration", "joinConfiguration"):
                    self.assertEqual(spec2[config]["timeouts"], {"controlPlaneComponentHealthCheckSeconds": 480})
                names = set(keys(out["cp-v1beta2"]))
                self.assertNotIn("rolloutBefore", names)
                self.assertNotIn("timeoutForControlPlane", names)

                worker = out["md"]["spec"]["template"]["spec"]
                worker_args = worker["joinConfiguration"]["nodeRegistration"]["kubeletExtraArgs"]
                # Replaced, not merged; the worker pool runs v1.35, so the pause image argument goes.
                self.assertNotIn("stale", worker_args)
                self.assertNotIn("pod-infra-container-image", worker_args)
                self.check_subset(worker_args, {"max-pods": "250", "tls-cipher-suites": CIPHERS,
                                                "cloud-provider": "external"}, "worker kubelet")
                for key in ("tls-min-version", "make-iptables-util-chains", "event-qps"):
                    self.assertNotIn(key, worker_args)
                self.assertEqual(worker["users"], [NODE_USER])

        log = self.srv.log()
        for secret in SSH_KEYS:
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
