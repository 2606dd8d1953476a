#!/usr/bin/env bash
# Installs the project into a temporary prefix with its tests off, builds an
# outside C program against it twice (find_package, then pkg-config) and
# decodes every shared sample through both, from memory and one byte at a
# time, comparing with the expected pictures. Then builds the Debian packages,
# checks them with lintian and runs the tool from their contents (the test in
# a fresh Debian root, tests/install/debian_root.sh, installs them).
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
[ -f "$prefix/share/gemimg/gemimg.magic" ] || fail "the file(1) rule is not installed"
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

echo "== Debian packages"
debs=$work/debs
"$src/tests/install/build_debs.sh" "$src" "$work/deb" "$debs" >/dev/null
expected="gemimg gemimg-filter gemimg-gdk-pixbuf libgemimg-dev libgemimg0 libtavcore-dev libtavcore0 python3-gemimg"
# The plug-ins' packages come where their build dependencies are installed.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
installed libgimp2.0-dev && expected+=" gemimg-gimp"
installed qtbase5-dev && expected+=" gemimg-qt5"
installed qt6-base-dev && expected+=" gemimg-qt6"
expected=$(printf '%s\n' $expected | sort | xargs)
got=$(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Package; done | sort | xargs)
[ "$got" = "$expected" ] || fail "the packages are '$got', not '$expected'"
lintian --tag-display-limit 0 "$debs"/*.deb > "$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi
for tag in package-name-doesnt-match-sonames maintscript-calls-ldconfig link-to-shared-library-in-wrong-package; do
  if grep -q ": $tag" "$work/lintian.txt"; then fail "lintian reports $tag"; fi
done
field() { dpkg-deb -f "$debs/$1"_*.deb "$2"; }
depends_on() { # package, then the packages its Depends must name
  local package=$1 depends needed
  depends=$(field "$package" Depends)
  shift
  for needed in "$@"; do
    case ", $depends," in *", $needed"[\ ,]*) ;; *) fail "$package does not depend on $needed: $depends" ;; esac
  done
}
depends_on gemimg libimagequant0 libpng16-16 zlib1g libc6
# The command depends on the filter and the kernel library exactly when it
# loads them.
dpkg-deb -x "$debs"/gemimg_*.deb "$work/tool-package"
tool_binary=$work/tool-package/usr/bin/gemimg
loads_filter=no links_kernel=no
strings "$tool_binary" > "$work/tool-strings.txt"
readelf -d "$tool_binary" > "$work/tool-dynamic.txt"
if grep -q 'libgemimg-filter\.so' "$work/tool-strings.txt"; then loads_filter=yes; fi
if grep -q 'NEEDED.*libtavcore\.so\.0' "$work/tool-dynamic.txt"; then links_kernel=yes; fi
for pair in "gemimg-filter $loads_filter" "libtavcore0 $links_kernel"; do
  set -- $pair
  case ", $(field gemimg Depends)," in *", $1 "*) named=yes ;; *) named=no ;; esac
  [ "$named" = "$2" ] || fail "gemimg names $1 in Depends: $named, but the command needs it: $2"
done
depends_on gemimg-filter libtavcore0 libc6
depends_on libgemimg-dev libgemimg0
depends_on libtavcore-dev libtavcore0
depends_on gemimg-gdk-pixbuf libgemimg0 libgdk-pixbuf-2.0-0 libgdk-pixbuf2.0-bin
depends_on python3-gemimg python3 libgemimg0
# The command and the libraries do not drag in the integrations' packages.
for package in gemimg libgemimg0 libtavcore0 gemimg-filter; do
  case $(field "$package" Depends) in
    *python3* | *glib* | *gdk-pixbuf*) fail "$package depends on an integration's packages: $(field "$package" Depends)" ;;
  esac
done
[ "$(field gemimg Maintainer)" = "gemimg test <gemimg-test@example.net>" ] || fail "the maintainer is '$(field gemimg Maintainer)'"
[ -z "$(field gemimg Homepage)" ] || fail "a Homepage was written without GEMIMG_DEB_HOMEPAGE"
for deb in "$debs"/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright" > "$work/copyright" ||
    fail "$package has no copyright file"
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$work/copyright" ||
    fail "$package's copyright file is not machine-readable"
  grep -q '^License: Expat' "$work/copyright" || fail "$package's copyright file lacks the MIT (Expat) licence"
  grep -q '^License: GPL-3+' "$work/copyright" || fail "$package's copyright file lacks the command's GPL-3"
done
# (The listings are read whole: grep -q would stop dpkg-deb with SIGPIPE.)
holds() { dpkg-deb -c "$debs/$1"_*.deb > "$work/listing.txt" && grep -q "$2" "$work/listing.txt"; }
holds libgemimg-dev 'usr/lib/.*/libgemimg.so -> ' || fail "libgemimg-dev lacks the .so link"
holds gemimg 'usr/share/gemimg/gemimg.magic' || fail "gemimg lacks the file(1) rule"
holds libtavcore-dev 'usr/include/gemimg/host_abi.h' || fail "libtavcore-dev lacks host_abi.h"
mkdir -p "$work/root"
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
multiarch=$(dirname "$(find "$work/root" -name libgemimg.so.0 | head -1)")
LD_LIBRARY_PATH=$multiarch "$work/root/usr/bin/gemimg" info "$src/samples/drawing.img" ||
  fail "the packaged tool does not run"
echo "install test passed"
