#!/bin/sh
# What starting the gemimg command loads: the C library, nothing more (no
# kernel library: the tool reads and writes GEM files through the codec).
# The C++ run-time and the codec are built in; libpng, zlib and
# libimagequant are loaded when a conversion needs them. The tool has no
# library search path of its own: an empty entry in one would make the
# loader look in the current folder, so a library planted there would run.
#   check_tool_libraries.sh TOOL
set -eu
tool=$1
dynamic=$(readelf -d "$tool")
needed=$(printf '%s\n' "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "$tool: no shared libraries listed"; exit 1; }
others=$(printf '%s\n' "$needed" | grep -vxE 'libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+' || true)
if [ -n "$others" ]; then
  echo "$tool links libraries that every start would load:"
  echo "$others"
  exit 1
fi
if paths=$(printf '%s\n' "$dynamic" | grep -E '\((RPATH|RUNPATH)\)'); then
  echo "$tool has a library search path: $paths"
  exit 1
fi
# Started in a folder that holds a broken libc.so.6, it runs as anywhere.
planted=$(mktemp -d)
trap 'rm -rf "$planted"' EXIT
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
echo "not a library" >"$planted/libc.so.6"
(cd "$planted" && "$tool" --version >/dev/null) || { echo "$tool does not start beside a planted libc.so.6"; exit 1; }
echo "$tool needs only: $(echo $needed)"
