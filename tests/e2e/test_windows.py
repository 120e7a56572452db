"""Windows worker pools end to end: a GeneratePatches request for a Windows
pool's bootstrap template, sent to the real binary over TLS (HTTP/1.1 and
HTTP/2); the returned JSON Patch, applied with a strict RFC 6902 applier to the
template that was sent, must give exactly the expected Windows bootstrap."""

import base64
import copy
import json
import os
import unittest

from harness import GENERATE, ServerTestCase
from jsonpatch import apply_patch

PROTOCOLS = ("1.1", "2")
RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "windows")

# The bootstrap template of a Windows pool as a ClusterClass ships it: Linux
# leftovers in the join settings and pre-kubeadm commands that the Windows
# patches must replace.
TEMPLATE = {
    "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
    "kind": "KubeadmConfigTemplate",
    "metadata": {"name": "orlan-worker-windows-bootstrap", "namespace": "clusters"},
    "spec": {"template": {"spec": {
        "format": "cloud-config",
        "files": [{"path": "C:\\k\\readme.txt", "content": "managed by the cluster"}],
        "preKubeadmCommands": ["hostnamectl set-hostname '{{ ds.meta_data.hostname }}'",
                               "echo '::1 localhost' >> /etc/hosts"],
        "joinConfiguration": {
            "nodeRegistration": {
                "criSocket": "unix:///var/run/containerd/containerd.sock",
                "kubeletExtraArgs": {"cloud-provider": "external"},
            },
        },
    }}},
}

WINDOWS_BUILTIN = {"machineDeployment": {"class": "orlan-worker-windows", "version": "v1.30.2",
                                         "name": "demo-win-md-0", "topologyName": "win-md-0"}}

SSH_KEYS = ["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOr0 admin@example.com",
            "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 ops@example.com"]


def variables(cni):
    """The cluster's variables as the topology controller sends them."""
    values = {
        "builtin": {"cluster": {"name": "demo", "namespace": "clusters",
                                "topology": {"version": "v1.30.2", "class": "orlan"},
                                "network": {"pods": ["192.168.0.0/16"], "services": ["10.96.0.0/12"],
                                            "serviceDomain": "cluster.local"}},
                    "controlPlane": {"version": "v1.30.2", "replicas": 3, "name": "demo-cp"}},
        "user": {"sshAuthorizedKeys": SSH_KEYS},
        "controlPlane": {"machineTemplate": {"numCPUs": 4, "memoryMiB": 8192, "diskGiB": 60}},
        "domara": {"network": "VM Network", "datacenter": "dc1"},
        "vipNetworkInterface": "eth0",
        "ntpServers": ["ntp1.example.com", "ntp2.example.com"],
        "tlsCipherSuites": "TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384",
        "workerKubeletExtraArgs": {"max-pods": "110"},
    }
    if cni is not None:
        values["cni"] = cni
    return [{"name": k, "value": v} for k, v in values.items()]


def request(cni, template=TEMPLATE):
    return {
        "apiVersion": "hooks.runtime.cluster.x-k8s.io/v1alpha1",
        "kind": "GeneratePatchesRequest",
        "settings": {"flavor": "orlan", "version": "v1.3.0"},
        "variables": variables(cni),
        "items": [{
            "uid": "2c8a7a3c-windows",
            "holderReference": {"apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "MachineDeployment",
                                "namespace": "clusters", "name": "demo-win-md-0",
                                "fieldPath": "spec.template.spec.bootstrap.configRef"},
            "object": template,
            "variables": [{"name": "builtin", "value": WINDOWS_BUILTIN}],
        }],
    }


def resource(name):
    with open(os.path.join(RESOURCES, name), "rb") as f:
        return f.read().decode()


