#!/usr/bin/env bash
# Lays out the root file system of the container image:
#   scripts/image-rootfs.sh BINARY OUTDIR
# OUTDIR/rootfs then holds the stripped binary, the shared libraries it loads,
# the loader, /etc/passwd and /etc/group with user and group 65532, and
# packages.txt with the Debian packages (and versions) those files come from.
# The libraries are taken from a fresh Debian root that mmdebstrap extracts
# from this machine's apt sources, never from the build host, whose copies may
# lag behind the security updates. Only the host's package names are used, to
# know which packages to fetch.
set -euo pipefail

bin=$(realpath "${1:?usage: image-rootfs.sh BINARY OUTDIR}")
out=${2:?usage: image-rootfs.sh BINARY OUTDIR}
for tool in mmdebstrap dpkg-deb strip ldd; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

arch=$(dpkg --print-architecture)
. /etc/os-release
suite=${SUITE:-$VERSION_CODENAME}
sources=()
[ -s /etc/apt/sources.list ] && sources+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [ -s "$f" ] && grep -q '^[^#]*deb' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || { echo "no apt sources on this machine" >&2; exit 1; }

# Packages that hold the libraries the binary loads here (names only).
libs=$(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}')
pkgs=()
for lib in $libs; do
  name=$(basename "$lib")
  owner=$(dpkg -S "/lib/${lib#*/lib/}" "/usr/lib/${lib#*/lib/}" "/lib64/$name" "/usr/lib64/$name" 2>/dev/null \
            | head -n1 | cut -d: -f1) || true
  [ -n "$owner" ] || { echo "no Debian package holds $lib" >&2; exit 1; }
  pkgs+=("$owner")
done
mapfile -t pkgs < <(printf '%s\n' "${pkgs[@]}" | sort -u)
echo "packages: ${pkgs[*]}"

rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
debroot="$out/debian"
# extract: unpack the packages (and their dependencies) without running any
# maintainer script; the .deb files are kept to record their versions.
mmdebstrap --quiet --variant=extract --architecture="$arch" --skip=cleanup/apt/cache \
  --include="$(IFS=,; echo "${pkgs[*]}")" "$suite" "$debroot" "${sources[@]}"

root="$out/rootfs"
mkdir -p "$root/lib64" "$root/usr/lib/x86_64-linux-gnu" "$root/etc"
[ "$arch" = amd64 ] || { echo "only amd64 images are laid out" >&2; exit 1; }
strip --strip-unneeded -o "$root/orlan-extension" "$bin"
chmod 0755 "$root/orlan-extension"

# Resolve the libraries with the Debian root's own loader and search path.
loader="$debroot/lib64/ld-linux-x86-64.so.2"
[ -e "$loader" ] || loader="$debroot/usr/lib64/ld-linux-x86-64.so.2"
libpath="$debroot/lib/x86_64-linux-gnu:$debroot/usr/lib/x86_64-linux-gnu"
listing=$("$loader" --library-path "$libpath" --list "$root/orlan-extension")
if grep -q "not found" <<<"$listing"; then
  echo "$listing" >&2; echo "libraries missing from the Debian root" >&2; exit 1
fi
sources_used=()
while read -r soname path; do
  case "$path" in "$debroot"/*) ;; *) echo "$soname resolved outside the Debian root: $path" >&2; exit 1 ;; esac
  cp -L "$path" "$root/usr/lib/x86_64-linux-gnu/$soname"
  sources_used+=("$(realpath "$path")")
done < <(awk '$2 == "=>" && $1 !~ /^\// {print $1, $3}' <<<"$listing")
cp -L "$loader" "$root/lib64/ld-linux-x86-64.so.2"
sources_used+=("$(realpath "$loader")")
chmod 0644 "$root"/usr/lib/x86_64-linux-gnu/*
chmod 0755 "$root/lib64/ld-linux-x86-64.so.2"

# The Debian packages the copied files come from, with their versions and
# copyright notices. Paths compare without a leading usr/ (merged /usr).
norm() { sed -E 's#^\./##; s#^/##; s#^usr/##'; }
wanted=$(for p in "${sources_used[@]}"; do echo "${p#"$debroot"}"; done | norm | sort -u)
: >"$out/packages.tmp"
: >"$out/covered.tmp"
for deb in "$debroot"/var/cache/apt/archives/*.deb; do
  found=$(dpkg-deb -c "$deb" | awk '{print $6}' | norm | sort -u | comm -12 - <(echo "$wanted"))
  if [ -n "$found" ]; then
    echo "$found" >>"$out/covered.tmp"
    dpkg-deb -f "$deb" Package Version Architecture | awk '{print $2}' | paste -sd' ' >>"$out/packages.tmp"
  fi
done
uncovered=$(sort -u "$out/covered.tmp" | comm -13 - <(echo "$wanted"))
[ -z "$uncovered" ] || { echo "no package found for: $uncovered" >&2; exit 1; }
{
  echo "# Debian $suite packages of the files in this image: package version architecture"
  sort "$out/packages.tmp"
} >"$root/packages.txt"
rm "$out/packages.tmp" "$out/covered.tmp"
while read -r pkg _; do
  doc="$debroot/usr/share/doc/$pkg/copyright"
  if [ -f "$doc" ]; then
    mkdir -p "$root/usr/share/doc/$pkg" && cp "$doc" "$root/usr/share/doc/$pkg/copyright"
  fi
done < <(grep -v '^#' "$root/packages.txt")

# The only account: the unprivileged user the process runs as.
echo "nonroot:x:65532:65532:nonroot:/nonexistent:/sbin/nologin" >"$root/etc/passwd"
echo "nonroot:x:65532:" >"$root/etc/group"
chmod 0644 "$root/etc/passwd" "$root/etc/group" "$root/packages.txt"

echo "rootfs in $root ($(du -sh "$root" | cut -f1)); packages:"
grep -v '^#' "$root/packages.txt" | sed 's/^/  /'
