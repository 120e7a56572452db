"""Every generated artifact works on the node: the patched templates are
followed to the programs that read them there.

Each answer of the real binary (over TLS) is applied to the template that was
sent; the patched kubeadm template is then rendered into user data the way the
bootstrap provider does (a cloud-config with `## template: jinja` on top,
commands quoted, NTP servers and SSH keys written unquoted as YAML list items)
and read by the node's programs. Each check says which reader it stands for.

The real programs, from Debian's packages (scripts/install-deps.sh):

- cloud-init: its jinja renderer with an instance-data file (the code path of
  `cloud-init devel render`), its schema (that of `cloud-init schema
  --config-file`), its YAML loading and its write_files decoding, run in one
  process for many documents (cloud_init_reader.py); one test runs the command
  line itself on every template kind and checks that it agrees. Every text
  must read back unchanged once the template's own host-name markup is
  rendered;
- containerd: the commands that edit /etc/containerd run in a scratch
  directory (absolute paths rewritten into it) on a default config.toml, then
  `containerd --config FILE config dump` (no daemon) must load it and show
  every registry's TLS settings as written;
- sh and dash -n on every command, bash -n on every bash script;
- systemd-analyze verify on the systemd drop-ins; /etc/profile read by sh.

Models, where no reader is packaged: the bootstrap provider's cloud-config
template (its output checked by cloud-init's renderer and schema like
everything else); kubeadm's strict decoding of its configuration (the fields
of the published v1beta3 types) and its reading of v1beta2 argument lists;
kubelet's flags as kubeadm and systemd pass them; kube-apiserver's reading of
the admission configuration (PodSecurity levels, versions, namespace names);
a YAML reader for every YAML document; systemd's unquoting of Environment=;
and pam_env's rules for /etc/environment.

A test shows each real reader failing on a broken input of its kind. One row
per refused input names the variable in a Failure; realistic requests for
every template kind (v1beta1/v1beta2 control plane, Linux and Windows workers,
IPv4/IPv6/dual stack, with and without a proxy and registries) must pass every
reader."""

import base64
import concurrent.futures
import copy
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import tomllib
import unittest

import yaml

from harness import GENERATE, ServerTestCase
from jsonpatch import apply_patch

VERSION = "v1.31.4"
HOSTNAME = "node-1"
# The template's own markup and what cloud-init makes of it on the node.
TEMPLATE_MARKUP = {"{{ ds.meta_data.hostname }}": HOSTNAME, "{{ local_hostname }}": HOSTNAME}


def b64(text):
    return base64.b64encode(text.encode()).decode()


def same_bytes_b64(text):
    """Another standard Base64 text of the same bytes: the last character
    before the padding changed in the bits that decoding drops."""
    encoded = b64(text)
    assert encoded.endswith("=") and not encoded.endswith("=="), "needs one padding character"
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    last = alphabet.index(encoded[-2])
    assert last % 4 == 0
    other = encoded[:-2] + alphabet[last + 1] + "="
    assert other != encoded and base64.b64decode(other) == text.encode()
    return other


PEM = ("-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQk9HVVNDRVJUSUZJQ0FURUZPUlRFU1RTMAoGCCqGSM49\n"
       "-----END CERTIFICATE-----\n")
OTHER_PEM = PEM.replace("MIIB", "MIIC")
EVENT_CONFIG = ("kind: Configuration\napiVersion: eventratelimit.admission.k8s.io/v1alpha1\n"
                "limits:\n- type: Server\n  qps: 10\n  burst: 50\n")
SSH_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOrlanExampleKeyForTests ops@corp"
SSH_KEY_2 = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQCexample ops2@corp"

IMAGES = {
    "version": VERSION,
    "imageRepository": "registry.orlan.example/kubernetes",
    "coredns": {"imageRepository": "registry.orlan.example/kubernetes/coredns", "imageTag": "v1.11.3"},
    "etcd": {"imageRepository": "registry.orlan.example/kubernetes", "imageTag": "v3.5.16"},
    "kube-vip": {"imageRepository": "registry.orlan.example/kubernetes", "imageTag": "v0.8.9"},
    "pause": {"imageRepository": "registry.orlan.example/kubernetes", "imageTag": "3.10"},
}

NETWORKS = {
    "ipv4": {"pods": ["192.168.0.0/16"], "services": ["10.96.0.0/12"]},
    "ipv6": {"pods": ["fd00:10:244::/56"], "services": ["fd00:10:96::/112"]},
    "dual": {"pods": ["192.168.0.0/16", "fd00:10:244::/56"], "services": ["10.96.0.0/12", "fd00:10:96::/112"]},
}


def base_variables(stack="ipv4"):
    network = dict(NETWORKS[stack], serviceDomain="cluster.local")
    return {
        "builtin": {"cluster": {"name": "prod", "namespace": "clusters",
                                "topology": {"version": VERSION, "class": "orlan"}, "network": network},
                    "controlPlane": {"version": VERSION, "replicas": 3, "name": "prod-cp"}},
        "DOVAN_DATA": {VERSION: {"kubernetesSpec": IMAGES,
                                 "labels": {"orlan.example/release": "1.3.0"}}},
        "apiServerEndpoint": "fd00::10" if stack == "ipv6" else "10.20.0.10",
        "apiServerPort": 6443,
        "apiServerExtraArgs": {"audit-log-maxage": "30", "service-node-port-range": "30000-32767"},
        "additionalFQDN": ["api.prod.orlan.example"],
        "additionalImageRegistries": [
            {"host": "harbor.corp.example:8443", "caCert": b64(PEM), "skipTlsVerify": False},
            {"host": "mirror.corp.example", "skipTlsVerify": True},
        ],
        "auditLogging": {"enabled": True},
        "cni": "antrea",
        "controlPlane": {"nodeLabels": [{"key": "topology.orlan.example/tier", "value": "control"}]},
        "controlPlaneKubeletExtraArgs": {"max-pods": "150"},
        "customYELTRepository": {"certificate": b64(PEM)},
        "eventRateLimitConf": b64(EVENT_CONFIG),
        "imageRepository": {"host": "registry.orlan.example/kubernetes", "tlsCertificateValidation": True},
        "kubeControllerManagerExtraArgs": {"node-monitor-grace-period": "40s"},
        "network": {"ipv6Primary": stack == "ipv6"},
        "nodePoolLabels": [{"key": "workload.orlan.example/pool", "value": "general"},
                           {"key": "node.kubernetes.io/exclude-from-external-load-balancers", "value": ""}],
        "ntpServers": ["ntp1.corp.example", "10.0.0.123", "2001:db8::123"],
        "podSecurityStandard": {"enforce": "baseline", "enforceVersion": "v1.31", "audit": "restricted",
                                "auditVersion": "latest", "exemptions": {"namespaces": ["kube-system"]}},
        "proxy": {"httpProxy": "http://proxy.corp.example:3128", "httpsProxy": "http://proxy.corp.example:3128/?x=1&y",
                  "noProxy": [".corp.example", "10.0.0.0/8", "*.internal"], "systemWide": True},
        "removeDefaultYELTRepositoryFolder": True,
        "security": {"minimumTLSProtocol": "tls_1.2", "fileIntegrityMonitoring": {"enabled": True},
                     "imagePolicy": {"pullAlways": True, "webhook": {"enabled": True, "spec": {
                         "server": "https://image-policy.corp.example:8443/review", "caCert": b64(PEM),
                         "clientCert": b64(PEM), "clientKey": b64("PRIVATE KEY"), "allowTTL": 50, "denyTTL": 60,
                         "retryBackoff": 500, "defaultAllow": False}}},
                     "kubeletOptions": {"eventQPS": 50, "streamConnectionIdleTimeout": "4h0m0s"}},
        "tlsCipherSuites": "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
        "trust": {"additionalTrustedCAs": [{"name": "proxy", "data": b64(PEM)}]},
        "user": {"sshAuthorizedKeys": [SSH_KEY, 'no-pty,no-agent-forwarding ' + SSH_KEY_2]},
        "vipNetworkInterface": "eth0",
        "workerKubeletExtraArgs": {"max-pods": "110"},
    }


