#!/usr/bin/env python3
"""Writes generate_patches_request.json: one realistic GeneratePatches request
of a whole cluster (control plane v1beta1, Linux and Windows workers, cluster
template, control-plane and worker machine templates, one of them v1beta1) with
a complete set of cluster variables. Used by the benchmarks and the load script."""

import base64
import json
import os

K8S = "v1.31.4+orl.1"
PEM = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQk9HVVNDRVJUSUZJQ0FURUZPUlRFU1RTMAoGCCqGSM49\nBAMCMBAxDjAMBgNVBAMMBXRlc3RjYTAeFw0yNjAxMDEwMDAwMDBaFw0zNjAxMDEw\n-----END CERTIFICATE-----\n"
# Certificates travel Base64-encoded, as the node writes them with encoding base64.
CA = base64.b64encode(PEM.encode()).decode()

variables = {
    "DOVAN_DATA": {K8S: {
        "kubernetesSpec": {
            "version": K8S,
            "imageRepository": "registry.orlan.example/kubernetes",
            "coredns": {"imageRepository": "registry.orlan.example/kubernetes/coredns", "imageTag": "v1.11.3"},
            "etcd": {"imageRepository": "registry.orlan.example/kubernetes", "imageTag": "v3.5.16"},
            "kube-vip": {"imageRepository": "registry.orlan.example/kube-vip/kube-vip", "imageTag": "v0.8.7"},
            "pause": {"imageRepository": "registry.orlan.example/kubernetes/pause", "imageTag": "3.10"},
        },
        "labels": {"orlan.example/release": "2026.12"},
        "osImageRef": {"template": "orlan-ubuntu-2404-kube-v1.31.4"},
    }},
    "NORVANE_WINDOWS_TEMPLATE": "orlan-windows-2022-kube-v1.31.4",
    "additionalFQDN": ["api.prod.orlan.example", "k8s.prod.orlan.example"],
    "additionalImageRegistries": [
        {"host": "harbor.corp.example:8443", "caCert": CA, "skipTlsVerify": False},
        {"host": "mirror.corp.example", "skipTlsVerify": True},
    ],
    "apiServerEndpoint": "10.20.0.10",
    "apiServerEndpointTimeout": "8m0s",
    "apiServerExtraArgs": {"audit-log-maxage": "30", "service-node-port-range": "30000-32767"},
    "apiServerPort": 6443,
    "auditLogging": {"enabled": True},
    "halvarAPIServerHAProvider": False,
    "cni": "verdin",
    "controlPlane": {
        "machine": {"customHYXKeys": {"guestinfo.orlan.role": "control-plane"}, "diskGiB": 60, "memoryMiB": 16384,
                    "numCPUs": 4, "numCoresPerSocket": 2},
        "network": {"mtu": 1500, "nameservers": ["10.20.0.2", "10.20.0.3"], "searchDomains": ["corp.example"]},
        "nodeLabels": [{"key": "topology.orlan.example/tier", "value": "control"}],
    },
    "controlPlaneCertificateRotation": {"activate": True, "daysBefore": 60},
    "controlPlaneKubeletExtraArgs": {"max-pods": "150"},
    "controlPlaneTaint": True,
    "controlPlaneZoneMatchingLabels": {"topology.orlan.example/zone": "zone-a"},
    "customYELTRepository": {"certificate": CA},
    "etcdExtraArgs": {"quota-backend-bytes": "8589934592"},
    "eventRateLimitConf": "",
    "identityRef": {"kind": "NorvaneClusterIdentity", "name": "prod-identity"},
    "imageRepository": {"host": "registry.orlan.example/kubernetes", "tlsCertificateValidation": True},
    "kubeControllerManagerExtraArgs": {"node-monitor-grace-period": "40s"},
    "kubeSchedulerExtraArgs": {},
    "kubeVipLoadBalancerProvider": False,
    "network": {"ipv6Primary": False, "dhcp4": True},
    "nodePoolLabels": [{"key": "workload.orlan.example/pool", "value": "general"}],
    "ntpServers": ["ntp1.corp.example", "ntp2.corp.example"],
    "pci": {"worker": {"devices": [{"deviceId": 7864, "vendorId": 4318}], "hardwareVersion": "vmx-19"}},
    "podSecurityStandard": {"audit": "restricted", "auditVersion": "v1.24", "enforce": "baseline",
                            "enforceVersion": "v1.24", "warn": "restricted", "warnVersion": "v1.24",
                            "exemptions": {"namespaces": ["kube-system"]}},
    "proxy": {"httpProxy": "http://proxy.corp.example:3128", "httpsProxy": "http://proxy.corp.example:3128",
              "noProxy": [".corp.example", "10.0.0.0/8"], "systemWide": True},
    "removeDefaultYELTRepositoryFolder": True,
    "security": {"fileIntegrityMonitoring": {"enabled": True}, "minimumTLSProtocol": "tls_1.2",
                 "imagePolicy": {"pullAlways": True, "webhook": {"enabled": False}},
                 "kubeletOptions": {"eventQPS": 50, "streamConnectionIdleTimeout": "4h0m0s"}},
    "tlsCipherSuites": "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "trust": {"additionalTrustedCAs": [{"name": "corp-root", "data": CA}, {"name": "proxy", "data": CA}]},
    "user": {"sshAuthorizedKeys": ["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOrlanExampleKeyForBenchmarks ops@corp"]},
    "domara": {"server": "norvane.corp.example", "datacenter": "dc1", "datastore": "ds-ssd-01",
               "folder": "/dc1/vm/orlan/prod", "resourcePool": "/dc1/host/cluster1/Resources/orlan",
               "network": "VM Network", "cloneMode": "linkedClone", "template": "orlan-ubuntu-2404-kube-v1.31.4",
               "tlsThumbprint": "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01"},
    "vipNetworkInterface": "eth0",
    "worker": {"machine": {"diskGiB": 80, "memoryMiB": 8192, "numCPUs": 4},
               "network": {"mtu": 1500, "nameservers": ["10.20.0.2"], "searchDomains": ["corp.example"]}},
    "workerKubeletExtraArgs": {"max-pods": "110"},
}

