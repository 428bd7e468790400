#!/bin/sh
# The packaged executable carries the hardening of Debian's own builds: it
# is position independent, fully read-only after relocation (RELRO with
# bind-now), stack-protected and calls fortified C library functions.
#   hardening_test.sh BUILD_DIR
set -eu
build=$1
. "$(dirname "$0")/package.sh"

command -v readelf >/dev/null || { echo "SKIP: readelf is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build_package "$build" "$work" >/dev/null
binary=$work/root/usr/sbin/idlewarden

readelf -hW "$binary" | grep -Eq 'Type: +DYN' || fail "not a position-independent executable"
readelf -dW "$binary" >"$work/dynamic"
grep -Eq 'FLAGS_1\).*PIE' "$work/dynamic" || fail "not marked PIE"
grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1\).* NOW' "$work/dynamic" || fail "not linked with -z now"
readelf -lW "$binary" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -sW --dyn-syms "$binary" >"$work/symbols"
grep -q ' __stack_chk_fail' "$work/symbols" || fail "no stack protector"
grep -Eq ' __[a-z0-9_]+_chk(@|$)' "$work/symbols" || fail "no fortified C library function"
echo "the packaged executable is PIE, full RELRO, stack-protected and fortified"
