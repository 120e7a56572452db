#!/usr/bin/env bash
# Runs a command on a fresh Debian root, as a new machine would: a minimal
# bookworm root made with mmdebstrap from this machine's apt sources, given
# what the machine image brings besides Debian's packages (make and git;
# node with npm and kubectl, copied from this machine; its local CA
# certificates), a clean clone of this checkout's HEAD in /src, and the
# command run there as root in a mount namespace of its own:
#   scripts/fresh-root.sh DIR [COMMAND]     (default: make test)
#   scripts/fresh-root.sh /tmp/root 'make test && CI=true bash .ci/run'
# DIR is made when missing (and reused when it holds a root already, so a
# second command runs on what the first left). The root holds what the cpp
# machine image has of the packages scripts/install-deps.sh lists, so that
# the first command installs what a new machine would; FRESH_ROOT_BARE=1
# leaves them out. Needs root, mmdebstrap and unshare; prints the command's
# output and exits with its status.
set -euo pipefail
root=${1:?usage: fresh-root.sh DIR [COMMAND]}; shift
command=${1:-make test}
here=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "fresh-root.sh: run as root" >&2; exit 1; }
for tool in mmdebstrap unshare git; do
  command -v "$tool" >/dev/null || { echo "fresh-root.sh: missing $tool" >&2; exit 1; }
done

if [ ! -x "$root/bin/bash" ]; then
  sources=(/etc/apt/sources.list.d/*.sources)
  [ -e "${sources[0]}" ] || sources=(/etc/apt/sources.list)
  include=make,git,ca-certificates
  # The machine image's share of the build group (the rest: scripts/install-deps.sh).
  [ "${FRESH_ROOT_BARE:-0}" = 1 ] || include+=,build-essential,cmake,ninja-build,pkg-config,libssl-dev,libyaml-dev,libgtest-dev,libbenchmark-dev,curl,openssl,python3,python3-yaml,patch,systemd
  mmdebstrap --variant=apt --include="$include" bookworm "$root" "${sources[@]}"
  # What the machine image brings that is not one of Debian's packages.
  for f in /usr/bin/node /usr/lib/node_modules/npm; do
    [ -e "$f" ] && mkdir -p "$root$(dirname "$f")" && cp -a "$f" "$root$f"
  done
  [ -e /usr/lib/node_modules/npm ] && ln -sf ../lib/node_modules/npm/bin/npm-cli.js "$root/usr/bin/npm"
  [ -e /usr/bin/kubectl ] && cp -L /usr/bin/kubectl "$root/usr/bin/kubectl"
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null
  fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
  git clone -q "$here" "$root/src"
fi

# Private mounts: the root's /proc, /dev, /sys, and a /tmp and /run of its own, go away
# with the namespace.
exec unshare --mount --propagation private -- /bin/bash -c '
  set -e
  root=$1; command=$2
  # The root a mount of its own, as on a machine (container tools remount it).
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"
  exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 CI="${CI:-}" NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
    /bin/bash -c "cd /src && $command"
' fresh-root "$root" "$command"
