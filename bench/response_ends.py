#!/usr/bin/env python3
"""How soon a HEAD request on an endless stream is answered, and how long a graceful stop
takes while clients do not read their downloads: velmor beside uvicorn and hypercorn.

HEAD: a server-sent event stream (/events: an event every 0.1 s until the request ends) is
asked HEAD over a fresh connection, --repeat times per server and protocol (HTTP/1.1 for
every server; HTTP/2 with prior knowledge for velmor and hypercorn), and the time from the
request's last byte to the answer's head is taken; a head that does not come within
--head-timeout seconds counts as "none". The table gives the median and the worst time.

Stop: --clients clients each ask for a large download (/download: 64 KiB pieces, 1 GiB in
all) and read nothing, the HTTP/2 ones after granting all the credit they may, so that the
server's writes wait for room in their sockets. Once the bytes the clients hold unread stop
growing, the server gets SIGTERM (velmor also SIGHUP, a reload) with a graceful time of
--grace seconds (velmor `--timeout-graceful-shutdown`, uvicorn
`--timeout-graceful-shutdown`, hypercorn `--graceful-timeout`), and the time until the
process exits (for a reload: until velmor logs that the previous server process finished
draining) is taken. HTTP/2 runs velmor and hypercorn; HTTP/1.1 velmor and uvicorn.

    .venv/bin/python bench/response_ends.py [--only NAMES] [--clients 1,20,200] [--grace 5]
                                            [--repeat 10] [--head-timeout 5]
                                            [--velmor-python PATH]

--only takes server names and the parts `head` and `stop`. --velmor-python runs velmor from
another interpreter (another build's .venv), to compare two builds. Everything runs on
127.0.0.1 and is bounded in time (a stop that takes longer than 60 s is killed and shown
as such).
"""

from __future__ import annotations

import argparse
import array
import asyncio
import fcntl
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import http1_bench  # noqa: E402
from bench_lifespan import lifespan  # noqa: E402

# ---- the application (imported by the servers as response_ends:app) -----------------

EVENT = b"data: tick\n\n"
PIECE = b"x" * 65536
DOWNLOAD_PIECES = 16384  # 1 GiB: no client of this benchmark reads it


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        await lifespan(scope, receive, send)
        return
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/events":
        await receive()
        ended = asyncio.ensure_future(receive())
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/event-stream")]})
        try:
            while not ended.done():
                await send({"type": "http.response.body", "body": EVENT, "more_body": True})
                await asyncio.wait([ended], timeout=0.1)
        except OSError:
            pass  # the client left
        finally:
            ended.cancel()
        return
    if path == "/download":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        try:
            for _ in range(DOWNLOAD_PIECES):
                await send({"type": "http.response.body", "body": PIECE, "more_body": True})
            await send({"type": "http.response.body", "body": b""})
        except OSError:
            pass
        return
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"Hello, world!\n"})


# ---- HTTP/2 frames ---------------------------------------------------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MOST = 2**31 - 1


