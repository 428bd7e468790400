#!/bin/sh
# lintian finds neither errors nor warnings in the Debian package made from
# a build tree. Informational tags are allowed.
#   lintian_test.sh BUILD_DIR
set -eu
build=$1
. "$(dirname "$0")/package.sh"

command -v lintian >/dev/null || { echo "SKIP: lintian is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$(build_package "$build" "$work")

# As root lintian warns about that on standard error; only the tags count.
status=0
lintian --fail-on error,warning "$deb" >"$work/tags" 2>"$work/stderr" || status=$?
[ "$status" -eq 0 ] || fail "lintian (status $status): $(cat "$work/tags" "$work/stderr")"
! grep -E '^[EW]: ' "$work/tags" || fail "lintian reports errors or warnings"
echo "lintian reports no errors and no warnings on $(basename "$deb")"