CONTROL_PLANE_V1BETA1 = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta1", "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "orlan-control-plane", "namespace": "clusters"},
    "spec": {"template": {"spec": {"kubeadmConfigSpec": {
        "clusterConfiguration": {"apiServer": {"extraArgs": {"cloud-provider": "external"}},
                                 "controllerManager": {"extraArgs": {"cloud-provider": "external"}}},
        "initConfiguration": {"nodeRegistration": {"criSocket": "/var/run/containerd/containerd.sock",
                                                   "kubeletExtraArgs": {"cloud-provider": "external"},
                                                   "name": "{{ local_hostname }}"}},
        "joinConfiguration": {"nodeRegistration": {"criSocket": "/var/run/containerd/containerd.sock",
                                                   "kubeletExtraArgs": {"cloud-provider": "external"},
                                                   "name": "{{ local_hostname }}"}},
        "files": [{"path": "/etc/kubernetes/manifests/.keep", "content": "", "owner": "root:root",
                   "permissions": "0644"}],
        "preKubeadmCommands": ['hostnamectl set-hostname "{{ ds.meta_data.hostname }}"'],
        "users": [{"name": "capv", "sudo": "ALL=(ALL) NOPASSWD:ALL"}],
    }}}},
}
CONTROL_PLANE_V1BETA2 = {
    "apiVersion": "controlplane.cluster.x-k8s.io/v1beta2", "kind": "KubeadmControlPlaneTemplate",
    "metadata": {"name": "orlan-control-plane-v1beta2", "namespace": "clusters"},
    "spec": {"template": {"spec": {"kubeadmConfigSpec": {
        "clusterConfiguration": {"apiServer": {"extraArgs": [{"name": "event-ttl", "value": "2h"}]}},
        "initConfiguration": {"nodeRegistration": {
            "kubeletExtraArgs": [{"name": "cloud-provider", "value": "external"}]}},
        "joinConfiguration": {"nodeRegistration": {
            "kubeletExtraArgs": [{"name": "cloud-provider", "value": "external"}]}},
        "preKubeadmCommands": ['hostnamectl set-hostname "{{ ds.meta_data.hostname }}"'],
    }}}},
}
LINUX_WORKER = {
    "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1", "kind": "KubeadmConfigTemplate",
    "metadata": {"name": "orlan-worker", "namespace": "clusters"},
    "spec": {"template": {"spec": {
        "joinConfiguration": {"nodeRegistration": {"criSocket": "/var/run/containerd/containerd.sock",
                                                   "kubeletExtraArgs": {"cloud-provider": "external"},
                                                   "name": "{{ local_hostname }}"}},
        "preKubeadmCommands": ['hostnamectl set-hostname "{{ ds.meta_data.hostname }}"'],
        "users": [{"name": "capv", "sudo": "ALL=(ALL) NOPASSWD:ALL"}],
    }}},
}
WINDOWS_WORKER = {
    "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1", "kind": "KubeadmConfigTemplate",
    "metadata": {"name": "orlan-worker-windows", "namespace": "clusters"},
    "spec": {"template": {"spec": {"format": "cloud-config", "joinConfiguration": {"nodeRegistration": {
        "kubeletExtraArgs": {"cloud-provider": "external"}, "name": "{{ ds.meta_data.hostname }}"}}}}},
}

CP_HOLDER = {"apiVersion": "controlplane.cluster.x-k8s.io/v1beta1", "kind": "KubeadmControlPlane",
             "namespace": "clusters", "name": "prod-cp", "fieldPath": "spec.machineTemplate"}


def md_item(uid, obj, worker_class):
    holder = {"apiVersion": "cluster.x-k8s.io/v1beta1", "kind": "MachineDeployment", "namespace": "clusters",
              "name": "prod-" + uid, "fieldPath": "spec.template.spec.bootstrap.configRef"}
    builtin = {"machineDeployment": {"version": VERSION, "class": worker_class, "name": "prod-" + uid,
                                     "topologyName": uid}}
    return {"uid": uid, "holderReference": holder, "object": obj,
            "variables": [{"name": "builtin", "value": builtin}]}


ITEMS = {
    "cp": {"uid": "cp", "holderReference": CP_HOLDER, "object": CONTROL_PLANE_V1BETA1},
    "cp-v1beta2": {"uid": "cp-v1beta2", "holderReference": CP_HOLDER, "object": CONTROL_PLANE_V1BETA2},
    "md-linux": md_item("md-linux", LINUX_WORKER, "orlan-worker"),
    "md-windows": md_item("md-windows", WINDOWS_WORKER, "orlan-worker-windows"),
}


def request(variables, uids=tuple(ITEMS)):
    return {"apiVersion": "hooks.runtime.cluster.x-k8s.io/v1alpha1", "kind": "GeneratePatchesRequest",
            "settings": {"flavor": "orlan", "version": "v1.3.0"},
            "variables": [{"name": k, "value": v} for k, v in variables.items()],
            "items": [ITEMS[u] for u in uids]}


# ---- Model of the bootstrap provider's cloud-config template (not packaged) ----
# Its output goes through cloud-init's own renderer and schema like the rest.

def go_quote(text):
    """A command as Go's %q writes it: a double-quoted text with escapes."""
    return json.dumps(text, ensure_ascii=False)


def block(text, indent):
    pad = " " * indent
    return "\n".join(pad + line if line else "" for line in text.split("\n"))


def kubeadm_config(spec, control_plane):
    docs = []
    if control_plane:
        docs.append(dict(spec.get("clusterConfiguration", {}), kind="ClusterConfiguration"))
        docs.append(dict(spec.get("initConfiguration", {}), kind="InitConfiguration"))
    else:
        docs.append(dict(spec.get("joinConfiguration", {}), kind="JoinConfiguration"))
    return yaml.safe_dump_all(docs, default_flow_style=False, sort_keys=True)


