# Shared by the packaging tests (sourced).

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# build_package BUILD_DIR WORK_DIR: makes the Debian package of the build
# tree in WORK_DIR, extracts it to WORK_DIR/root and prints the package path.
build_package() {
    if ! cpack -G DEB --config "$1/CPackConfig.cmake" -B "$2" >"$2/cpack.log" 2>&1; then
        cat "$2/cpack.log" >&2
        fail "cpack could not build the package"
    fi
    set -- "$2" "$2"/*.deb
    [ $# -eq 2 ] && [ -f "$2" ] || fail "expected one package in $1"
    dpkg-deb -x "$2" "$1/root"
    echo "$2"
}
