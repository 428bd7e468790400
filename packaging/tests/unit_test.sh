#!/bin/sh
# systemd-analyze verify of the packaged unit. It runs in the package's own
# file tree, so that ExecStart and the manual page named in Documentation
# are the packaged ones, with a copy of this machine's systemd units beside
# it for the targets that the unit refers to.
#   unit_test.sh BUILD_DIR
set -eu
build=$1
. "$(dirname "$0")/package.sh"

skip() {
    echo "SKIP: $*"
    exit 77
}
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
command -v man >/dev/null || skip "man is not installed (systemd-analyze checks the Documentation= page with it)"
units=
for dir in /usr/lib/systemd/system /lib/systemd/system; do
    if [ -f "$dir/multi-user.target" ]; then
        units=$dir
        break
    fi
done
[ -n "$units" ] || skip "this machine has no systemd unit files"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build_package "$build" "$work" >/dev/null
root=$work/root
mkdir -p "$root/usr/lib/systemd"
cp -R "$units" "$root/usr/lib/systemd/system"
rm -f "$root/usr/lib/systemd/system/idlewarden.service"

status=0
output=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" idlewarden.service 2>&1) || status=$?
[ "$status" -eq 0 ] && [ -z "$output" ] || fail "systemd-analyze verify (status $status): $output"
echo "systemd-analyze verify accepts idlewarden.service"
