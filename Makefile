# Front door: `make` builds the release binary, `make test` the sanitized
# test suite, `make demo` runs the service against a simulated node.
JOBS ?= $(shell nproc)
RELEASE := build/release
TEST := build/test

.PHONY: all release test demo simulate bench deb deps clean

all: release

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DIDLEWARDEN_TESTS=OFF
	cmake --build $(RELEASE) -j $(JOBS)

test: deps
	cmake -S . -B $(TEST) -DCMAKE_BUILD_TYPE=Debug -DIDLEWARDEN_SANITIZE=ON
	cmake --build $(TEST) -j $(JOBS)
	ctest --test-dir $(TEST) --output-on-failure -j $(JOBS)

clean:
	rm -rf build

# One dry-run pass of the real service against a simulated cluster.
demo: release
	scripts/demo $(RELEASE)

# A month of a simulated cluster against the real service (tools/pvesim/month.cpp).
simulate: release
	$(RELEASE)/tools/pvesim/pvesim-month --idlewarden $(RELEASE)/cmd/idlewarden/idlewarden \
	    --pvesim $(RELEASE)/tools/pvesim/pvesim --days 30 --decisions $(RELEASE)/month-decisions.txt

BENCH := build/bench
bench: deps
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DIDLEWARDEN_TESTS=OFF -DIDLEWARDEN_BENCH=ON
	cmake --build $(BENCH) -j $(JOBS)
	for b in $(BENCH)/bench/*_bench; do $$b; done
	bench/pass_bench.sh $(BENCH)
	bench/history_bench.sh $(BENCH)

deb: release
	cd $(RELEASE) && cpack -G DEB
