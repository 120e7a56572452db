// The release artefacts: the components YAML, with its clusterctl variables
// substituted (defaults, and another namespace), renders documents that
// validate like the overlays, its image pinned by digest; metadata.yaml
// names the release series; the SBOM lists the image's Debian packages.
// The generator runs here with a made-up digest (no image build); the output
// of `make release` is checked too when it is there.
//   node --test tests/deploy/
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { parse } from "yaml";
import { ROOT, parseDocuments, validateDocuments } from "./validate.mjs";

const GENERATOR = path.join(ROOT, "scripts", "release-artifacts.py");
const RELEASED = path.join(ROOT, "build", "release-artifacts");
const IMAGE = `registry.example.com/mirror/orlan-extension@sha256:${"0123456789abcdef".repeat(4)}`;
const work = mkdtempSync(path.join(os.tmpdir(), "orlan-release-"));
after(() => rmSync(work, { recursive: true, force: true }));

const generate = (...args) => {
  execFileSync("python3", [GENERATOR, ...args], { timeout: 120_000, stdio: ["ignore", "pipe", "pipe"] });
};

// clusterctl's substitution: ${NAME}, ${NAME:=default}, ${NAME:-default},
// ${NAME=default}, ${NAME-default}; a variable without value or default is
// an error, as clusterctl reports it.
function substitute(text, env) {
  return text.replace(/\$\{([A-Za-z_][A-Za-z0-9_]*)(?:(:?[=-])([^}]*))?\}/g, (_, name, op, def) => {
    const value = env[name];
    if (value !== undefined && (value !== "" || !op?.startsWith(":"))) return value;
    if (op !== undefined) return def;
    throw new Error(`variable ${name} has no value`);
  });
}

function checkComponents(text, namespace) {
  const docs = parseDocuments(substitute(text, namespace ? { ORLAN_NAMESPACE: namespace } : {}));
  const ns = namespace ?? "orlan-extension-system";
  return { docs, ns };
}

const components = path.join(work, "components.yaml");
generate("components", "--version", "v1.4.2", "--image", IMAGE, components);
const text = readFileSync(components, "utf8");

describe("components YAML", () => {
  test("every variable has a default and the substitution leaves none", () => {
    const names = [...text.matchAll(/\$\{([A-Za-z0-9_]+)([^}]*)\}/g)];
    assert.ok(names.length > 0);
    for (const [whole, name, rest] of names) {
      assert.equal(name, "ORLAN_NAMESPACE", whole);
      assert.match(rest, /^:=/, `${whole} has no default`);
    }
    assert.doesNotMatch(substitute(text, {}), /\$\{/);
    assert.throws(() => substitute("${NOPE}", {}), /NOPE has no value/);
  });

  for (const namespace of [undefined, "capi-orlan"]) {
    test(`validates like the overlays in namespace ${namespace ?? "(default)"}`, async () => {
      const { docs, ns } = checkComponents(text, namespace);
      assert.deepEqual(await validateDocuments(docs), []);
      for (const d of docs.filter((x) => x.metadata.namespace !== undefined)) assert.equal(d.metadata.namespace, ns, d.kind);
      assert.ok(docs.some((d) => d.kind === "Namespace" && d.metadata.name === ns));
      const ext = docs.find((d) => d.kind === "ExtensionConfig");
      assert.equal(ext.spec.clientConfig.service.namespace, ns);
      const deployment = docs.find((d) => d.kind === "Deployment");
      assert.deepEqual(deployment.spec.template.spec.containers.map((c) => c.image), [IMAGE]);
    });
  }

  test("an image that is not pinned by digest is refused", () => {
    assert.throws(() => generate("components", "--version", "v1.4.2", "--image", "registry.example.com/x:v1",
      path.join(work, "bad.yaml")));
  });
});

test("metadata.yaml names the release series and the contract", () => {
  const out = path.join(work, "metadata.yaml");
  generate("metadata", "--version", "v1.4.2-3-gabcdef", out);
  const md = parse(readFileSync(out, "utf8"));
  assert.equal(md.kind, "Metadata");
  assert.equal(md.apiVersion, "clusterctl.cluster.x-k8s.io/v1alpha3");
  assert.deepEqual(md.releaseSeries, [{ major: 1, minor: 4, contract: "v1beta2" }]);
});

test("the SBOM lists the binary and the image's Debian packages with their licenses", () => {
  const rootfs = path.join(work, "rootfs");
  mkdirSync(path.join(rootfs, "usr/share/doc/libssl3"), { recursive: true });
  writeFileSync(path.join(rootfs, "packages.txt"),
    "# Debian bookworm packages of the files in this image: package version architecture\n" +
    "libc6 2.36-9+deb12u15 amd64\nlibssl3 3.0.22-1~deb12u2 amd64\n");
  writeFileSync(path.join(rootfs, "usr/share/doc/libssl3/copyright"),
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n" +
    "Files: *\nCopyright: someone\nLicense: Apache-2.0\n\nFiles: debian/*\nLicense: other\n");
  const out = path.join(work, "sbom.json");
  execFileSync("python3", [GENERATOR, "sbom", "--version", "v1.4.2", "--image", IMAGE, "--rootfs", rootfs, out],
    { timeout: 60_000, env: { ...process.env, SOURCE_DATE_EPOCH: "1700000000" } });
  const bom = JSON.parse(readFileSync(out, "utf8"));
  assert.equal(bom.bomFormat, "CycloneDX");
  assert.equal(bom.metadata.timestamp, "2023-11-14T22:13:20Z");
  assert.match(bom.metadata.component.purl, /^pkg:oci\/orlan-extension@sha256%3A0123/);
  const deb = Object.fromEntries(bom.components.filter((c) => c.purl?.startsWith("pkg:deb/")).map((c) => [c.name, c]));
  assert.deepEqual(Object.keys(deb), ["libc6", "libssl3"]);
  assert.equal(deb.libc6.purl, "pkg:deb/debian/libc6@2.36-9%2Bdeb12u15?arch=amd64&distro=bookworm");
  assert.deepEqual(deb.libssl3.licenses, [{ license: { name: "Apache-2.0" } }]);
  assert.equal(deb.libc6.licenses, undefined);
});

test("the output of make release, when there, validates", { skip: !existsSync(RELEASED) && "no make release output" },
  async () => {
    const released = readFileSync(path.join(RELEASED, "orlan-extension-components.yaml"), "utf8");
    const { docs } = checkComponents(released);
    assert.deepEqual(await validateDocuments(docs), []);
    const image = docs.find((d) => d.kind === "Deployment").spec.template.spec.containers[0].image;
    assert.match(image, /@sha256:[0-9a-f]{64}$/);
    // The digest is the archive's own manifest.
    const index = JSON.parse(execFileSync("tar", ["-xOf", path.join(RELEASED, "orlan-extension-image.tar"),
      "index.json"], { encoding: "utf8", timeout: 60_000 }));
    assert.equal(image.split("@")[1], index.manifests[0].digest);
    const bom = JSON.parse(readFileSync(path.join(RELEASED, "orlan-extension-sbom.cdx.json"), "utf8"));
    assert.ok(bom.components.some((c) => c.name === "libssl3"));
    parse(readFileSync(path.join(RELEASED, "metadata.yaml"), "utf8"));
  });
