#!/bin/sh
# What the package's maintainer scripts do to the service and to this
# node's files when dpkg installs, upgrades, removes and purges it. The
# scripts run as packaged, with the arguments dpkg gives them, in a private
# mount and host-name namespace whose /etc, /var/lib and /run are empty
# scratch file systems; a running systemd is there (/run/systemd/system),
# and stand-ins for systemctl, deb-systemd-invoke and deb-systemd-helper
# record how they are called.
#   maintscript_test.sh PACKAGE_DIR
set -eu
. "$(dirname "$0")/package.sh"

if [ "${1:-}" != --inside ]; then
    dir=$1
    command -v unshare >/dev/null || skip "unshare is not installed"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    unpack_package "$(package_file "$dir")" "$work"
    if [ "$(id -u)" -eq 0 ]; then
        set -- unshare --mount --uts
    else
        set -- unshare --map-root-user --mount --uts
    fi
    "$@" true 2>/dev/null || skip "no private mount namespace for the scratch /etc ($*)"
    "$@" sh "$0" --inside "$work"
    exit
fi

work=$2
scripts=$work/control
for fs in /etc /var/lib /run; do
    mount -t tmpfs scratch "$fs"
done
echo pve-host.example.com >/proc/sys/kernel/hostname
mkdir -p /run/systemd/system "$work/bin" "$work/state"
for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
    cat >"$work/bin/$tool" <<EOT
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
state=$work/state
EOT
done
# deb-systemd-helper's answers: debian-installed once its state exists;
# was-enabled for a unit never installed (so that a package meant to enable
# its unit does it on a first install) or one that is enabled.
cat >>"$work/bin/deb-systemd-helper" <<'EOT'
[ "$1" != --quiet ] || shift
case $1 in
    debian-installed) [ -e "$state/installed" ] ;;
    was-enabled) [ ! -e "$state/installed" ] || [ -e "$state/enabled" ] ;;
    update-state) touch "$state/installed" ;;
esac
EOT
chmod +x "$work"/bin/*
PATH=$work/bin:$PATH

# run SCRIPT ARG...: runs a maintainer script as dpkg does, which passes
# over a script that the package does not have; the script's calls of the
# systemd tools land in $work/calls, its standard error in $work/stderr.
run() {
    script=$scripts/$1
    shift
    : >"$work/calls" 2>"$work/stderr"
    [ -e "$script" ] || return 0
    [ -x "$script" ] || fail "$(basename "$script") is not executable"
    "$script" "$@" 2>"$work/stderr" || fail "$(basename "$script") $* failed: $(cat "$work/stderr")"
}
called() { grep -Eq "$1" "$work/calls"; }

# A node of a cluster: the status files of this node and of another, the
# service's state.
node() {
    rm -rf /etc/pve /var/lib/idlewarden /etc/nodename
    mkdir -p /etc/pve/nodes/"$1" /etc/pve/nodes/pve2 /var/lib/idlewarden
    echo '{}' >/etc/pve/nodes/"$1"/idlewarden.json
    echo '{}' >/etc/pve/nodes/pve2/idlewarden.json
    echo '{}' >/var/lib/idlewarden/jobs.json
}

# A first install neither enables nor starts the service.
rm -f "$work/state/installed" "$work/state/enabled"
run postinst configure
! called 'deb-systemd-helper .*\benable\b' || fail "a first install enables the service: $(cat "$work/calls")"
! called 'deb-systemd-invoke .*(start|restart)' || fail "a first install starts the service: $(cat "$work/calls")"
[ -e "$work/state/installed" ] || fail "a first install does not record the unit's state for a later purge"

# An upgrade keeps the service's enabled state and restarts it only where it
# runs (try-restart); the node keeps its status file and state.
node pve1
echo pve1 >/etc/nodename
for enabled in yes no; do
    rm -f "$work/state/enabled"
    [ "$enabled" = no ] || touch "$work/state/enabled"
    for step in "prerm upgrade 0.2.0-1+deb13" "preinst upgrade 0.2.0-1+deb12" "postrm upgrade 0.2.0-1+deb13"; do
        run $step
        ! called 'deb-systemd-invoke .*stop' || fail "an upgrade stops the service ($step): $(cat "$work/calls")"
    done
    run postinst configure 0.2.0-1+deb12
    called '^deb-systemd-invoke try-restart idlewarden.service$' ||
        fail "an upgrade does not restart a running service: $(cat "$work/calls")"
    ! called 'deb-systemd-invoke (start|restart) ' || fail "an upgrade starts a stopped service: $(cat "$work/calls")"
    if [ "$enabled" = yes ]; then
        called '^deb-systemd-helper enable idlewarden.service' ||
            fail "an upgrade does not keep the service enabled: $(cat "$work/calls")"
    else
        ! called 'deb-systemd-helper .*\benable\b' || fail "an upgrade enables a disabled service: $(cat "$work/calls")"
    fi
    [ -f /etc/pve/nodes/pve1/idlewarden.json ] || fail "an upgrade removes the node's status file"
    [ -f /var/lib/idlewarden/jobs.json ] || fail "an upgrade removes the service's state"
done

# Removal stops the service and removes this node's status file, named by
# /etc/nodename or else by the host name up to its first dot (the host is
# pve-host.example.com, the node pve-host), so that the other nodes give its
# jobs back; the state stays until purge.
for name in pve1 pve-host; do
    node "$name"
    [ "$name" = pve-host ] || echo "  $name " >/etc/nodename
    run prerm remove
    called '^deb-systemd-invoke stop idlewarden.service$' || fail "removal does not stop the service: $(cat "$work/calls")"
    run postrm remove
    [ ! -e "/etc/pve/nodes/$name/idlewarden.json" ] || fail "removal keeps the status file of node $name"
    [ -f /etc/pve/nodes/pve2/idlewarden.json ] || fail "removal removes another node's status file"
    [ -f /var/lib/idlewarden/jobs.json ] || fail "removal (not purge) removes the service's state"
    run postrm purge
    [ ! -e /var/lib/idlewarden ] || fail "purge keeps /var/lib/idlewarden"
    [ -f /etc/pve/nodes/pve2/idlewarden.json ] || fail "purge removes another node's status file"
done

# A status file that cannot be removed (a cluster file system without
# quorum is read-only) does not stop the removal; it is named.
node pve1
echo pve1 >/etc/nodename
mount -o remount,ro /etc
run postrm remove
mount -o remount,rw /etc
[ -f /etc/pve/nodes/pve1/idlewarden.json ] || fail "the status file went away on a read-only file system"
grep -q /etc/pve/nodes/pve1/idlewarden.json "$work/stderr" || fail "removal does not name the status file it could not remove"

echo "install, upgrade, removal and purge treat the service, its status file and its state as expected"
