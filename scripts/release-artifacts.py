#!/usr/bin/env python3
"""Writes the release artefacts that do not need the image build itself
(scripts/release.sh calls it after building the image):

    release-artifacts.py components --version V --image REPO@sha256:D OUT.yaml
    release-artifacts.py metadata --version V OUT.yaml
    release-artifacts.py sbom --version V --image REPO@sha256:D --rootfs DIR OUT.json

components: the production overlay rendered with `kubectl kustomize`, the
image pinned by digest and the namespace replaced by the clusterctl variable
${ORLAN_NAMESPACE:=orlan-extension-system}.
metadata: clusterctl's provider metadata (release series of the version).
sbom: a CycloneDX 1.5 JSON document of the image: the binary and the Debian
packages that /packages.txt of the root file system lists, with the license
of each package's DEP-5 copyright file where it names one for all its files.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time
import uuid

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
OVERLAY = os.path.join(ROOT, "config", "overlays", "production")
NAMESPACE = "orlan-extension-system"
NAMESPACE_VARIABLE = "${ORLAN_NAMESPACE:=%s}" % NAMESPACE
# The Cluster API contract of the ExtensionConfig the components hold (v1beta2).
CONTRACT = "v1beta2"
PINNED = re.compile(r"^[a-z0-9.-]+(:\d+)?/[a-z0-9._/-]+@sha256:[0-9a-f]{64}$")
VERSION = re.compile(r"^v?(\d+)\.(\d+)\.(\d+)")


def components(image):
    if not PINNED.match(image):
        sys.exit("the image must be REPOSITORY@sha256:DIGEST, got %r" % image)
    text = subprocess.run(["kubectl", "kustomize", OVERLAY], check=True, capture_output=True, text=True,
                          timeout=120).stdout
    text, n = re.subn(r"^(\s*image: ).*orlan-extension(:[^\s@]+)?$", lambda m: m.group(1) + image, text,
                      flags=re.M)
    if n != 1:
        sys.exit("expected one orlan-extension image in the overlay, found %d" % n)
    # Every mention of the namespace: metadata, the Namespace itself, the
    # certificate's DNS names, the ExtensionConfig's service and CA secret.
    text = re.sub(r"(?<![\w-])%s(?![\w-])" % re.escape(NAMESPACE), NAMESPACE_VARIABLE, text)
    header = ("# orlan-extension components for clusterctl. Variables: ORLAN_NAMESPACE (default %s).\n"
              % NAMESPACE)
    return header + text


def metadata(version):
    m = VERSION.match(version)
    if not m:
        sys.exit("version %r is not vMAJOR.MINOR.PATCH[...]" % version)
    return ("# clusterctl provider metadata: the release series and the Cluster API contract each one follows.\n"
            "apiVersion: clusterctl.cluster.x-k8s.io/v1alpha3\n"
            "kind: Metadata\n"
            "releaseSeries:\n"
            "  - major: %d\n"
            "    minor: %d\n"
            "    contract: %s\n" % (int(m.group(1)), int(m.group(2)), CONTRACT))


def package_license(rootfs, package):
    """The license of a DEP-5 copyright file's "Files: *" stanza, or None."""
    path = os.path.join(rootfs, "usr", "share", "doc", package, "copyright")
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    for stanza in re.split(r"\n\s*\n", text):
        if re.search(r"^Files:\s*\*\s*$", stanza, re.M):
            m = re.search(r"^License:\s*(\S.*)$", stanza, re.M)
            if m:
                return m.group(1).strip()
    return None


def sbom(version, image, rootfs, epoch):
    packages = []
    with open(os.path.join(rootfs, "packages.txt")) as f:
        header = f.readline()
        suite = (re.search(r"Debian (\w+)", header) or [None, "debian"])[1]
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, ver, arch = line.split()
                packages.append((name, ver, arch))
    digest = image.rsplit("@", 1)[1]
    main = {
        "type": "container", "bom-ref": "image", "name": "orlan-extension", "version": version,
        "purl": "pkg:oci/orlan-extension@%s?repository_url=%s" % (digest.replace(":", "%3A"),
                                                                 image.rsplit("@", 1)[0]),
    }
    comps = [{"type": "application", "bom-ref": "binary", "name": "orlan-extension", "version": version}]
    for name, ver, arch in packages:
        c = {"type": "library", "bom-ref": "deb:" + name, "name": name, "version": ver,
             "purl": "pkg:deb/debian/%s@%s?arch=%s&distro=%s" % (name, ver.replace("+", "%2B"), arch, suite)}
        lic = package_license(rootfs, name)
        if lic:
            c["licenses"] = [{"license": {"name": lic}}]
        comps.append(c)
    return json.dumps({
        "bomFormat": "CycloneDX", "specVersion": "1.5",
        # The same image gives the same document.
        "serialNumber": "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, image),
        "version": 1,
        "metadata": {"timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)), "component": main},
        "components": comps,
        "dependencies": [{"ref": "image", "dependsOn": [c["bom-ref"] for c in comps]},
                         {"ref": "binary", "dependsOn": ["deb:" + p[0] for p in packages]}],
    }, indent=2) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["components", "metadata", "sbom"])
    parser.add_argument("--version", required=True)
    parser.add_argument("--image")
    parser.add_argument("--rootfs")
    parser.add_argument("out")
    opts = parser.parse_args()
    if opts.what == "components":
        text = components(opts.image or "")
    elif opts.what == "metadata":
        text = metadata(opts.version)
    else:
        if not opts.image or not opts.rootfs:
            parser.error("sbom needs --image and --rootfs")
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or 0)
        text = sbom(opts.version, opts.image, opts.rootfs, epoch)
    with open(opts.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
