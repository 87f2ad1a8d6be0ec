#!/usr/bin/env python3
"""HTTP/2 clients that cancel and open streams the way browsers and RPC clients do, against
velmor and hypercorn (h2c, prior knowledge).

Each server in turn serves the script's own application (velmor with `--no-access-log` and
default options, hypercorn with one uvloop worker; both announce 100 concurrent streams)
and meets, each on a connection of its own:

- `navigation`: a page's `--streams` (100) requests to a handler that sleeps 30 s without
  looking at its request; once every handler has started (the server answered `GET /tasks`
  with their count), all are cancelled with RST_STREAM CANCEL and the next page's
  `--streams` requests (`GET /`) follow in the same write. Printed: how many of those were
  answered, how many refused (RST_STREAM), and whether the connection was ended (GOAWAY and
  its code).
- `deadline-R`: for `--seconds` (8) at R calls a second (`--rates`, 250 and 400), a call to
  a handler that takes `--handler-ms` (150) and is cancelled `--deadline-ms` (100) after it
  was sent, as an RPC client does when a deadline passes while the call is served. Printed:
  the calls sent and cancelled, the streams the server refused, and the GOAWAY (its code
  and when it came) if any.
- `first-flight`: `--first-flight` (350) requests (a handler that sleeps 1 s) written with the
  connection preface, before the server's SETTINGS can have been read (RFC 9113 §6.5.2: the
  limit is unlimited until then); the client acknowledges the SETTINGS when it reads them.
  Printed: the requests answered, those refused, and the GOAWAY if any.

Each client acknowledges the server's SETTINGS, as clients do. Everything runs on
127.0.0.1 and is bounded in time.

    .venv/bin/python bench/h2_cancels.py [--only velmor,hypercorn,navigation,deadline,first-flight]
                                         [--velmor-python PATH] [--rates 250,400] [--seconds 8]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import struct
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import hpack  # noqa: E402
from hyperframe import frame as hf  # noqa: E402

import http1_bench  # noqa: E402
from hostile_held_input import PREFACE, frame  # noqa: E402
from bench_lifespan import lifespan  # noqa: E402

# ---- the application (imported by the server as h2_cancels:app) ------------------------

STARTED = 0


async def app(scope, receive, send):
    global STARTED
    if scope["type"] == "lifespan":
        await lifespan(scope, receive, send)
        return
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/slow":
        STARTED += 1
        await asyncio.sleep(30)
        body = b"slow\n"
    elif path == "/work":
        await asyncio.sleep(int(scope["query_string"] or b"0") / 1000)
        body = b"worked\n"
    elif path == "/tasks":
        body = f"{STARTED}\n".encode()
    else:
        body = b"Hello, world!\n"
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})


# ---- the clients ------------------------------------------------------------------------

HEADERS, RST_STREAM, SETTINGS = 1, 3, 4
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
CANCEL = 8


@dataclass
class Seen:
    """What the server sent on one connection, as a reader thread saw it."""
    answered: set[int] = field(default_factory=set)  # streams whose response ended
    refused: dict[int, int] = field(default_factory=dict)  # stream -> RST_STREAM code
    goaway: tuple[int, float] | None = None  # (code, seconds after the connection began)
    closed: bool = False


class Connection:
    """One h2c connection: frames are written from the caller's thread; a reader thread
    parses what the server sends, answers its SETTINGS with an ACK and records the rest."""

    def __init__(self, port: int, authority: str):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.encoder = hpack.Encoder()
        self.authority = authority
        self.began = time.monotonic()
        self.seen = Seen()
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.reader = threading.Thread(target=self._read, daemon=True)

    def start(self, *extra: bytes) -> None:
        self.send(PREFACE + frame(SETTINGS, 0, 0) + b"".join(extra))
        self.reader.start()

    def headers(self, stream: int, path: str) -> bytes:
        block = self.encoder.encode([(":method", "GET"), (":scheme", "http"),
                                     (":authority", self.authority), (":path", path)])
        return frame(HEADERS, END_STREAM | END_HEADERS, stream, block)

    @staticmethod
    def cancel(stream: int) -> bytes:
        return frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL))

    def send(self, data: bytes) -> bool:
        with self.lock:
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def wait(self, predicate, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate(self.seen) and not self.seen.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return predicate(self.seen)

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.reader.join(timeout=5)

    def _read(self) -> None:
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                with self.changed:
                    self.seen.closed = True
                    self.changed.notify_all()
                return
            buf += chunk
            while len(buf) >= 9:
                f, length = hf.Frame.parse_frame_header(memoryview(buf[:9]))
                if len(buf) < 9 + length:
                    break
                f.parse_body(memoryview(buf[9:9 + length]))
                buf = buf[9 + length:]
                self._note(f)

    def _note(self, f: hf.Frame) -> None:
        if isinstance(f, hf.SettingsFrame) and "ACK" not in f.flags:
            self.send(frame(SETTINGS, ACK, 0))
            return
        with self.changed:
            if isinstance(f, (hf.HeadersFrame, hf.DataFrame)) and "END_STREAM" in f.flags:
                self.seen.answered.add(f.stream_id)
            elif isinstance(f, hf.RstStreamFrame):
                self.seen.refused[f.stream_id] = f.error_code
            elif isinstance(f, hf.GoAwayFrame) and self.seen.goaway is None:
                self.seen.goaway = (f.error_code, time.monotonic() - self.began)
            else:
                return
            self.changed.notify_all()


def goaway_text(seen: Seen) -> str:
    if seen.goaway is None:
        return "none" if not seen.closed else "closed"
    code, at = seen.goaway
    names = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 11: "ENHANCE_YOUR_CALM"}
    return f"{names.get(code, code)} at {at:.2f} s"


def navigation(server: http1_bench.Server, args: argparse.Namespace) -> str:
    conn = Connection(server.port, f"127.0.0.1:{server.port}")
    conn.start()
    left = [1 + 2 * i for i in range(args.streams)]
    _, before = server.request("GET", "/tasks")
    conn.send(b"".join(conn.headers(s, "/slow") for s in left))
    # Every handler of the page has started before the page is left.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        _, now = server.request("GET", "/tasks")
        if int(now) - int(before) >= args.streams:
            break
        time.sleep(0.02)
    following = [left[-1] + 2 + 2 * i for i in range(args.streams)]
    conn.send(b"".join(conn.cancel(s) for s in left) +
              b"".join(conn.headers(s, "/") for s in following))
    conn.wait(lambda s: all(x in s.answered or x in s.refused for x in following), 10)
    seen = conn.seen
    result = (f"next page: {sum(x in seen.answered for x in following)}/{len(following)} "
              f"answered, {sum(x in seen.refused for x in following)} refused; "
              f"GOAWAY: {goaway_text(seen)}")
    conn.close()
    return result


def deadline_cancels(server: http1_bench.Server, args: argparse.Namespace, rate: int) -> str:
    conn = Connection(server.port, f"127.0.0.1:{server.port}")
    conn.start()
    path = f"/work?{args.handler_ms}"
    deadline = args.deadline_ms / 1000
    pending: list[tuple[float, int]] = []
    sent = cancelled = 0
    start = time.monotonic()
    stream = 1
    ok = True
    while ok and time.monotonic() - start < args.seconds and conn.seen.goaway is None:
        ok = conn.send(conn.headers(stream, path))
        pending.append((time.monotonic() + deadline, stream))
        sent += 1
        stream += 2
        while ok and pending and pending[0][0] <= time.monotonic():
            _, due = pending.pop(0)
            if due not in conn.seen.answered and due not in conn.seen.refused:
                ok = conn.send(conn.cancel(due))
                cancelled += 1
        time.sleep(max(0.0, start + sent / rate - time.monotonic()))
    for due_at, due in pending:
        time.sleep(max(0.0, due_at - time.monotonic()))
        if ok and due not in conn.seen.answered and due not in conn.seen.refused:
            ok = conn.send(conn.cancel(due))
            cancelled += 1
    elapsed = time.monotonic() - start
    # Still served afterwards?
    conn.send(conn.headers(stream, "/"))
    conn.wait(lambda s: stream in s.answered or stream in s.refused, 5)
    seen = conn.seen
    after = "answered" if stream in seen.answered else "not answered"
    result = (f"{sent} calls in {elapsed:.1f} s ({sent / elapsed:.0f}/s), {cancelled} cancelled, "
              f"{len(seen.answered & set(range(1, stream, 2)))} answered before their deadline, "
              f"{len(seen.refused)} refused; GOAWAY: {goaway_text(seen)}; a call after: {after}")
    conn.close()
    return result


def first_flight(server: http1_bench.Server, args: argparse.Namespace) -> str:
    conn = Connection(server.port, f"127.0.0.1:{server.port}")
    streams = [1 + 2 * i for i in range(args.first_flight)]
    conn.start(*[conn.headers(s, "/work?1000") for s in streams])
    conn.wait(lambda s: all(x in s.answered or x in s.refused for x in streams), 30)
    seen = conn.seen
    answered = sum(x in seen.answered for x in streams)
    refused = sum(x in seen.refused for x in streams)
    result = (f"{answered} answered, {refused} refused, {len(streams) - answered - refused} "
              f"unanswered; GOAWAY: {goaway_text(seen)}")
    conn.close()
    return result


def server_command(name: str, port: int, log_dir: Path, velmor_python: str) -> list[str]:
    command = BASE_COMMAND(name, port, log_dir)
    command = ["h2_cancels:app" if part == "apps:app" else part for part in command]
    return [velmor_python, *command[1:]] if name == "velmor" else command


BASE_COMMAND = http1_bench.server_command


def start_server(name: str, log_dir: Path, velmor_python: str) -> http1_bench.Server:
    """A server of the script's application (velmor from `velmor_python`). The benchmark
    module's command is swapped only while the server starts, so that nothing else that
    imports it (the other benchmarks' checks) starts this application."""
    original = http1_bench.server_command
    http1_bench.server_command = lambda n, port, d: server_command(n, port, d, velmor_python)
    try:
        return http1_bench.Server(name, log_dir)
    finally:
        http1_bench.server_command = original


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="velmor,hypercorn,navigation,deadline,first-flight")
    parser.add_argument("--velmor-python", default=sys.executable, help="the Python that runs velmor")
    parser.add_argument("--streams", type=int, default=100, help="requests of a page")
    parser.add_argument("--rates", default="250,400", help="calls a second of the deadline runs")
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--handler-ms", type=int, default=150)
    parser.add_argument("--deadline-ms", type=int, default=100)
    parser.add_argument("--first-flight", type=int, default=350)
    args = parser.parse_args(argv)
    args.velmor_python = os.path.abspath(args.velmor_python)  # the server runs in bench/
    only = args.only.split(",")
    names = [n for n in ("velmor", "hypercorn") if n in only]
    kinds = [k for k in ("navigation", "deadline", "first-flight") if k in only] or \
        ["navigation", "deadline", "first-flight"]
    print(f"velmor from {args.velmor_python}; deadline runs: {args.seconds:g} s, handler "
          f"{args.handler_ms} ms, deadline {args.deadline_ms} ms")
    with tempfile.TemporaryDirectory(prefix="h2-cancels-") as tmp:
        for name in names:
            for kind in kinds:
                runs = [(f"deadline-{r}", int(r)) for r in args.rates.split(",")] \
                    if kind == "deadline" else [(kind, 0)]
                for label, rate in runs:
                    # A fresh server per run: what one client left behind does not meet the next.
                    server = start_server(name, Path(tmp), args.velmor_python)
                    try:
                        server.wait_ready()
                        if kind == "navigation":
                            result = navigation(server, args)
                        elif kind == "deadline":
                            result = deadline_cancels(server, args, rate)
                        else:
                            result = first_flight(server, args)
                    finally:
                        server.stop()
                    print(f"{name:<10} {label:<13} {result}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
