# Front door: `make` builds the release binary, `make test` the sanitized
# test suite, `make demo` runs the service against a simulated node.
JOBS ?= $(shell nproc)
RELEASE := build/release
TEST := build/test
DEB := build/deb

.PHONY: all release test demo simulate bench deb deps clean fuzz

all: release

deps:
	@scripts/install-deps

# The release binary gets the hardening that Debian's own builds use:
# fortified C library calls, stack protector, full RELRO with bind-now,
# control-flow and stack-clash protection; PIE is the compiler's default.
# dpkg-buildflags hands out the last two from Debian 13 on; where it does
# not (Debian 12), they are added. The flags are asked for in the recipe,
# after deps has installed dpkg-buildflags.
BUILDFLAGS := env DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
DEBIAN_CXXFLAGS = $(shell $(BUILDFLAGS) CXXFLAGS)
EXTRA_HARDENING = $(foreach flag,-fcf-protection -fstack-clash-protection,\
    $(if $(findstring $(flag),$(DEBIAN_CXXFLAGS)),,$(flag)))

release: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DIDLEWARDEN_TESTS=OFF \
	    -DCMAKE_CXX_FLAGS="$$($(BUILDFLAGS) CPPFLAGS) $$($(BUILDFLAGS) CXXFLAGS) $(EXTRA_HARDENING)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$($(BUILDFLAGS) LDFLAGS)"
	cmake --build $(RELEASE) -j $(JOBS)

# The suite also checks the package (make deb): its files, hardening,
# maintainer scripts and what lintian says about it.
test: deps deb
	cmake -S . -B $(TEST) -DCMAKE_BUILD_TYPE=Debug -DIDLEWARDEN_SANITIZE=ON \
	    -DIDLEWARDEN_RELEASE_DIR=$(abspath $(RELEASE)) -DIDLEWARDEN_PACKAGE_DIR=$(abspath $(DEB))
	cmake --build $(TEST) -j $(JOBS)
	ctest --test-dir $(TEST) --output-on-failure -j $(JOBS)

clean:
	rm -rf build $(DH_STATE)

# One dry-run pass of the real service against a simulated cluster.
demo: release
	scripts/demo $(RELEASE)

# A month of a simulated cluster against the real service, then a month in
# which the hypervisor backs up every guest nightly and --report is checked
# against what really happened (tools/pvesim/month.cpp).
simulate: release
	$(RELEASE)/tools/pvesim/pvesim-month --side service --idlewarden $(RELEASE)/cmd/idlewarden/idlewarden \
	    --pvesim $(RELEASE)/tools/pvesim/pvesim --days 30 --decisions $(RELEASE)/month-decisions.txt
	$(RELEASE)/tools/pvesim/pvesim-month --side hypervisor --idlewarden $(RELEASE)/cmd/idlewarden/idlewarden \
	    --pvesim $(RELEASE)/tools/pvesim/pvesim --days 30 --decisions $(RELEASE)/month-report-backups.txt

BENCH := build/bench
bench: deps
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DIDLEWARDEN_TESTS=OFF -DIDLEWARDEN_BENCH=ON
	cmake --build $(BENCH) -j $(JOBS)
	for b in $(BENCH)/bench/*_bench; do $$b; done
	bench/pass_bench.sh $(BENCH)
	bench/history_bench.sh $(BENCH)
	bench/scale_bench.sh $(BENCH)

# The Debian package of this machine's release, made by debhelper from the
# release tree: build/deb/idlewarden_<version>+deb<N>_<arch>.deb, where N is
# the Debian release (12, 13) it was built on and is for.
# MAINTAINER='Name <address>' names the site's contact in it.
# debhelper's record of an earlier run goes first, so that each package
# holds the release tree as it is now.
DH_STATE = debian/.debhelper debian/idlewarden debian/files debian/*.substvars \
    debian/*.debhelper debian/*.debhelper.log debian/debhelper-build-stamp
deb: release
	rm -rf $(DEB) $(DH_STATE)
	DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" debian/rules binary \
	    $(if $(MAINTAINER),MAINTAINER="$(MAINTAINER)")

# The fuzz targets under libFuzzer with ASan and UBSan, each for
# FUZZ_SECONDS. clang 19 is the first clang that compiles libstdc++'s
# std::expected.
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps fuzz
	CXX=clang++-19 cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIDLEWARDEN_TESTS=OFF \
	    -DIDLEWARDEN_FUZZ=ON
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers
	scripts/fuzz $(FUZZ) $(FUZZ_SECONDS)
