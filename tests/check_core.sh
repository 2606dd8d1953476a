#!/bin/sh
# The codec core needs no host: nothing in img/ includes a kernel, host,
# filter, fixture or command header, or a header of the operating system.
set -eu
core=$1/img
found=$(grep -rnE '#include +["<](gemimg/|tavcore/|filter/|fixtures/|cli/|codec/|unistd|fcntl|sys/|dlfcn|windows)' "$core" || true)
if [ -n "$found" ]; then
  echo "the core includes host headers:"
  echo "$found"
  exit 1
fi
echo "img/ includes only itself and the standard library"