builtin_cluster = {"cluster": {"name": "prod", "namespace": "orlan-clusters",
                               "topology": {"version": K8S, "class": "orlan-1.2.0"},
                               "network": {"serviceDomain": "cluster.local", "services": ["10.96.0.0/12"],
                                           "pods": ["192.168.0.0/16"]}}}

kcp = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta1", "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "orlan-control-plane", "namespace": "orlan-clusters"},
    "spec": {"template": {"spec": {"kubeadmConfigSpec": {
        "clusterConfiguration": {"apiServer": {"extraArgs": {"cloud-provider": "external"}}, "controllerManager": {
            "extraArgs": {"cloud-provider": "external"}}, "dns": {}, "etcd": {}, "networking": {}, "scheduler": {}},
        "initConfiguration": {"nodeRegistration": {"criSocket": "/var/run/containerd/containerd.sock",
                                                   "kubeletExtraArgs": {"cloud-provider": "external"},
                                                   "name": "{{ local_hostname }}"}},
        "joinConfiguration": {"nodeRegistration": {"criSocket": "/var/run/containerd/containerd.sock",
                                                   "kubeletExtraArgs": {"cloud-provider": "external"},
                                                   "name": "{{ local_hostname }}"}},
        "files": [{"path": "/etc/kubernetes/manifests/.keep", "content": "", "owner": "root:root",
                   "permissions": "0644"}],
        "preKubeadmCommands": ["hostnamectl set-hostname \"{{ ds.meta_data.hostname }}\""],
        "postKubeadmCommands": [],
        "users": [{"name": "capv", "sudo": "ALL=(ALL) NOPASSWD:ALL"}],
    }}}},
}
kct_linux = {
    "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1", "kind": "KubeadmConfigTemplate",
    "metadata": {"name": "orlan-worker", "namespace": "orlan-clusters"},
    "spec": {"template": {"spec": {
        "joinConfiguration": {"nodeRegistration": {"criSocket": "/var/run/containerd/containerd.sock",
                                                   "kubeletExtraArgs": {"cloud-provider": "external"},
                                                   "name": "{{ local_hostname }}"}},
        "preKubeadmCommands": ["hostnamectl set-hostname \"{{ ds.meta_data.hostname }}\""],
        "users": [{"name": "capv", "sudo": "ALL=(ALL) NOPASSWD:ALL"}],
    }}},
}
kct_windows = {
    "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1", "kind": "KubeadmConfigTemplate",
    "metadata": {"name": "orlan-worker-windows", "namespace": "orlan-clusters"},
    "spec": {"template": {"spec": {"format": "cloud-config", "joinConfiguration": {"nodeRegistration": {
        "kubeletExtraArgs": {"cloud-provider": "external"}, "name": "{{ ds.meta_data.hostname }}"}}}}},
}
cluster = {
    "apiVersion": "infrastructure.cluster.x-k8s.io/v1beta2", "kind": "NorvaneClusterTemplate",
    "metadata": {"name": "orlan-cluster", "namespace": "orlan-clusters"},
    "spec": {"template": {"spec": {"controlPlaneEndpoint": {"host": "", "port": 0}}}},
}
machine = {
    "apiVersion": "infrastructure.cluster.x-k8s.io/v1beta2", "kind": "NorvaneMachineTemplate",
    "metadata": {"name": "orlan-machine", "namespace": "orlan-clusters"},
    "spec": {"template": {"spec": {"cloneMode": "fullClone", "datacenter": "", "datastore": "", "diskGiB": 25,
                                   "folder": "", "memoryMiB": 2048, "numCPUs": 2, "resourcePool": "", "server": "",
                                   "template": "",
                                   "network": {"devices": [{"dhcp4": True, "networkName": ""}]}}}},
}
machine_v1beta1 = json.loads(json.dumps(machine))
machine_v1beta1["apiVersion"] = "infrastructure.cluster.x-k8s.io/v1beta1"


