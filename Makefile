# Thin front over CMake. `make demo` and `make test` work on a fresh Debian
# machine: they install what is missing, configure and build into build/, then
# run.
BUILD    ?= build
JOBS     ?= $(shell nproc)
GENERATOR = -G Ninja
PACKAGES  = cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev \
            libbenchmark-dev libgcrypt20-dev libsndfile1-dev libsamplerate0-dev \
            libevent-dev libinih-dev libspdlog-dev libopus-dev libhiredis-dev redis-server curl

# The fuzz targets are built with clang and libFuzzer.
FUZZ_PACKAGES = clang libclang-rt-dev

.PHONY: all deps configure build test demo demo-fleet bench fuzz-replay install clean

all: build

deps:
	@scripts/install-deps.sh $(PACKAGES)

configure: deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo builds the programs it runs (the relay and the demo talk program),
# kvx-talk for the README's quick start, and what they link: everything
# `cmake --install` installs, so the install works after `make demo` too.
DEMO_TARGETS = kvx-relay kvx-talk kvx-demo

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@tools/demo/run_demo.sh $(BUILD)

# The fleet demo: a Redis and three relays on loopback, pair talks entering at
# different relays, one relay killed and its pairs meeting again.
demo-fleet: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kvx-relay kvx-fleet-demo
	@tools/demo/run_fleet_demo.sh $(BUILD)

# Every fuzz target once over each input of its seed corpus (seconds).
fuzz-replay:
	@scripts/install-deps.sh $(PACKAGES) $(FUZZ_PACKAGES)
	@JOBS=$(JOBS) fuzz/replay.sh $(BUILD)-fuzz

bench: deps
	@cmake -S . -B $(BUILD)-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DKVX_BUILD_BENCH=ON \
	    -DKVX_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@for b in $(BUILD)-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

install: build
	@cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan $(BUILD)-tsan

-include mk/windows.mk
