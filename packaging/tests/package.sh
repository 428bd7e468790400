# Shared by the packaging tests (sourced).

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIP: $*"
    exit 77
}

# package_file DIR: the one Debian package in DIR (make deb puts it there).
package_file() {
    set -- "$1" "$1"/idlewarden_*.deb
    [ $# -eq 2 ] && [ -f "$2" ] || fail "expected one package idlewarden_*.deb in $1 (make deb)"
    echo "$2"
}

# unpack_package DEB WORK_DIR: its files to WORK_DIR/root, its control data
# to WORK_DIR/control.
unpack_package() {
    dpkg-deb -x "$1" "$2/root"
    dpkg-deb -e "$1" "$2/control"
}
