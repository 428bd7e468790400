# Front door: `make` builds the release binary, `make test` the sanitized
# test suite, `make demo` runs the service against a simulated node.
JOBS ?= $(shell nproc)
RELEASE := build/release
TEST := build/test

.PHONY: all release test demo bench deb deps clean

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
