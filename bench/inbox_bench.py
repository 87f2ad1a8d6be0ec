#!/usr/bin/env python3
"""Loop-inbox round trips: network threads -> asyncio loop thread -> the same thread.

velmor's side (the benchmark-only module _velmor_bench, built by bench/build_native.sh):
each of --threads network threads (a private pool of io_contexts, as in the server) keeps
--window items in flight; each item is posted to the loop's inbox, run on the loop thread
by the inbox's drain callback, and answered back with an asio post to the thread that
sent it. The baseline does the same round trips in pure Python: plain threads call
loop.call_soon_threadsafe and get their answers through a queue.SimpleQueue.

Printed: round trips per second, items per wake-up (inbox drain callbacks that found
work; for the baseline, loop iterations that ran at least one item) and the loop thread's
CPU per item. The inbox's loop task runs no Python code, the baseline's callback must;
that difference is part of what the inbox design buys.

    .venv/bin/python bench/inbox_bench.py [--threads 8] [--n-per-thread 20000]
                                          [--windows 1,16] [--repeat 3] [--loop auto]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import queue
import sys
import threading
import time

from _native import load_bench_module, loop_factory, median, run


async def python_roundtrips(n_per_thread: int, threads: int, window: int) -> dict:
    loop = asyncio.get_running_loop()
    stats = {"items": 0, "wakeups": 0}
    batch_open = False
    all_done = loop.create_future()
    finished_at: list[float] = []
    left = threads

    def close_batch() -> None:
        nonlocal batch_open
        batch_open = False

    def on_loop(answers: queue.SimpleQueue) -> None:
        nonlocal batch_open
        stats["items"] += 1
        if not batch_open:
            # Callbacks that arrive together run in one loop iteration; close_batch runs at
            # the start of the next one, before the items that arrive later.
            batch_open = True
            stats["wakeups"] += 1
            loop.call_soon(close_batch)
        answers.put(None)

    def thread_done() -> None:
        nonlocal left
        left -= 1
        if left == 0:
            all_done.set_result(None)

    def worker() -> None:
        answers: queue.SimpleQueue = queue.SimpleQueue()
        posted = 0
        for _ in range(min(window, n_per_thread)):
            loop.call_soon_threadsafe(on_loop, answers)
            posted += 1
        for _ in range(n_per_thread):
            answers.get()
            if posted < n_per_thread:
                loop.call_soon_threadsafe(on_loop, answers)
                posted += 1
        finished_at.append(time.perf_counter())
        loop.call_soon_threadsafe(thread_done)

    workers = [threading.Thread(target=worker, daemon=True) for _ in range(threads)]
    started = time.perf_counter()
    for w in workers:
        w.start()
    await all_done
    for w in workers:
        w.join()
    return {"round_trips": n_per_thread * threads, "seconds": max(finished_at) - started,
            "wakeups": stats["wakeups"], "items": stats["items"]}


def figures(result: dict, loop_cpu: float) -> dict:
    return {
        "rps": result["round_trips"] / result["seconds"],
        "per_wakeup": result["items"] / result["wakeups"] if result["wakeups"] else float("nan"),
        "cpu_us": loop_cpu / result["round_trips"] * 1e6,
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=min(os.cpu_count() or 1, 8),
                        help="network threads (default: velmor's default runtime_threads)")
    parser.add_argument("--n-per-thread", type=int, default=20000, help="round trips per thread (default 20000)")
    parser.add_argument("--windows", default="1,16", help="items in flight per thread, comma-separated (default 1,16)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each side; the median is printed (default 3)")
    parser.add_argument("--loop", choices=["auto", "uvloop", "asyncio"], default="auto")
    args = parser.parse_args(argv)
    windows = [int(w) for w in args.windows.split(",") if w.strip()]
    native = load_bench_module()
    loop_name, _ = loop_factory(args.loop)

    async def measure(window: int) -> dict[str, dict]:
        loop = asyncio.get_running_loop()
        runs: dict[str, list[dict]] = {"velmor": [], "python": []}
        for _ in range(args.repeat):
            for side in ("velmor", "python"):
                cpu = time.thread_time()
                if side == "velmor":
                    result = await native.inbox_roundtrips(loop, args.n_per_thread, args.threads, window)
                else:
                    result = await python_roundtrips(args.n_per_thread, args.threads, window)
                runs[side].append(figures(result, time.thread_time() - cpu))
        return {side: {k: median([r[k] for r in rs]) for k in rs[0]} for side, rs in runs.items()}

    print(f"machine: {os.cpu_count()} CPUs; python {sys.version.split()[0]}; loop {loop_name}")
    for window in windows:
        result = run(lambda: measure(window), args.loop)
        v, p = result["velmor"], result["python"]
        print(f"\nloop inbox round trips: {args.threads} threads x {args.n_per_thread:,}, "
              f"{window} in flight per thread (median of {args.repeat})")
        print(f"{'':26}{'velmor inbox':>14}{'call_soon_threadsafe':>22}{'velmor/python':>15}")
        rows = (("round trips/s", "rps", "{:,.0f}"), ("items per wake-up", "per_wakeup", "{:.2f}"),
                ("loop-thread CPU µs/item", "cpu_us", "{:.2f}"))
        for label, key, fmt in rows:
            ratio = v[key] / p[key] if p[key] else float("nan")
            print(f"{label:26}{fmt.format(v[key]):>14}{fmt.format(p[key]):>22}{ratio:>15.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
