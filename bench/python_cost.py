#!/usr/bin/env python3
"""The Python-side cost of one request: velmor's real start path against a minimal
pure-Python ASGI driver, both running bench/apps.py's hello-world app in the same process.

velmor's side (the benchmark-only module _velmor_bench, built by bench/build_native.sh):
synthetic GET requests are parsed by the HTTP/1.1 head parser on network threads and run
by the driver every connection uses, over a transport that sends nothing. So each request
goes through the loop inbox, build_http_scope, the receive/send callables, app(...) as an
asyncio task in a copied context, send() back to the driver and the end-of-request post.

The baseline is what a pure-Python server must do at least: build the scope dict, define
receive/send coroutines, run the app as an asyncio task in a copied context and await it,
--concurrency such "connections" side by side on the loop.

Printed: the loop thread's CPU per request (the figure that caps a server whose Python
work runs on one thread), the whole process's CPU per request (velmor's includes its
network threads) and wall time per request.

    .venv/bin/python bench/python_cost.py [--requests 100000] [--concurrency 64]
                                          [--threads 2] [--repeat 3] [--loop auto]
"""

from __future__ import annotations

import argparse
import asyncio
import contextvars
import os
import sys
import time

from _native import load_bench_module, loop_factory, median, run
from apps import HELLO_BODY, hello

HEADERS = [(b"host", b"127.0.0.1:8000"), (b"user-agent", b"velmor-bench"), (b"accept", b"*/*")]
EXTENSIONS = {"http.response.pathsend": {}}
ASGI = {"version": "3.0", "spec_version": "2.5"}
REQUEST = {"type": "http.request", "body": b"", "more_body": False}


async def python_driver(app, n: int, concurrency: int) -> dict:
    loop = asyncio.get_running_loop()
    next_index = 0
    failed = ok = body_bytes = 0

    async def connection() -> None:
        nonlocal next_index, failed, ok, body_bytes
        while next_index < n:
            next_index += 1
            scope = {
                "type": "http", "asgi": ASGI, "http_version": "1.1", "scheme": "http",
                "raw_path": b"/", "path": "/", "query_string": b"",
                "server": ("127.0.0.1", 8000), "headers": list(HEADERS),
                "extensions": EXTENSIONS, "method": "GET", "client": ("127.0.0.1", 40000),
            }
            status = 0
            received = False
            ended = loop.create_future()
            chunks = []

            async def receive():
                nonlocal received
                if not received:
                    received = True
                    return REQUEST
                await ended
                return {"type": "http.disconnect"}

            async def send(message):
                nonlocal status
                kind = message["type"]
                if kind == "http.response.start":
                    status = message["status"]
                elif kind == "http.response.body":
                    chunks.append(message.get("body", b""))
                    if not message.get("more_body", False):
                        ended.set_result(None)
                else:
                    raise RuntimeError(f"unexpected message {kind!r}")

            task = loop.create_task(app(scope, receive, send), context=contextvars.copy_context())
            try:
                await task
            except Exception:
                failed += 1
                continue
            if status == 200:
                ok += 1
            body_bytes += sum(len(c) for c in chunks)

    started = time.perf_counter()
    await asyncio.gather(*(connection() for _ in range(concurrency)))
    return {"requests": n, "seconds": time.perf_counter() - started, "failed": failed,
            "responses_200": ok, "body_bytes": body_bytes}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=100000, help="requests per run (default 100000)")
    parser.add_argument("--concurrency", type=int, default=64, help="requests in flight (default 64)")
    parser.add_argument("--threads", type=int, default=2, help="velmor network threads (default 2)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each side; the median is printed (default 3)")
    parser.add_argument("--loop", choices=["auto", "uvloop", "asyncio"], default="auto")
    args = parser.parse_args(argv)
    native = load_bench_module()
    loop_name, _ = loop_factory(args.loop)

    async def measure() -> dict[str, dict]:
        # A short warm-up of each side first (caches, allocator, the inbox's registration).
        await native.http_app_cost(hello, 2000, args.concurrency, args.threads)
        await python_driver(hello, 2000, args.concurrency)
        runs: dict[str, list[dict]] = {"velmor": [], "python": []}
        for _ in range(args.repeat):
            for side in ("velmor", "python"):
                loop_cpu, process_cpu = time.thread_time(), time.process_time()
                if side == "velmor":
                    result = await native.http_app_cost(hello, args.requests, args.concurrency, args.threads)
                else:
                    result = await python_driver(hello, args.requests, args.concurrency)
                loop_cpu = time.thread_time() - loop_cpu
                process_cpu = time.process_time() - process_cpu
                expected = args.requests * len(HELLO_BODY)
                if result["failed"] or result["responses_200"] != args.requests or result["body_bytes"] != expected:
                    raise RuntimeError(f"{side}: wrong results {result}")
                n = result["requests"]
                runs[side].append({"loop_us": loop_cpu / n * 1e6, "process_us": process_cpu / n * 1e6,
                                   "wall_us": result["seconds"] / n * 1e6})
        return {side: {k: median([r[k] for r in rs]) for k in rs[0]} for side, rs in runs.items()}

    result = run(measure, args.loop)
    v, p = result["velmor"], result["python"]
    print(f"machine: {os.cpu_count()} CPUs; python {sys.version.split()[0]}; loop {loop_name}")
    print(f"\nPython-side cost per request: hello world, {args.requests:,} requests, "
          f"{args.concurrency} in flight, {args.threads} network threads (median of {args.repeat})")
    print(f"{'':28}{'velmor':>10}{'pure-Python driver':>20}{'velmor/python':>15}")
    for label, key in (("loop-thread CPU µs/request", "loop_us"), ("process CPU µs/request", "process_us"),
                       ("wall µs/request", "wall_us")):
        print(f"{label:28}{v[key]:>10.2f}{p[key]:>20.2f}{v[key] / p[key]:>15.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
