#!/usr/bin/env python3
"""HTTP/2 frames that change nothing, sent as fast as the client can, against the latency of
a fresh request on the same server.

For each flood kind (PRIORITY frames, connection WINDOW_UPDATE frames of increment 1), one
attacking process per runtime thread opens an HTTP/2 connection (prior knowledge), sends its
SETTINGS and then the frames in large batches without reading; when the server ends the
connection (GOAWAY ENHANCE_YOUR_CALM) it connects again at once. Meanwhile a prober opens a
fresh HTTP/1.1 connection every 50 ms and times `GET /` to its full answer. The attack
runs for --duration seconds per kind; the prober's p50 and maximum, how many probes failed
and how many times the attackers were cut off are printed per server and kind.

    .venv/bin/python bench/hostile_h2_flood.py [--duration 5] [--attackers 4]
                                               [--only velmor,hypercorn,priority,...]
                                               [--velmor-args '--runtime-threads 4']

Traffic goes to 127.0.0.1 only. The servers: velmor (access log off, default options
unless --velmor-args) and hypercorn (one worker, uvloop worker class), both serving
bench/apps.py, started by bench/http1_bench.py's helpers.
"""

from __future__ import annotations

import argparse
import http.client
import multiprocessing
import os
import socket
import struct
import sys
import tempfile
import time
from pathlib import Path

import http1_bench as h1
from http1_bench import HELLO_BODY, Server

SERVERS = ("velmor", "hypercorn")
KINDS = ("priority", "window_update")
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
BATCH_FRAMES = 2000
PROBE_INTERVAL_S = 0.05
PROBE_TIMEOUT_S = 10.0


def frame(kind: int, flags: int, stream: int, payload: bytes) -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def flood_batch(kind: str) -> bytes:
    if kind == "priority":
        # PRIORITY on idle streams (allowed, RFC 9113 §5.1), each on stream 0's dependency.
        return b"".join(frame(0x2, 0, 2 * (i % 100) + 1, struct.pack(">I", 0) + b"\x10")
                        for i in range(BATCH_FRAMES))
    if kind == "window_update":
        return frame(0x8, 0, 0, struct.pack(">I", 1)) * BATCH_FRAMES
    raise ValueError(kind)


def attack(port: int, kind: str, until: float, cut_offs) -> None:
    """One attacking connection, reconnecting whenever the server ends it."""
    batch = flood_batch(kind)
    while time.monotonic() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                sock.sendall(PREFACE + frame(0x4, 0, 0, b""))
                while time.monotonic() < until:
                    sock.sendall(batch)
        except OSError:
            with cut_offs.get_lock():
                cut_offs.value += 1
            time.sleep(0.001)


def probe(port: int) -> float | None:
    """Seconds to a full answer to GET / on a fresh connection; None on failure."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PROBE_TIMEOUT_S)
    try:
        conn.request("GET", "/")
        response = conn.getresponse()
        body = response.read()
        if response.status != 200 or body != HELLO_BODY:
            return None
        return time.monotonic() - start
    except OSError:
        return None
    finally:
        conn.close()


def percentile(values: list[float], fraction: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(fraction * len(ordered) + 0.5) - 1))]


def run(server: Server, kind: str, attackers: int, duration: float) -> dict:
    until = time.monotonic() + duration
    cut_offs = multiprocessing.Value("i", 0)
    procs = [multiprocessing.Process(target=attack, args=(server.port, kind, until, cut_offs), daemon=True)
             for _ in range(attackers)]
    for p in procs:
        p.start()
    time.sleep(0.3)  # let the floods build up
    latencies: list[float] = []
    failures = 0
    while time.monotonic() < until:
        t = probe(server.port)
        if t is None:
            failures += 1
        else:
            latencies.append(t)
        time.sleep(PROBE_INTERVAL_S)
    for p in procs:
        p.join(timeout=PROBE_TIMEOUT_S)
        if p.is_alive():
            p.kill()
            p.join()
    return {"probes": len(latencies), "failed": failures, "p50_ms": percentile(latencies, 0.5) * 1000,
            "max_ms": max(latencies, default=float("nan")) * 1000, "cut_offs": cut_offs.value}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=5.0, help="attack seconds per kind (default 5)")
    parser.add_argument("--attackers", type=int, default=4,
                        help="attacking connections at once: one per runtime thread (default 4)")
    parser.add_argument("--only", default="", help=f"servers and/or kinds ({', '.join(SERVERS + KINDS)})")
    parser.add_argument("--velmor-args", default="", help="extra velmor options, e.g. '--runtime-threads 2'")
    args = parser.parse_args(argv)
    h1.VELMOR_ARGS[:] = args.velmor_args.split()
    only = {item.strip() for item in args.only.split(",") if item.strip()}
    unknown = only - set(SERVERS) - set(KINDS)
    if unknown:
        parser.error(f"--only: unknown names {sorted(unknown)}")
    servers = [s for s in SERVERS if not (only & set(SERVERS)) or s in only]
    kinds = [k for k in KINDS if not (only & set(KINDS)) or k in only]

    log_dir = Path(tempfile.mkdtemp(prefix="velmor-hostile-"))
    print(f"machine: {os.cpu_count()} CPUs; python {sys.version.split()[0]}; {args.attackers} attackers, "
          f"{args.duration:g} s per kind; a fresh GET / every {PROBE_INTERVAL_S * 1000:.0f} ms")
    print(f"{'server':<10} {'flood':<14} {'probes':>6} {'failed':>6} {'p50 ms':>8} {'max ms':>8} {'cut off':>8}")
    for name in servers:
        for kind in kinds:
            server = Server(name, log_dir)
            try:
                server.wait_ready()
                r = run(server, kind, args.attackers, args.duration)
            finally:
                server.stop()
            print(f"{name:<10} {kind:<14} {r['probes']:>6} {r['failed']:>6} {r['p50_ms']:>8.1f} "
                  f"{r['max_ms']:>8.1f} {r['cut_offs']:>8}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
