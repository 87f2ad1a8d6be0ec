#!/usr/bin/env python3
"""HTTP/1.1 connect-send-close flood: what a server keeps of clients that left.

For --duration seconds one client connects, sends `GET /hold?<hold>` and closes at once, as
fast as it can up to --rate connections a second, over loopback only. The application
behind /hold sleeps for <hold> seconds without calling receive(), so the server learns that
the client left only by watching the socket. The script prints, for each server: the
connections made, the serving process's peak RSS (VmHWM) and its descriptor count
(/proc/PID/fd) before the attack, at its end and one second after it; then how long a fresh
GET / took right after the attack.

    .venv/bin/python bench/hostile_h1_close.py [--duration 5] [--rate 5000] [--hold 10]
                                               [--only velmor,uvicorn]

This file is also the application the servers run (`hostile_h1_close:app`).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import http1_bench  # noqa: E402  (its server start-up and /proc helpers)
from apps import lifespan  # noqa: E402

APP = "hostile_h1_close:app"
SERVERS = ("velmor", "uvicorn")


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        await lifespan(scope, receive, send)
        return
    if scope["path"] == "/hold":
        # Sleeps without ever calling receive(): only the server can notice the client left.
        await asyncio.sleep(float(scope["query_string"] or b"10"))
        try:
            await send({"type": "http.response.start", "status": 200, "headers": []})
            await send({"type": "http.response.body", "body": b"held"})
        except OSError:
            pass  # the client has gone, as expected
        return
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": http1_bench.HELLO_BODY})


def server_command(name: str, port: int, log_dir: Path) -> list[str]:
    """The benchmark's command for `name`, serving this file's application."""
    return [APP if arg == "apps:app" else arg for arg in BENCH_COMMAND(name, port, log_dir)]


BENCH_COMMAND = http1_bench.server_command
# http1_bench.Server builds its command through this module-level name.
http1_bench.server_command = server_command


def status_kb(pid: int, field: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def attack(port: int, duration: float, rate: int, hold: float) -> int:
    request = f"GET /hold?{hold:g} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    made = 0
    start = time.monotonic()
    end = start + duration
    while (now := time.monotonic()) < end:
        # Bounded rate: never ahead of `rate` connections per second since the start.
        ahead = made - (now - start) * rate
        if ahead >= 1:
            time.sleep(ahead / rate)
            continue
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                sock.sendall(request)
        except OSError:
            time.sleep(0.001)  # the backlog is full or the server refuses: try again
            continue
        made += 1
    return made


def fresh_get_ms(port: int) -> float:
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.settimeout(10)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        while sock.recv(65536):
            pass
    return (time.monotonic() - began) * 1e3


def run(name: str, args: argparse.Namespace, log_dir: Path) -> dict:
    server = http1_bench.Server(name, log_dir)
    try:
        server.wait_ready()
        # The process that serves: a velmor command serves from a child process.
        pid = http1_bench.velmor_server_pid(server.proc.pid)
        before = descriptors(pid)
        rss_before = status_kb(pid, "VmRSS")
        made = attack(server.port, args.duration, args.rate, args.hold)
        at_end = descriptors(pid)
        time.sleep(1.0)
        after = descriptors(pid)
        peak = status_kb(pid, "VmHWM")
        rss_after = status_kb(pid, "VmRSS")
        fresh = fresh_get_ms(server.port)
        return {"connections": made, "rss_before": rss_before, "peak": peak, "rss_after": rss_after,
                "fd_before": before, "fd_end": at_end, "fd_after": after, "fresh_ms": fresh}
    finally:
        server.stop()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=5.0, help="seconds of attack (default 5)")
    parser.add_argument("--rate", type=int, default=5000,
                        help="at most this many connections a second (default 5000)")
    parser.add_argument("--hold", type=float, default=10.0,
                        help="seconds each application sleeps (default 10)")
    parser.add_argument("--only", default="", help=f"comma-separated servers ({', '.join(SERVERS)})")
    args = parser.parse_args(argv)
    only = {s.strip() for s in args.only.split(",") if s.strip()}
    if only - set(SERVERS):
        parser.error(f"--only: unknown servers {sorted(only - set(SERVERS))}")
    names = [s for s in SERVERS if not only or s in only]
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            results[name] = run(name, args, Path(tmp))
    print(f"\nconnect, send GET /hold?{args.hold:g}, close: {args.duration:g} s, "
          f"at most {args.rate}/s")
    rows = (
        ("connections made", "connections", "{:,d}"),
        ("RSS before (MB)", "rss_before", "{:,.0f}", 1 / 1024),
        ("peak RSS, VmHWM (MB)", "peak", "{:,.0f}", 1 / 1024),
        ("RSS 1 s after (MB)", "rss_after", "{:,.0f}", 1 / 1024),
        ("descriptors before", "fd_before", "{:,d}"),
        ("descriptors at the end", "fd_end", "{:,d}"),
        ("descriptors 1 s after", "fd_after", "{:,d}"),
        ("fresh GET / after (ms)", "fresh_ms", "{:,.1f}"),
    )
    print(f"{'':26}" + "".join(f"{n:>12}" for n in names))
    for label, key, fmt, *scale in rows:
        cells = []
        for n in names:
            value = results[n][key]
            cells.append(fmt.format(value * scale[0] if scale else value))
        print(f"{label:26}" + "".join(f"{c:>12}" for c in cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
