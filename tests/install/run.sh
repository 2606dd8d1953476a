#!/usr/bin/env bash
# Installs the project into a temporary prefix with its tests off, builds an
# outside C program against it twice (find_package, then pkg-config) and
# decodes every shared sample through both, from memory and one byte at a
# time, comparing with the expected pictures. Then builds the Debian package,
# checks it with lintian and runs the tool from its contents.
#   run.sh SOURCE_DIR SAMPLES_DIR WORK_DIR
set -euo pipefail
src=$1 samples=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

echo "== install into $prefix"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build" -j 4 >/dev/null
cmake --install "$work/build" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }

# Installed files carry no search path into the build tree.
while IFS= read -r f; do
  if readelf -d "$f" 2>/dev/null | grep -E 'RPATH|RUNPATH' | grep -q "$work/build"; then
    fail "$f has a search path into the build tree"
  fi
done < <(find "$prefix" -type f \( -name '*.so*' -o -perm -u+x \))
libdir=$(dirname "$(find "$prefix" -name libgemimg.so.0 | head -1)")
[ -n "$libdir" ] || fail "libgemimg.so.0 is not installed"
[ -f "$libdir/gemimg/libgemimg-filter.so" ] || fail "the filter module is not in $libdir/gemimg"
[ -f "$libdir/pkgconfig/gemimg.pc" ] || fail "gemimg.pc is not installed"
[ -f "$prefix/share/man/man1/gemimg.1" ] || fail "the man page is not installed"
[ -f "$prefix/share/bash-completion/completions/gemimg" ] || fail "the bash completion is not installed"
soname=$(readelf -d "$libdir/libgemimg.so.0" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libgemimg.so.0 ] || fail "SONAME is '$soname'"

echo "== consumer with find_package"
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
echo "== consumer with pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$work/decode-pc" "$src/tests/install/consumer/decode.c" \
  $(pkg-config --cflags --libs gemimg) -Wl,-rpath,"$libdir"

# gemimg.pc follows the prefix the files are installed into, not the one
# configured: install the same build into another prefix, then move that.
other=$work/other-prefix moved=$work/moved-prefix
cmake --install "$work/build" --prefix "$other" >/dev/null
mv "$other" "$moved"
other_pc=$(dirname "$(find "$moved" -name gemimg.pc | head -1)")
grep -q '^prefix=${pcfiledir}/' "$other_pc/gemimg.pc" || fail "gemimg.pc names a fixed prefix: $(head -1 "$other_pc/gemimg.pc")"
cflags=$(PKG_CONFIG_PATH=$other_pc pkg-config --cflags gemimg)
case $cflags in *"$moved/"*) ;; *) fail "pkg-config --cflags gives '$cflags', not a folder under $moved" ;; esac
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$work/decode-moved" "$src/tests/install/consumer/decode.c" \
  $(PKG_CONFIG_PATH=$other_pc pkg-config --cflags --libs gemimg) -Wl,-rpath,"$moved/lib" ||
  fail "a program does not build against the moved prefix with pkg-config"
[ "$(PKG_CONFIG_PATH=$other_pc pkg-config --variable=libdir gemimg)" -ef "$moved/lib" ] ||
  fail "pkg-config's libdir is not $moved/lib"
LD_LIBRARY_PATH=$moved/lib "$work/decode-moved" buffer "$src/samples/drawing.img" "$work/out.rgb" >/dev/null ||
  fail "the program built against the moved prefix does not decode"

checked=0
while IFS=$'\t' read -r file _repo _path _header _words _planes _w _h sha; do
  [ "$file" = file ] && continue
  [ "$sha" = - ] && continue
  for program in "$work/consumer/decode" "$work/decode-pc"; do
    for mode in buffer stream; do
      LD_LIBRARY_PATH=$libdir "$program" "$mode" "$samples/$file" "$work/out.rgb" >/dev/null ||
        fail "$program $mode $file"
      got=$(sha256sum "$work/out.rgb" | cut -d' ' -f1)
      [ "$got" = "$sha" ] || fail "$program $mode $file: picture differs"
    done
  done
  checked=$((checked + 1))
done < "$samples/MANIFEST.tsv"
[ "$checked" -gt 80 ] || fail "only $checked samples checked"
echo "decoded $checked samples with both programs, from memory and one byte at a time"

echo "== installed tool finds its filter"
"$prefix/bin/gemimg" info "$src/samples/drawing.img" || fail "the installed tool cannot read a sample"

echo "== Debian package"
cmake -S "$src" -B "$work/deb" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DGEMIMG_DEBIAN_LAYOUT=ON >/dev/null
cmake --build "$work/deb" -j 4 >/dev/null
(cd "$work/deb" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/deb/*.deb)
lintian --tag-display-limit 0 "$deb" > "$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libimagequant0 libpng16-16 zlib1g libc6; do
  case ", $depends," in *", $needed"[\ ,]*) ;; *) fail "the package does not depend on $needed" ;; esac
done
dpkg-deb -x "$deb" "$work/root"
multiarch=$(dirname "$(find "$work/root" -name libgemimg.so.0 | head -1)")
LD_LIBRARY_PATH=$multiarch "$work/root/usr/bin/gemimg" info "$src/samples/drawing.img" ||
  fail "the packaged tool does not run"
echo "install test passed"
