#!/usr/bin/env bash
# Builds the Debian packages (cpack -G DEB) of the sources in SOURCE_DIR in
# BUILD_DIR and leaves them in OUT_DIR.
#   build_debs.sh SOURCE_DIR BUILD_DIR OUT_DIR
set -euo pipefail
src=$1 build=$2 out=$3
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DGEMIMG_DEBIAN_LAYOUT=ON \
  "-DGEMIMG_DEB_MAINTAINER=gemimg test <gemimg-test@example.net>" >/dev/null
cmake --build "$build" -j 4 >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
rm -rf "$out"
mkdir -p "$out"
mv "$build"/*.deb "$out"/
ls "$out"
