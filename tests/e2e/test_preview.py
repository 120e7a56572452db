"""`render -f`: the GeneratePatchesRequest built from a Cluster, its
ClusterClass and templates (tests/golden/preview/<set>/) equals the reviewed
one (tests/golden/preview/<set>.request.json, uids masked), a running server
answers it with the same patches as render shows, bad manifests give their
field errors and exit statuses, and --node shows a node's bootstrap."""

import base64
import copy
import json
import os
import stat
import subprocess
import tempfile
import time
import unittest

from harness import BINARY, GENERATE, GOLDEN, Server, ServerTestCase
from jsonpatch import apply_patch

PREVIEW = os.path.join(GOLDEN, "preview")
SETS = sorted(d for d in os.listdir(PREVIEW) if os.path.isdir(os.path.join(PREVIEW, d)))


def render(*args, stdin=None, timeout=60):
    proc = subprocess.run([BINARY, "render"] + list(args), input=stdin, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def masked(request):
    request = copy.deepcopy(request)
    for item in request["items"]:
        item["uid"] = "<uid>"
    return request


def emitted(directory):
    status, out, err = render("-f", directory, "--emit-request")
    assert status == 0, err
    return json.loads(out)


def read(path):
    with open(path) as f:
        return f.read()


class PreviewGoldenTest(ServerTestCase):
    def test_sets_cover_what_the_preview_must_handle(self):
        built = {name: emitted(os.path.join(PREVIEW, name)) for name in SETS}
        versions = {item["holderReference"]["apiVersion"] for r in built.values() for item in r["items"]}
        self.assertTrue({"cluster.x-k8s.io/v1beta1", "cluster.x-k8s.io/v1beta2"} <= versions)
        classes = {v["value"]["machineDeployment"]["class"] for r in built.values() for item in r["items"]
                   for v in item["variables"] if v["name"] == "builtin" and "machineDeployment" in v["value"]}
        self.assertEqual(classes, {"orlan-worker", "orlan-worker-windows"})
        pods = {tuple(v["value"]["cluster"]["network"]["pods"]) for r in built.values() for v in r["variables"]
                if v["name"] == "builtin"}
        self.assertEqual(len(pods), 3, "IPv4, IPv6 and dual stack")

    def test_built_request_is_the_reviewed_one(self):
        for name in SETS:
            with self.subTest(name):
                want = json.loads(read(os.path.join(PREVIEW, name + ".request.json")))
                self.assertEqual(masked(emitted(os.path.join(PREVIEW, name))), masked(want))

    def test_server_answers_the_emitted_request_with_the_rendered_templates(self):
        for name in SETS:
            with self.subTest(name):
                directory = os.path.join(PREVIEW, name)
                request = emitted(directory)
                status, out, err = render("-f", directory, "-o", "json")
                self.assertEqual(status, 0, err)
                rendered = json.loads(out)
                for http in ("1.1", "2"):
                    answer = self.srv.post(GENERATE, json.dumps(request).encode(), http=http).json()
                    self.assertEqual(answer["status"], "Success", answer.get("message"))
                    patches = {a["uid"]: json.loads(base64.b64decode(a["patch"])) for a in answer["items"]}
                    served = [apply_patch(copy.deepcopy(item["object"]), patches.get(item["uid"], []))
                              for item in request["items"]]
                    self.assertEqual(served, rendered)

    def test_request_file_in_yaml_gives_the_same_templates(self):
        directory = os.path.join(PREVIEW, SETS[0])
        request = emitted(directory)
        import yaml
        status, from_yaml, err = render("--request", "-", "-o", "json", stdin=yaml.safe_dump(request).encode())
        self.assertEqual(status, 0, err)
        status, from_manifests, err = render("-f", directory, "-o", "json")
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(from_yaml), json.loads(from_manifests))

    def test_standard_input_and_several_paths_read_the_same_manifests(self):
        directory = os.path.join(PREVIEW, SETS[0])
        files = sorted(os.path.join(directory, f) for f in os.listdir(directory))
        stream = b"---\n".join(read(f).encode() for f in files)
        status, out, err = render("-f", "-", "--emit-request", stdin=stream)
        self.assertEqual(status, 0, err)
        self.assertEqual(masked(json.loads(out)), masked(emitted(directory)))
        status, out, err = render("-f", *files, "--emit-request")
        self.assertEqual(status, 0, err)
        self.assertEqual(masked(json.loads(out)), masked(emitted(directory)))