def var_list(d):
    return [{"name": k, "value": v} for k, v in d.items()]


def item(uid, holder_kind, holder_name, field_path, obj, builtin):
    return {"uid": uid,
            "holderReference": {"apiVersion": "cluster.x-k8s.io/v1beta2" if holder_kind != "KubeadmControlPlane"
                                else "controlplane.cluster.x-k8s.io/v1beta2",
                                "kind": holder_kind, "namespace": "orlan-clusters", "name": holder_name,
                                "fieldPath": field_path},
            "object": obj, "variables": [{"name": "builtin", "value": builtin}]}


cp_builtin = {"controlPlane": {"version": K8S, "name": "prod-cp", "replicas": 3}}
linux_builtin = {"machineDeployment": {"version": K8S, "class": "orlan-worker", "name": "prod-md-0",
                                       "topologyName": "md-0", "replicas": 3}}
windows_builtin = {"machineDeployment": {"version": K8S, "class": "orlan-worker-windows", "name": "prod-md-win",
                                         "topologyName": "md-win", "replicas": 2}}

request = {
    "apiVersion": "hooks.runtime.cluster.x-k8s.io/v1alpha1", "kind": "GeneratePatchesRequest",
    "settings": {"flavor": "orlan", "version": "v1.2.0"},
    "variables": [{"name": "builtin", "value": builtin_cluster}] + var_list(variables),
    "items": [
        item("kcp", "KubeadmControlPlane", "prod-cp", "spec.kubeadmConfigSpec", kcp, cp_builtin),
        item("md-linux", "MachineDeployment", "prod-md-0", "spec.template.spec.bootstrap.configRef", kct_linux,
             linux_builtin),
        item("md-windows", "MachineDeployment", "prod-md-win", "spec.template.spec.bootstrap.configRef", kct_windows,
             windows_builtin),
        item("cluster", "Cluster", "prod", "spec.infrastructureRef", cluster, {}),
        item("cp-machine", "KubeadmControlPlane", "prod-cp", "spec.machineTemplate.infrastructureRef", machine,
             cp_builtin),
        item("md-machine", "MachineDeployment", "prod-md-0", "spec.template.spec.infrastructureRef", machine_v1beta1,
             linux_builtin),
    ],
}

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "generate_patches_request.json"), "w") as f:
    json.dump(request, f, indent=1)
    f.write("\n")
