#!/bin/sh
# The packaged executable carries the hardening of Debian's own builds: it
# is position independent, fully read-only after relocation (RELRO with
# bind-now), stack-protected, calls fortified C library functions, and is
# built with control-flow and stack-clash protection. Those two leave no
# mark that a reader of the executable could check: the C library's start
# files on Debian 12 carry no control-flow note, so the linked program has
# none either; the flags of the release tree it was built from are checked
# instead.
#   hardening_test.sh PACKAGE_DIR RELEASE_BUILD_DIR
set -eu
dir=$1 build=$2
. "$(dirname "$0")/package.sh"

command -v readelf >/dev/null || skip "readelf is not installed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unpack_package "$(package_file "$dir")" "$work"
binary=$work/root/usr/sbin/idlewarden

readelf -hW "$binary" | grep -Eq 'Type: +DYN' || fail "not a position-independent executable"
readelf -dW "$binary" >"$work/dynamic"
grep -Eq 'FLAGS_1\).*PIE' "$work/dynamic" || fail "not marked PIE"
grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1\).* NOW' "$work/dynamic" || fail "not linked with -z now"
readelf -lW "$binary" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -sW --dyn-syms "$binary" >"$work/symbols"
grep -q ' __stack_chk_fail' "$work/symbols" || fail "no stack protector"
grep -Eq ' __[a-z0-9_]+_chk(@|$)' "$work/symbols" || fail "no fortified C library function"
flags=$(grep '^CMAKE_CXX_FLAGS:' "$build/CMakeCache.txt")
case $flags in *-fcf-protection*) ;; *) fail "not built with control-flow protection" ;; esac
case $flags in *-fstack-clash-protection*) ;; *) fail "not built with stack-clash protection" ;; esac
echo "the packaged executable is PIE, full RELRO, stack-protected, fortified, with control-flow and stack-clash protection"
