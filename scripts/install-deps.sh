#!/usr/bin/env bash
# Installs the Debian packages a stage needs, skipping the ones already present:
#   scripts/install-deps.sh [GROUP...]    (default: build)
# Groups:
#   build   the release build, the sanitizer builds, the unit, end-to-end and
#           deployment tests, the benchmarks (`make run`, `make test`, ...)
#   fuzz    clang 16 with libc++, libFuzzer and its sanitizer runtimes (`make fuzz`)
#   tools   clang-format (`make format`) and perf (`make profile`)
#   all     every group
set -euo pipefail
[ $# -gt 0 ] || set -- build
build=(build-essential cmake ninja-build pkg-config ccache
       libboost1.81-dev libssl-dev libnghttp2-dev
       libcli11-dev libfmt-dev libyaml-dev libgoogle-perftools-dev
       libgtest-dev libbenchmark-dev curl openssl python3 python3-yaml patch nghttp2-client wrk)
# The node's own readers, for the end-to-end test of the generated artifacts.
build+=(python3-jinja2 dash systemd)
# The programs that read the user data and containerd's configuration on the
# node (only cloud-init's readers and `containerd config dump` run in tests).
build+=(cloud-init containerd)
# Container image and deployment tests: offline image build (buildah, with
# libraries from an mmdebstrap root), podman with runc and slirp4netns to run
# it, yamllint for the manifests (kubectl and node come with the machine image).
build+=(buildah podman runc slirp4netns mmdebstrap yamllint)
# Metrics: prometheus-cpp's registry and text serializer; promtool and a
# Prometheus server for the end-to-end tests of the metrics listener.
build+=(prometheus-cpp-dev prometheus)
# render -f: the JSON Schema validator of cluster variables (header-only) and
# the JSON Schema test suite its adapter is checked against.
build+=(libvalijson-dev json-schema-test-suite)
fuzz=(clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev libclang-rt-16-dev)
tools=(clang-format linux-perf)

pkgs=()
for group in "$@"; do
  case "$group" in
    build) pkgs+=("${build[@]}") ;;
    fuzz) pkgs+=("${fuzz[@]}") ;;
    tools) pkgs+=("${tools[@]}") ;;
    all) pkgs+=("${build[@]}" "${fuzz[@]}" "${tools[@]}") ;;
    *) echo "install-deps.sh: unknown group $group (build, fuzz, tools, all)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
echo "installing: ${missing[*]}"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
# One call for all of them; dpkg does not sync each file to disk (as container
# images of Debian set it): a crash mid-install is mended by installing again.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
# Installed here for the tests only: they must not configure this machine
# or start a daemon when it boots.
for p in "${missing[@]}"; do
  case "$p" in
    cloud-init) $SUDO mkdir -p /etc/cloud && $SUDO touch /etc/cloud/cloud-init.disabled ;;
    containerd) $SUDO systemctl disable --quiet containerd.service 2>/dev/null || true ;;
  esac
done