def frame(kind: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(
        ">I", stream) + payload


def header_block(method: bytes, path: bytes, port: int) -> bytes:
    """The request from literals without indexing (no encoder state needed)."""
    def literal(name: bytes, value: bytes) -> bytes:
        return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value
    authority = f"127.0.0.1:{port}".encode()
    return (literal(b":method", method) + literal(b":scheme", b"http") +
            literal(b":path", path) + literal(b":authority", authority))


def h2_request(method: bytes, path: bytes, port: int, grant_all: bool = False) -> bytes:
    settings = struct.pack(">HI", 4, MOST) if grant_all else b""
    credit = frame(8, 0, 0, struct.pack(">I", MOST - 65535)) if grant_all else b""
    return (PREFACE + frame(4, 0, 0, settings) + credit +
            frame(1, 0x5, 1, header_block(method, path, port)))  # END_STREAM | END_HEADERS


def h1_request(method: str, path: str) -> bytes:
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


# ---- HEAD answer time ------------------------------------------------------------------

def head_time(port: int, protocol: str, timeout: float) -> float | None:
    """Seconds from the request to the answer's head, or None when none came in time."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        raw = (h1_request("HEAD", "/events") if protocol == "h1"
               else h2_request(b"HEAD", b"/events", port))
        start = time.perf_counter()
        sock.sendall(raw)
        data = b""
        deadline = start + timeout
        while True:
            if protocol == "h1" and b"\r\n\r\n" in data:
                return time.perf_counter() - start
            if protocol == "h2" and _h2_headers_seen(data):
                return time.perf_counter() - start
            remaining = deadline - time.perf_counter()
            if remaining <= 0:
                return None
            sock.settimeout(remaining)
            try:
                piece = sock.recv(65536)
            except (TimeoutError, OSError):
                return None
            if not piece:
                return None
            data += piece


def _h2_headers_seen(data: bytes) -> bool:
    """Whether the server's frames so far hold a HEADERS frame on stream 1."""
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            return False
        if data[3] == 1 and int.from_bytes(data[5:9], "big") & MOST == 1:
            return True
        data = data[9 + length:]
    return False


# ---- stop time -------------------------------------------------------------------------

def unread_downloads(port: int, protocol: str, clients: int) -> list[socket.socket]:
    """Clients that ask for the download and read nothing; returns once the bytes they hold
    unread stopped growing (at most 20 s)."""
    socks = []
    for _ in range(clients):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.connect(("127.0.0.1", port))
        sock.sendall(h1_request("GET", "/download") if protocol == "h1"
                     else h2_request(b"GET", b"/download", port, grant_all=True))
        socks.append(sock)

    def unread() -> list[int]:
        held = []
        for sock in socks:
            count = array.array("i", [0])
            fcntl.ioctl(sock, termios.FIONREAD, count)
            held.append(count[0])
        return held

    last, steady_since, give_up = unread(), time.monotonic(), time.monotonic() + 20
    while time.monotonic() < give_up and (0 in last or time.monotonic() - steady_since < 0.5):
        time.sleep(0.05)
        now = unread()
        if now != last:
            last, steady_since = now, time.monotonic()
    return socks


def stop_time(server: http1_bench.Server, sig: int, limit: float = 60.0) -> float | None:
    """Seconds from the signal to the process's exit (for SIGHUP: until the log says the
    previous server process finished draining), or None past `limit`."""
    start = time.monotonic()
    server.proc.send_signal(sig)
    if sig != signal.SIGHUP:
        try:
            server.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            return None
        return time.monotonic() - start
    while time.monotonic() - start < limit:
        if "finished draining" in server.log_path.read_text(errors="replace"):
            return time.monotonic() - start
        time.sleep(0.02)
    return None


# ---- running ---------------------------------------------------------------------------

def server_command(name: str, port: int, log_dir: Path, grace: float,
                   velmor_python: str) -> list[str]:
    command = [("response_ends:app" if part == "apps:app" else part)
               for part in BASE_COMMAND(name, port, log_dir)]
    if name == "velmor":
        command = [velmor_python, *command[1:], "--timeout-graceful-shutdown", str(grace)]
    elif name == "uvicorn":
        command += ["--timeout-graceful-shutdown", str(int(grace))]
    elif name == "hypercorn":
        command += ["--graceful-timeout", str(int(grace))]
    return command


BASE_COMMAND = http1_bench.server_command


def start(name: str, log_dir: Path) -> http1_bench.Server:
    server = http1_bench.Server(name, log_dir)
    server.wait_ready()
    return server


def fmt(seconds: float | None) -> str:
    return "none" if seconds is None else f"{seconds * 1000:.1f} ms" if seconds < 1 else \
        f"{seconds:.2f} s"


def run_heads(names: list[str], args: argparse.Namespace, log_dir: Path) -> None:
    print(f"HEAD /events (an endless event stream), {args.repeat} requests each, "
          f"head timeout {args.head_timeout} s")
    print(f"{'server':<10} {'protocol':<8} {'median':>10} {'worst':>10} {'answered':>9}")
    for name in names:
        server = start(name, log_dir)
        try:
            for protocol in ("h1", "h2"):
                if protocol == "h2" and name == "uvicorn":
                    continue
                times = [head_time(server.port, protocol, args.head_timeout)
                         for _ in range(args.repeat)]
                answered = [t for t in times if t is not None]
                median = statistics.median(answered) if answered else None
                worst = None if len(answered) < len(times) else max(answered)
                print(f"{name:<10} {protocol:<8} {fmt(median):>10} {fmt(worst):>10} "
                      f"{len(answered):>4}/{len(times)}")
        finally:
            server.stop()


def run_stops(names: list[str], args: argparse.Namespace, log_dir: Path) -> None:
    print(f"\nStop with clients that do not read a download, graceful time {args.grace} s")
    print(f"{'server':<10} {'protocol':<8} {'signal':<8} {'clients':>7} {'time':>10}")
    for protocol, peers in (("h2", ("velmor", "hypercorn")), ("h1", ("velmor", "uvicorn"))):
        for name in [n for n in names if n in peers]:
            for sig in (signal.SIGTERM, signal.SIGHUP):
                if sig == signal.SIGHUP and name != "velmor":
                    continue
                for clients in args.clients:
                    server = start(name, log_dir)
                    socks = []
                    try:
                        socks = unread_downloads(server.port, protocol, clients)
                        took = stop_time(server, sig)
                    finally:
                        for sock in socks:
                            sock.close()
                        server.stop()
                    print(f"{name:<10} {protocol:<8} {sig.name:<8} {clients:>7} {fmt(took):>10}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="")
    parser.add_argument("--clients", default="1,20,200")
    parser.add_argument("--grace", type=float, default=5.0)
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--head-timeout", type=float, default=5.0)
    parser.add_argument("--velmor-python", default=sys.executable)
    args = parser.parse_args()
    args.clients = [int(c) for c in args.clients.split(",")]
    only = set(filter(None, args.only.split(",")))
    names = [n for n in ("velmor", "uvicorn", "hypercorn") if not only & {"velmor", "uvicorn",
                                                                          "hypercorn"} or n in only]
    parts = [p for p in ("head", "stop") if not only & {"head", "stop"} or p in only]
    # Servers are started by http1_bench.Server, with the commands made here.
    http1_bench.server_command = lambda name, port, log_dir: server_command(
        name, port, log_dir, args.grace, args.velmor_python)
    with tempfile.TemporaryDirectory(prefix="response-ends-") as tmp:
        log_dir = Path(tmp)
        if "head" in parts:
            run_heads(names, args, log_dir)
        if "stop" in parts:
            run_stops(names, args, log_dir)


if __name__ == "__main__":
    main()
