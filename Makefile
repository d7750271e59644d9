# The two commands of the README: `make run` and `make test`. Each installs what is missing,
# configures and builds before it does its job.
JOBS ?= $(shell nproc)
PROGRAM := build/release/desktop/qv-rozaz

.PHONY: run test bench fuzz deps build-dev build-release clean

deps:
	@bash scripts/install-deps.sh

build-dev: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

build-release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

UI_TESTS := tests/ui

test: build-dev $(UI_TESTS)/node_modules/.package-lock.json
	ctest --preset dev -j $(JOBS)
	cd $(UI_TESTS) && node --test
	bash tests/e2e/run.sh build/dev/desktop/qv-rozaz build/dev/e2e-artifacts

# The page tests' packages, installed again only when the lock file changes.
$(UI_TESTS)/node_modules/.package-lock.json: $(UI_TESTS)/package.json $(UI_TESTS)/package-lock.json | deps
	cd $(UI_TESTS) && npm ci --no-audit --no-fund
	touch $@

run: build-release
	@if [ -x $(PROGRAM) ]; then exec $(PROGRAM); \
	else echo "The libraries are built, but the window is not built yet: there is no program to start."; fi

bench: build-release
	@if [ -x build/release/bench/qv_bench ]; then build/release/bench/qv_bench; \
	else echo "No benchmarks are built yet."; fi
	@if [ -x $(PROGRAM) ]; then /usr/bin/python3 bench/window_startup.py $(PROGRAM) build/release/bench/window_floor; fi

# Runs every fuzz target of tests/fuzz for FUZZ_SECONDS each (the default makes about ten
# minutes for the thirteen targets). Not part of `make test`: the targets need clang's libFuzzer
# runtime, which only this step installs.
FUZZ_SECONDS ?= 45
FUZZ_RUNTIME_PACKAGE := libclang-rt-14-dev

fuzz: deps
	@if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then \
		echo "fuzz: installing $(FUZZ_RUNTIME_PACKAGE)"; \
		$$( [ "$$(id -u)" -ne 0 ] && echo sudo ) env DEBIAN_FRONTEND=noninteractive \
			apt-get install -y -qq --no-install-recommends $(FUZZ_RUNTIME_PACKAGE); \
	fi
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	bash tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