class NodeViewTest(unittest.TestCase):
    def test_control_plane_and_pools(self):
        directory = os.path.join(PREVIEW, "v1beta1-dual-stack")
        status, out, err = render("-f", directory, "--node", "control-plane")
        self.assertEqual(status, 0, err)
        for part in ("Node: control-plane", "Kubeadm configuration:", "  clusterConfiguration:",
                     "  /etc/kubernetes/audit-policy.yaml", "Commands before kubeadm", "Commands after kubeadm",
                     "Users (", "NTP:", "ntp1.corp.example"):
            self.assertIn(part, out)
        # base64 files are shown decoded.
        self.assertIn("    | -----BEGIN CERTIFICATE-----", out)
        status, out, err = render("-f", directory, "--node", "md-win")
        self.assertEqual(status, 0, err)
        self.assertIn("  C:\\k\\disable_firewall.ps1", out)
        self.assertIn("Set-NetFirewallProfile", out)
        status, out, err = render("-f", directory, "--node", "md-9")
        self.assertEqual(status, 2)
        self.assertIn("no node md-9 in the request (nodes: control-plane, md-0, md-win)", err)


def replace_in(directory, name, old, new):
    """Replaces the first `old` in the file; new=None removes the line it starts."""
    path = os.path.join(directory, name)
    text = read(path)
    assert old in text, (name, old)
    if new is None:
        start = text.index(old)
        text = text[:start] + text[text.index("\n", start) + 1:]
    else:
        text = text.replace(old, new, 1)
    with open(path, "w") as f:
        f.write(text)


def copy_set(work, name="v1beta1-dual-stack"):
    for f in os.listdir(os.path.join(PREVIEW, name)):
        with open(os.path.join(work, f), "w") as out:
            out.write(read(os.path.join(PREVIEW, name, f)))


