# The two set-up commands of the README: `make run` and `make test`.
BUILD ?= build
ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench fuzz clean format

deps:
	@scripts/install-deps

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/zelvane $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/Benchmarks/*Benchmark; do echo "== $$b"; $$b; done
	Benchmarks/night-server-load $(BUILD) 30
	Benchmarks/power-log $(BUILD)

fuzz: deps
	scripts/run-fuzz $(or $(SECONDS),120) NightAPIFuzzer
	scripts/run-fuzz $(or $(SECONDS),120) ZoneFileFuzzer

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz
