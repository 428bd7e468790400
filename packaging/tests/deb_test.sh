#!/bin/sh
# The Debian package (make deb): its file name, which names the Debian
# release it was built on, its files with their modes, its control data
# (computed dependencies, conffiles) and what it installs.
#   deb_test.sh PACKAGE_DIR SOURCE_DIR VERSION
set -eu
dir=$1 source=$2 version=$3
. "$(dirname "$0")/package.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$(package_file "$dir")
unpack_package "$deb" "$work"

# The changelog's newest entry is the program's version with a Debian
# revision; the package adds the release it was built on.
changelog=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
case $changelog in
    "$version"-[0-9]*) ;;
    *) fail "the changelog's newest entry $changelog is not version $version with a Debian revision" ;;
esac
release=$(. /etc/os-release && echo "$VERSION_ID")
[ -n "$release" ] || fail "/etc/os-release names no VERSION_ID"
want_version=$changelog+deb$release
[ "$(basename "$deb")" = "idlewarden_${want_version}_$(dpkg --print-architecture).deb" ] ||
    fail "unexpected file name $(basename "$deb")"

# Exactly these files (the simulator and the tests stay out), owned by root.
dpkg-deb -c "$deb" >"$work/listing"
awk '$1 !~ /^d/ { print $1, $6 }' "$work/listing" | sort >"$work/files"
sort >"$work/want" <<EOT
-rw-r--r-- ./etc/idlewarden/config.yaml
-rw-r--r-- ./usr/lib/systemd/system/idlewarden.service
-rw-r--r-- ./usr/share/doc/idlewarden/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/idlewarden/copyright
-rw-r--r-- ./usr/share/lintian/overrides/idlewarden
-rw-r--r-- ./usr/share/man/man8/idlewarden.8.gz
-rwxr-xr-x ./usr/sbin/idlewarden
EOT
diff -u "$work/want" "$work/files" || fail "unexpected files in the package"
[ "$(awk '{ print $2 }' "$work/listing" | sort -u)" = root/root ] || fail "files not owned by root"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = idlewarden ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$want_version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
field Depends | grep -Eq '(^|, )libc6 \(>= [^)]+\)' || fail "Depends lacks libc6: $(field Depends)"

# The configuration is a conffile. What the scripts do is maintscript_test's.
[ "$(cat "$work/control/conffiles")" = /etc/idlewarden/config.yaml ] || fail "conffiles: $(cat "$work/control/conffiles")"

# What it installs is what the source tree holds.
root=$work/root
cmp "$source/packaging/idlewarden.service" "$root/usr/lib/systemd/system/idlewarden.service" || fail "unit differs"
cmp "$source/packaging/config.yaml" "$root/etc/idlewarden/config.yaml" || fail "configuration differs"
gzip -dc "$root/usr/share/man/man8/idlewarden.8.gz" | cmp "$source/packaging/idlewarden.8" - || fail "manual page differs"
cmp "$source/debian/copyright" "$root/usr/share/doc/idlewarden/copyright" || fail "copyright differs"
gzip -dc "$root/usr/share/doc/idlewarden/changelog.Debian.gz" | cmp "$source/debian/changelog" - || fail "changelog differs"
head -n 1 "$root/usr/share/doc/idlewarden/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
grep -qx 'dry_run: true' "$root/etc/idlewarden/config.yaml" || fail "the packaged configuration is not a dry run"
"$root/usr/sbin/idlewarden" --version | grep -q "^idlewarden $version " || fail "the packaged executable does not run or is not version $version"

echo "$(basename "$deb"): files, control data and contents as expected"
