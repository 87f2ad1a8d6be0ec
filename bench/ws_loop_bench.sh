#!/bin/sh
# The accepted-session loop over Unix socket pairs with a native echo application (no
# Python): builds bench/ws_loop/ws_loop_bench.cpp in Release into build/bench-ws and runs
# the four echo scenarios over 64 sessions. See bench/README.md.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/bench-ws"
JOBS=${JOBS:-3}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_MODULE=OFF \
    -DVELMOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target velmor_codec -j "$JOBS" >/dev/null
c++ -O2 -DNDEBUG -std=c++23 -DASIO_STANDALONE -DASIO_NO_DEPRECATED -I"$ROOT/src" \
    "$ROOT/bench/ws_loop/ws_loop_bench.cpp" "$ROOT/src/bridge/websocket_link.cpp" \
    "$ROOT/src/runtime/notifier.cpp" "$BUILD/libvelmor_codec.a" -lz -lcrypto -lpthread \
    -o "$BUILD/ws_loop_bench"
# sessions, messages per session, payload bytes, text, deflate
for scenario in "64 2000 32 1 0" "64 100 65536 0 0" "64 2000 32 1 1" "64 100 65536 1 1"; do
    # shellcheck disable=SC2086
    "$BUILD/ws_loop_bench" $scenario
done
