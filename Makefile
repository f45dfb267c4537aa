# Front door: `make run` and `make test` install what is missing, build and go.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build build-asan build-fuzz run test bench fuzz install clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DOSTREVO_SANITIZE=ON -DOSTREVO_COMPONENTS="core;receiver;desktop"
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] && [ -x $(BUILD)/bin/ostrevo-desktop ]; then \
	  exec $(BUILD)/bin/ostrevo-desktop; \
	else \
	  exec $(BUILD)/bin/ostrevo-receiver serve; \
	fi

# Everything: unit, black-box, page and desktop tests, then the C++ unit suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Each fuzz target then runs for a short fixed time over its checked-in seeds.
test: build build-asan build-fuzz
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L unit
	ctest --test-dir build-fuzz --output-on-failure -j $(JOBS) -L fuzz

# The benchmark tools are built here only, never by `make build`.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench_tools
	OSTREVO_BUILD_DIR=$(abspath $(BUILD)) bench/run

build-fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_C_COMPILER=clang-16 -DOSTREVO_FUZZ=ON -DOSTREVO_COMPONENTS="core;receiver"
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

fuzz: build-fuzz
	ctest --test-dir build-fuzz --output-on-failure -j $(JOBS) -L fuzz

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
