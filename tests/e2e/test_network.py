"""Networking end to end: GeneratePatches requests for an IPv6-primary
dual-stack cluster and for an IPv4 cluster, each with the control-plane template
and a Linux worker pool's bootstrap template, sent to the real binary over TLS
(HTTP/1.1 and HTTP/2). The returned JSON Patches, applied with a strict RFC 6902
applier to the templates that were sent, must give the kube-vip manifest and
hosts file, the node-IP and /etc/hosts commands, the IPv6 bind addresses and the
NTP records the nodes need. Other families patch the same templates, so the
checks look at what the networking patches own."""

import base64
import copy
import json
import os
import string
import unittest

import yaml

from harness import GENERATE, GOLDEN, ServerTestCase
from jsonpatch import apply_patch

PROTOCOLS = ("1.1", "2")

NTP_SERVERS = ["ntp1.example.com", "ntp2.example.com", "ntp1.example.com"]

KUBE_VIP_IMAGE = {"imageRepository": "registry.example.com/orlan", "imageTag": "v0.8.9"}

LOCALHOST = 'echo "::1         localhost" >> /etc/hosts'
HOSTNAME_IPAM = ("echo $(cloud-init query ds | jq -r '[.meta_data.network.config.ethernets[].addresses[]][0] "
                 "| split(\"/\")[0]') $(hostname) >> /etc/hosts")
BACK_TO_ADMIN = ("sed -i 's#path: /etc/kubernetes/super-admin.conf#path: /etc/kubernetes/admin.conf#' "
                 "/etc/kubernetes/manifests/kube-vip.yaml")

V4 = "$(ip -4 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')"
V6 = "$(ip -6 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')"
SED_END = ('/" $(test -f /run/kubeadm/kubeadm.yaml && echo /run/kubeadm/kubeadm.yaml '
           '|| echo /run/kubeadm/kubeadm-join-config.yaml)')
# ipv6-primary dual stack, map form (below v1.31.0); IPv4 list form (v1.31.0 on).
NODE_IP_V6_PRIMARY_MAP = 'sed -i "s/kubeletExtraArgs:/&\\\\n    node-ip: ' + V6 + "," + V4 + SED_END
NODE_IP_V4_LIST = 'sed -i "s/kubeletExtraArgs:/&\\\\n  - name: node-ip\\\\n    value: ' + V4 + SED_END