def render_user_data(spec, control_plane):
    """The user data, and what each part must read back as on the node."""
    files = list(spec.get("files", []))
    files.append({"path": "/run/kubeadm/kubeadm.yaml", "owner": "root:root", "permissions": "0640",
                  "content": kubeadm_config(spec, control_plane)})
    commands = (list(spec.get("preKubeadmCommands", []))
                + ["kubeadm %s --config /run/kubeadm/kubeadm.yaml" % ("init" if control_plane else "join")]
                + list(spec.get("postKubeadmCommands", [])))
    out = ["## template: jinja", "#cloud-config", "", "write_files:"]
    for f in files:
        out.append("-   path: %s" % f["path"])
        if f.get("encoding"):
            out.append('    encoding: "%s"' % f["encoding"])
        if f.get("owner"):
            out.append("    owner: %s" % f["owner"])
        if f.get("permissions"):
            out.append("    permissions: '%s'" % f["permissions"])
        if f.get("append"):
            out.append("    append: true")
        out.append("    content: |")
        out.append(block(f.get("content", ""), 6))
    out.append("runcmd:")
    out.extend("  - " + go_quote(c) for c in commands)
    ntp = spec.get("ntp")
    if ntp:
        out.append("ntp:")
        if "enabled" in ntp:
            out.append("  enabled: %s" % ("true" if ntp["enabled"] else "false"))
        out.append("  servers:")
        out.extend("    - " + s for s in ntp.get("servers", []))
    users = spec.get("users", [])
    if users:
        out.append("users:")
        for u in users:
            out.append("  - name: %s" % u["name"])
            if u.get("sudo"):
                out.append("    sudo: %s" % u["sudo"])
            if u.get("sshAuthorizedKeys"):
                out.append("    ssh_authorized_keys:")
                out.extend("      - " + k for k in u["sshAuthorizedKeys"])
    expected = {"files": files, "runcmd": commands, "ntp": ntp, "users": users}
    return "\n".join(out) + "\n", expected


def user_data_of(obj):
    """The user data of a patched kubeadm template, and what each part must
    read back as on the node."""
    control_plane = obj["kind"] == "KubeadmControlPlaneTemplate"
    spec = obj["spec"]["template"]["spec"]
    if control_plane:
        spec = spec["kubeadmConfigSpec"]
    if obj["apiVersion"].endswith("v1beta2"):
        spec = v1beta2_as_maps(spec)
    return render_user_data(spec, control_plane)


def on_node(text):
    for markup, value in TEMPLATE_MARKUP.items():
        text = text.replace(markup, value)
    return text


# ---- cloud-init itself (Debian's cloud-init package) ----

HERE = os.path.dirname(os.path.abspath(__file__))
# What cloud-init knows of the machine when it boots, from which it renders the
# template's host-name markup.
INSTANCE_DATA = {"ds": {"meta_data": {"hostname": HOSTNAME, "local_hostname": HOSTNAME}},
                 "v1": {"local_hostname": HOSTNAME}}
READER_ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}


def cloud_init_python():
    """The interpreter that cloud-init runs with (its command's first line)."""
    command = shutil.which("cloud-init", path=READER_ENV["PATH"])
    assert command, "cloud-init is not installed (scripts/install-deps.sh installs it)"
    with open(command) as f:
        first = f.readline()
    assert first.startswith("#!"), command
    return first[2:].split()


