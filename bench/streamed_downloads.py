#!/usr/bin/env python3
"""Streamed downloads: an application that sends a large body in pieces as fast as send()
returns, read by clients that read as fast as they can, velmor beside uvicorn and hypercorn
(and beside other velmor builds) from the same run.

Every server serves bench/apps.py's `/download?piece=N&total=T` on 127.0.0.1 with its
default settings (the commands of bench/http1_bench.py): T bytes (--total, 1 GiB) in
pieces of N bytes, each a new bytes object, as an HTTP/1.1 response (curl), as an HTTP/2
stream with prior knowledge (curl --http2-prior-knowledge), or as WebSocket binary messages
of N bytes over HTTP/1.1 (this script's own client: it reads frames and keeps only their
count). Cases are named PROTOCOL-PIECE-CLIENTS (`h1-64k-8`: eight HTTP/1.1 clients, each
downloading T bytes in 64 KiB pieces at once); the peer of h1 and ws cases is uvicorn
(httptools, uvloop, its `websockets` WebSocket), of h2 cases hypercorn.

For each case and server the script prints the bytes every client received in all divided
by the wall time from the first client's start to the last one's end (MB/s), and the
server's CPU seconds per GiB delivered, split into the asyncio loop thread and the rest
(velmor's network threads). Each velmor build (--build NAME=PYTHON, the first one is the
reference; default: this interpreter) and the peer are run --pairs times, alternating the
order of the builds each pair, and each figure is the median over the runs; velmor's rows
give the median of the pairwise ratios of MB/s to the reference build's and to the peer's.
A client that receives less than T bytes makes the run fail.

    .venv/bin/python bench/streamed_downloads.py [--only CASES,SERVERS] [--pairs 5]
                                                 [--total BYTES] [--build NAME=PYTHON ...]

Traffic goes to 127.0.0.1 only; every client has a deadline (--timeout).
"""

from __future__ import annotations

import argparse
import base64
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import http1_bench  # noqa: E402
import hostile_held_input as hh  # noqa: E402  (servers)

KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
PIECES = {"64k": 64 * KiB, "1m": MiB}
CASES = tuple(f"{proto}-{piece}-{clients}" for proto in ("h1", "h2", "ws")
              for piece in ("64k", "1m") for clients in (1, 8)
              if not (proto == "ws" and piece == "64k"))
PEERS = {"h1": "uvicorn", "h2": "hypercorn", "ws": "uvicorn"}


# ---- the WebSocket client (run as its own process: --ws-client PORT PATH) ----------------

def ws_client(port: int, path: str) -> int:
    """Downloads `path` as WebSocket messages; returns the payload bytes received before the
    server's close frame (answered, then the connection is closed)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = bytearray(4 * MiB)
    view = memoryview(buf)
    have = 0
    while b"\r\n\r\n" not in buf[:have]:
        n = sock.recv_into(view[have:])
        if n == 0:
            raise ConnectionError("closed during the handshake")
        have += n
    end = bytes(buf[:have]).index(b"\r\n\r\n") + 4
    if not buf.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(bytes(buf[:end]).decode(errors="replace"))
    start, received = end, 0
    skip = 0  # payload bytes of the current frame still to come
    while True:
        if skip:
            taken = min(skip, have - start)
            skip -= taken
            received += taken
            start += taken
        while not skip and have - start >= 2:
            b0, b1 = buf[start], buf[start + 1]
            length, head = b1 & 0x7F, 2
            if length == 126:
                if have - start < 4:
                    break
                length, head = struct.unpack_from(">H", buf, start + 2)[0], 4
            elif length == 127:
                if have - start < 10:
                    break
                length, head = struct.unpack_from(">Q", buf, start + 2)[0], 10
            if b0 & 0x0F == 0x8:  # close: answer it (masked, empty) and end
                sock.sendall(b"\x88\x80" + os.urandom(4))
                sock.close()
                return received
            start += head
            skip = length
            taken = min(skip, have - start)
            skip -= taken
            received += taken
            start += taken
        if start == have:
            start = have = 0
        elif start > len(buf) // 2:
            buf[: have - start] = buf[start:have]
            have -= start
            start = 0
        n = sock.recv_into(view[have:])
        if n == 0:
            raise ConnectionError(f"closed after {received} bytes, before the close frame")
        have += n


# ---- one run -------------------------------------------------------------------------------

@dataclass
class Run:
    mbps: float
    seconds: float
    loop_s_per_gib: float
    other_s_per_gib: float


def client_command(proto: str, port: int, path: str, timeout: float) -> list[str]:
    if proto == "ws":
        return [sys.executable, __file__, "--ws-client", str(port), path]
    cmd = [shutil.which("curl") or "curl", "-s", "-S", "-o", "/dev/null", "-w", "%{size_download}",
           "--max-time", str(timeout)]
    if proto == "h2":
        cmd.append("--http2-prior-knowledge")
    return cmd + [f"http://127.0.0.1:{port}{path}"]


def run_case(case: str, server: http1_bench.Server, total: int, timeout: float) -> Run:
    proto, piece, clients = case.split("-")
    path = f"/download?piece={PIECES[piece]}&total={total}"
    cpu_before = server.cpu()
    began = time.monotonic()
    procs = [subprocess.Popen(client_command(proto, server.port, path, timeout),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in range(int(clients))]
    received = 0
    for proc in procs:
        try:
            out, err = proc.communicate(timeout=timeout + 10)
        except subprocess.TimeoutExpired:
            for p in procs:
                p.kill()
            raise RuntimeError(f"{server.name} {case}: a client did not finish within {timeout} s")
        if proc.returncode != 0 or int(out or b"0") != total:
            raise RuntimeError(f"{server.name} {case}: a client got {out!r} of {total} bytes "
                               f"(exit {proc.returncode}): {err.decode(errors='replace')[-300:]}")
        received += int(out)
    seconds = time.monotonic() - began
    cpu = server.cpu() - cpu_before
    gib = received / GiB
    return Run(received / seconds / 1e6, seconds, cpu.loop / gib, (cpu.total - cpu.loop) / gib)


# ---- the table -----------------------------------------------------------------------------

@dataclass
class Column:
    name: str
    runs: list[Run] = field(default_factory=list)

    def median(self, attr: str) -> float:
        return statistics.median(getattr(r, attr) for r in self.runs)


def ratio(a: Column, b: Column) -> float:
    """The median of the runs' pairwise ratios of MB/s (run i of `a` beside run i of `b`)."""
    return statistics.median(x.mbps / y.mbps for x, y in zip(a.runs, b.runs))


