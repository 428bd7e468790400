#!/bin/sh
# The manual page renders without a warning: with groff, and with mandoc's
# stricter checks when it is installed.
#   manpage_test.sh PAGE
set -eu
page=$1
. "$(dirname "$0")/package.sh"

command -v groff >/dev/null || { echo "SKIP: groff is not installed"; exit 77; }
status=0
output=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || status=$?
[ "$status" -eq 0 ] && [ -z "$output" ] || fail "groff (status $status): $output"
if command -v mandoc >/dev/null; then
    status=0
    output=$(mandoc -T lint -W warning "$page" 2>&1) || status=$?
    [ "$status" -eq 0 ] && [ -z "$output" ] || fail "mandoc (status $status): $output"
fi
echo "$(basename "$page") renders without warnings"
