#!/usr/bin/env bash
# Checks, before a stage builds anything, that its compilers, libraries and
# tools are there, and names the Debian package of each one that is not:
#   scripts/check-toolchain.sh release|asan|tsan|fuzz
# scripts/install-deps.sh installs them (its group fuzz: the fuzz build's).
set -uo pipefail
stage=${1:?usage: check-toolchain.sh release|asan|tsan|fuzz}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
missing=()

need_cmd() {  # need_cmd COMMAND PACKAGE
  command -v "$1" >/dev/null 2>&1 || missing+=("$2 (no $1)")
}
need_header() {  # need_header HEADER PACKAGE: the header is in the system include folders
  local d
  for d in /usr/include /usr/include/x86_64-linux-gnu /usr/local/include; do
    [ -f "$d/$1" ] && return 0
  done
  missing+=("$2 (no <$1>)")
}
# need_link PACKAGE WHAT COMPILER FLAGS...: a small program compiles and links.
need_link() {
  local pkg=$1 what=$2; shift 2
  printf '#include <vector>\nint main(){ std::vector<int> v(3); return v[1]; }\n' > "$tmp/t.cpp"
  "$@" "$tmp/t.cpp" -o "$tmp/t" >"$tmp/log" 2>&1 || missing+=("$pkg ($what: $(grep -m1 -E 'error|cannot find' "$tmp/log"))")
}

need_cmd cmake cmake
need_cmd ninja ninja-build
need_cmd g++ g++
if [ "$stage" != fuzz ]; then
  need_cmd pkg-config pkg-config
  need_cmd python3 python3
  need_cmd openssl openssl
  need_cmd curl curl
  need_cmd nghttp nghttp2-client
  need_header boost/json/src.hpp libboost1.81-dev
  need_header boost/beast.hpp libboost1.81-dev
  need_header openssl/ssl.h libssl-dev
  need_header nghttp2/nghttp2.h libnghttp2-dev
  need_header yaml.h libyaml-dev
  need_header fmt/core.h libfmt-dev
  need_header CLI/CLI.hpp libcli11-dev
  need_header prometheus/registry.h prometheus-cpp-dev
  need_header gtest/gtest.h libgtest-dev
  need_header valijson/validator.hpp libvalijson-dev
  python3 -c 'import yaml' 2>/dev/null || missing+=("python3-yaml (python3 cannot import yaml)")
fi
case "$stage" in
  release)
    need_cmd promtool prometheus
    need_cmd yamllint yamllint
    need_cmd buildah buildah
    need_cmd podman podman
    ;;
  asan)
    command -v g++ >/dev/null 2>&1 && need_link "libgcc-12-dev (libasan8, libubsan1)" \
      "AddressSanitizer + UBSan" g++ -fsanitize=address,undefined
    ;;
  tsan)
    command -v g++ >/dev/null 2>&1 && need_link "libgcc-12-dev (libtsan2)" "ThreadSanitizer" g++ -fsanitize=thread
    ;;
  fuzz)
    if ! command -v clang++-16 >/dev/null 2>&1; then
      missing+=("clang-16 (no clang++-16)")
    else
      need_link "libc++-16-dev libc++abi-16-dev" "libc++" clang++-16 -stdlib=libc++
      need_link libclang-rt-16-dev "clang 16 sanitizer runtimes" clang++-16 -fsanitize=address,undefined
      [ -f /usr/lib/llvm-16/lib/libFuzzer.a ] || missing+=("libfuzzer-16-dev (no /usr/lib/llvm-16/lib/libFuzzer.a)")
    fi
    ;;
  *) echo "check-toolchain.sh: unknown stage $stage" >&2; exit 2 ;;
esac

if [ ${#missing[@]} -gt 0 ]; then
  group=build; [ "$stage" = fuzz ] && group="build fuzz"
  echo "The $stage build cannot run: missing Debian packages (scripts/install-deps.sh $group installs them):" >&2
  for m in "${missing[@]}"; do echo "  $m" >&2; done
  exit 1
fi
