#!/bin/sh
# The filter module exports its four entry points and nothing else.
set -eu
module=$1
got=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
want="fltInfo fltLoad fltNotify fltSave "
if [ "$got" != "$want" ]; then
  echo "exported: $got"
  echo "expected: $want"
  exit 1
fi
undefined_flt=$(nm -D --undefined-only "$module" | awk '{print $2}' | grep -c '^tav' || true)
if [ "$undefined_flt" -ne 8 ]; then
  echo "expected the eight kernel operations as imports, found $undefined_flt:"
  nm -D --undefined-only "$module" | grep tav || true
  exit 1
fi
echo "exports: $got"
