#!/usr/bin/env bash
# Installs the npm packages of the manifest tests (tests/deploy/package.json,
# versions pinned by its package-lock.json) into tests/deploy/node_modules,
# unless they are there already and current.
set -euo pipefail
dir="$(cd "$(dirname "$0")/.." && pwd)/tests/deploy"
command -v npm >/dev/null || { echo "missing npm (node and npm come with the machine image)" >&2; exit 1; }
stamp="$dir/node_modules/.package-lock.json"
if [ -f "$stamp" ] && [ "$stamp" -nt "$dir/package-lock.json" ]; then exit 0; fi
echo "installing the npm packages of tests/deploy"
npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
