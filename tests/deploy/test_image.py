#!/usr/bin/env python3
"""The container image, built with buildah and run with podman as a user would
run it: read-only root, every capability dropped, no new privileges, the
certificate mounted read-only, ports published on 127.0.0.1 only.

    python3 tests/deploy/test_image.py [-v]

ORLAN_BINARY names the binary to put in the image (default
build/release/orlan-extension); the image is built once for all tests into
build/containers (vfs storage), with tests/deploy/containers.conf (runc, lower
ulimits). Every podman call is bounded in time; each container is removed by
its id.
"""

import base64
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import DISCOVERY, GENERATE, GOLDEN, curl, free_port, make_cert  # noqa: E402
from jsonpatch import apply_patch  # noqa: E402

BINARY = os.environ.get("ORLAN_BINARY") or os.path.join(ROOT, "build", "release", "orlan-extension")
IMAGE = "localhost/orlan-extension:test"
CONTAINERS_ROOT = os.path.join(ROOT, "build", "containers")
REQUEST = os.path.join(ROOT, "bench", "generate_patches_request.json")
FIXTURES = os.path.join(GOLDEN, "realistic")
MAX_IMAGE_BYTES = 25 * 1000 * 1000
UID = 65532

ENV = dict(os.environ, CONTAINERS_CONF=os.path.join(HERE, "containers.conf"), CONTAINERS_ROOT=CONTAINERS_ROOT)
PODMAN = ["podman", "--storage-driver=vfs", "--root=" + os.path.join(CONTAINERS_ROOT, "storage"),
          "--runroot=" + os.path.join(CONTAINERS_ROOT, "run")]


def podman(*args, timeout=60, check=True, merge=False):
    """Runs podman; merge=True puts its standard error into .stdout too."""
    proc = subprocess.run(PODMAN + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT if merge else subprocess.PIPE, env=ENV, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError("podman %s: exit %d: %s" % (args[0], proc.returncode,
                                                          (proc.stderr or proc.stdout).decode(errors="replace")))
    return proc


def build_image():
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "build-image.sh"), BINARY, IMAGE],
                   check=True, env=ENV, timeout=600, stdout=subprocess.DEVNULL)


