#!/bin/sh
# The loader exports the two functions gdk-pixbuf looks up and nothing else.
set -eu
got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$got" != "fill_info fill_vtable " ]; then
  echo "exported: $got (expected: fill_info fill_vtable)"
  exit 1
fi