def expected(verdin):
    """The template as the Windows node must receive it."""
    doc = copy.deepcopy(TEMPLATE)
    spec = doc["spec"]["template"]["spec"]
    spec["files"] += [
        {"path": "C:\\k\\prevent_windows_updates.ps1",
         "content": 'Set-Service -Name "wuauserv" -StartupType Disabled -Status Stopped'},
        {"path": "C:\\k\\disable_firewall.ps1",
         "content": "# Disable firewall for SSH and OVS access\n"
                    "Set-NetFirewallProfile -Profile Domain,Public,Private -Enabled False"},
    ]
    spec["postKubeadmCommands"] = ["powershell c:/k/prevent_windows_updates.ps1 -ExecutionPolicy Bypass",
                                   "powershell c:/k/disable_firewall.ps1"]
    if verdin:
        spec["files"] += [
            {"path": "C:\\Temp\\verdin.ps1", "content": resource("verdin.ps1")},
            {"path": "C:\\k\\verdin_cleanup.ps1",
             "content": "stop-service verdin-agent -ErrorAction SilentlyContinue\n"
                        "C:\\k\\verdin\\Clean-VerdinNetwork.ps1"},
            {"path": "C:\\k\\register_verdin_cleanup.ps1", "content": resource("register_verdin_cleanup.ps1")},
        ]
        spec["postKubeadmCommands"] += ["powershell C:/Temp/verdin.ps1 -ExecutionPolicy Bypass",
                                        "powershell C:/k/register_verdin_cleanup.ps1 -ExecutionPolicy Bypass"]
    spec["preKubeadmCommands"] = [
        'echo | set /p="::1         ipv6-localhost ipv6-loopback localhost6 localhost6.localdomain6" '
        '> C:\\etc\\hosts & echo. >> C:\\etc\\hosts',
        'echo | set /p="127.0.0.1   {{ ds.meta_data.hostname }} localhost localhost.localdomain '
        'localhost4 localhost4.localdomain4" >> C:\\etc\\hosts',
    ]
    # The worker kubelet arguments (with the cluster's cipher suites) are set
    # first; the Windows join settings then drop the cipher suites.
    spec["joinConfiguration"]["nodeRegistration"] = {
        "criSocket": "npipe:////./pipe/containerd-containerd",
        "kubeletExtraArgs": {"max-pods": "110", "cloud-provider": "external",
                             "register-with-taints": "os=windows:NoSchedule"},
        "name": "{{ ds.meta_data.hostname }}",
    }
    spec["users"] = [{"name": "caplar", "groups": "Administrators", "sudo": "ALL=(ALL) NOPASSWD:ALL",
                      "sshAuthorizedKeys": SSH_KEYS}]
    return doc


class WindowsWorkerPool(ServerTestCase):

    def generate(self, cni, http, template=TEMPLATE):
        r = self.srv.post(GENERATE, body=json.dumps(request(cni, template)), http=http)
        self.assertEqual((r.status, r.protocol), (200, http))
        doc = r.json()
        self.assertEqual(doc["status"], "Success", doc.get("message"))
        self.assertEqual(len(doc["items"]), 1)
        item = doc["items"][0]
        self.assertEqual((item["uid"], item["patchType"]), ("2c8a7a3c-windows", "JSONPatch"))
        return json.loads(base64.b64decode(item["patch"]))

    def test_patch_gives_the_windows_bootstrap(self):
        cases = [("verdin", True), ("Verdin", False), ("antrea", False), (None, False)]
        for http in PROTOCOLS:
            for cni, verdin in cases:
                with self.subTest(http=http, cni=cni):
                    patched = apply_patch(TEMPLATE, self.generate(cni, http))
                    self.assertEqual(patched, expected(verdin))


    def test_v1beta2_template_gets_the_same_bootstrap(self):
        # v1beta2 holds kubelet arguments as a list of {name, value}.
        def v1beta2(doc):
            doc = copy.deepcopy(doc)
            doc["apiVersion"] = "bootstrap.cluster.x-k8s.io/v1beta2"
            registration = doc["spec"]["template"]["spec"]["joinConfiguration"]["nodeRegistration"]
            registration["kubeletExtraArgs"] = [{"name": k, "value": v}
                                                for k, v in registration["kubeletExtraArgs"].items()]
            return doc

        def args_as_map(doc):
            registration = doc["spec"]["template"]["spec"]["joinConfiguration"]["nodeRegistration"]
            registration["kubeletExtraArgs"] = {a["name"]: a["value"] for a in registration["kubeletExtraArgs"]}
            return doc

        template = v1beta2(TEMPLATE)
        for http in PROTOCOLS:
            with self.subTest(http=http):
                patched = apply_patch(template, self.generate("verdin", http, template))
                self.assertEqual(args_as_map(patched), args_as_map(v1beta2(expected(True))))


if __name__ == "__main__":
    unittest.main()