def print_case(case: str, columns: list[Column], builds: list[str], peer: str | None) -> None:
    print(f"\n{case}")
    print(f"  {'server':<22} {'MB/s':>8} {'loop s/GiB':>11} {'other s/GiB':>12}  ratios")
    by_name = {c.name: c for c in columns}
    for c in columns:
        if not c.runs:
            continue
        notes = []
        if c.name in builds and c.name != builds[0] and by_name[builds[0]].runs:
            notes.append(f"{ratio(c, by_name[builds[0]]):.2f}x {builds[0]}")
        if c.name in builds and peer in by_name and by_name[peer].runs:
            notes.append(f"{ratio(c, by_name[peer]):.2f}x {peer}")
        print(f"  {c.name:<22} {c.median('mbps'):>8.0f} {c.median('loop_s_per_gib'):>11.3f} "
              f"{c.median('other_s_per_gib'):>12.3f}  {', '.join(notes)}")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--only", default="", help="comma-separated cases and servers "
                   "(velmor means every build)")
    p.add_argument("--pairs", type=int, default=5)
    p.add_argument("--total", type=int, default=GiB, help="bytes each client downloads")
    p.add_argument("--timeout", type=float, default=120.0, help="seconds a client may take")
    p.add_argument("--build", action="append", default=[],
                   help="NAME=PYTHON: a velmor build to run (repeatable; the first is the "
                        "reference); default: this interpreter as 'velmor'")
    return p


def selection(only: str) -> tuple[list[str], list[str]]:
    names = [n for n in only.split(",") if n]
    unknown = [n for n in names if n not in CASES and n not in ("velmor", "uvicorn", "hypercorn")]
    if unknown:
        raise SystemExit(f"unknown case or server: {', '.join(unknown)}")
    cases = [n for n in names if n in CASES] or list(CASES)
    servers = [n for n in names if n not in CASES] or ["velmor", "uvicorn", "hypercorn"]
    return cases, servers


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--ws-client"]:
        print(ws_client(int(argv[1]), argv[2]), end="")
        return 0
    args = parser().parse_args(argv)
    cases, servers = selection(args.only)
    # Absolute but not resolved: a venv's python is a link that must stay one.
    builds = ({name: str(Path(python).absolute())
               for name, python in (b.split("=", 1) for b in args.build)}
              or {"velmor": sys.executable})
    names = list(builds) if "velmor" in servers else []
    names += [s for s in ("uvicorn", "hypercorn") if s in servers
              and any(PEERS[c.split("-")[0]] == s for c in cases)]
    with tempfile.TemporaryDirectory(prefix="downloads-") as tmp:
        running: dict[str, http1_bench.Server] = {}
        try:
            for name in names:
                kind = name if name in ("uvicorn", "hypercorn") else "velmor"
                python = builds.get(name, sys.executable)
                log_dir = Path(tmp) / name
                log_dir.mkdir()
                running[name] = hh.start_server(kind, log_dir, python)
                running[name].name = name
            for case in cases:
                peer = PEERS[case.split("-")[0]]
                columns = [Column(n) for n in names if n in builds or n == peer]
                order = [c for c in columns]
                for pair in range(args.pairs):
                    # The builds alternate their order each pair; the peer runs last.
                    velmors = [c for c in order if c.name in builds]
                    if pair % 2:
                        velmors.reverse()
                    for column in velmors + [c for c in order if c.name not in builds]:
                        column.runs.append(run_case(case, running[column.name], args.total,
                                                    args.timeout))
                print_case(case, columns, list(builds), peer)
                sys.stdout.flush()
        finally:
            for server in running.values():
                hh.stop_server(server)
    return 0


if __name__ == "__main__":
    sys.exit(main())
