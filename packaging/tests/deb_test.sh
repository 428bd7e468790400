#!/bin/sh
# The Debian package made from a build tree: its file name, its files with
# their modes, its control data (computed dependencies, conffiles, no
# maintainer scripts) and what it installs.
#   deb_test.sh BUILD_DIR SOURCE_DIR VERSION
set -eu
build=$1 source=$2 version=$3
. "$(dirname "$0")/package.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$(build_package "$build" "$work")

[ "$(basename "$deb")" = "idlewarden_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "unexpected file name $(basename "$deb")"

# Exactly these files (the simulator and the tests stay out), owned by root.
dpkg-deb -c "$deb" >"$work/listing"
awk '$1 !~ /^d/ { print $1, $6 }' "$work/listing" | sort >"$work/files"
sort >"$work/want" <<EOT
-rw-r--r-- ./etc/idlewarden/config.yaml
-rw-r--r-- ./lib/systemd/system/idlewarden.service
-rw-r--r-- ./usr/share/doc/idlewarden/changelog.gz
-rw-r--r-- ./usr/share/doc/idlewarden/copyright
-rw-r--r-- ./usr/share/man/man8/idlewarden.8.gz
-rwxr-xr-x ./usr/sbin/idlewarden
EOT
diff -u "$work/want" "$work/files" || fail "unexpected files in the package"
[ "$(awk '{ print $2 }' "$work/listing" | sort -u)" = root/root ] || fail "files not owned by root"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = idlewarden ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
field Depends | grep -Eq '(^|, )libc6 \(>= [^)]+\)' || fail "Depends lacks libc6: $(field Depends)"

# The configuration is a conffile; no script enables or starts the service.
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/idlewarden/config.yaml ] || fail "conffiles: $(cat "$work/control/conffiles")"
for script in preinst postinst prerm postrm config; do
    [ ! -e "$work/control/$script" ] || fail "the package has a $script script"
done

# What it installs is what the source tree holds; a fresh install only logs.
root=$work/root
cmp "$source/packaging/idlewarden.service" "$root/lib/systemd/system/idlewarden.service" || fail "unit differs"
cmp "$source/packaging/config.yaml" "$root/etc/idlewarden/config.yaml" || fail "configuration differs"
gzip -dc "$root/usr/share/man/man8/idlewarden.8.gz" | cmp "$source/packaging/idlewarden.8" - || fail "manual page differs"
cmp "$source/packaging/copyright" "$root/usr/share/doc/idlewarden/copyright" || fail "copyright differs"
gzip -dc "$root/usr/share/doc/idlewarden/changelog.gz" | cmp "$source/packaging/changelog" - || fail "changelog differs"
head -n 1 "$root/usr/share/doc/idlewarden/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
[ "$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Version)" = "$version" ] ||
    fail "the changelog's newest entry is not version $version"
grep -qx 'dry_run: true' "$root/etc/idlewarden/config.yaml" || fail "the packaged configuration is not a dry run"
"$root/usr/sbin/idlewarden" --version >/dev/null || fail "the packaged executable does not run"

echo "$(basename "$deb"): files, control data and contents as expected"
