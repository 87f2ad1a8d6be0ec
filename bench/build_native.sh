#!/usr/bin/env bash
# Builds the benchmark-only module _velmor_bench into build/bench (Release, warnings as
# errors) for the interpreter the benchmarks run with: $PYTHON, else .venv/bin/python.
#   bash bench/build_native.sh
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-.venv/bin/python}"
if [ ! -x "$PYTHON" ]; then
    echo "build_native.sh: $PYTHON not found; run 'make install' first or set PYTHON" >&2
    exit 1
fi
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMOR_BUILD_BENCH=ON -DVELMOR_BUILD_MODULE=OFF -DVELMOR_BUILD_TESTS=OFF \
    -DVELMOR_WERROR=ON -DPython_EXECUTABLE="$(realpath -s "$PYTHON")" >/dev/null
cmake --build build/bench --target _velmor_bench -j "${JOBS:-3}"
ls build/bench/_velmor_bench*.so
