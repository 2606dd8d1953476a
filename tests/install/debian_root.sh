#!/usr/bin/env bash
# A fresh Debian 12 root, made with mmdebstrap from the mirrors this machine's
# apt uses and cached as a tarball in WORK_DIR (apt's downloads too). There:
#  1. the sources build with plain CMake, with only cmake, ninja and g++;
#  2. the Debian packages install with dpkg -i and apt-get -f install, and
#     `gemimg convert`, a C program built with `pkg-config gemimg`,
#     gdk-pixbuf-thumbnailer through the installed loader and Pillow through
#     python3-gemimg read the samples as the manifest says.
# Needs root (chroot and mounts), as CI has. About a minute once cached.
#   debian_root.sh SOURCE_DIR SAMPLES_DIR WORK_DIR
set -euo pipefail
src=$(cd "$1" && pwd) samples=$(cd "$2" && pwd) work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "the Debian root test needs root (chroot and mounts)"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# The root: Debian 12 with apt, and cmake, ninja and g++ as apt-get install
# gives them (with what they recommend: make comes with cmake); made again
# when the list of what it holds changes.
include=cmake,ninja-build,g++
tarball=$work/bookworm-${include//,/-}-recommends.tar
if [ ! -f "$tarball" ]; then
  mapfile -t mirrors < <(apt-cache policy |
    awk '/^ *[0-9]+ (http|https|file):/ && $3 ~ /^bookworm(-updates|-security)?\/main$/ {
           split($3, s, "/"); print "deb " $2 " " s[1] " main" }' | sort -u)
  [ ${#mirrors[@]} -gt 0 ] || fail "apt knows no Debian 12 (bookworm) mirror to make the root from"
  echo "== mmdebstrap bookworm from ${mirrors[*]}"
  mmdebstrap --quiet --variant=apt --aptopt='APT::Install-Recommends "true"' --include="$include" bookworm "$work/making.tar" "${mirrors[@]}"
  mv "$work/making.tar" "$tarball"
fi

echo "== Debian packages"
"$src/tests/install/build_debs.sh" "$src" "$work/deb-build" "$work/debs" >/dev/null

root=$work/root
rm -rf "$root"
mkdir -p "$root" "$work/apt-archives/partial"
tar -C "$root" -xf "$tarball"
mkdir -p "$root/tmp/gemimg"
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$root/tmp/gemimg" -xf - --no-same-owner
mkdir -p "$root/tmp/src" && mv "$root/tmp/gemimg" "$root/tmp/src/gemimg"
# The plug-ins for Qt and GIMP would bring those whole programs into the root;
# lintian and the install test check their packages, the tests of the build
# check the plug-ins themselves.
mkdir -p "$root/tmp/debs"
for deb in "$work/debs"/*.deb; do
  case $(basename "$deb") in gemimg-qt[56]_* | gemimg-gimp_*) ;; *) cp "$deb" "$root/tmp/debs/" ;; esac
done
# A few samples with their expected pictures: ink only, planes, XIMG.
mkdir -p "$root/tmp/samples"
awk -F'\t' 'NR > 1 && $9 != "-" && !seen[$4 "/" $6]++ { print $1 "\t" $6 "\t" $7 "\t" $8 "\t" $9 }' \
  "$samples/MANIFEST.tsv" | head -n 4 > "$root/tmp/samples/chosen.tsv"
cut -f1 "$root/tmp/samples/chosen.tsv" | while read -r f; do cp "$samples/$f" "$root/tmp/samples/"; done
cp /etc/resolv.conf "$root/etc/resolv.conf"
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))

cat > "$root/tmp/run.sh" <<EOF
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
fail() { echo "FAIL: \$*" >&2; exit 1; }
cd /tmp

echo "== plain CMake with only cmake, ninja and g++"
cmake -S src/gemimg -B plain > plain.log 2>&1 || { cat plain.log; fail "plain cmake does not configure"; }
grep 'gemimg: left out:' plain.log || fail "configuring does not say what is left out"
grep -q 'left out:.*the gemimg command.*apt-get install.*libpng-dev' plain.log ||
  fail "the message does not name the command and libpng-dev"
[ "\$(grep -c 'gemimg: left out' plain.log)" = 1 ] || fail "more than one message about what is left out"
cmake --build plain -j $jobs > build.log 2>&1 || { tail -n 30 build.log; fail "plain cmake does not build"; }
[ -f plain/libgemimg.so.0 ] && [ -f plain/libtavcore.so.0 ] || fail "the libraries were not built"

echo "== dpkg -i and apt-get -f install"
apt-get update -q >/dev/null
dpkg -i debs/*.deb > dpkg.log 2>&1 || echo "(dpkg -i left dependencies to apt)"
apt-get -f install -y -q > apt.log 2>&1 || { tail -n 30 apt.log; fail "apt-get -f install failed"; }
for deb in debs/*.deb; do
  package=\$(dpkg-deb -f "\$deb" Package)
  dpkg-query -W -f='\${Status}\n' "\$package" | grep -q 'install ok installed' || fail "\$package is not installed"
done
# What the checks use: pkg-config and a C compiler for the program, Pillow,
# file for the installed rule.
apt-get install -y -q pkg-config python3-pil file > apt-tools.log 2>&1 || { tail apt-tools.log; fail "apt-get install"; }

while IFS=\$'\t' read -r file planes width height sha; do
  echo "-- \$file (\$planes planes, \$width x \$height)"
  gemimg convert "samples/\$file" out.png || fail "gemimg convert \$file"
  python3 - "\$sha" <<'PY' || fail "gemimg convert \$file: the PNG differs"
import hashlib, sys, PIL.Image
im = PIL.Image.open("out.png").convert("RGB")
sys.exit(hashlib.sha256(im.tobytes()).hexdigest() != sys.argv[1])
PY
  cc -std=c11 -Wall -Werror -o decode src/gemimg/tests/install/consumer/decode.c \$(pkg-config --cflags --libs gemimg) ||
    fail "a C program does not build with pkg-config gemimg"
  ./decode buffer "samples/\$file" out.rgb >/dev/null || fail "the C program does not decode \$file"
  [ "\$(sha256sum out.rgb | cut -d' ' -f1)" = "\$sha" ] || fail "the C program's picture of \$file differs"
  rm -f thumb.png
  gdk-pixbuf-thumbnailer -s 64 "samples/\$file" thumb.png || fail "gdk-pixbuf-thumbnailer \$file"
  python3 - "\$width" "\$height" <<'PY' || fail "the thumbnail of \$file is not a picture of its shape"
import sys, PIL.Image
im = PIL.Image.open("thumb.png")
w, h = int(sys.argv[1]), int(sys.argv[2])
scale = 64 / max(w, h)  # gdk-pixbuf-thumbnailer scales small pictures up too
sys.exit(im.format != "PNG" or abs(im.size[0] - w * scale) > 1 or abs(im.size[1] - h * scale) > 1)
PY
  python3 -c 'import gemimg, PIL.Image, hashlib, sys
im = PIL.Image.open(sys.argv[1])
sys.exit(im.format != "GEM" or hashlib.sha256(im.convert("RGB").tobytes()).hexdigest() != sys.argv[2])' \
    "samples/\$file" "\$sha" || fail "python3 with gemimg and Pillow does not open \$file as the manifest says"
  described=\$(file -b -m /usr/share/gemimg/gemimg.magic "samples/\$file")
  case \$described in "GEM raster image"*) ;; *) fail "the installed file rule calls \$file: \$described" ;; esac
done < samples/chosen.tsv
# Colours reduced through libimagequant, which the command's Depends brought.
gemimg convert --planes 2 out.png reduced.img || fail "gemimg convert --planes 2 (libimagequant)"
gemimg info reduced.img | grep -q '2 planes' || fail "the reduced picture does not have 2 planes"
echo "the packages work in a fresh Debian 12 root"
EOF

# The root's mounts live in a mount namespace of their own, gone when it ends.
unshare -m --propagation private bash -c '
  set -e
  root=$1 archives=$2
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  chroot "$root" /bin/bash /tmp/run.sh
' debian-root "$root" "$work/apt-archives"
rm -rf "$root"