def http_get(url, timeout=5):
    """(status, body) of a plain GET; a refused connection reads as status 0."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")
    except (urllib.error.URLError, ConnectionError):
        return 0, ""


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


class Container:
    """One run of the image with the restrictions a cluster applies, used as a
    context manager: removed (by id) on exit."""

    def __init__(self, cert_dir, probes):
        self.cert_dir = cert_dir
        self.probes = probes
        self.webhook_port = free_port()
        self.health_port = free_port() if probes else None
        self.id = None

    def __enter__(self):
        args = ["run", "--detach", "--read-only", "--cap-drop=all", "--security-opt=no-new-privileges",
                "--network=slirp4netns", "--publish=127.0.0.1:%d:9443" % self.webhook_port,
                "--volume=%s:/etc/orlan/certs:ro" % self.cert_dir]
        flags = ["--webhook-port=9443", "--webhook-cert-dir=/etc/orlan/certs"]
        if self.probes:
            args.append("--publish=127.0.0.1:%d:8081" % self.health_port)
            flags.append("--health-probe-bind-address=:8081")
        self.id = podman(*args, IMAGE, *flags).stdout.decode().strip()
        deadline = time.monotonic() + 30
        while "Serving webhook server" not in self.logs():
            if time.monotonic() > deadline or not self.running():
                raise AssertionError("the container did not start serving:\n" + self.logs())
            time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        if self.id:
            podman("rm", "--force", "--time=5", self.id, check=False, timeout=60)

    def logs(self):
        return podman("logs", self.id, check=False, timeout=30, merge=True).stdout.decode(errors="replace")

    def inspect(self, fmt):
        return podman("inspect", "--format", fmt, self.id).stdout.decode().strip()

    def running(self):
        return self.inspect("{{.State.Running}}") == "true"

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.webhook_port, path)


def image_has_flag(flag):
    out = podman("run", "--rm", "--network=none", IMAGE, "--help", timeout=60).stdout.decode()
    return flag in out


class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("buildah", "podman", "runc", "mmdebstrap", "slirp4netns"):
            if not shutil.which(tool):
                raise unittest.SkipTest("missing %s (scripts/install-deps.sh installs it)" % tool)
        build_image()
        cls.work = tempfile.mkdtemp(prefix="orlan-image-test-")
        cls.cert_dir = os.path.join(cls.work, "certs")
        make_cert(cls.cert_dir)
        # As a kubelet mounts a secret for the pod's user: readable by 65532 only.
        os.chmod(os.path.join(cls.cert_dir, "tls.key"), 0o400)
        if os.geteuid() == 0:
            for name in ("tls.key", "tls.crt"):
                os.chown(os.path.join(cls.cert_dir, name), UID, UID)
        else:
            os.chmod(os.path.join(cls.cert_dir, "tls.key"), 0o444)
        cls.cacert = os.path.join(cls.cert_dir, "tls.crt")
        cls.probes = image_has_flag("--health-probe-bind-address")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_image_holds_only_the_binary_its_libraries_and_the_account(self):
        config = json.loads(podman("image", "inspect", IMAGE).stdout)[0]
        self.assertEqual(config["Config"]["User"], "65532:65532")
        self.assertEqual(config["Config"]["Entrypoint"], ["/orlan-extension"])
        self.assertLess(config["Size"], MAX_IMAGE_BYTES)

        cid = podman("create", IMAGE).stdout.decode().strip()
        try:
            tar = podman("export", cid, timeout=120).stdout
        finally:
            podman("rm", cid, check=False)
        files = {}
        with tarfile.open(fileobj=io.BytesIO(tar)) as t:
            for m in t.getmembers():
                if m.isfile():
                    files[m.name.lstrip("./")] = t.extractfile(m).read()
        unexpected = [name for name in files if not (
            name in ("orlan-extension", "lib64/ld-linux-x86-64.so.2", "etc/passwd", "etc/group", "packages.txt")
            or (name.startswith("usr/lib/x86_64-linux-gnu/") and ".so" in name)
            or (name.startswith("usr/share/doc/") and name.endswith("/copyright")))]
        self.assertEqual(unexpected, [], "files that are neither the binary, a library nor the account")
        for shell in ("bin/sh", "usr/bin/sh", "bin/bash", "bin/busybox"):
            self.assertNotIn(shell, files)
        self.assertIn("libssl.so.3", {os.path.basename(n) for n in files})

        self.assertEqual(files["etc/passwd"].decode().split(":")[2:4], ["65532", "65532"])
        self.assertEqual(files["etc/group"].decode().split(":")[2], "65532")
        packages = {line.split()[0]: line.split()[1] for line in files["packages.txt"].decode().splitlines()
                    if line and not line.startswith("#")}
        for pkg in ("libc6", "libssl3", "libstdc++6"):
            self.assertRegex(packages.get(pkg, ""), r"^\d", "packages.txt must give the version of " + pkg)
        # Every recorded package comes with its copyright notice.
        for pkg in packages:
            self.assertIn("usr/share/doc/%s/copyright" % pkg, files)
        # The binary is stripped: no symbol table left.
        self.assertNotIn(b".symtab", files["orlan-extension"])

    def test_labels_give_the_version_revision_source_licenses_and_date(self):
        config = json.loads(podman("image", "inspect", IMAGE).stdout)[0]
        labels = config["Labels"] or {}
        out = subprocess.run([BINARY, "--version"], capture_output=True, check=True, timeout=30).stdout.decode()
        _, version, _, revision = out.replace("(", "").replace(")", "").split()
        self.assertEqual(labels.get("org.opencontainers.image.version"), version)
        self.assertEqual(labels.get("org.opencontainers.image.revision"), revision)
        self.assertRegex(labels.get("org.opencontainers.image.source", ""), r"^https://")
        self.assertTrue(labels.get("org.opencontainers.image.licenses"))
        epoch = os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
            ["git", "-C", ROOT, "log", "-1", "--format=%ct"], capture_output=True, timeout=30).stdout.decode().strip()
        created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch or 0)))
        self.assertEqual(labels.get("org.opencontainers.image.created"), created)
        # The image itself is dated the same, not 1970.
        self.assertTrue(config["Created"].startswith(created[:-1]), config["Created"])

    def test_serves_discovery_and_a_realistic_generate_patches(self):
        with open(REQUEST) as f:
            body = f.read()
        request = json.loads(body)
        with Container(self.cert_dir, self.probes) as c:
            status = proc_status(int(c.inspect("{{.State.Pid}}")))
            self.assertEqual(status["Uid"].split()[:2], [str(UID)] * 2)
            self.assertEqual(status["Gid"].split()[:2], [str(UID)] * 2)
            self.assertEqual(int(status["CapEff"], 16), 0)
            self.assertEqual(status["NoNewPrivs"], "1")

            r = curl(c.url(DISCOVERY), method="POST", cacert=self.cacert, http="2")
            self.assertEqual((r.status, r.protocol), (200, "2"))
            handlers = {h["name"] for h in r.json()["handlers"]}
            self.assertEqual(handlers, {"validate-topology", "generate-patches", "discover-variables"})

            r = curl(c.url(GENERATE), body=body, cacert=self.cacert, http="1.1")
            resp = r.json()
            self.assertEqual(resp["status"], "Success", resp.get("message"))
            objects = {i["uid"]: i["object"] for i in request["items"]}
            self.assertEqual([i["uid"] for i in resp["items"]], list(objects))
            for item in resp["items"]:
                patched = apply_patch(objects[item["uid"]], json.loads(base64.b64decode(item["patch"])))
                with open(os.path.join(FIXTURES, item["uid"] + ".json")) as f:
                    self.assertEqual(patched, json.load(f), item["uid"])

    def test_ready_while_serving(self):
        if not self.probes:
            self.skipTest("the binary in the image has no --health-probe-bind-address flag yet; "
                          "/readyz is checked once the probe listener is merged")
        with Container(self.cert_dir, probes=True) as c:
            url = "http://127.0.0.1:%d" % c.health_port
            deadline = time.monotonic() + 15
            while http_get(url + "/readyz")[0] != 200 and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertEqual(http_get(url + "/readyz")[0], 200)
            self.assertEqual(http_get(url + "/healthz")[0], 200)

    def test_sigterm_stops_it_with_status_0(self):
        with Container(self.cert_dir, self.probes) as c:
            self.assertEqual(curl(c.url(DISCOVERY), method="POST", cacert=self.cacert).status, 200)
            podman("kill", "--signal=TERM", c.id)
            code = podman("wait", c.id, timeout=90).stdout.decode().strip()
            self.assertEqual(code, "0", c.logs())


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2 if "-v" in sys.argv else 1).result
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    # Tests with a failure, each once however many of its subtests failed; a
    # class whose set-up failed is a failure but not a test that ran.
    failing = {id(getattr(t, "test_case", t)) for t in [t for t, _ in result.failures + result.errors] +
               list(result.unexpectedSuccesses) if isinstance(t, unittest.TestCase)}
    print("%d passed, %d failed, %d skipped" % (result.testsRun - len(failing) - skipped, failed, skipped))
    sys.exit(1 if failed else 0)
