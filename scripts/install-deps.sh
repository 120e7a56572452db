#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# skipping the ones already present.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config ccache
      libboost1.81-dev libboost-json1.81-dev libssl-dev libnghttp2-dev
      libcli11-dev libfmt-dev libyaml-dev libgoogle-perftools-dev
      libgtest-dev libbenchmark-dev curl openssl python3 python3-yaml patch nghttp2-client wrk)
# The node's own readers, for the end-to-end test of the generated artifacts.
pkgs+=(python3-jinja2 python3-yaml dash systemd)
# The programs that read the user data and containerd's configuration on the
# node (only cloud-init's readers and `containerd config dump` run in tests).
pkgs+=(cloud-init containerd)
# Container image and deployment tests: offline image build (buildah, with
# libraries from an mmdebstrap root), podman with runc and slirp4netns to run
# it, yamllint for the manifests (kubectl and node come with the machine image).
pkgs+=(buildah podman runc slirp4netns mmdebstrap yamllint)
# Metrics: prometheus-cpp's registry and text serializer; promtool and a
# Prometheus server for the end-to-end tests of the metrics listener.
pkgs+=(prometheus-cpp-dev prometheus)
# Fuzzing: clang 16 with libc++, libFuzzer and its sanitizer runtimes (make fuzz, make fuzz-ci).
pkgs+=(clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev libclang-rt-16-dev)
# render -f: the JSON Schema validator of cluster variables (header-only) and
# the JSON Schema test suite its adapter is checked against.
pkgs+=(libvalijson-dev json-schema-test-suite)
# make format; perf for make profile.
pkgs+=(clang-format linux-perf)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Installed here for the tests only: they must not configure this machine
  # or start a daemon when it boots.
  for p in "${missing[@]}"; do
    case "$p" in
      cloud-init) $SUDO mkdir -p /etc/cloud && $SUDO touch /etc/cloud/cloud-init.disabled ;;
      containerd) $SUDO systemctl disable --quiet containerd.service 2>/dev/null || true ;;
    esac
  done
fi
