# velmor developer entry points, each starting from a fresh Debian machine.
#   make run   - install only what building and serving need, build velmor into .venv,
#                serve examples/hello.py (HOST=... PORT=... to change where)
#   make setup - that, plus the test and benchmark toolchain (what a developer needs)
#   make test  - make setup, then every test: C++ units (plain, ASan/UBSan, TSan),
#                every header compiled on its own,
#                a bounded fuzz run, the Python-peer codec tests and the end-to-end suite
#   make bench - make setup, then the benchmarks against uvicorn, hypercorn and h2o

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
HOST ?= 127.0.0.1
PORT ?= 8000

# Debian packages: what building velmor and serving with it need (with the build cache, so
# that the first build already has the compiler launcher every later one uses), then what the
# tests and benchmarks add (GoogleTest; clang with the sanitizer and fuzzer runtimes; peers
# and load generators; h2o, the native peer of the HTTP/1.1 benchmark; Chromium, the browser
# of the WebSocket tests; nginx, the proxy of the README's recipe, which its test runs).
SERVE_APT := build-essential cmake ninja-build python3-dev python3-venv \
	libasio-dev zlib1g-dev libssl-dev ccache
TEST_APT := pkg-config libgtest-dev clang-19 libclang-rt-19-dev clang-format-19 curl \
	nghttp2-client wrk h2o chromium nginx
# Python packages, split the same way (uvloop is the event loop velmor serves on when present).
SERVE_PIP := "scikit-build-core>=0.10" ninja uvloop
TEST_PIP := pytest pytest-timeout httpx h11 h2 hpack hyperframe websockets wsproto starlette fastapi \
	python-multipart django uvicorn hypercorn httptools

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: run test setup serve-setup system-deps test-system-deps venv test-venv install unit \
	headers format-check format sanitizers fuzz pytest autobahn py313 bench clean

run: serve-setup
	$(VENV)/bin/velmor examples.hello:app --host $(HOST) --port $(PORT)

test: setup format-check unit headers sanitizers fuzz pytest py313
	@echo "all tests passed"

serve-setup: system-deps install

setup: serve-setup test-system-deps test-venv

# Installs the Debian packages of the list $(1) that are missing.
define apt_install
	@missing=""; for p in $(1); do \
		dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
		echo "installing:$$missing"; \
		SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

system-deps:
	$(call apt_install,$(SERVE_APT))

test-system-deps:
	$(call apt_install,$(TEST_APT))

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)
	$(PY) -m pip install -q $(SERVE_PIP)

test-venv: $(PY)
	$(PY) -m pip install -q $(TEST_PIP)

install: venv
	@echo "building velmor's native module into $(VENV) (quiet; a few minutes the first time)"
	$(PY) -m pip install -q --no-build-isolation --no-deps .

unit: test-system-deps
	cmake -S . -B build/unit -G Ninja -DVELMOR_BUILD_TESTS=ON -DVELMOR_BUILD_MODULE=OFF \
		-DVELMOR_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/unit
	ctest --preset unit -j $(JOBS)

# The C++ sources as clang-format would write them (`make format` rewrites them so).
CXX_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
	'bench/*.cpp' 'bench/*.hpp')

format-check: test-system-deps
	@echo "checking the format of $(words $(CXX_SOURCES)) C++ files"
	@clang-format-19 --dry-run --Werror $(CXX_SOURCES)

format: test-system-deps
	clang-format-19 -i $(CXX_SOURCES)

# Every include of src/ held to the README's folder map (the check first checks itself on
# fixtures); every header under src/ compiled on its own, without the precompiled header;
# and those below the bridge, the engines' and the bridge handles the engines hold, without
# Python.
headers: test-system-deps
	python3 tools/check_layers.py --self-test
	python3 tools/check_layers.py
	cmake -S . -B build/headers -G Ninja -DVELMOR_HEADER_CHECK=ON -DVELMOR_BUILD_MODULE=OFF \
		-DVELMOR_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/headers --target velmor_header_check velmor_python_free_header_check -- -k 0

# ThreadSanitizer covers the cross-thread code: the runtime primitives, the pool of common/,
# and the HTTP/2 connection loop and the WebSocket session loop, each run on an io thread
# while the test drives its peer and reads its state from another. Only these units are
# built, and ctest runs their cases alone (each unit's cases carry its name as a label).
TSAN_UNITS := unit_runtime unit_common unit_h2_loop unit_websocket_loop
empty :=
space := $(empty) $(empty)

# Every ctest run takes its preset's per-test timeout (and the sanitizers' options), so a
# hung test fails instead of stalling the run.
sanitizers: test-system-deps
	cmake --preset asan -DVELMOR_WERROR=ON
	cmake --build --preset asan
	ctest --preset asan -j $(JOBS)
	# ThreadSanitizer cannot model the fences inside Asio's headers, hence the warning is
	# kept but not fatal.
	cmake --preset tsan -DVELMOR_WERROR=ON -DCMAKE_CXX_FLAGS=-Wno-error=tsan
	cmake --build --preset tsan --target $(TSAN_UNITS)
	ctest --preset tsan -L '^($(subst $(space),|,$(TSAN_UNITS)))$$'

fuzz: test-system-deps
	bash tools/run_fuzz.sh $(FUZZ_SECONDS)

pytest: install test-venv unit
	VELMOR_UNIT_BUILD_DIR=$(CURDIR)/build/unit $(PY) -m pytest -q tests/codec_py tests/e2e tests/autobahn tests/bench

# The Autobahn|Testsuite fuzzing client alone (its Python 2.7 stack goes into build/autobahn):
# `make autobahn AUTOBAHN_ARGS="--server uvicorn"` runs it against uvicorn's websockets.
AUTOBAHN_ARGS ?=
autobahn: install test-venv
	bash tools/autobahn.sh $(AUTOBAHN_ARGS)

# The module's multi-phase init differs on 3.13; build and import it there too when a
# 3.13 interpreter is available (on PATH, or installed by pyenv). A developer's machine
# without one skips the check; CI (CI=true) fails instead, so the check cannot vanish there.
PY313 := $(shell for c in python3.13 $$HOME/.pyenv/versions/3.13*/bin/python3.13; do \
	$$c -c 'import sys' >/dev/null 2>&1 && { echo $$c; break; }; done)

py313:
ifeq ($(PY313),)
ifeq ($(CI),true)
	@echo "python3.13 not available: CI must build and import the module on 3.13"; exit 1
else
	@echo "python3.13 not available; skipping the 3.13 build check"
endif
else
	$(PY313) -m venv build/py313-venv
	build/py313-venv/bin/pip install -q "scikit-build-core>=0.10" ninja
	build/py313-venv/bin/pip install -q --no-build-isolation --no-deps .
	cd build && timeout 120 py313-venv/bin/python -c "from velmor import _lib; \
		names = sorted(n for n in dir(_lib) if not n.startswith('__')); \
		assert names == ['emit_banner', 'serve_fds'], names; print('python3.13 import ok')"
endif

# Benchmarks against the peers (not part of `test`): about four minutes.
bench: setup
	JOBS=3 bash bench/build_native.sh
	$(PY) bench/http1_bench.py
	$(PY) bench/h2_bench.py
	$(PY) bench/inbox_bench.py
	$(PY) bench/python_cost.py
	$(PY) bench/ws_bench.py

clean:
	rm -rf build $(VENV)
