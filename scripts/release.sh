#!/usr/bin/env bash
# The release artefacts of one build (`make release`):
#   scripts/release.sh BINARY OUTDIR
# OUTDIR then holds
#   orlan-extension-components.yaml  the production overlay for clusterctl: the
#                                    image pinned by the digest of the image
#                                    built here, ${ORLAN_NAMESPACE:=...}
#   metadata.yaml                    clusterctl's provider metadata
#   orlan-extension-image.tar        the image as an OCI archive; push it with
#                                    `skopeo copy --preserve-digests oci-archive:... docker://REPO:TAG`
#                                    so that the digest stays the pinned one
#   orlan-extension-sbom.cdx.json    CycloneDX SBOM of the image (its Debian packages)
#   SHA256SUMS
# ORLAN_IMAGE_REPOSITORY names the repository (default registry.orlan.io/orlan-extension);
# the tag is the binary's version. SOURCE_DATE_EPOCH (default: the last
# commit's time) dates the image and the SBOM.
set -euo pipefail
bin=$(realpath "${1:?usage: release.sh BINARY OUTDIR}")
out=${2:?usage: release.sh BINARY OUTDIR}
here=$(cd "$(dirname "$0")/.." && pwd)
repo=${ORLAN_IMAGE_REPOSITORY:-registry.orlan.io/orlan-extension}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 0)}
read -r _ version _ _ < <("$bin" --version | tr -d '()')
# A tag holds no "+" and at most 128 characters.
tag=$(echo "$version" | tr '+' '-' | cut -c1-128)

storage=(--storage-driver=vfs)
if [ -n "${CONTAINERS_ROOT:-}" ]; then
  storage+=(--root="$CONTAINERS_ROOT/storage" --runroot="$CONTAINERS_ROOT/run")
fi

bash "$here/scripts/build-image.sh" "$bin" "$repo:$tag"
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
# The OCI archive with compressed layers is what a registry receives: its
# manifest digest is the one the components pin.
buildah "${storage[@]}" push --quiet --format oci --compression-format gzip \
  "$repo:$tag" "oci-archive:$out/orlan-extension-image.tar:$repo:$tag"
digest=$(tar -xOf "$out/orlan-extension-image.tar" index.json \
  | python3 -c 'import json,sys; print(json.load(sys.stdin)["manifests"][0]["digest"])')
[[ "$digest" =~ ^sha256:[0-9a-f]{64}$ ]] || { echo "no manifest digest in the archive: $digest" >&2; exit 1; }

gen="$here/scripts/release-artifacts.py"
python3 "$gen" components --version "$version" --image "$repo@$digest" "$out/orlan-extension-components.yaml"
python3 "$gen" metadata --version "$version" "$out/metadata.yaml"
python3 "$gen" sbom --version "$version" --image "$repo@$digest" --rootfs "$here/build/image/rootfs" \
  "$out/orlan-extension-sbom.cdx.json"
(cd "$out" && sha256sum orlan-extension-components.yaml metadata.yaml orlan-extension-image.tar \
  orlan-extension-sbom.cdx.json >SHA256SUMS)
echo "release $version in $out: $repo@$digest"