class BadManifestsTest(unittest.TestCase):
    def test_each_fault_gives_its_field_error(self):
        cluster = "cluster.yaml"
        cases = [
            ("missing template", "templates.yaml", "name: orlan-worker-windows\n", "name: other-windows\n", 2,
             ["ClusterClass orlan-clusters/orlan-1.2.0: spec.workers.machineDeployments[1].template.bootstrap.ref: "
              "Not found: bootstrap.cluster.x-k8s.io/v1beta1 KubeadmConfigTemplate orlan-clusters/orlan-worker-windows "
              "is not among the manifests"]),
            ("class not matching", cluster, "class: orlan-1.2.0", "class: orlan-9.9.9", 2,
             ["Cluster orlan-clusters/prod: spec.topology.class: Invalid value: \"orlan-9.9.9\": no ClusterClass "
              "orlan-clusters/orlan-9.9.9 among the manifests (found: orlan-clusters/orlan-1.2.0)"]),
            ("pool class not in the class", cluster, "class: orlan-worker-windows", "class: orlan-worker-arm", 2,
             ["spec.topology.workers.machineDeployments[md-win].class: Invalid value: \"orlan-worker-arm\": "
              "MachineDeploymentClass not found"]),
            ("wrong type", cluster, "value: 6443", "value: '6443'", 2,
             ["spec.topology.variables[apiServerPort].value: Invalid value: \"string\": must be of type integer"]),
            ("wrong type in a list", cluster, "- ntp1.corp.example", "- 17", 2,
             ["spec.topology.variables[ntpServers].value[0]: Invalid value: \"integer\": must be of type string"]),
            ("unknown variable", cluster, "\n    - name: ntpServers", "\n    - name: ntpServer", 2,
             ["spec.topology.variables[ntpServer]: Invalid value: \"ntpServer\": variable is not defined"]),
            ("missing required member", cluster, "        httpProxy: http", None, 2,
             ["spec.topology.variables[proxy].value.httpProxy: Required value"]),
            ("enum", cluster, "enforce: baseline", "enforce: strict", 2,
             ["spec.topology.variables[podSecurityStandard].value.enforce: Unsupported value: \"strict\": supported "
              "values: \"\", \"privileged\", \"baseline\", \"restricted\""]),
            ("minimum and format", cluster, "daysBefore: 60", "daysBefore: 3000000000", 2,
             ["spec.topology.variables[controlPlaneCertificateRotation].value.daysBefore: Invalid value: 3000000000: "
              "must be of type int32"]),
            ("unknown member in an override", cluster, "max-pods: '200'", "max-pods: 200", 2,
             ["spec.topology.workers.machineDeployments[md-0].variables.overrides[workerKubeletExtraArgs].value"
              ".max-pods: Invalid value: \"integer\": must be of type string"]),
            ("unknown member", cluster, "        caCert: LS0t", "        caCerts: LS0t", 2,
             ["spec.topology.variables[additionalImageRegistries].value[0].caCerts: Invalid value: "]),
            ("patching rule, in the service's words", cluster, "        caCert: LS0t", None, 1,
             ["Error: item ", "additionalImageRegistries[0] (\"harbor.corp.example:8443\") has no caCert and does not "
              "set skipTlsVerify"]),
            ("version the service cannot parse", "clusterclass.yaml", "version: v1.2.0", "version: one", 1,
             ["Error: semver: Parse(one)"]),
        ]
        for name, file, old, new, want, errors in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                copy_set(work)
                replace_in(work, file, old, new)
                status, out, err = render("-f", work)
                self.assertEqual(status, want, err)
                self.assertEqual(out, "")
                for e in errors:
                    self.assertIn(e, err)

    def test_all_errors_are_listed(self):
        with tempfile.TemporaryDirectory() as work:
            copy_set(work)
            replace_in(work, "cluster.yaml", "value: 6443", "value: '6443'")
            replace_in(work, "cluster.yaml", "\n    - name: ntpServers", "\n    - name: ntpServer")
            replace_in(work, "cluster.yaml", "enforce: baseline", "enforce: strict")
            status, out, err = render("-f", work)
            self.assertEqual(status, 2)
            self.assertEqual(len([l for l in err.splitlines() if l.startswith("Error: ")]), 3, err)

    def test_inputs_that_are_not_manifests(self):
        cases = [
            ("empty input", [], b"", 2, "Error: empty input"),
            ("only comments", [], b"# nothing\n---\n", 2, "Error: empty input"),
            ("not YAML", [], b"kind: [\n", 2, "standard input:"),
            ("no Cluster", [], b"apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n", 2,
             "no Cluster (cluster.x-k8s.io) among the manifests"),
            ("unmanaged Cluster", [], b"apiVersion: cluster.x-k8s.io/v1beta1\nkind: Cluster\nmetadata: {name: a}\n", 2,
             "spec.topology: Required value"),
            ("--patch names nothing", ["--patch", "nope"], None, 2, "no external patch named \"nope\""),
        ]
        for name, extra, stdin, want, message in cases:
            with self.subTest(name):
                if stdin is None:
                    args = ["-f", os.path.join(PREVIEW, "v1beta1-dual-stack")] + extra
                else:
                    args = ["-f", "-"] + extra
                status, out, err = render(*args, stdin=stdin)
                self.assertEqual(status, want, err)
                self.assertIn(message, err)
                self.assertEqual(out, "")

    def test_what_is_not_previewed_is_noted(self):
        with tempfile.TemporaryDirectory() as work:
            copy_set(work)
            replace_in(work, "clusterclass.yaml", "  patches:\n", "  patches:\n  - name: inline-labels\n    definitions: []\n"
                       "  - name: other\n    external:\n      generateExtension: generate-patches.other\n")
            replace_in(work, "cluster.yaml", "    workers:\n", "    workers:\n      machinePools:\n      - {class: mp, name: mp-0}\n")
            with open(os.path.join(work, "extra.yaml"), "w") as f:
                f.write("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: unrelated}\n")
            status, out, err = render("-f", work, "--emit-request")
            self.assertEqual(status, 2, "two external patches call a generate-patches handler")
            self.assertIn("several external patches call this extension (other, orlan): pick one with --patch", err)
            status, out, err = render("-f", work, "--patch", "orlan", "--emit-request")
            self.assertEqual(status, 0, err)
            self.assertEqual(masked(json.loads(out)), masked(emitted(os.path.join(PREVIEW, "v1beta1-dual-stack"))))
            for note in ("note: 1 manifest(s) of other kinds are not used",
                         "note: the class's inline patches are not applied: inline-labels",
                         "note: external patch other is not applied",
                         "note: 1 machine pool(s) are not previewed"):
                self.assertIn(note, err)

    def test_missing_settings_are_named(self):
        with tempfile.TemporaryDirectory() as work:
            copy_set(work)
            replace_in(work, "clusterclass.yaml", "version: v1.2.0\n", "")
            status, out, err = render("-f", work)
            self.assertEqual(status, 1)
            self.assertIn("hint: the settings of the ClusterClass's external patch \"orlan\" have no \"version\" "
                          "setting: without it the extension refuses the request", err)
            self.assertEqual(err.count("Error: "), 1, "a failure of the whole request is reported once")
            self.assertIn("Error: semver: Parse(): Version string empty", err)


