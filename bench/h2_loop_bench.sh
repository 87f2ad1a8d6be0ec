#!/usr/bin/env bash
# The HTTP/2 connection loop with a native application (no Python in the path): h2load
# against bench/h2_loop/h2_loop_server on 127.0.0.1, hello world and a 64 KiB POST echo,
# printing requests/s and the server's CPU per request. The ceiling the Python-serving
# server can approach, not a comparison with peers.
#   bash bench/h2_loop_bench.sh [REQUESTS] [PORT]
set -euo pipefail
cd "$(dirname "$0")/.."
REQUESTS="${1:-400000}"
PORT="${2:-18443}"
command -v h2load >/dev/null || { echo "h2load missing (Debian nghttp2-client)" >&2; exit 1; }
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMOR_BUILD_BENCH=ON -DVELMOR_BUILD_MODULE=OFF -DVELMOR_BUILD_TESTS=OFF \
    -DVELMOR_WERROR=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build build/bench --target h2_loop_server -j "${JOBS:-3}" >/dev/null
build/bench/h2_loop_server "$PORT" 1 &
SERVER=$!
trap 'kill -INT $SERVER 2>/dev/null || true; wait $SERVER 2>/dev/null || true' EXIT
sleep 0.5
BODY="$(mktemp)"
head -c 65536 /dev/urandom > "$BODY"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVER/stat"; }
TICKS="$(getconf CLK_TCK)"

run() {  # name, requests, h2load arguments...
    local name="$1" n="$2"
    shift 2
    local before after out
    before="$(cpu_ticks)"
    out="$(h2load -c16 -m32 -t2 -n "$n" "$@" 2>&1)"
    after="$(cpu_ticks)"
    local rps failed
    rps="$(grep -oP 'finished in [^,]+, \K[0-9.]+(?= req/s)' <<<"$out")"
    failed="$(grep -oP '[0-9]+(?= failed)' <<<"$out")"
    printf '%-6s %10s req/s  failed %s  server CPU %s us/request\n' "$name" "$rps" "$failed" \
        "$(awk -v t=$((after - before)) -v hz="$TICKS" -v n="$n" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}')"
}
run hello "$REQUESTS" "http://127.0.0.1:$PORT/"
run echo $((REQUESTS / 10)) -d "$BODY" "http://127.0.0.1:$PORT/echo"
rm -f "$BODY"
