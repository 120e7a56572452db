"""The offline `render` command of the real binary: the realistic request's
patched templates as JSON and YAML (read back with a YAML parser) equal the
reviewed documents in tests/golden/realistic/, its diffs apply with `patch`, and
bad input and answers with "Failure" end with the documented exit statuses."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import yaml

from harness import BINARY, GOLDEN

HERE = os.path.dirname(os.path.abspath(__file__))
REQUEST = os.path.join(HERE, "..", "..", "bench", "generate_patches_request.json")
FIXTURES = os.path.join(GOLDEN, "realistic")
UIDS = ["kcp", "md-linux", "md-windows", "cluster", "cp-machine", "md-machine"]


def render(*args, stdin=None, timeout=30):
    proc = subprocess.run([BINARY, "render"] + list(args), input=stdin, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def yaml_documents(text):
    """The documents of the default output, without their "# uid:" line."""
    docs = text.split("\n---\n")
    out = []
    for doc in docs:
        first, _, rest = doc.partition("\n")
        assert first.startswith("# uid: "), first
        out.append(rest if rest.endswith("\n") else rest + "\n")
    return out


def fixture(uid):
    with open(os.path.join(FIXTURES, uid + ".json")) as f:
        return json.load(f)


class RenderTest(unittest.TestCase):
    def test_json_output_is_the_reviewed_templates(self):
        status, out, err = render("--request", REQUEST, "--output", "json")
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "", "no log lines unless -v")
        self.assertEqual(json.loads(out), [fixture(uid) for uid in UIDS], "one JSON list")

    def test_yaml_output_reads_back_as_the_reviewed_templates(self):
        with open(REQUEST, "rb") as f:
            status, out, err = render("--request", "-", stdin=f.read())
        self.assertEqual(status, 0, err)
        self.assertEqual([line.split()[2] for line in out.splitlines() if line.startswith("# uid: ")], UIDS)
        self.assertEqual(list(yaml.safe_load_all(out)), [fixture(uid) for uid in UIDS])

    def test_diffs_apply_with_patch(self):
        with open(REQUEST) as f:
            request = json.load(f)
        # A flavor without patches prints the templates as they were sent.
        untouched = dict(request, settings=dict(request["settings"], flavor="none"))
        status, before, err = render("--request", "-", stdin=json.dumps(untouched).encode())
        self.assertEqual(status, 0, err)
        status, after, err = render("--request", REQUEST)
        self.assertEqual(status, 0, err)
        status, diff, err = render("--request", REQUEST, "--diff")
        self.assertEqual(status, 0, err)
        self.assertEqual([l for l in diff.splitlines() if l.startswith("--- ")], ["--- a/%s.yaml" % u for u in UIDS])

        work = tempfile.mkdtemp(prefix="orlan-render-")
        try:
            for uid, text in zip(UIDS, yaml_documents(before)):
                with open(os.path.join(work, uid + ".yaml"), "w") as f:
                    f.write(text)
            proc = subprocess.run(["patch", "-p1", "--batch", "--no-backup-if-mismatch"], input=diff.encode(),
                                  cwd=work, capture_output=True, timeout=30)
            self.assertEqual(proc.returncode, 0, proc.stdout.decode() + proc.stderr.decode())
            for uid, text in zip(UIDS, yaml_documents(after)):
                with open(os.path.join(work, uid + ".yaml")) as f:
                    self.assertEqual(f.read(), text, uid)
        finally:
            shutil.rmtree(work)

    def test_explain_and_logging_on_request(self):
        status, out, err = render("--request", REQUEST, "--explain", "-v", "2")
        self.assertEqual(status, 0, err)
        self.assertIn("GeneratePatches is called", err)
        self.assertIn("# uid: cluster ", out)
        self.assertIn("    add /spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer/certSANs\n", out)

    def test_explain_of_many_items_finishes(self):
        # Each item is explained alone; the work must grow with the number of
        # items, not with its square, so a thousand items end well within the bound.
        with open(REQUEST) as f:
            request = json.load(f)
        items = request["items"]
        request["items"] = [dict(items[i % len(items)], uid="item-%d" % i) for i in range(1000)]
        status, out, err = render("--request", "-", "--explain", stdin=json.dumps(request).encode(), timeout=120)
        self.assertEqual(status, 0, err)
        headers = [line.split()[2] for line in out.splitlines() if line.startswith("# uid: ")]
        self.assertEqual(headers, ["item-%d" % i for i in range(1000)])
        self.assertEqual(out.count("    add /spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer/certSANs\n"),
                         out.count("# uid: item-") // len(items) + (1 if 1000 % len(items) > 0 else 0))

    def test_exit_statuses(self):
        cases = [
            ("no --request", [], None, 2, "--request or -f is required"),
            ("a flag it does not know", ["--request", REQUEST, "--webhook-port", "1"], None, 2, "webhook-port"),
            ("a file that is not there", ["--request", "/nonexistent.json"], None, 2, "cannot open /nonexistent.json"),
            ("neither JSON nor YAML", ["--request", "-"], b"kind: [GeneratePatchesRequest", 2,
             "the request is not JSON or YAML: standard input:"),
            ("empty", ["--request", "-"], b" \n", 2, "Error: empty input"),
            ("not JSON", ["--request", "-"], b"{kind: 1", 2, "the request is not JSON"),
            ("another hook", ["--request", "-"], b'{"kind":"ValidateTopologyRequest"}', 2, "unsupported request kind"),
            ("answered with Failure", ["--request", "-"],
             b'{"kind":"GeneratePatchesRequest","settings":{"flavor":"orlan"},"items":[]}', 1, "Error: semver"),
        ]
        for name, args, stdin, want, message in cases:
            with self.subTest(name):
                status, out, err = render(*args, stdin=stdin)
                self.assertEqual(status, want, err)
                self.assertIn(message, err)
                self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
