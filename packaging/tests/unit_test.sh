#!/bin/sh
# systemd-analyze verify of the packaged unit. It runs in the package's own
# file tree, so that ExecStart and the manual page named in Documentation
# are the packaged ones, with a copy of this machine's systemd units beside
# it for the targets that the unit refers to.
#   unit_test.sh PACKAGE_DIR
set -eu
packages=$1
. "$(dirname "$0")/package.sh"

# At shutdown the service must stop (and wait for its backup) before guests
# and storages go away, and no stop or crash of it may kill a running vzdump.
unit=$(dirname "$0")/../idlewarden.service
for want in pve-cluster.service pve-guests.service pve-storage.target; do
    grep -Eq "^After=.*\b$want\b" "$unit" || fail "the unit is not ordered after $want"
done
grep -qx 'KillMode=process' "$unit" || fail "the unit's stop may kill a running vzdump (KillMode is not process)"
echo "idlewarden.service is ordered after guests and storages and leaves vzdump alone"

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
unpack_package "$(package_file "$packages")" "$work"
root=$work/root
packaged=$root/usr/lib/systemd/system/idlewarden.service
[ -f "$packaged" ] || fail "the package has no /usr/lib/systemd/system/idlewarden.service"
mv "$packaged" "$work/idlewarden.service"
cp -R "$units/." "$root/usr/lib/systemd/system/"
cp "$work/idlewarden.service" "$packaged"

status=0
output=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" idlewarden.service 2>&1) || status=$?
[ "$status" -eq 0 ] && [ -z "$output" ] || fail "systemd-analyze verify (status $status): $output"
echo "systemd-analyze verify accepts idlewarden.service"

