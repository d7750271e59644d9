# The two commands of the README: `make run` and `make test`. Each installs what is missing,
# configures and builds before it does its job.
JOBS ?= $(shell nproc)
PROGRAM := build/release/desktop/qv-rozaz

.PHONY: run test bench fuzz deps deps-run build-dev build-release clean

# Packages: `make run` installs what building and running need, `make test` (and everything
# built with the tests) adds what the tests and benchmarks need.
deps:
	@bash scripts/install-deps.sh test

deps-run:
	@bash scripts/install-deps.sh run

build-dev: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

build-release: deps-run
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

UI_TESTS := tests/ui

# The real MCP servers the MCP tests start (server-everything, server-filesystem).
MCP_SERVERS := tests/mcp/servers

test: build-dev $(UI_TESTS)/node_modules/.package-lock.json $(MCP_SERVERS)/node_modules/.package-lock.json
	ctest --preset dev -j $(JOBS)
	cd $(UI_TESTS) && node --test
	bash tests/e2e/run.sh build/dev/desktop/qv-rozaz build/dev/e2e-artifacts

# The page tests' packages, installed again only when the lock file changes.
$(UI_TESTS)/node_modules/.package-lock.json: $(UI_TESTS)/package.json $(UI_TESTS)/package-lock.json | deps
	cd $(UI_TESTS) && npm ci --no-audit --no-fund
	touch $@

$(MCP_SERVERS)/node_modules/.package-lock.json: $(MCP_SERVERS)/package.json $(MCP_SERVERS)/package-lock.json | deps
	cd $(MCP_SERVERS) && npm ci --no-audit --no-fund
	touch $@

run: build-release
	@if [ -x $(PROGRAM) ]; then exec $(PROGRAM); \
	else echo "The libraries are built, but the window is not built yet: there is no program to start."; fi

# Every benchmark BENCH_REPEATS times, interleaved, with min and median in the summary; then
# fs_read through qv-device beside cat and iconv, pair by pair, and "initialize" while the device
# is busy beside a bare WebSocket echo through the same fake service.
BENCH_REPEATS ?= 5
bench: deps build-release
	@if [ -x build/release/bench/qv_bench ]; then /usr/bin/python3 bench/summary.py --repetitions $(BENCH_REPEATS) build/release/bench/qv_bench; \
	else echo "No benchmarks are built yet."; fi
	@if [ -x build/release/bench/qv_bench_json ]; then /usr/bin/python3 bench/summary.py --repetitions $(BENCH_REPEATS) build/release/bench/qv_bench_json; fi
	@if [ -x build/release/qv-device ]; then /usr/bin/python3 bench/fs_read_side_by_side.py --runs $(BENCH_REPEATS) build/release/qv-device; fi
	@if [ -x build/release/qv-device ]; then /usr/bin/python3 bench/request_pump.py --runs $(BENCH_REPEATS) build/release/qv-device build/release/bench/ws_echo_floor; fi
	@if [ -x $(PROGRAM) ]; then /usr/bin/python3 bench/window_startup.py $(PROGRAM) build/release/bench/window_floor; fi
	@if [ -d $(UI_TESTS)/node_modules/playwright-core ]; then node bench/sidebar_draw.js; \
	else echo "sidebar benchmark: install the page tests' packages first (cd $(UI_TESTS) && npm ci)"; fi

# Runs every fuzz target of tests/fuzz for FUZZ_SECONDS each (the default makes about ten
# minutes for the fourteen targets). Not part of `make test`: the targets need clang's libFuzzer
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

# ---- Delivery: installing, the .deb, and trying the program without a server ----------------
PREFIX ?= /usr/local

.PHONY: deps-package deps-demo install package test-package demo

deps-package:
	@bash scripts/install-deps.sh package

deps-demo:
	@bash scripts/install-deps.sh demo

# The stripped program, its desktop entry, icon and metainfo under PREFIX; the debug
# information under PREFIX/lib/debug.
install: build-release
	cmake --install build/release --prefix $(PREFIX)

# build/release/package/qavo-desktop_VERSION_ARCH.deb
package: deps-package build-release
	cd build/release && cpack

# The .deb's own checks. They need the release build, so CI runs them as a step of their own
# after `make test`.
test-package: deps package
	/usr/bin/python3 tests/delivery/test_package.py $$(ls -t build/release/package/qavo-desktop_*.deb | head -n 1)

# The window against the project's stand-in service on this machine, in a private profile
# under build/demo; it prints the invite to paste into "+ Add account".
demo: deps-demo build-release
	/usr/bin/python3 tests/peers/demo.py $(PROGRAM) build/demo
