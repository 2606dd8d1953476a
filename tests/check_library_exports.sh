#!/bin/sh
# A shared library exports only its C API: every defined dynamic symbol
# starts with the given prefix, and none is a C++ name.
#   check_library_exports.sh LIBRARY PREFIX
set -eu
lib=$1 prefix=$2
others=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v "^$prefix" || true)
if [ -n "$others" ]; then
  echo "$lib exports symbols outside its API:"
  echo "$others"
  exit 1
fi
echo "$lib: $(nm -D --defined-only "$lib" | wc -l) symbols, all $prefix*"
