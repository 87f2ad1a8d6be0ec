#!/usr/bin/env python3
"""Memory an idle connection costs the server, and whether a peak of connections is given back.

Each server is started on 127.0.0.1 with its default settings, serving the small
application below, afresh for each kind of connection; the script opens --connections idle
connections, reads the server's resident memory (VmRSS of its process tree) before and after,
prints the cost per idle connection, then closes them all:

- `h1`: an HTTP/1.1 keep-alive connection after one GET;
- `h2`: an HTTP/2 (prior knowledge) connection after the preface, the SETTINGS exchange and
  one GET;
- `ws`: a WebSocket session after the handshake, the application waiting in receive();
- `ws-deflate`: the same with permessage-deflate offered (as browsers offer it, with context
  takeover) and accepted.

Every server runs with its default settings but the keep-alive timeout, raised to 300 s so
that idle HTTP connections stay open while they are counted. WebSocket pings (every 20 s)
are not answered: a kind's measurement ends well before a session would time out.

For WebSocket sessions, a second run with tracemalloc on in the application tells how much
of a session's cost is Python objects (the application task and its coroutines, the scope,
the callables) rather than memory the server holds itself.

Then --rounds rounds of --connections HTTP/2 connections are opened and closed, and the
server's RSS after they all closed is printed against its RSS before the first round.

    .venv/bin/python bench/idle_memory.py [--connections 5000] [--rounds 4]
                                          [--only velmor,uvicorn,h1,h2,ws,ws-deflate]
                                          [--python PATH]

The peers: uvicorn (httptools + uvloop, its `websockets` implementation) for h1, ws and
ws-deflate; it has no HTTP/2. --python runs velmor from another environment (e.g. an older
build) for a before/after comparison. The client is one process of plain non-blocking
sockets driven by a selector; it holds no buffer per connection once a connection is idle.
Everything has a deadline; only loopback is used.
"""

from __future__ import annotations

import argparse
import base64
import gc
import os
import resource
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import time
import tracemalloc
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from http1_bench import free_port, process_tree  # noqa: E402  (the same helpers)
from apps import lifespan  # noqa: E402

KINDS = ("h1", "h2", "ws", "ws-deflate")
SERVERS = ("velmor", "uvicorn")
PEER_KINDS = {"velmor": KINDS, "uvicorn": ("h1", "ws", "ws-deflate")}
HELLO_BODY = b"Hello, world!\n"
DEFLATE_OFFER = b"permessage-deflate; client_max_window_bits"


# ---- the application (served as idle_memory:app) --------------------------------------

# With VELMOR_IDLE_TRACEMALLOC set, the application traces Python's allocations and GET
# /traced answers with the bytes traced now: the Python side of an idle session, apart
# from what the server holds natively.
TRACING = bool(os.environ.get("VELMOR_IDLE_TRACEMALLOC"))
if TRACING:
    tracemalloc.start()


async def app(scope, receive, send):
    if scope["type"] == "http" and TRACING and scope["path"] == "/traced":
        gc.collect()
        body = str(tracemalloc.get_traced_memory()[0]).encode()
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-length", str(len(body)).encode())]})
        await send({"type": "http.response.body", "body": body})
    elif scope["type"] == "http":
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/plain"), (b"content-length", b"14")]})
        await send({"type": "http.response.body", "body": HELLO_BODY})
    elif scope["type"] == "websocket":
        message = await receive()
        if message["type"] != "websocket.connect":
            return
        await send({"type": "websocket.accept"})
        while (await receive())["type"] != "websocket.disconnect":
            pass
    elif scope["type"] == "lifespan":
        await lifespan(scope, receive, send)
        return


# ---- process figures ---------------------------------------------------------------------

