#!/bin/sh
# What starting the gemimg command loads: the C library, nothing more (no
# kernel library: the tool reads and writes GEM files through the codec).
# The C++ run-time and the codec are built in; libpng, zlib and
# libimagequant are loaded when a conversion needs them.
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
echo "$tool needs only: $(echo $needed)"
