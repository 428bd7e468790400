#!/bin/sh
# lintian finds neither errors nor warnings in the Debian package made by
# make deb, by this release's lintian. Informational tags are allowed.
#   lintian_test.sh PACKAGE_DIR
set -eu
dir=$1
. "$(dirname "$0")/package.sh"

command -v lintian >/dev/null || skip "lintian is not installed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$(package_file "$dir")

# As root lintian warns about that on standard error; only the tags count.
status=0
lintian --fail-on error,warning "$deb" >"$work/tags" 2>"$work/stderr" || status=$?
[ "$status" -eq 0 ] || fail "lintian (status $status): $(cat "$work/tags" "$work/stderr")"
! grep -E '^[EW]: ' "$work/tags" || fail "lintian reports errors or warnings"
echo "lintian reports no errors and no warnings on $(basename "$deb")"
