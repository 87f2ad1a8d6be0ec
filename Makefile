# velmor developer entry points. Both targets set everything up from a fresh Debian machine.
#   make run   - install what is missing, build velmor into .venv, serve examples/hello.py
#   make test  - the same set-up, then every test: C++ units (plain, ASan/UBSan, TSan),
#                a bounded fuzz run, the Python-peer codec tests and the end-to-end suite
#   make bench - the same set-up, then the benchmarks against uvicorn and hypercorn

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
HOST ?= 127.0.0.1
PORT ?= 8000

APT_PACKAGES := build-essential cmake ninja-build ccache pkg-config python3-dev python3-venv \
	libasio-dev libgtest-dev zlib1g-dev libssl-dev \
	clang-19 libclang-rt-19-dev curl nghttp2-client wrk
# Needed by the tests and benchmarks only (h2o: the native peer of the HTTP/1.1 benchmark).
TEST_APT_PACKAGES := h2o

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: run test setup test-deps system-deps venv install unit sanitizers fuzz pytest py313 bench clean

run: setup
	$(VENV)/bin/velmor examples.hello:app --host $(HOST) --port $(PORT)

test: test-deps setup unit sanitizers fuzz pytest py313
	@echo "all tests passed"

setup: system-deps install

test-deps: APT_PACKAGES += $(TEST_APT_PACKAGES)
test-deps: system-deps

system-deps:
	@missing=""; for p in $(APT_PACKAGES); do \
		dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
		echo "installing:$$missing"; \
		SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)
	$(PY) -m pip install -q "scikit-build-core>=0.10" ninja
	$(PY) -m pip install -q pytest httpx h11 h2 hpack websockets wsproto starlette fastapi \
		python-multipart django uvicorn hypercorn uvloop httptools

install: venv
	$(PY) -m pip install -q --no-build-isolation --no-deps .

unit:
	cmake -S . -B build/unit -G Ninja -DVELMOR_BUILD_TESTS=ON -DVELMOR_BUILD_MODULE=OFF \
		-DVELMOR_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/unit
	cd build/unit && ctest --output-on-failure -j $(JOBS)

sanitizers:
	cmake --preset asan -DVELMOR_WERROR=ON
	cmake --build --preset asan
	ctest --preset asan -j $(JOBS)
	# ThreadSanitizer covers the runtime primitives (the cross-thread code); it cannot model
	# the fences inside Asio's headers, hence the warning is kept but not fatal.
	cmake --preset tsan -DVELMOR_WERROR=ON -DCMAKE_CXX_FLAGS=-Wno-error=tsan
	cmake --build --preset tsan --target unit_runtime
	build/tsan/tests/unit/runtime/unit_runtime

fuzz:
	bash tools/run_fuzz.sh $(FUZZ_SECONDS)

pytest: install unit
	VELMOR_UNIT_BUILD_DIR=$(CURDIR)/build/unit $(PY) -m pytest -q tests/codec_py tests/e2e

# The module's multi-phase init differs on 3.13; build and import it there too when a
# 3.13 interpreter is available (on PATH, or installed by pyenv).
PY313 := $(shell for c in python3.13 $$HOME/.pyenv/versions/3.13*/bin/python3.13; do \
	$$c -c 'import sys' >/dev/null 2>&1 && { echo $$c; break; }; done)

py313:
ifeq ($(PY313),)
	@echo "python3.13 not available; skipping the 3.13 build check"
else
	$(PY313) -m venv build/py313-venv
	build/py313-venv/bin/pip install -q "scikit-build-core>=0.10" ninja
	build/py313-venv/bin/pip install -q --no-build-isolation --no-deps .
	cd build && py313-venv/bin/python -c "from velmor import _lib; \
		names = sorted(n for n in dir(_lib) if not n.startswith('__')); \
		assert names == ['emit_banner', 'serve_fds'], names; print('python3.13 import ok')"
endif

# Benchmarks against the peers (not part of `test`): about two minutes.
bench: test-deps setup
	JOBS=3 bash bench/build_native.sh
	$(PY) bench/http1_bench.py
	$(PY) bench/inbox_bench.py
	$(PY) bench/python_cost.py

clean:
	rm -rf build $(VENV)
