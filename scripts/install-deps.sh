#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# skipping the ones already present.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config ccache
      libboost1.81-dev libboost-json1.81-dev libssl-dev libnghttp2-dev
      libcli11-dev libfmt-dev libyaml-dev libgoogle-perftools-dev
      libgtest-dev libbenchmark-dev curl openssl python3 nghttp2-client wrk)
# Fuzzing: clang 16 with libc++ and libFuzzer (make fuzz, make fuzz-ci).
pkgs+=(clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
