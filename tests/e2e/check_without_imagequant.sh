#!/usr/bin/env bash
# The command where libimagequant cannot be loaded (hidden by a bind mount in
# a private mount namespace): conversions that keep every colour still work,
# and a reduction of colours fails with what to install.
#   check_without_imagequant.sh GEMIMG SAMPLES_SOURCE_DIR WORK_DIR
set -euo pipefail
tool=$1 samples=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

library=$(ldconfig -p | sed -n 's/^\s*libimagequant\.so\.0 .* => //p' | head -1)
[ -n "$library" ] || fail "libimagequant.so.0 is not installed, so there is nothing to hide"
unshare=(unshare -m)
[ "$(id -u)" -eq 0 ] || unshare=(unshare -rm)
"${unshare[@]}" true || fail "cannot make a private mount namespace with ${unshare[*]}"

# 256 greys, so that 4 planes need a palette that libimagequant picks.
"$tool" convert "$samples/greys.img" "$work/greys.png"
cat > "$work/run.sh" <<SCRIPT
set -u
mount --bind /dev/null "$library"
"$tool" convert "$samples/greys.img" "$work/kept.img" || exit 10
"$tool" convert --planes 4 "$work/greys.png" "$work/reduced.img" 2> "$work/stderr"
echo \$? > "$work/status"
SCRIPT
"${unshare[@]}" bash "$work/run.sh" || fail "a conversion that keeps the colours failed without libimagequant"
status=$(cat "$work/status")
[ "$status" != 0 ] || fail "--planes 4 succeeded without libimagequant"
grep -q "apt-get install libimagequant0" "$work/stderr" || fail "the error does not say what to install: $(cat "$work/stderr")"
[ ! -e "$work/reduced.img" ] || fail "a failed reduction left its output"
cat "$work/stderr"
echo "without libimagequant: colours kept, a reduction refused with exit status $status"