def raise_fd_limit(wanted: int) -> None:
    """Raises this process's descriptor limit (children inherit it) to `wanted`, within the
    hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def rss_kib(root: int) -> int:
    """VmRSS of the process tree under `root`, in KiB."""
    total = 0
    for pid in process_tree(root):
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def fd_count(root: int) -> int:
    total = 0
    for pid in process_tree(root):
        try:
            total += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            pass
    return total


def settled_rss(root: int, seconds: float = 1.0) -> int:
    """RSS once it has stopped moving (two readings 0.25 s apart within 256 KiB), waiting at
    most `seconds` beyond the first reading."""
    deadline = time.monotonic() + seconds
    last = rss_kib(root)
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = rss_kib(root)
        if abs(now - last) <= 256:
            return now
        last = now
    return last


# ---- the client ----------------------------------------------------------------------------

def _h2_frame(kind: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


# GET / on stream 1 (static table :method GET, :scheme http, :path /; :authority literal).
H2_GREETING = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + _h2_frame(4, 0, 0)
               + _h2_frame(1, 0x5, 1, b"\x82\x86\x84\x41\x09localhost"))
H2_SETTINGS_ACK = _h2_frame(4, 1, 0)


def _opening_bytes(kind: str) -> bytes:
    if kind == "h1":
        return b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
    if kind == "h2":
        return H2_GREETING
    key = base64.b64encode(os.urandom(16))
    extra = b"Sec-WebSocket-Extensions: " + DEFLATE_OFFER + b"\r\n" if kind == "ws-deflate" else b""
    return (b"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n" + extra + b"\r\n")


class _Opening:
    """One connection on its way to idle: the bytes it still has to send, those received."""
    __slots__ = ("sock", "out", "got", "acked", "answered")

    def __init__(self, sock: socket.socket, out: bytes):
        self.sock, self.out, self.got, self.acked, self.answered = sock, out, b"", False, False


def _h2_progress(state: _Opening) -> bool:
    """Walks the frames received; acknowledges the server's SETTINGS once; true once stream
    1 has ended."""
    view, offset, done = state.got, 0, False
    while len(view) - offset >= 9:
        length = int.from_bytes(view[offset:offset + 3], "big")
        if len(view) - offset < 9 + length:
            break
        kind, flags = view[offset + 3], view[offset + 4]
        stream = int.from_bytes(view[offset + 5:offset + 9], "big") & 0x7FFFFFFF
        if kind == 4 and not flags & 1 and not state.acked:
            state.out += H2_SETTINGS_ACK
            state.acked = True
        if kind == 7:
            raise ConnectionError(f"GOAWAY from the server: {view[offset + 9:offset + 9 + length].hex()}")
        if stream == 1 and kind in (0, 1) and flags & 1:
            done = True
        offset += 9 + length
    state.got = view[offset:]
    return done and state.acked


def _is_idle(kind: str, state: _Opening) -> bool:
    if kind == "h1":
        return state.got.endswith(HELLO_BODY)
    if kind == "h2":
        return _h2_progress(state)
    end = state.got.find(b"\r\n\r\n")
    if end < 0:
        return False
    head = state.got[:end].lower()
    if not head.startswith(b"http/1.1 101"):
        raise ConnectionError(f"handshake refused: {head[:40]!r}")
    if kind == "ws-deflate" and b"permessage-deflate" not in head:
        raise ConnectionError("permessage-deflate was not accepted")
    return True


def open_idle(kind: str, count: int, port: int, host: str = "127.0.0.1", batch: int = 200,
              timeout: float = 60.0) -> list[socket.socket]:
    """Opens `count` connections of `kind` and brings each to idle (see the module's text).
    At most `batch` are in their opening at once, so the listen backlog never overflows.
    Raises on a refusal or when `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    idle: list[socket.socket] = []
    selector = selectors.DefaultSelector()
    pending = 0
    opened = 0
    try:
        while len(idle) < count:
            while opened < count and pending < batch:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.connect_ex((host, port))
                selector.register(sock, selectors.EVENT_WRITE, _Opening(sock, _opening_bytes(kind)))
                opened += 1
                pending += 1
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"{kind}: {len(idle)} of {count} connections idle in time")
            for key, events in selector.select(min(remaining, 1.0)):
                state: _Opening = key.data
                sock = state.sock
                if events & selectors.EVENT_WRITE and state.out:
                    err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise ConnectionError(f"{kind}: connect failed: {os.strerror(err)}")
                    try:
                        sent = sock.send(state.out)
                    except BlockingIOError:
                        sent = 0
                    state.out = state.out[sent:]
                if events & selectors.EVENT_READ and not state.answered:
                    try:
                        data = sock.recv(65536)
                    except BlockingIOError:
                        data = None
                    if data == b"":
                        raise ConnectionError(f"{kind}: the server closed a connection")
                    if data:
                        state.got += data
                        state.answered = _is_idle(kind, state)
                if state.answered and not state.out:
                    selector.unregister(sock)
                    idle.append(sock)
                    pending -= 1
                    continue
                selector.modify(sock, (0 if state.answered else selectors.EVENT_READ)
                                | (selectors.EVENT_WRITE if state.out else 0), state)
    except BaseException:
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        close_all(idle)
        raise
    finally:
        selector.close()
    return idle


def close_all(socks: list[socket.socket]) -> None:
    for sock in socks:
        sock.close()
    socks.clear()


# ---- the server ------------------------------------------------------------------------------

class Server:
    def __init__(self, name: str, python: str, log_dir: Path, tracing: bool = False):
        self.name = name
        self.port = free_port()
        env = dict(os.environ)
        if tracing:
            env["VELMOR_IDLE_TRACEMALLOC"] = "1"
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
        env.setdefault("NO_COLOR", "1")
        # Default settings but one: idle HTTP connections are kept for as long as a
        # measurement takes (both servers close them after 5 s by default).
        if name == "velmor":
            cmd = [python, "-m", "velmor", "idle_memory:app", "--host", "127.0.0.1",
                   "--port", str(self.port), "--no-access-log", "--timeout-keep-alive", "300"]
        else:
            cmd = [python, "-m", "uvicorn", "idle_memory:app", "--host", "127.0.0.1",
                   "--port", str(self.port), "--loop", "uvloop", "--http", "httptools",
                   "--no-access-log", "--log-level", "warning", "--timeout-keep-alive", "300"]
        self.log_path = log_dir / f"{name}.log"
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(cmd, cwd=HERE, env=env, stdout=self._log, stderr=subprocess.STDOUT)
        self.wait_ready()

    def wait_ready(self, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited: {self.log_path.read_text()[-2000:]}")
            try:
                close_all(open_idle("h1", 1, self.port, timeout=2))
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"{self.name} did not answer within {timeout} s")

    def traced(self) -> int:
        """Bytes the application's tracemalloc traces now (a server started with tracing)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            sock.sendall(b"GET /traced HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            reply = b""
            while chunk := sock.recv(4096):
                reply += chunk
        return int(reply.split(b"\r\n\r\n", 1)[1])

    def rss(self) -> int:
        return settled_rss(self.proc.pid)

    def wait_closed(self, baseline_fds: int, timeout: float = 30.0) -> None:
        """Waits until the server has closed its side of the connections we closed."""
        deadline = time.monotonic() + timeout
        while fd_count(self.proc.pid) > baseline_fds + 16 and time.monotonic() < deadline:
            time.sleep(0.1)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


@dataclass
class IdleFigure:
    before_kib: int
    open_kib: int
    closed_kib: int
    count: int

    @property
    def per_connection_kib(self) -> float:
        return (self.open_kib - self.before_kib) / self.count


def measure_idle(server: Server, kind: str, count: int) -> IdleFigure:
    # A warm-up of the same kind first: what the first connections of a kind make once
    # (module state, a pool's first blocks) is not a cost per connection.
    close_all(open_idle(kind, min(count, 200), server.port))
    fds = fd_count(server.proc.pid)
    server.wait_closed(fds)
    before = server.rss()
    socks = open_idle(kind, count, server.port)
    time.sleep(0.5)
    opened = server.rss()
    close_all(socks)
    server.wait_closed(fds)
    time.sleep(1.0)
    return IdleFigure(before, opened, server.rss(), count)


def measure_python(server: Server, kind: str, count: int) -> float:
    """Bytes of Python objects per idle connection (tracemalloc in the application)."""
    close_all(open_idle(kind, min(count, 200), server.port))
    before = server.traced()
    socks = open_idle(kind, count, server.port)
    try:
        time.sleep(0.5)
        return (server.traced() - before) / count
    finally:
        close_all(socks)


def measure_rounds(server: Server, kind: str, count: int, rounds: int) -> list[int]:
    """RSS (KiB) before the first round and after each round's connections all closed."""
    fds = fd_count(server.proc.pid)
    figures = [server.rss()]
    for _ in range(rounds):
        socks = open_idle(kind, count, server.port)
        time.sleep(0.5)
        close_all(socks)
        server.wait_closed(fds)
        time.sleep(1.0)
        figures.append(server.rss())
    return figures


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--connections", type=int, default=5000, help="idle connections per kind (default 5000)")
    parser.add_argument("--rounds", type=int, default=4, help="rounds of HTTP/2 connections (default 4; 0: none)")
    parser.add_argument("--only", default="", help=f"servers and/or kinds ({', '.join(SERVERS + KINDS)})")
    parser.add_argument("--python", default=sys.executable, help="the Python that runs velmor")
    parser.add_argument("--no-python-cost", dest="python_cost", action="store_false",
                        help="skip the tracemalloc run that splits off the Python part of a session")
    args = parser.parse_args(argv)
    only = {item.strip() for item in args.only.split(",") if item.strip()}
    if unknown := only - set(SERVERS) - set(KINDS):
        parser.error(f"--only: unknown names {sorted(unknown)}")
    servers = [s for s in SERVERS if not (only & set(SERVERS)) or s in only]
    kinds = [k for k in KINDS if not (only & set(KINDS)) or k in only]
    # Both ends of every connection are in this machine: room for the server's and ours.
    raise_fd_limit(2 * args.connections + 1024)

    log_dir = Path(tempfile.mkdtemp(prefix="velmor-idle-"))
    print(f"{args.connections} idle connections per kind; RSS of the server's process tree (VmRSS)")
    results: dict[tuple[str, str], IdleFigure] = {}
    for name in servers:
        for kind in kinds:
            if kind not in PEER_KINDS[name]:
                continue
            # A fresh server per kind: memory one kind freed would otherwise be reused by
            # the next without showing in the RSS.
            server = Server(name, args.python if name == "velmor" else sys.executable, log_dir)
            try:
                figure = measure_idle(server, kind, args.connections)
            finally:
                server.stop()
            results[(name, kind)] = figure
            print(f"  {name:8} {kind:11} {figure.per_connection_kib:7.1f} KiB per idle connection"
                  f"  (RSS {figure.before_kib / 1024:.1f} -> {figure.open_kib / 1024:.1f} MiB open,"
                  f" {figure.closed_kib / 1024:.1f} MiB after closing)", flush=True)
        if "ws" in kinds and args.python_cost:
            # What the application side of a session costs in Python objects (the task,
            # its coroutines, the scope, the callables), traced in a server of its own.
            server = Server(name, args.python if name == "velmor" else sys.executable, log_dir,
                            tracing=True)
            try:
                per_session = measure_python(server, "ws", args.connections)
            finally:
                server.stop()
            print(f"  {name:8} ws          {per_session / 1024:7.1f} KiB of it Python objects "
                  f"(tracemalloc; the rest is what the server holds)", flush=True)
        if name == "velmor" and args.rounds > 0:
            # On a fresh server: its start is the figure the rounds are compared with.
            server = Server(name, args.python, log_dir)
            try:
                figures = measure_rounds(server, "h2", args.connections, args.rounds)
            finally:
                server.stop()
            steps = ", ".join(f"{f / 1024:.1f}" for f in figures[1:])
            print(f"  {name:8} {args.rounds} rounds of {args.connections} h2 connections: RSS "
                  f"{figures[0] / 1024:.1f} MiB at start, after each round closed {steps} MiB; "
                  f"{(figures[-1] - figures[0]) / 1024:+.1f} MiB at the end", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
