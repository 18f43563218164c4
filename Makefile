# The set-up commands of the README: `make run` and `make test`; `make install` and `make deb`.
BUILD ?= build
ARGS ?=
JOBS ?= $(shell nproc)
# The same suite built a second time with the address, leak and undefined-behaviour checks.
SANITIZE ?= $(BUILD)-sanitize
# At its test discovery and in its tests alike; libfaketime is preloaded by some tests.
# The faults keep their default action: tests kill the program with SIGSEGV and SIGBUS on
# purpose and expect it to die by them (a real crash still fails its test, by the signal).
ASAN_CHECKS = detect_leaks=1:verify_asan_link_order=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0
SANITIZER_ENV = ASAN_OPTIONS=$(ASAN_CHECKS) \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/Tests/Sanitizers/leaks.supp:print_suppressions=0
# Qt's Wayland plugin allocates through libwayland-client, which keeps no frame pointers: only
# the slow unwinder reaches Qt's frames, which the suppressions name. It costs several times
# the time, so only the tests of the program on that plugin (label sway) pay for it.
FULL_STACKS = ASAN_OPTIONS=$(ASAN_CHECKS):fast_unwind_on_malloc=0

.PHONY: deps test-deps configure build sanitize-build run test bench fuzz clean format \
  install uninstall deb

# What building and running need; the suite's, the benchmarks' and the fuzzers' tools besides.
deps:
	@scripts/install-deps
test-deps:
	@scripts/install-deps --test

# The suite's trees: tests and benchmarks built, every warning an error. A tree configured
# otherwise (or by an older checkout) is configured again.
SUITE_OPTIONS = -DBUILD_TESTING=ON -DZELVANE_WERROR=ON
suite-tree = [ -f $(1)/build.ninja ] && grep -q '^ZELVANE_WERROR:BOOL=ON' $(1)/CMakeCache.txt \
  && grep -q '^BUILD_TESTING:BOOL=ON' $(1)/CMakeCache.txt

configure-suite = $(call suite-tree,$(BUILD)) || cmake -S . -B $(BUILD) -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SUITE_OPTIONS) >/dev/null
configure: test-deps
	@$(configure-suite)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

sanitize-build: test-deps
	@$(call suite-tree,$(SANITIZE)) || cmake -S . -B $(SANITIZE) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVANE_SANITIZE=ON $(SUITE_OPTIONS) >/dev/null
	@$(SANITIZER_ENV) cmake --build $(SANITIZE) -j $(JOBS)

# The program alone, in whatever tree $(BUILD) is: running needs no test tool.
run: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target zelvane
	$(BUILD)/zelvane $(ARGS)

# The fuzzers carry the same checks already and run once, in the first tree.
CTEST = ctest --output-on-failure -j $(JOBS)
test: build sanitize-build
	cd $(BUILD) && $(CTEST)
	cd $(SANITIZE) && $(SANITIZER_ENV) $(CTEST) -LE 'fuzz|sway'
	cd $(SANITIZE) && $(SANITIZER_ENV) $(FULL_STACKS) $(CTEST) -L sway

# The benchmarks in the suite's tree, with only what that tree and the micro-benchmarks need
# (not the test toolchain's npm); each script installs its own peers and tools.
BENCH_DEPS = libgtest-dev libgmock-dev libbenchmark-dev libx11-dev libxrandr-dev \
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
bench:
	@scripts/install-deps $(BENCH_DEPS)
	@$(configure-suite)
	@cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/Benchmarks/*Benchmark; do echo "== $$b (micro-benchmark)"; $$b; done
	Benchmarks/night-server-load $(BUILD) 30
	Benchmarks/power-log $(BUILD)
	Benchmarks/power-log-flood $(BUILD)
	Benchmarks/report-startup $(BUILD)
	Benchmarks/first-look $(BUILD)
	Benchmarks/idle-cost $(BUILD) 60
	Benchmarks/resident-memory $(BUILD)
	Benchmarks/wayland-idle $(BUILD) 120
	Benchmarks/fingerprint-writes $(BUILD) 120

fuzz: test-deps
	scripts/run-fuzz $(or $(SECONDS),120) NightAPIFuzzer
	scripts/run-fuzz $(or $(SECONDS),120) ZoneFileFuzzer

# A release install: optimised and stripped, without tests, from a tree of its own whose
# manifest `make uninstall` reads back.
PREFIX ?= /usr/local
RELEASE ?= $(BUILD)-release
install: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)
	cmake --install $(RELEASE) --strip
uninstall:
	cmake -DMANIFEST=$(RELEASE)/install_manifest.txt -P cmake/Uninstall.cmake

# The Debian package, zelvane_<version>_<arch>.deb in $(DEB_DIR).
DEB_DIR ?= $(BUILD)-deb
deb:
	@scripts/install-deps dpkg-dev debhelper build-essential
	@JOBS=$(JOBS) scripts/build-deb $(DEB_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(SANITIZE) $(RELEASE) $(DEB_DIR)
