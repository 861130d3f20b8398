#!/usr/bin/env bash
# Builds the Debian package of the app from a built tree: stages it with `cmake --install`,
# strips the binaries, computes the dependencies from them with dpkg-shlibdeps and writes
# <build>/zephranox_<version>_<arch>.deb. Prints the package's path.
#
# Usage: package.sh <build dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: package.sh <build dir>}" && pwd)
version=$(sed -n 's/^ZX_APP_VERSION:INTERNAL=//p' "$build/CMakeCache.txt")
[[ -n "$version" ]] || { echo "package.sh: no app version in $build/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
stage="$build/package/stage"
rm -rf "$build/package"
mkdir -p "$stage/DEBIAN"

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
elves=()
while IFS= read -r -d '' f; do
  if [[ "$(head -c 4 "$f")" == $'\x7fELF' ]]; then
    strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f"
    elves+=("$f")
  fi
done < <(find "$stage/usr/lib" -type f -print0)

doc="$stage/usr/share/doc/zephranox"
mkdir -p "$doc"
gzip -9n -c "$build/desktop/package/changelog" > "$doc/changelog.gz"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage/usr/share" -type f -exec chmod 0644 {} +

# dpkg-shlibdeps reads the package's name from a control file beside it.
work="$build/package/shlibdeps"
mkdir -p "$work/debian"
printf 'Source: zephranox\n\nPackage: zephranox\nArchitecture: any\n' > "$work/debian/control"
args=()
for f in "${elves[@]}"; do args+=("-e$f"); done
depends=$(cd "$work" && dpkg-shlibdeps -O "${args[@]}" | sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat > "$stage/DEBIAN/control" <<CONTROL
Package: zephranox
Version: $version
Architecture: $arch
Maintainer: The Zephranox developers <developers@zephranox.dev>
Installed-Size: $size
Depends: $depends
Suggests: kubectl, helm
Section: devel
Priority: optional
Homepage: https://zephranox.dev/
Description: desktop environment for Kubernetes clusters
 Zephranox puts every Kubernetes cluster of your kubeconfig files in one
 window, with an AI assistant beside it: browse and edit resources with lists
 that follow the cluster, read and follow pod logs, open shells on your machine
 and in pods, forward ports, manage Helm releases, read metrics, security
 findings and dependency graphs, and search a cluster.
 .
 The assistant's backend is a separate program and is not part of this
 package.
CONTROL
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb="$build/zephranox_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