def wait_for_files(directory, count, timeout=20):
    """The capture files once there are `count` of them (the writer runs beside the requests)."""
    deadline = time.monotonic() + timeout
    while True:
        names = sorted(n for n in os.listdir(directory) if n.startswith("generate-patches-"))
        if len(names) >= count or time.monotonic() > deadline:
            return names
        time.sleep(0.05)


class CaptureTest(unittest.TestCase):
    def test_captured_requests_are_private_bounded_and_replay_to_the_same_answer(self):
        request = emitted(os.path.join(PREVIEW, SETS[0]))
        body = json.dumps(request).encode()
        with tempfile.TemporaryDirectory() as work:
            directory = os.path.join(work, "captures")
            with Server(args=["--capture-requests", directory]) as srv:
                self.assertIn("capturing GeneratePatches requests", srv.log())
                answers = [srv.post(GENERATE, body, http=http).json() for http in ("1.1", "2")]
                names = wait_for_files(directory, 2)
                self.assertEqual(len(names), 2)
                self.assertEqual(stat.S_IMODE(os.stat(directory).st_mode), 0o700)
                for name in names:
                    path = os.path.join(directory, name)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                    self.assertEqual(json.loads(read(path)), request)
                # Replayed, a captured request gives the templates the server's answer makes.
                status, out, err = render("--request", os.path.join(directory, names[0]), "-o", "json")
                self.assertEqual(status, 0, err)
                for answer in answers:
                    patches = {a["uid"]: json.loads(base64.b64decode(a["patch"])) for a in answer["items"]}
                    served = [apply_patch(copy.deepcopy(item["object"]), patches.get(item["uid"], []))
                              for item in request["items"]]
                    self.assertEqual(json.loads(out), served)
                # At most 100 files: the oldest go first.
                small = json.dumps({"kind": "GeneratePatchesRequest", "settings": {}, "items": []}).encode()
                for _ in range(101):
                    srv.post(GENERATE, small)
                deadline = time.monotonic() + 20
                while names[1] in os.listdir(directory) and time.monotonic() < deadline:
                    time.sleep(0.05)
                left = sorted(n for n in os.listdir(directory) if n.startswith("generate-patches-"))
                self.assertEqual(len(left), 100)
                self.assertNotIn(names[0], left)
                self.assertNotIn(names[1], left)

    def test_a_directory_that_cannot_be_used_stops_the_start(self):
        with tempfile.NamedTemporaryFile() as f:
            proc = subprocess.run([BINARY, "--capture-requests", f.name, "--webhook-port", "0"], capture_output=True,
                                  timeout=30)
            self.assertEqual(proc.returncode, 1)
            self.assertIn("is not a directory", proc.stderr.decode())


if __name__ == "__main__":
    unittest.main()