class CloudInitReader:
    """cloud-init's own code reading user data (cloud_init_reader.py: the
    code paths of `cloud-init devel render`, `cloud-init schema --config-file`
    and of write_files), one process for a whole test class."""

    def __init__(self):
        # -I: the test's own modules (jsonpatch.py) must not hide cloud-init's.
        self.proc = subprocess.Popen(cloud_init_python() + ["-I", os.path.join(HERE, "cloud_init_reader.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=READER_ENV)
        self.stderr = []
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()

    def read_all(self, documents, timeout=120):
        """The results for each (name, user data), in order."""
        request = {"instance_data": INSTANCE_DATA, "documents": [{"name": n, "user_data": u} for n, u in documents]}
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        answer = []
        reader = threading.Thread(target=lambda: answer.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        assert answer and answer[0], "cloud-init's reader gave no answer: %s" % "".join(self.stderr)
        return json.loads(answer[0])

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def cloud_init_commands(documents):
    """The same documents through cloud-init's command line, run side by side:
    `cloud-init devel render FILE --instance-data FILE`, then `cloud-init
    schema --config-file` on what it rendered. One (render status, rendered
    text, schema status, schema output) per document; the schema is not run
    where rendering failed."""
    scratch = tempfile.mkdtemp(prefix="cloud-init-cli-")
    renders, schemas = [], []
    try:
        instance_data = os.path.join(scratch, "instance-data.json")
        with open(instance_data, "w") as f:
            json.dump(INSTANCE_DATA, f)
        for n, (_, user_data) in enumerate(documents):
            path = os.path.join(scratch, "user-data-%d" % n)
            with open(path, "w") as f:
                f.write(user_data)
            renders.append(subprocess.Popen(["cloud-init", "devel", "render", path, "--instance-data", instance_data],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                            env=READER_ENV))
        rendered = [p.communicate(timeout=120) for p in renders]
        for n, (p, (out, _)) in enumerate(zip(renders, rendered)):
            if p.returncode != 0:
                schemas.append(None)
                continue
            path = os.path.join(scratch, "rendered-%d" % n)
            with open(path, "w") as f:
                f.write(out)
            schemas.append(subprocess.Popen(["cloud-init", "schema", "--config-file", path], stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True, env=READER_ENV))
        results = []
        for p, (out, _), s in zip(renders, rendered, schemas):
            schema_out = s.communicate(timeout=120)[0] if s else None
            results.append((p.returncode, out, s.returncode if s else None, schema_out))
        return results
    finally:
        for p in renders + schemas:
            if p and p.poll() is None:  # only after a time-out
                p.kill()
                p.wait()
        shutil.rmtree(scratch)


# ---- containerd itself (Debian's containerd package): only `config dump`, no daemon ----

DEFAULT_CONTAINERD = """version = 2

[plugins]
  [plugins."io.containerd.grpc.v1.cri"]
    sandbox_image = "registry.k8s.io/pause:3.9"
    [plugins."io.containerd.grpc.v1.cri".containerd]
      snapshotter = "overlayfs"
"""


def containerd_dump(path):
    """The configuration as containerd loads it: (status, the dump read as
    TOML or None, standard error)."""
    r = run(["containerd", "--config", path, "config", "dump"])
    return r.returncode, (tomllib.loads(r.stdout) if r.returncode == 0 else None), r.stderr


def expected_tls_tables(variables):
    """address -> (CA bytes or None, insecure_skip_verify) for every registry
    that the generated commands configure: the additional registries and the
    image repository's registry (when its CA commands write a table)."""
    tables = {}
    for registry in variables.get("additionalImageRegistries", []):
        address = registry["host"].split("/")[0]
        if registry.get("skipTlsVerify"):
            tables[address] = (None, True)
        else:
            tables[address] = (base64.b64decode(registry["caCert"]), False)
    repository = variables.get("imageRepository", {})
    if repository.get("host"):
        address = repository["host"].split("/")[0]
        cas = variables.get("trust", {}).get("additionalTrustedCAs", [])
        ca = next((c["data"] for c in cas if c["name"] in ("proxy", "imageRepository")), "")
        if not repository.get("tlsCertificateValidation", True):
            want = (None, True)
        elif cas:
            want = (base64.b64decode(ca), False)
        else:
            want = None  # verified against the system's CAs: no table
        if want is not None:
            assert tables.setdefault(address, want) == want, "the test's variables are refused"
    return tables


# ---- Readers without a Debian package, modelled ----

# Model of kubeadm's strict decoding of /run/kubeadm/kubeadm.yaml: the fields
# of its published v1beta3 configuration types; a field outside them stops
# `kubeadm init` and `kubeadm join`. ANY: a value of any shape.
ANY = None
HOST_PATH_MOUNT = {"name": ANY, "hostPath": ANY, "mountPath": ANY, "readOnly": ANY, "pathType": ANY}
CONTROL_PLANE_COMPONENT = {"extraArgs": ANY, "extraVolumes": [HOST_PATH_MOUNT]}
IMAGE_META = {"imageRepository": ANY, "imageTag": ANY}
API_ENDPOINT = {"advertiseAddress": ANY, "bindPort": ANY}
NODE_REGISTRATION = {"name": ANY, "criSocket": ANY, "kubeletExtraArgs": ANY, "ignorePreflightErrors": ANY,
                     "imagePullPolicy": ANY,
                     "taints": [{"key": ANY, "value": ANY, "effect": ANY, "timeAdded": ANY}]}
KUBEADM_FIELDS = {
    "ClusterConfiguration": {
        "kind": ANY, "apiVersion": ANY, "kubernetesVersion": ANY, "controlPlaneEndpoint": ANY,
        "certificatesDir": ANY, "imageRepository": ANY, "featureGates": ANY, "clusterName": ANY,
        "etcd": {"local": dict(IMAGE_META, dataDir=ANY, extraArgs=ANY, serverCertSANs=ANY, peerCertSANs=ANY),
                 "external": {"endpoints": ANY, "caFile": ANY, "certFile": ANY, "keyFile": ANY}},
        "networking": {"serviceSubnet": ANY, "podSubnet": ANY, "dnsDomain": ANY},
        "apiServer": dict(CONTROL_PLANE_COMPONENT, certSANs=ANY, timeoutForControlPlane=ANY),
        "controllerManager": CONTROL_PLANE_COMPONENT, "scheduler": CONTROL_PLANE_COMPONENT, "dns": IMAGE_META},
    "InitConfiguration": {
        "kind": ANY, "apiVersion": ANY, "bootstrapTokens": ANY, "nodeRegistration": NODE_REGISTRATION,
        "localAPIEndpoint": API_ENDPOINT, "certificateKey": ANY, "skipPhases": ANY, "patches": {"directory": ANY}},
    "JoinConfiguration": {
        "kind": ANY, "apiVersion": ANY, "nodeRegistration": NODE_REGISTRATION, "caCertPath": ANY,
        "discovery": {"bootstrapToken": {"token": ANY, "apiServerEndpoint": ANY, "caCertHashes": ANY,
                                         "unsafeSkipCAVerification": ANY},
                      "file": {"kubeConfigPath": ANY}, "tlsBootstrapToken": ANY, "timeout": ANY},
        "controlPlane": {"localAPIEndpoint": API_ENDPOINT, "certificateKey": ANY},
        "skipPhases": ANY, "patches": {"directory": ANY}},
}


def unknown_kubeadm_fields(value, fields, path):
    """The paths of the members of `value` that `fields` does not name."""
    if fields is ANY:
        return []
    if isinstance(fields, list):
        return [p for i, item in enumerate(value)
                for p in unknown_kubeadm_fields(item, fields[0], "%s[%d]" % (path, i))]
    if not isinstance(value, dict):
        return ["%s (not a mapping)" % path]
    unknown = []
    for key, member in value.items():
        where = "%s.%s" % (path, key) if path else key
        unknown += [where] if key not in fields else unknown_kubeadm_fields(member, fields[key], where)
    return unknown


def kubelet_flags_line(args):
    """Model of kubeadm and systemd for kubelet's flags: kubeadm writes the
    kubeletExtraArgs as KUBELET_KUBEADM_ARGS="--name=value ...", which systemd
    splits at blanks into kubelet's command line."""
    return " ".join("--%s=%s" % (name, value) for name, value in sorted(args.items()))


# Model of kube-apiserver reading the admission configuration (not packaged):
# the PodSecurity levels and versions it accepts, and namespace names.
POD_SECURITY_LEVELS = {"privileged", "baseline", "restricted"}
POD_SECURITY_VERSION = re.compile(r"latest|v1\.(0|[1-9][0-9]*)")
DNS_LABEL = re.compile(r"[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?")


def pam_env_read(path):
    """Model of pam_env: /etc/environment as it reads it: "export " dropped, '#' starts a
    comment, one pair of matching outer quotes removed; no shell rules."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n").lstrip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("export "):
                line = line[len("export "):]
            line = line.split("#", 1)[0]
            key, _, value = line.partition("=")
            if len(value) > 1 and value[0] in "\"'" and value[-1] == value[0]:
                value = value[1:-1]
            values[key] = value
    return values


def systemd_environment(content):
    """Model of systemd's unquoting (systemd-analyze only verifies): the
    Environment= assignments of a drop-in."""
    values = {}
    for line in content.splitlines():
        if not line.startswith("Environment="):
            continue
        value = line[len("Environment="):]
        assert value.startswith('"') and value.endswith('"'), line
        value = re.sub(r'\\(.)', r'\1', value[1:-1]).replace("%%", "%")
        key, _, val = value.partition("=")
        values[key] = val
    return values


def systemd_verify(units, unit):
    """systemd itself: systemd-analyze verify of `unit` found in `units`."""
    return subprocess.run(["systemd-analyze", "verify", "--man=no", os.path.join(units, unit)], capture_output=True,
                          text=True, timeout=60, env={"PATH": "/usr/bin:/bin", "SYSTEMD_UNIT_PATH": units + ":"})


def run(args, cwd=None, input_text=None):
    return subprocess.run(args, cwd=cwd, input=input_text, capture_output=True, text=True, timeout=30,
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})


# The same text gets the same verdict: each command, script and drop-in is
# checked once per run, the distinct commands side by side.
SYNTAX_VERDICTS = {}
DROP_IN_VERDICTS = {}


def syntax_errors(checks):
    """{(shell, text): stderr or None} for each (shell, text): `shell -n`
    on the text (a command with -c, a script on standard input)."""
    def check(key):
        shell, text, script = key
        r = run([shell, "-n"], input_text=text) if script else run([shell, "-n", "-c", text])
        return None if r.returncode == 0 else r.stderr or "status %d" % r.returncode
    todo = sorted(set(checks) - set(SYNTAX_VERDICTS))
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        SYNTAX_VERDICTS.update(zip(todo, pool.map(check, todo)))
    return {key: SYNTAX_VERDICTS[key] for key in checks}


class NodeConsumers(ServerTestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.cloud_init = CloudInitReader()
        try:
            super().setUpClass()
        except BaseException:
            cls.cloud_init.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.cloud_init.close()
        super().tearDownClass()

    def generate(self, variables, uids=tuple(ITEMS)):
        req = request(variables, uids)
        resp = self.srv.post(GENERATE, json.dumps(req)).json()
        if resp["status"] != "Success":
            return resp, None
        objects = {i["uid"]: i["object"] for i in req["items"]}
        patched = {}
        for item in resp["items"]:
            ops = json.loads(base64.b64decode(item["patch"])) if item.get("patch") else []
            patched[item["uid"]] = apply_patch(copy.deepcopy(objects[item["uid"]]), ops)
        return resp, patched

    # -- every reader on one patched kubeadm template --

    def check_template(self, uid, variables, reading, expected):
        linux = uid != "md-windows"
        # cloud-init: the jinja header rendered, the cloud-config valid against
        # cloud-init's schema, every write_files entry decoded.
        self.assertEqual(reading["errors"], [], uid)
        doc = reading["config"]
        self.assertIsInstance(doc, dict, uid)
        self.assertEqual(doc["runcmd"], [on_node(c) for c in expected["runcmd"]], uid)
        if expected["ntp"]:
            self.assertEqual(doc["ntp"]["servers"], expected["ntp"]["servers"], uid)
            if linux:
                self.assertEqual(doc["ntp"]["servers"], variables["ntpServers"], uid)
        for got, want in zip(doc.get("users", []), expected["users"]):
            self.assertEqual(got.get("ssh_authorized_keys"), want.get("sshAuthorizedKeys"), uid)
        if linux and "user" in variables:
            self.assertEqual(doc["users"][0]["ssh_authorized_keys"], variables["user"]["sshAuthorizedKeys"], uid)
        written = [(f["path"], base64.b64decode(f["content_b64"]), f["mode"]) for f in reading["files"]]
        self.assertEqual([w[0] for w in written], [f["path"] for f in expected["files"]], uid)
        for (path, data, mode), want in zip(written, expected["files"]):
            if want.get("encoding"):
                self.assertEqual(data, base64.b64decode(want["content"], validate=True), path)
                if path.endswith((".crt", ".pem")):
                    self.assertTrue(data.startswith(b"-----BEGIN CERTIFICATE-----"), path)
            else:
                self.assertEqual(data.decode().rstrip("\n"), on_node(want.get("content", "")).rstrip("\n"), path)
            if want.get("permissions"):
                self.assertEqual(mode, int(want["permissions"], 8), path)
            if path.endswith((".yaml", ".yml")) and data.strip():
                # Model of kubeadm's, kubelet's and kube-apiserver's YAML
                # readers (none is packaged): one mapping per document.
                docs = list(yaml.safe_load_all(data))
                self.assertTrue(all(isinstance(d, dict) for d in docs if d is not None), path)
                if path == "/run/kubeadm/kubeadm.yaml":
                    self.check_kubeadm(uid, docs)
                elif path == "/etc/kubernetes/admission-control-config.yaml":
                    self.check_admission(uid, docs)
        if linux:
            self.check_shell(uid, doc["runcmd"], written)
            self.check_containerd(uid, doc["runcmd"], written, variables)
            self.check_drop_ins(uid, written, variables)
            self.check_environment(uid, doc["runcmd"], variables)

    def check_kubeadm(self, uid, docs):
        for doc in docs:
            self.assertEqual(unknown_kubeadm_fields(doc, KUBEADM_FIELDS[doc["kind"]], ""), [], (uid, doc["kind"]))
            args = doc.get("nodeRegistration", {}).get("kubeletExtraArgs", {})
            flags = kubelet_flags_line(args).split()
            self.assertEqual(len(flags), len(args), (uid, flags))
            for flag in flags:
                self.assertRegex(flag, r"^--[a-z0-9][a-z0-9-]*=", uid)

    def check_admission(self, uid, docs):
        self.assertEqual(len(docs), 1, uid)
        config = docs[0]
        self.assertEqual((config["kind"], config["apiVersion"]),
                         ("AdmissionConfiguration", "apiserver.config.k8s.io/v1"), uid)
        for plugin in config["plugins"]:
            self.assertTrue(("path" in plugin) != ("configuration" in plugin), plugin)
            if plugin["name"] != "PodSecurity":
                continue
            pod_security = plugin["configuration"]
            self.assertEqual(pod_security["kind"], "PodSecurityConfiguration")
            for key, value in pod_security["defaults"].items():
                self.assertIn(key, {"enforce", "enforce-version", "audit", "audit-version", "warn", "warn-version"})
                if key.endswith("-version"):
                    self.assertRegex(value, POD_SECURITY_VERSION.pattern + "$", key)
                else:
                    self.assertIn(value, POD_SECURITY_LEVELS, key)
            for namespace in pod_security["exemptions"].get("namespaces", []):
                self.assertTrue(isinstance(namespace, str) and DNS_LABEL.fullmatch(namespace), (uid, namespace))

    def check_shell(self, uid, commands, written):
        # The shells themselves: cloud-init runs each command with sh (dash on
        # Debian), the registry script with bash.
        checks = [(shell, command, False) for command in commands for shell in ("sh", "dash")]
        checks += [("bash", data.decode(), True) for _, data, _ in written if data.startswith(b"#!/bin/bash")]
        for (shell, text, _), error in syntax_errors(checks).items():
            self.assertIsNone(error, "%s %s: %r" % (uid, shell, text))

    def check_containerd(self, uid, commands, written, variables):
        # The commands that edit /etc/containerd run with sh and bash in a
        # scratch directory (absolute paths rewritten into it) on a default
        # config.toml; containerd itself then loads the result.
        scratch = tempfile.mkdtemp(prefix="containerd-")
        try:
            etc = os.path.join(scratch, "etc", "containerd")
            os.makedirs(etc)
            config = os.path.join(etc, "config.toml")
            with open(config, "w") as f:
                f.write(DEFAULT_CONTAINERD)
            rewrite = lambda text: text.replace("/etc/containerd/", etc + "/")
            scripts = {}
            for path, data, _ in written:
                if path.startswith("/etc/containerd/"):
                    with open(rewrite(path), "wb") as out:
                        out.write(data)
                elif path.startswith("/tmp/") and path.endswith(".sh"):
                    scripts[path] = data.decode()
            ran = 0
            for command in commands:
                words = command.split()
                if len(words) == 2 and words[0] == "bash" and words[1] in scripts:
                    r = run(["bash", "-c", rewrite(scripts[words[1]])], cwd=scratch)
                elif "/etc/containerd/" in command and not command.startswith("systemctl") and "ctr " not in command:
                    r = run(["sh", "-c", rewrite(command)], cwd=scratch)
                else:
                    continue
                ran += 1
                self.assertEqual(r.returncode, 0, "%s: %r: %s" % (uid, command, r.stderr))
            self.assertGreater(ran, 0, uid)
            status, dump, stderr = containerd_dump(config)
            self.assertEqual(status, 0, "%s: containerd refuses config.toml: %s" % (uid, stderr))
            cri = dump["plugins"]["io.containerd.grpc.v1.cri"]
            self.assertTrue(cri["sandbox_image"].startswith(variables["imageRepository"]["host"] + "/pause"), uid)
            configs = cri["registry"]["configs"]
            want = expected_tls_tables(variables)
            self.assertEqual(sorted(configs), sorted(want), uid)
            for address, (ca, skip) in want.items():
                tls = configs[address]["tls"]
                self.assertIs(tls["insecure_skip_verify"], skip, (uid, address))
                if ca is None:
                    self.assertEqual(tls["ca_file"], "", (uid, address))
                else:
                    self.assertEqual(tls["ca_file"], os.path.join(etc, address + ".crt"), (uid, address))
                    with open(tls["ca_file"], "rb") as f:
                        self.assertEqual(f.read(), ca, (uid, address))
        finally:
            shutil.rmtree(scratch)

    def check_drop_ins(self, uid, written, variables):
        drop_ins = [(path, data) for path, data, _ in written if ".service.d/" in path]
        if "proxy" in variables:
            self.assertTrue(drop_ins, uid)
        for path, data in drop_ins:
            # systemd itself: systemd-analyze verify on the unit with the drop-in.
            unit = os.path.basename(os.path.dirname(path))[:-len(".d")]
            if (unit, data) not in DROP_IN_VERDICTS:
                units = tempfile.mkdtemp(prefix="units-")
                try:
                    with open(os.path.join(units, unit), "w") as f:
                        f.write("[Service]\nExecStart=/bin/true\n")
                    os.makedirs(os.path.join(units, unit + ".d"))
                    with open(os.path.join(units, unit + ".d", "proxy.conf"), "wb") as f:
                        f.write(data)
                    r = systemd_verify(units, unit)
                    DROP_IN_VERDICTS[unit, data] = (r.returncode, r.stderr)
                finally:
                    shutil.rmtree(units)
            self.assertEqual(DROP_IN_VERDICTS[unit, data], (0, ""), path)
            env = systemd_environment(data.decode())
            self.assertEqual(env["HTTP_PROXY"], variables["proxy"]["httpProxy"], uid)
            self.assertEqual(env["HTTPS_PROXY"], variables["proxy"]["httpsProxy"], uid)

    def check_environment(self, uid, commands, variables):
        proxy = variables.get("proxy", {})
        if not proxy.get("systemWide"):
            return
        scratch = tempfile.mkdtemp(prefix="etc-")
        try:
            rewrite = lambda text: (text.replace("/etc/environment", scratch + "/environment")
                                    .replace("/etc/profile", scratch + "/profile"))
            for command in commands:
                if command.endswith((">> /etc/environment", ">> /etc/profile")):
                    r = run(["sh", "-c", rewrite(command)])
                    self.assertEqual(r.returncode, 0, r.stderr)
            env = pam_env_read(os.path.join(scratch, "environment"))
            r = run(["sh", "-c", '. %s/profile; printf "%%s\\n%%s\\n" "$HTTP_PROXY" "$HTTPS_PROXY"' % scratch])
            profile = r.stdout.split("\n")
        finally:
            shutil.rmtree(scratch)
        for name, member in (("HTTP_PROXY", "httpProxy"), ("HTTPS_PROXY", "httpsProxy")):
            self.assertEqual(env[name], proxy[member], uid)
        self.assertEqual(profile[:2], [proxy["httpProxy"], proxy["httpsProxy"]], uid)
        self.assertEqual(set(env["NO_PROXY"].split(",")) >= set(proxy.get("noProxy", [])), True, uid)

    def assert_every_reader(self, cases, uids=tuple(ITEMS)):
        """Each (name, variables) of `cases` answered with Success, and every
        patched template read by every reader; cloud-init reads the user data
        of all of them in one process. Returns {(name, uid): user data}."""
        generated = []
        for name, variables in cases:
            resp, patched = self.generate(variables, uids)
            self.assertEqual(resp["status"], "Success", "%s: %s" % (name, resp.get("message")))
            for uid, obj in patched.items():
                generated.append((name, uid, variables) + user_data_of(obj))
        readings = self.cloud_init.read_all([("%s/%s" % (name, uid), user_data)
                                        for name, uid, _, user_data, _ in generated])
        for (name, uid, variables, _, expected), reading in zip(generated, readings):
            with self.subTest(case=name, uid=uid):
                self.check_template(uid, variables, reading, expected)
        return {(name, uid): user_data for name, uid, _, user_data, _ in generated}

    # -- realistic requests --

    def test_realistic_requests_pass_every_reader(self):
        # Every template kind (v1beta1 and v1beta2 control plane, Linux and
        # Windows workers) on IPv4, IPv6 and dual stack, with a proxy and
        # registries with and without a CA; and without any of these.
        plain = base_variables()
        for name in ("proxy", "additionalImageRegistries", "trust", "customYELTRepository"):
            del plain[name]
        plain["imageRepository"] = {"host": "registry.orlan.example/kubernetes", "tlsCertificateValidation": True}
        self.assert_every_reader([(stack, base_variables(stack)) for stack in ("ipv4", "ipv6", "dual")]
                                 + [("no proxy, registries or trust", plain)])

    def test_repository_registry_also_listed_gets_one_table(self):
        # The same CA as the repository's (also in another Base64 text of the
        # same certificate), or verification off on both: one table, accepted.
        cases = []
        for name, repository_verified, registry in (
                ("same CA text", True, {"host": "harbor.corp.example", "caCert": b64(PEM)}),
                ("same CA, other Base64 text", True, {"host": "harbor.corp.example", "caCert": same_bytes_b64(PEM)}),
                ("neither verified", False, {"host": "harbor.corp.example", "skipTlsVerify": True})):
            variables = base_variables()
            variables["imageRepository"] = {"host": "harbor.corp.example/orlan",
                                            "tlsCertificateValidation": repository_verified}
            variables["additionalImageRegistries"] = [registry, {"host": "mirror.corp.example", "skipTlsVerify": True}]
            cases.append((name, variables))
        self.assert_every_reader(cases, ("cp", "md-linux"))

    def test_template_markup_and_plain_lookalikes_stay(self):
        # Texts close to the refused ones that are fine as they are.
        variables = base_variables()
        variables["ntpServers"] = ["ntp-on.corp.example", "time.example."]
        variables["user"] = {"sshAuthorizedKeys": ["restrict " + SSH_KEY,
                                                   "ecdsa-sha2-nistp256 AAAAE2VjZHNh host-2"]}
        variables["apiServerExtraArgs"] = {"audit-log-maxage": "30", "cors-allowed-origins": "https://{a}.example"}
        self.assert_every_reader([("look-alikes", variables)], ("cp", "md-linux"))

    # -- the real readers: their command line, and a broken input of each kind --

    def test_cloud_init_command_line_reads_as_its_code(self):
        # The command-line tools agree with the code paths the other tests
        # call in one process: same rendering, schema valid.
        resp, patched = self.generate(base_variables("dual"))
        self.assertEqual(resp["status"], "Success", resp.get("message"))
        documents = [(uid, user_data_of(obj)[0]) for uid, obj in patched.items()]
        readings = self.cloud_init.read_all(documents)
        for (uid, _), reading, (render_status, rendered, schema_status, schema_out) in zip(
                documents, readings, cloud_init_commands(documents)):
            with self.subTest(uid=uid):
                self.assertEqual(reading["errors"], [], uid)
                self.assertEqual((render_status, rendered), (0, reading["rendered"]), uid)
                self.assertEqual(schema_status, 0, schema_out)
                self.assertIn("Valid cloud-config", schema_out)

    def test_each_real_reader_fails_on_a_broken_input(self):
        head = "## template: jinja\n#cloud-config\n"
        good = head + 'runcmd:\n  - "hostnamectl set-hostname {{ ds.meta_data.hostname }}"\n'
        # (name, user data, the start of cloud-init's error, whether its
        # command line fails too: True, False, or None where it is not run)
        documents = [
            ("good", good, None, False),
            ("jinja syntax", head + 'runcmd:\n  - "echo {{ ds.meta_data.hostname"\n', "render: ", True),
            ("undefined jinja variable", head + 'runcmd:\n  - "echo {{ ds.meta_data.nothing }}"\n',
             "render: undefined jinja variable: CI_MISSING_JINJA_VAR/nothing", None),
            ("runcmd not a list", head + "runcmd: 5\n", "schema: Cloud config schema errors: runcmd", True),
            ("write_files entry without a path", head + "write_files:\n- content: x\n",
             "schema: Cloud config schema errors: write_files.0", None),
            ("not YAML", head + "runcmd: [a\n", "schema: ", None),
            ("Base64 content that does not decode",
             head + "write_files:\n- path: /etc/x\n  encoding: b64\n  content: abc\n",
             "write_files[0] (/etc/x): Error: Incorrect padding", None),
        ]
        readings = self.cloud_init.read_all([(name, user_data) for name, user_data, _, _ in documents])
        for (name, _, error, _), reading in zip(documents, readings):
            with self.subTest(name):
                if error is None:
                    self.assertEqual(reading["errors"], [])
                else:
                    self.assertTrue(reading["errors"] and reading["errors"][0].startswith(error), reading["errors"])
        on_command_line = [(name, user_data, fails) for name, user_data, _, fails in documents if fails is not None]
        for (name, _, fails), (render_status, _, schema_status, out) in zip(
                on_command_line, cloud_init_commands([(name, user_data) for name, user_data, _ in on_command_line])):
            with self.subTest(name, command_line=True):
                self.assertEqual(render_status != 0 or schema_status != 0, fails, out)

        # containerd: a table declared twice (a registry written by two
        # commands) and a setting of the wrong type.
        scratch = tempfile.mkdtemp(prefix="containerd-")
        try:
            table = '[plugins."io.containerd.grpc.v1.cri".registry.configs."r.example".tls]\n'
            for name, text, error in (
                    ("good", DEFAULT_CONTAINERD + table + "  insecure_skip_verify = true\n", None),
                    ("table twice", DEFAULT_CONTAINERD + (table + "  insecure_skip_verify = true\n") * 2,
                     "duplicated tables"),
                    ("wrong type", DEFAULT_CONTAINERD + table + '  insecure_skip_verify = "yes"\n',
                     "Can't convert yes(string) to bool")):
                with self.subTest(name):
                    path = os.path.join(scratch, "config.toml")
                    with open(path, "w") as f:
                        f.write(text)
                    status, dump, stderr = containerd_dump(path)
                    if error is None:
                        self.assertEqual(status, 0, stderr)
                        tls = dump["plugins"]["io.containerd.grpc.v1.cri"]["registry"]["configs"]["r.example"]["tls"]
                        self.assertIs(tls["insecure_skip_verify"], True)
                    else:
                        self.assertNotEqual(status, 0)
                        self.assertIn(error, stderr)

            # The shells and systemd-analyze.
            for shell in ("sh", "dash", "bash"):
                self.assertNotEqual(run([shell, "-n", "-c", "echo 'unterminated"]).returncode, 0, shell)
            os.makedirs(os.path.join(scratch, "containerd.service.d"))
            with open(os.path.join(scratch, "containerd.service"), "w") as f:
                f.write("[Service]\nExecStart=/bin/true\n")
            with open(os.path.join(scratch, "containerd.service.d", "proxy.conf"), "w") as f:
                f.write('[Service]\nEnvironment="HTTP_PROXY=http://p\nProxy=1\n')
            r = systemd_verify(scratch, "containerd.service")
            self.assertIn("Unknown key", r.stderr)
        finally:
            shutil.rmtree(scratch)

    def test_models_fail_where_their_reader_would(self):
        cluster = {"kind": "ClusterConfiguration", "apiServer": {"extraArg": {"v": "2"},
                                                                  "extraVolumes": [{"name": "a", "hostpath": "/a"}]}}
        self.assertEqual(unknown_kubeadm_fields(cluster, KUBEADM_FIELDS["ClusterConfiguration"], ""),
                         ["apiServer.extraArg", "apiServer.extraVolumes[0].hostpath"])
        self.assertEqual(len(kubelet_flags_line({"max-pods": "110 --v=9"}).split()), 2)
        admission = {"kind": "AdmissionConfiguration", "apiVersion": "apiserver.config.k8s.io/v1", "plugins": [
            {"name": "PodSecurity", "configuration": {"kind": "PodSecurityConfiguration", "defaults": {},
                                                      "exemptions": {"namespaces": ["a: b"]}}}]}
        with self.assertRaises(AssertionError):
            self.check_admission("model", [admission])
        with self.assertRaises(AssertionError):
            self.check_admission("model", [dict(admission, plugins=[{"name": "PodSecurity", "configuration": {
                "kind": "PodSecurityConfiguration", "defaults": {"enforce-version": "1.28"}, "exemptions": {}}}])])

    # -- one row per refused input --

    def test_refused_inputs_name_the_variable(self):
        def with_(**changes):
            v = base_variables()
            for key, value in changes.items():
                v[key] = value(v) if callable(value) else value
            return v

        def member(name, key, value):
            return lambda v: dict(v[name], **{key: value})

        def kube_vip_tag(tag):
            def change(v):
                data = copy.deepcopy(v["DOVAN_DATA"])
                data[VERSION]["kubernetesSpec"]["kube-vip"]["imageTag"] = tag
                return data
            return change

        rows = [
            # 1. unquoted YAML items of the user data
            ("two keys in one entry", with_(user={"sshAuthorizedKeys": [SSH_KEY + "\n" + SSH_KEY_2]}),
             "invalid user variable: sshAuthorizedKeys[0] holds a line break or another control character"),
            ("key without a type", with_(user={"sshAuthorizedKeys": ["AAAAC3NzaC1lZDI1NTE5 ops@corp"]}),
             "invalid user variable: sshAuthorizedKeys[0] does not start with a key type"),
            ("key with a comment marker", with_(user={"sshAuthorizedKeys": [SSH_KEY + " #old"]}),
             "invalid user variable: sshAuthorizedKeys[0] holds \": \" or \" #\""),
            ("NTP server adding runcmd", with_(ntpServers=["ntp1.corp.example\nruncmd:\n- touch /x"]),
             "invalid ntpServers variable: ntpServers[0] holds a line break or another control character"),
            ("NTP server not a host", with_(ntpServers=["ntp1.corp.example: x"]),
             "invalid ntpServers variable: ntpServers[0] is not a host name or an IP address"),
            ("NTP server YAML reads as a boolean", with_(ntpServers=["on"]),
             "invalid ntpServers variable: ntpServers[0] reads back in YAML as a boolean, null, number or date"),
            # 2. jinja markup
            ("proxy comment markup", with_(proxy=member("proxy", "httpProxy", "http://proxy{#.corp.example:3128")),
             "invalid proxy variable: httpProxy holds jinja markup"),
            ("noProxy expression", with_(proxy=member("proxy", "noProxy", ["{{ 7*7 }}.corp.example"])),
             "invalid proxy variable: noProxy[0] holds jinja markup"),
            ("API server argument expression",
             with_(apiServerExtraArgs={"feature-gates": "A={{ 7*7 }}"}),
             "invalid apiServerExtraArgs variable: the value written to "
             "spec.template.spec.kubeadmConfigSpec.clusterConfiguration.apiServer.extraArgs.feature-gates "
             "holds jinja markup"),
            ("label markup", with_(nodePoolLabels=[{"key": "pool", "value": "{#x"}]),
             "invalid nodePoolLabels variable: label \"pool={#x\""),
            # 3. one containerd table per registry address
            ("repository registry listed with another CA",
             with_(imageRepository={"host": "harbor.corp.example/orlan", "tlsCertificateValidation": True},
                   additionalImageRegistries=[{"host": "harbor.corp.example", "caCert": b64(OTHER_PEM)}]),
             'additionalImageRegistries[0] ("harbor.corp.example") and imageRepository.host '
             '("harbor.corp.example/orlan") give the registry "harbor.corp.example" different TLS settings'),
            ("repository registry listed without verification",
             with_(imageRepository={"host": "harbor.corp.example/orlan", "tlsCertificateValidation": True},
                   additionalImageRegistries=[{"host": "harbor.corp.example", "skipTlsVerify": True}]),
             "different TLS settings"),
            ("repository registry listed with another CA in another Base64 text",
             with_(imageRepository={"host": "harbor.corp.example/orlan", "tlsCertificateValidation": True},
                   additionalImageRegistries=[{"host": "harbor.corp.example", "caCert": same_bytes_b64(OTHER_PEM)}]),
             "different TLS settings"),
            # 4. Base64 fields
            ("event rate limit as YAML", with_(eventRateLimitConf=EVENT_CONFIG),
             "invalid eventRateLimitConf variable: is not standard Base64 text"),
            ("trusted CA as PEM", with_(trust={"additionalTrustedCAs": [{"name": "proxy", "data": PEM}]}),
             "invalid trust variable: additionalTrustedCAs[0].data is not standard Base64 text"),
            ("trusted CA empty", with_(trust={"additionalTrustedCAs": [{"name": "proxy", "data": ""}]}),
             "invalid trust variable: additionalTrustedCAs[0].data is empty"),
            ("repository certificate as PEM", with_(customYELTRepository={"certificate": PEM}),
             "invalid customYELTRepository variable: certificate is not standard Base64 text"),
            # 5. registry caCert
            ("registry caCert as PEM",
             with_(additionalImageRegistries=[{"host": "harbor.corp.example:8443", "caCert": PEM}]),
             "invalid additionalImageRegistries variable: additionalImageRegistries[0].caCert is not standard Base64"),
            ("registry caCert empty",
             with_(additionalImageRegistries=[{"host": "harbor.corp.example:8443", "caCert": ""}]),
             "invalid additionalImageRegistries variable: additionalImageRegistries[0].caCert is empty"),
            # 6. labels and kubelet argument values
            ("role label", with_(nodePoolLabels=[{"key": "node-role.kubernetes.io/worker", "value": ""}]),
             'invalid nodePoolLabels variable: label "node-role.kubernetes.io/worker=" is in the kubernetes.io or '
             "k8s.io namespace"),
            ("control-plane label with a blank",
             with_(controlPlane={"nodeLabels": [{"key": "tier", "value": "control plane"}]}),
             'invalid controlPlane variable: label "tier=control plane" has a value that is not a valid label value'),
            ("kubelet argument with a blank", with_(workerKubeletExtraArgs={"max-pods": "110 --v=9"}),
             "invalid workerKubeletExtraArgs variable: the value of kubelet argument max-pods holds a blank"),
            ("control-plane kubelet argument with a line break",
             with_(controlPlaneKubeletExtraArgs={"node-ip": "10.0.0.1\n"}),
             "invalid controlPlaneKubeletExtraArgs variable: the value of kubelet argument node-ip holds a blank"),
            # 7. PodSecurity versions
            ("PodSecurity version without v",
             with_(podSecurityStandard=member("podSecurityStandard", "enforceVersion", "1.28")),
             'invalid podSecurityStandard variable: enforceVersion "1.28" must be "latest" or v1.N'),
            ("exempt namespace that is no DNS label",
             with_(podSecurityStandard=member("podSecurityStandard", "exemptions", {"namespaces": ["kube-system",
                                                                                                  "a: b"]})),
             "invalid podSecurityStandard variable: exemptions.namespaces[1] is not a namespace name (a DNS label"),
            ("exempt namespace with a line break",
             with_(podSecurityStandard=member("podSecurityStandard", "exemptions", {"namespaces": ["a\n- b"]})),
             "invalid podSecurityStandard variable: exemptions.namespaces[0] is not a namespace name"),
            # 8. the kube-vip image reference kubelet parses
            ("kube-vip image tag with a blank", with_(DOVAN_DATA=kube_vip_tag("v0.8.9 x")),
             "Failed to get variables to deploy kube vip: invalid DOVAN_DATA variable: "
             "v1.31.4.kubernetesSpec.kube-vip.imageTag is not an image tag"),
            ("kube-vip image tag empty", with_(DOVAN_DATA=kube_vip_tag("")),
             "invalid DOVAN_DATA variable: v1.31.4.kubernetesSpec.kube-vip.imageTag is not an image tag"),
            ("kube-vip image tag too long", with_(DOVAN_DATA=kube_vip_tag("v" * 6000)),
             "invalid DOVAN_DATA variable: v1.31.4.kubernetesSpec.kube-vip.imageTag is not an image tag"),
            # 9. /etc/environment
            ("proxy with a comment character",
             with_(proxy=member("proxy", "httpsProxy", "http://proxy.corp.example:3128/#x")),
             "invalid proxy variable: httpsProxy holds a character that /etc/environment cannot carry"),
        ]
        for name, variables, message in rows:
            with self.subTest(name):
                resp, _ = self.generate(variables)
                self.assertEqual(resp["status"], "Failure", name)
                self.assertIn(message, resp["message"])
                # Secrets and pasted texts are not echoed back.
                self.assertNotIn("BEGIN CERTIFICATE", resp["message"])
                self.assertNotIn(b64("PRIVATE KEY"), resp["message"])


def v1beta2_as_maps(spec):
    """Model of kubeadm (not packaged): it reads v1beta2 {name, value} argument lists like v1beta1 maps."""
    spec = copy.deepcopy(spec)
    stack = [spec]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            for key, value in list(node.items()):
                if key in ("extraArgs", "kubeletExtraArgs") and isinstance(value, list):
                    node[key] = {a["name"]: a.get("value", "") for a in value}
                else:
                    stack.append(value)
        elif isinstance(node, list):
            stack.extend(node)
    return spec


if __name__ == "__main__":
    unittest.main()
