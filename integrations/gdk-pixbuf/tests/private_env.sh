#!/bin/sh
# Makes the private loader cache and MIME database the loader tests run in,
# so that they never read or change the system's:
#   DIR/loaders.cache       gdk-pixbuf-query-loaders on the built loader alone
#   DIR/share/mime          update-mime-database over freedesktop.org.xml and
#                           gemimg.xml (the tests' XDG_DATA_HOME)
# Usage: private_env.sh DIR LOADER MIME_XML QUERY_LOADERS
set -eu
dir=$1 loader=$2 xml=$3 query=$4
rm -rf "$dir"
mkdir -p "$dir/share/mime/packages" "$dir/cache"
cp /usr/share/mime/packages/freedesktop.org.xml "$xml" "$dir/share/mime/packages/"
update-mime-database "$dir/share/mime"
"$query" "$loader" >"$dir/loaders.cache"
if ! grep -q '"image/x-gem"' "$dir/loaders.cache"; then
  echo "gdk-pixbuf-query-loaders did not list image/x-gem:" >&2
  cat "$dir/loaders.cache" >&2
  exit 1
fi
