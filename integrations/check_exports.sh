#!/bin/sh
# A plug-in exports the entry symbols its host looks up and nothing else.
# Usage: check_exports.sh MODULE SYMBOL...
set -eu
module=$1
shift
got=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
if [ "$got" != "$want" ]; then
  echo "exported: $got (expected: $want)"
  exit 1
fi