CONTROL_PLANE_V1BETA1 = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta1",
    "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "orlan-control-plane", "namespace": "clusters"},
    "spec": {"template": {"spec": {"kubeadmConfigSpec": {
        "files": [{"path": "/etc/orlan/release", "owner": "root:root", "content": "1.3.0"}],
        "preKubeadmCommands": ["hostnamectl set-hostname '{{ ds.meta_data.hostname }}'"],
        "initConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"cloud-provider": "external"}}},
        "joinConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"cloud-provider": "external"}}},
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

WORKER = {
    "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
    "kind": "KubeadmConfigTemplate",
    "metadata": {"name": "orlan-worker-bootstrap", "namespace": "clusters"},
    "spec": {"template": {"spec": {
        "preKubeadmCommands": ["hostnamectl set-hostname '{{ ds.meta_data.hostname }}'"],
        "joinConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"cloud-provider": "external"}}},
    }}},
}

# Two clusters: name -> (Kubernetes version, pod and service CIDRs, network
# variable, API server endpoint, API server port or None, load balancer flag).
CLUSTERS = {
    "dual-stack-ipv6-primary": (
        "v1.30.2",
        {"pods": ["fd00:10:244::/56", "192.168.0.0/16"], "services": ["fd00:10:96::/112", "10.96.0.0/12"]},
        {"ipv6Primary": True,
         "addressesFromPools": [{"apiGroup": "ipam.cluster.x-k8s.io", "kind": "InClusterIPPool",
                                 "name": "demo-pool"}]},
        "fd00:10:20::40", 8443, True),
    "ipv4": (
        "v1.31.1",
        {"pods": ["192.168.0.0/16"], "services": ["10.96.0.0/12"]},
        None,
        "10.20.30.40", None, None),
}


def variables(name):
    version, cidrs, network, endpoint, port, load_balancer = CLUSTERS[name]
    values = {
        "builtin": {"cluster": {"name": "demo", "namespace": "clusters",
                                "topology": {"version": version, "class": "orlan"},
                                "network": dict(cidrs, serviceDomain="cluster.local")},
                    "controlPlane": {"version": version, "replicas": 3, "name": "demo-cp"}},
        "apiServerEndpoint": endpoint,
        "cni": "antrea",
        "vipNetworkInterface": "ens192",
        "domara": {"server": "domara.example.com", "datacenter": "DC1", "network": "VM Network"},
        "controlPlane": {"machine": {"numCPUs": 4, "memoryMiB": 16384, "diskGiB": 80}},
        "ntpServers": NTP_SERVERS,
        "DOVAN_DATA": {version: {"kubernetesSpec": {
            "version": version,
            "imageRepository": "registry.example.com/orlan",
            "coredns": {"imageRepository": "registry.example.com/orlan", "imageTag": "v1.11.1"},
            "etcd": {"imageRepository": "registry.example.com/orlan", "imageTag": "v3.5.12"},
            "kube-vip": KUBE_VIP_IMAGE,
            "pause": {"imageRepository": "registry.example.com/orlan", "imageTag": "3.9"}}}},
    }
    if network is not None:
        values["network"] = network
    if port is not None:
        values["apiServerPort"] = port
    if load_balancer is not None:
        values["kubeVipLoadBalancerProvider"] = load_balancer
    return [{"name": k, "value": v} for k, v in values.items()]


CONTROL_PLANE_HOLDER = {"apiVersion": "controlplane.cluster.x-k8s.io/v1beta1", "kind": "KubeadmControlPlane",
                        "namespace": "clusters", "name": "demo-cp", "fieldPath": "spec.machineTemplate"}
WORKER_HOLDER = {"apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "MachineDeployment", "namespace": "clusters",
                 "name": "demo-md-0", "fieldPath": "spec.template.spec.bootstrap.configRef"}


def request(name):
    version = CLUSTERS[name][0]
    worker_builtin = {"machineDeployment": {"version": version, "class": "orlan-worker", "name": "demo-md-0",
                                            "topologyName": "md-0"}}
    return {
        "apiVersion": "hooks.runtime.cluster.x-k8s.io/v1alpha1",
        "kind": "GeneratePatchesRequest",
        "settings": {"flavor": "orlan", "version": "v1.3.0"},
        "variables": variables(name),
        "items": [
            {"uid": "cp", "holderReference": CONTROL_PLANE_HOLDER, "object": CONTROL_PLANE_V1BETA1},
            {"uid": "cp-v1beta2", "holderReference": CONTROL_PLANE_HOLDER, "object": CONTROL_PLANE_V1BETA2},
            {"uid": "md", "holderReference": WORKER_HOLDER, "object": WORKER,
             "variables": [{"name": "builtin", "value": worker_builtin}]},
        ],
    }


def manifest(endpoint, port, load_balancer, kubeconfig):
    """The kube-vip pod manifest, as the control-plane node must receive it."""
    with open(os.path.join(GOLDEN, "kube-vip-pod.yaml")) as f:
        return string.Template(f.read()).substitute(
            svc_enable="true" if load_balancer else "false", address=endpoint, port=port, interface="ens192",
            image="registry.example.com/orlan/kube-vip:v0.8.9", kubeconfig=kubeconfig)


def pod(endpoint, port, load_balancer, kubeconfig):
    """The same pod as a record, for reading the manifest back."""
    env = [("cp_enable", "true"), ("svc_enable", "true" if load_balancer else "false"), ("vip_arp", "true"),
           ("vip_leaderelection", "true"), ("address", endpoint), ("port", str(port)),
           ("vip_interface", "ens192"), ("vip_leaseduration", "30"), ("vip_renewdeadline", "20"),
           ("vip_retryperiod", "4")]
    return {
        "apiVersion": "v1", "kind": "Pod",
        "metadata": {"creationTimestamp": None, "name": "kube-vip", "namespace": "kube-system"},
        "spec": {
            "containers": [{
                "args": ["manager"],
                "env": [{"name": n, "value": v} for n, v in env],
                "image": "registry.example.com/orlan/kube-vip:v0.8.9",
                "imagePullPolicy": "IfNotPresent",
                "name": "kube-vip",
                "resources": {},
                "securityContext": {"capabilities": {"add": ["NET_ADMIN", "NET_RAW"]}},
                "volumeMounts": [{"mountPath": "/etc/kubernetes/admin.conf", "name": "kubeconfig"},
                                 {"mountPath": "/etc/hosts", "name": "etc-hosts"}],
            }],
            "hostNetwork": True,
            "hostAliases": [],
            "volumes": [{"hostPath": {"path": kubeconfig, "type": "File"}, "name": "kubeconfig"},
                        {"hostPath": {"path": "/etc/kube-vip.hosts", "type": "File"}, "name": "etc-hosts"}],
        },
        "status": {},
    }


def contains_run(items, run):
    """True when `run` stands in `items` as one contiguous stretch."""
    return any(items[i:i + len(run)] == run for i in range(len(items) - len(run) + 1))


class NetworkPatches(ServerTestCase):

    def generate(self, name, http):
        """The three templates of the request with the returned patches applied."""
        req = request(name)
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

    def check_kube_vip(self, spec, endpoint, port, load_balancer):
        # From v1.29.0 kube-vip starts with the super-admin kubeconfig and a
        # post-kubeadm command switches it back.
        kubeconfig = "/etc/kubernetes/super-admin.conf"
        text = manifest(endpoint, port, load_balancer, kubeconfig)
        node_files = spec["files"]
        files = {f["path"]: f for f in node_files}
        self.assertEqual(spec["files"][0]["path"], "/etc/orlan/release")
        self.assertEqual(files["/etc/kubernetes/manifests/kube-vip.yaml"],
                         {"path": "/etc/kubernetes/manifests/kube-vip.yaml", "owner": "root:root", "content": text})
        self.assertEqual(files["/etc/kube-vip.hosts"],
                         {"path": "/etc/kube-vip.hosts", "owner": "root:root", "permissions": "0644",
                          "content": "127.0.0.1 localhost kubernetes"})
        paths = [f["path"] for f in node_files]
        self.assertEqual(paths.index("/etc/kube-vip.hosts"), paths.index("/etc/kubernetes/manifests/kube-vip.yaml") + 1)
        self.assertEqual(spec["postKubeadmCommands"][-1], BACK_TO_ADMIN)
        self.assertEqual(yaml.safe_load(text), pod(endpoint, port, load_balancer, kubeconfig))

    def test_dual_stack_ipv6_primary(self):
        for http in PROTOCOLS:
            with self.subTest(http=http):
                out = self.generate("dual-stack-ipv6-primary", http)

                spec = out["cp"]["spec"]["template"]["spec"]["kubeadmConfigSpec"]
                self.check_kube_vip(spec, "fd00:10:20::40", 8443, True)
                self.assertTrue(contains_run(spec["preKubeadmCommands"],
                                             [LOCALHOST, HOSTNAME_IPAM, NODE_IP_V6_PRIMARY_MAP]),
                                spec["preKubeadmCommands"])
                cluster = spec["clusterConfiguration"]
                self.assertEqual(cluster["apiServer"]["extraArgs"]["advertise-address"], "fd00:10:20::40")
                for component in ("apiServer", "controllerManager", "scheduler"):
                    self.assertEqual(cluster[component]["extraArgs"]["bind-address"], "::", component)
                # From v1.29.0 the node IP comes from the pre-kubeadm command only.
                for config in ("initConfiguration", "joinConfiguration"):
                    self.assertNotIn("node-ip", spec[config]["nodeRegistration"]["kubeletExtraArgs"], config)
                self.assertEqual(spec["ntp"], {"servers": NTP_SERVERS, "enabled": True})

                # The v1beta2 form of the same template: argument lists of {name, value}.
                spec2 = out["cp-v1beta2"]["spec"]["template"]["spec"]["kubeadmConfigSpec"]
                cluster2 = spec2["clusterConfiguration"]
                self.assertIn({"name": "advertise-address", "value": "fd00:10:20::40"},
                              cluster2["apiServer"]["extraArgs"])
                for component in ("apiServer", "controllerManager", "scheduler"):
                    self.assertIn({"name": "bind-address", "value": "::"}, cluster2[component]["extraArgs"], component)
                self.assertTrue(contains_run(spec2["preKubeadmCommands"],
                                             [LOCALHOST, HOSTNAME_IPAM, NODE_IP_V6_PRIMARY_MAP]))
                self.assertEqual(spec2["postKubeadmCommands"][-1], BACK_TO_ADMIN)
                self.assertEqual(spec2["ntp"], {"servers": NTP_SERVERS, "enabled": True})

                worker = out["md"]["spec"]["template"]["spec"]
                self.assertEqual(worker["joinConfiguration"]["nodeRegistration"]["kubeletExtraArgs"]["node-ip"], "::")
                self.assertIn(LOCALHOST, worker["preKubeadmCommands"])
                self.assertNotIn(HOSTNAME_IPAM, worker["preKubeadmCommands"])
                self.assertEqual(worker["ntp"], {"servers": NTP_SERVERS, "enabled": True})
                self.assertEqual([f for f in worker.get("files", []) if "kube-vip" in f["path"]], [])

    def test_ipv4(self):
        for http in PROTOCOLS:
            with self.subTest(http=http):
                out = self.generate("ipv4", http)

                spec = out["cp"]["spec"]["template"]["spec"]["kubeadmConfigSpec"]
                self.check_kube_vip(spec, "10.20.30.40", 6443, False)
                commands = spec["preKubeadmCommands"]
                self.assertEqual(commands.count(NODE_IP_V4_LIST), 1, commands)
                self.assertNotIn(LOCALHOST, commands)
                for component in ("apiServer", "controllerManager", "scheduler"):
                    args = spec.get("clusterConfiguration", {}).get(component, {}).get("extraArgs", {})
                    self.assertNotIn("bind-address", args, component)
                    self.assertNotIn("advertise-address", args, component)
                for config in ("initConfiguration", "joinConfiguration"):
                    self.assertNotIn("node-ip", spec[config]["nodeRegistration"]["kubeletExtraArgs"], config)
                self.assertEqual(spec["ntp"], {"servers": NTP_SERVERS, "enabled": True})

                worker = out["md"]["spec"]["template"]["spec"]
                self.assertNotIn("node-ip", worker["joinConfiguration"]["nodeRegistration"]["kubeletExtraArgs"])
                self.assertNotIn(LOCALHOST, worker["preKubeadmCommands"])
                self.assertEqual(worker["ntp"], {"servers": NTP_SERVERS, "enabled": True})


if __name__ == "__main__":
    unittest.main()
