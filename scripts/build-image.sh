#!/usr/bin/env bash
# Builds the container image offline with buildah:
#   scripts/build-image.sh BINARY [TAG]
# vfs storage and chroot isolation (no overlay mounts, no user namespaces
# needed), --pull=never (the image starts from scratch). CONTAINERS_ROOT, when
# set, holds the storage instead of the system-wide one, so that builds and
# tests stay inside the checkout. Prints the image size.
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

bash "$here/scripts/image-rootfs.sh" "$bin" "$here/build/image"
cd "$here"
buildah "${storage[@]}" build --quiet --isolation=chroot --pull=never --layers=false \
  --timestamp=0 -f Containerfile -t "$tag" .
size=$(buildah "${storage[@]}" images --format '{{.Size}}' "$tag" 2>/dev/null | head -n1 || true)
echo "built $tag${size:+ ($size)}"
