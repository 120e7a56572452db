#!/usr/bin/env bash
# Builds the container image offline with buildah:
#   scripts/build-image.sh BINARY [TAG]
# vfs storage and chroot isolation (no overlay mounts, no user namespaces
# needed), --pull=never (the image starts from scratch). CONTAINERS_ROOT, when
# set, holds the storage instead of the system-wide one, so that builds and
# tests stay inside the checkout. ORLAN_IMAGE_SOURCE and ORLAN_IMAGE_LICENSES,
# when set, replace the Containerfile's source and licenses labels. Prints the
# image size.
set -euo pipefail
bin=${1:?usage: build-image.sh BINARY [TAG]}
tag=${2:-localhost/orlan-extension:dev}
here=$(cd "$(dirname "$0")/.." && pwd)
command -v buildah >/dev/null || { echo "missing buildah (scripts/install-deps.sh installs it)" >&2; exit 1; }

storage=(--storage-driver=vfs)
if [ -n "${CONTAINERS_ROOT:-}" ]; then
  mkdir -p "$CONTAINERS_ROOT"
  storage+=(--root="$CONTAINERS_ROOT/storage" --runroot="$CONTAINERS_ROOT/run")
fi

# The labels: version and revision as the binary reports them, the creation
# time from SOURCE_DATE_EPOCH (else the last commit's time), which also dates
# every file of the image, so that the same inputs give the same image.
read -r _ version _ revision < <("$bin" --version | tr -d '()')
[ -n "${revision:-}" ] || { echo "$bin --version printed no version and revision" >&2; exit 1; }
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 0)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
labels=(--build-arg "VERSION=$version" --build-arg "REVISION=$revision" --build-arg "CREATED=$created")
[ -z "${ORLAN_IMAGE_SOURCE:-}" ] || labels+=(--build-arg "SOURCE=$ORLAN_IMAGE_SOURCE")
[ -z "${ORLAN_IMAGE_LICENSES:-}" ] || labels+=(--build-arg "LICENSES=$ORLAN_IMAGE_LICENSES")

bash "$here/scripts/image-rootfs.sh" "$bin" "$here/build/image"
cd "$here"
buildah "${storage[@]}" build --quiet --isolation=chroot --pull=never --layers=false \
  --timestamp="$epoch" "${labels[@]}" -f Containerfile -t "$tag" .
size=$(buildah "${storage[@]}" images --format '{{.Size}}' "$tag" 2>/dev/null | head -n1 || true)
echo "built $tag${size:+ ($size)}"
