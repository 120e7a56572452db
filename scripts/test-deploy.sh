#!/usr/bin/env bash
# Deployment tests: the rendered manifests (node's test runner) and the
# container image (built with buildah, run with podman):
#   scripts/test-deploy.sh BINARY
# Each part is bounded in time; the exit status is non-zero when one fails.
set -uo pipefail
bin=$(realpath "${1:?usage: test-deploy.sh BINARY}")
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
for tool in kubectl node yamllint; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
bash scripts/install-npm-deps.sh || exit 1

status=0
echo "== manifests"
timeout 300 node --test tests/deploy/ || status=1
echo "== container image"
ORLAN_BINARY="$bin" timeout 900 python3 tests/deploy/test_image.py -v || status=1
exit $status
