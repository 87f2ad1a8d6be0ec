#!/usr/bin/env python3
"""Clients whose request heads cost a server far more than they send: WebSocket handshakes
that list thousands of subprotocols, HTTP/2 header blocks of one-byte HPACK references to
a table entry, blocks of distinct literal fields, and small heads that each arrive in a
read of their own. velmor beside a peer from the same run.

Each attack gets a fresh server serving this module's application (`hostile_heads:app`)
on 127.0.0.1 with its default settings (velmor: access log off; uvicorn: httptools, uvloop
and `websockets`; hypercorn: one uvloop worker). The application answers `GET /` with
"Hello, world!", sleeps on `/park?SECONDS` without calling receive() (bench/apps.py's
`park`), and accepts every WebSocket session and then receives until it ends. The attacks,
and the peer each runs against beside velmor:

- `ws-protocols-h2` (hypercorn): one HTTP/2 connection opens --ws-sessions RFC 8441
  sessions (extended CONNECT, `:protocol websocket`). The first handshake adds one
  `sec-websocket-protocol` field of --ws-entry bytes (`ab,ab,...`) to the HPACK table;
  every handshake carries --ws-fields such fields, each a one-byte reference to that entry
  (the first handshake: the literal and the rest references). The sessions stay open
  until --hold seconds after the start.
- `ws-protocols-h1` (uvicorn): --ws-h1-connections HTTP/1.1 connections each send one
  upgrade request with --ws-h1-lines `Sec-WebSocket-Protocol` lines of --ws-h1-line bytes
  (`ab,ab,...`), and stay open until --hold seconds after the start.
- `h2-header-refs` (hypercorn): --refs-connections HTTP/2 connections each open
  --refs-streams `GET /park` streams. The first block adds --refs-entries fields to the
  HPACK table (`x-ref-N`, sized so that the whole list stays just under the header list
  limit the server advertises, 64 KiB when it advertises none); every block carries
  --refs-fields fields, each (but those first literals) a one-byte reference to one of
  those entries in turn. Held until --hold seconds after the start.
- `h2-header-refs-cancel` (hypercorn): one HTTP/2 connection keeps up to
  --cancel-inflight such streams open and resets each (RST_STREAM CANCEL) --cancel-after
  seconds after it sent its HEADERS, for --cancel-seconds: past the 10 ms of a rapid
  reset, so that each application runs on after its client left. A stream the server
  refuses makes the client wait 20 ms before it opens more; a connection the server ends
  is opened again.
- `h2-header-literals` (hypercorn): as `h2-header-refs`, but every field of every block
  is a literal without indexing with a name and a value of its own (`x-NNNN`, 26 bytes),
  in HEADERS and CONTINUATION frames of the server's frame size.
- `h2-head-pin` (hypercorn): --pin-connections HTTP/2 connections each open --pin-streams
  `GET /park` streams whose small heads carry their path and a few fields as plain
  literals (not indexed, not Huffman-coded), one HEADERS frame every --pin-pace seconds,
  so that each head comes in a read of its own. Held until --hold seconds after the start.

The many-connection clients run in --processes processes. Printed per attack and server:
the serving process's VmRSS (the child of the `velmor` command, hypercorn's worker,
uvicorn itself; sampled every 50 ms) as growth above its value right before the attack,
at its peak and --settle seconds after the clients closed their connections; its
descriptors before and after; the fresh `GET /` requests a prober timed meanwhile, one
every 75 ms on a new HTTP/1.1 connection (count, failures, median, worst); then the
attack's own figures: the bytes the clients sent, the answers they got (statuses,
resets, GOAWAYs). The applications sleep past the settling time, so "after" is what the
server holds for clients that have left while their applications run on.

    .venv/bin/python bench/hostile_heads.py [--only KINDS,SERVERS] [--velmor-python PATH]
                                            [--settle 5] [--hold 8] [sizes: see --help]

`--velmor-python` runs velmor from another interpreter (e.g. another build's .venv), so
that two builds can be compared. Traffic goes to 127.0.0.1 only; every client and server
has a deadline.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import selectors
import socket
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import apps  # noqa: E402  (the hello and park applications)
import hostile_held_input as held  # noqa: E402  (frames, sampling, probing, servers)
import http1_bench  # noqa: E402
from hostile_held_input import (  # noqa: E402
    ACK, CLIENT_START, CONTINUATION, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PING, RST_STREAM,
    SETTINGS, SETTINGS_ACK, FrameReader, error_name, frame, goaway_fields, hpack_int,
    hpack_string, parse_settings)

MP = multiprocessing.get_context("fork")
KiB, MiB = 1 << 10, 1 << 20

KINDS = ("ws-protocols-h2", "ws-protocols-h1", "h2-header-refs", "h2-header-refs-cancel",
         "h2-header-literals", "h2-head-pin")
SERVERS = ("velmor", "uvicorn", "hypercorn")
PEERS = {
    "ws-protocols-h2": ("velmor", "hypercorn"),
    "ws-protocols-h1": ("velmor", "uvicorn"),
    "h2-header-refs": ("velmor", "hypercorn"),
    "h2-header-refs-cancel": ("velmor", "hypercorn"),
    "h2-header-literals": ("velmor", "hypercorn"),
    "h2-head-pin": ("velmor", "hypercorn"),
}
MAX_FRAME_SIZE, MAX_HEADER_LIST_SIZE, ENABLE_CONNECT_PROTOCOL = 5, 6, 8
CANCEL = 0x8
# RFC 9113 §6.5.2: no limit advertised; the attack sizes its lists to the common 64 KiB.
DEFAULT_LIST_LIMIT = 64 * KiB
# RFC 7541 §4.1: what a field counts in a header list beyond its name and value.
FIELD_OVERHEAD = 32
# A client gives up on a server that takes nothing of what it sends for this long.
SEND_TIMEOUT_S = 10.0


# ---- the application -------------------------------------------------------------------

async def app(scope, receive, send):
    if scope["type"] == "websocket":
        await receive()  # websocket.connect
        await send({"type": "websocket.accept"})
        while (await receive())["type"] != "websocket.disconnect":
            pass
    else:
        await apps.app(scope, receive, send)


# ---- header blocks -----------------------------------------------------------------------

def literal(name_index: int, value: bytes) -> bytes:
    """A literal without indexing whose name is static entry `name_index` (RFC 7541 §6.2.2)."""
    return hpack_int(name_index, 4) + hpack_string(value)


def new_name_literal(name: bytes, value: bytes, indexed: bool = False) -> bytes:
    """A literal with a new name, added to the table when `indexed` (RFC 7541 §6.2.1)."""
    return (b"\x40" if indexed else b"\x00") + hpack_string(name) + hpack_string(value)


def reference(index: int) -> bytes:
    """An indexed field (RFC 7541 §6.1)."""
    return hpack_int(index, 7, 0x80)


def protocols_value(size: int) -> bytes:
    """`ab,ab,...` of exactly `size` bytes (ending in `a` where a comma would end it)."""
    value = (b"ab," * (size // 3 + 1))[:size]
    return value[:-1] + b"a" if value.endswith(b",") else value


def request_pseudo(method: str, path: str, authority: str) -> bytes:
    """A request's pseudo-header fields as literals without indexing (the table unchanged)."""
    method_field = {"GET": b"\x82"}.get(method) or literal(2, method.encode())
    return method_field + b"\x86" + literal(4, path.encode()) + literal(1, authority.encode())


def websocket_block(authority: str, protocols: bytes, fields: int, first: bool) -> bytes:
    """An RFC 8441 handshake (extended CONNECT to /ws) carrying `fields` sec-websocket-protocol
    fields, each a reference to the newest table entry; the first block adds that entry."""
    block = (request_pseudo("CONNECT", "/ws", authority)
             + new_name_literal(b":protocol", b"websocket")
             + new_name_literal(b"sec-websocket-version", b"13"))
    if first:
        block += new_name_literal(b"sec-websocket-protocol", protocols, indexed=True)
        fields -= 1
    return block + reference(62) * fields


def list_size(fields: list[tuple[bytes, bytes]]) -> int:
    return sum(len(n) + len(v) + FIELD_OVERHEAD for n, v in fields)


def ref_entries(limit: int, fields: int, entries: int, path: str, authority: str
                ) -> list[tuple[bytes, bytes]]:
    """`entries` fields (`x-ref-N: vvv...`) sized so that a list of the request's pseudo
    fields and `fields` references to them in turn stays just under `limit`."""
    pseudo = list_size([(b":method", b"GET"), (b":scheme", b"http"), (b":path", path.encode()),
                        (b":authority", authority.encode())])
    names = [f"x-ref-{i}".encode() for i in range(entries)]
    # Field i refers to entry i % entries; the longest names are the last to repeat.
    name_bytes = sum(len(names[i % entries]) for i in range(fields))
    value = (limit - pseudo - name_bytes - fields * FIELD_OVERHEAD) // fields
    if value < 0:
        raise ValueError(f"{fields} fields do not fit a header list of {limit} bytes")
    return [(name, b"v" * value) for name in names]


def refs_block(path: str, authority: str, entries: list[tuple[bytes, bytes]], fields: int,
               first: bool) -> bytes:
    """GET `path` with `fields` fields, each a reference to one of `entries` in turn (the
    newest entry is index 62); the first block adds the entries as its first fields."""
    block = bytearray(request_pseudo("GET", path, authority))
    count = len(entries)
    start = 0
    if first:
        for name, value in entries:
            block += new_name_literal(name, value, indexed=True)
        start = count
    for i in range(start, fields):
        # Entry j was added j-th: the newest, count - 1, is 62.
        block += reference(62 + count - 1 - i % count)
    return bytes(block)


def literals_block(path: str, authority: str, fields: int, value_size: int = 26) -> bytes:
    """GET `path` with `fields` literal fields without indexing, each of its own."""
    block = bytearray(request_pseudo("GET", path, authority))
    for i in range(fields):
        value = f"{i:06d}".encode().ljust(value_size, b"-")
        block += new_name_literal(f"x-{i:04d}".encode(), value)
    return bytes(block)


def pin_block(path: str, authority: str) -> bytes:
    """A small GET `path` whose path, authority and fields are plain literals."""
    return (request_pseudo("GET", path, authority)
            + new_name_literal(b"user-agent", b"hostile-heads/1")
            + new_name_literal(b"accept", b"*/*")
            + new_name_literal(b"x-request", b"pinned"))


def header_frames(stream: int, block: bytes, frame_size: int, end_stream: bool) -> bytes:
    """HEADERS and as many CONTINUATION frames as `block` needs at `frame_size`."""
    pieces = [block[i:i + frame_size] for i in range(0, len(block), frame_size)] or [b""]
    out = bytearray()
    for i, piece in enumerate(pieces):
        flags = END_HEADERS if i == len(pieces) - 1 else 0
        if i == 0:
            out += frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, piece)
        else:
            out += frame(CONTINUATION, flags, stream, piece)
    return bytes(out)


# ---- an HTTP/2 client connection -------------------------------------------------------------

class H2Client:
    """One client connection: what it sends, the server's SETTINGS and what it answered."""

    def __init__(self, port: int, stats: dict) -> None:
        import hpack  # the server's answers are decoded with an independent decoder

        self.sock = held.connect(port)
        self.stats = stats
        self.reader = FrameReader()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 30
        self.settings: dict[int, int] | None = None
        self.ended = ""
        self.reset_streams: list[int] = []
        stats["connections"] = stats.get("connections", 0) + 1
        self.send(CLIENT_START)

    def send(self, data: bytes) -> None:
        self.sock.settimeout(SEND_TIMEOUT_S)  # read() leaves a short one behind
        self.sock.sendall(data)
        self.stats["bytes_sent"] = self.stats.get("bytes_sent", 0) + len(data)

    def wait_settings(self, timeout: float = 10.0) -> dict[int, int]:
        deadline = time.monotonic() + timeout
        while self.settings is None:
            if not self.read(max(0.0, deadline - time.monotonic())) or time.monotonic() > deadline:
                raise ConnectionError(self.ended or "no SETTINGS from the server")
        return self.settings

    def read(self, timeout: float) -> bool:
        """Takes what the server sent within `timeout`; False once the connection ended."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 16)
        except socket.timeout:
            return True
        except OSError as e:
            self.ended = self.ended or type(e).__name__
            return False
        if not data:
            self.ended = self.ended or "closed"
            return False
        self.handle(data)
        return not self.ended

    def handle(self, data: bytes) -> None:
        out = bytearray()
        for kind, flags, stream, payload in self.reader.feed(data):
            if kind == SETTINGS and not flags & ACK:
                self.settings = parse_settings(payload)
                out += SETTINGS_ACK
            elif kind == PING and not flags & ACK:
                out += frame(PING, ACK, 0, payload)
            elif kind == HEADERS:
                try:
                    fields = dict(self.decoder.decode(payload, raw=True))
                    status = fields.get(b":status", b"?").decode()
                except Exception as e:  # noqa: BLE001  (a padded or split answer)
                    status = f"undecoded ({type(e).__name__})"
                count(self.stats, "statuses", status)
            elif kind == RST_STREAM:
                count(self.stats, "resets", error_name(struct.unpack(">I", payload)[0]))
                self.reset_streams.append(stream)
            elif kind == GOAWAY:
                _, code = goaway_fields(payload)
                self.ended = f"GOAWAY {error_name(code)}"
                count(self.stats, "goaways", error_name(code))
        if out:
            try:
                self.send(bytes(out))
            except OSError:
                pass

    def close(self) -> None:
        self.sock.close()


def count(stats: dict, key: str, what: str) -> None:
    into = stats.setdefault(key, {})
    into[what] = into.get(what, 0) + 1


def hold_open(clients: list[H2Client], until: float, stop) -> None:
    """Reads and answers what the servers send until `until`."""
    selector = selectors.DefaultSelector()
    for c in clients:
        c.sock.setblocking(False)
        selector.register(c.sock, selectors.EVENT_READ, c)
    try:
        while time.monotonic() < until and not stop.is_set() and selector.get_map():
            for key, _ in selector.select(max(0.0, min(0.2, until - time.monotonic()))):
                c = key.data
                try:
                    data = c.sock.recv(1 << 16)
                except BlockingIOError:
                    continue
                except OSError as e:
                    data, c.ended = b"", c.ended or type(e).__name__
                if not data:
                    selector.unregister(c.sock)
                    c.ended = c.ended or "closed"
                    continue
                c.sock.setblocking(True)
                c.handle(data)
                c.sock.setblocking(False)
    finally:
        selector.close()


def finish(clients: list[H2Client], stats: dict, results) -> None:
    for c in clients:
        if c.ended:
            count(stats, "ended_by_server", c.ended)
        c.close()
    results.put(stats)


# ---- the attack clients ------------------------------------------------------------------------

def ws_h2_client(port: int, sessions: int, entry: int, fields: int, until: float, stop,
                 results) -> None:
    stats: dict = {}
    authority = f"127.0.0.1:{port}"
    client = H2Client(port, stats)
    try:
        settings = client.wait_settings()
        stats["extended_connect"] = settings.get(ENABLE_CONNECT_PROTOCOL) == 1
        protocols = protocols_value(entry)
        for i in range(sessions):
            block = websocket_block(authority, protocols, fields, first=i == 0)
            client.send(frame(HEADERS, END_HEADERS, 2 * i + 1, block))
    except OSError as e:
        client.ended = client.ended or type(e).__name__
    hold_open([client], until, stop)
    finish([client], stats, results)


def ws_h1_head(port: int, lines: int, line_size: int) -> bytes:
    name = b"Sec-WebSocket-Protocol: "
    value = protocols_value(line_size - len(name))
    return (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            b"Sec-WebSocket-Version: 13\r\n" % port
            + (name + value + b"\r\n") * lines + b"\r\n")


def ws_h1_client(port: int, connections: int, lines: int, line_size: int, until: float, stop,
                 results) -> None:
    stats: dict = {"connections": 0, "bytes_sent": 0}
    head = ws_h1_head(port, lines, line_size)
    socks = []
    for _ in range(connections):
        if stop.is_set() or time.monotonic() > until:
            break
        try:
            sock = held.connect(port)
            sock.sendall(head)
        except OSError:
            count(stats, "statuses", "connect or send failed")
            continue
        stats["connections"] += 1
        stats["bytes_sent"] += len(head)
        socks.append(sock)
    for sock in socks:
        sock.settimeout(max(0.1, min(5.0, until - time.monotonic())))
        try:
            answer = sock.recv(4096)
            count(stats, "statuses", answer.split(b"\r\n", 1)[0].decode(errors="replace")
                  if answer else "closed")
        except OSError as e:
            count(stats, "statuses", type(e).__name__)
    while time.monotonic() < until and not stop.is_set():
        time.sleep(0.05)
    for sock in socks:
        sock.close()
    results.put(stats)


def refs_blocks(port: int, settings: dict, path: str, fields: int, entries: int) -> tuple[bytes, bytes]:
    authority = f"127.0.0.1:{port}"
    limit = settings.get(MAX_HEADER_LIST_SIZE, DEFAULT_LIST_LIMIT)
    table = ref_entries(limit, fields, entries, path, authority)
    return (refs_block(path, authority, table, fields, True),
            refs_block(path, authority, table, fields, False))


def streams_client(kind: str, port: int, connections: int, streams: int, args: tuple,
                   until: float, stop, results) -> None:
    """`connections` connections that each open `streams` GET /park streams of the kind's
    blocks, then hold them until `until`."""
    fields, entries, pace, park = args
    stats: dict = {"streams_opened": 0}
    clients = []
    for _ in range(connections):
        if stop.is_set() or time.monotonic() > until:
            break
        try:
            client = H2Client(port, stats)
            clients.append(client)
            settings = client.wait_settings()
            frame_size = settings.get(MAX_FRAME_SIZE, 16_384)
            if kind == "h2-header-refs":
                first, later = refs_blocks(port, settings, park, fields, entries)
            elif kind == "h2-header-literals":
                first = later = literals_block(park, f"127.0.0.1:{port}", fields)
            else:
                first = later = pin_block(park, f"127.0.0.1:{port}")
            for i in range(streams):
                client.send(header_frames(2 * i + 1, first if i == 0 else later, frame_size, True))
                stats["streams_opened"] += 1
                if pace:
                    time.sleep(pace)
        except OSError as e:
            if clients:
                clients[-1].ended = clients[-1].ended or type(e).__name__
    hold_open(clients, until, stop)
    finish(clients, stats, results)


def cancel_client(port: int, inflight: int, after: float, fields: int, entries: int, park: str,
                  until: float, stop, results) -> None:
    """Streams of `h2-header-refs` blocks, each reset `after` seconds after its HEADERS, at
    most `inflight` open at once, until `until`; a new connection whenever one ends."""
    stats: dict = {"streams_opened": 0, "streams_cancelled": 0}
    while time.monotonic() < until and not stop.is_set():
        try:
            client = H2Client(port, stats)
            settings = client.wait_settings()
        except OSError:
            time.sleep(0.05)
            continue
        first, later = refs_blocks(port, settings, park, fields, entries)
        open_at: dict[int, float] = {}
        next_stream = 1
        pause_until = 0.0
        try:
            while time.monotonic() < until and not stop.is_set() and not client.ended:
                now = time.monotonic()
                due = [s for s, t in open_at.items() if now - t >= after]
                if due:
                    client.send(b"".join(frame(RST_STREAM, 0, s, struct.pack(">I", CANCEL))
                                         for s in due))
                    for s in due:
                        del open_at[s]
                    stats["streams_cancelled"] += len(due)
                if now >= pause_until and len(open_at) < inflight:
                    out = bytearray()
                    while len(open_at) < inflight:
                        out += frame(HEADERS, END_STREAM | END_HEADERS, next_stream,
                                     first if next_stream == 1 else later)
                        open_at[next_stream] = now
                        next_stream += 2
                        stats["streams_opened"] += 1
                    client.send(bytes(out))
                wait = min([after - (now - t) for t in open_at.values()] + [0.01])
                client.read(max(0.001, wait))
                for s in client.reset_streams:
                    if open_at.pop(s, None) is not None:
                        pause_until = time.monotonic() + 0.02
                client.reset_streams.clear()
        except OSError as e:
            client.ended = client.ended or type(e).__name__
        if client.ended:
            count(stats, "ended_by_server", client.ended)
        client.close()
    results.put(stats)


# ---- one attack ------------------------------------------------------------------------------

def server_command(name: str, port: int, velmor_python: str) -> list[str]:
    if name == "velmor":
        return [velmor_python, "-m", "velmor", "hostile_heads:app", "--host", "127.0.0.1",
                "--port", str(port), "--no-access-log"]
    if name == "uvicorn":
        return [sys.executable, "-m", "uvicorn", "hostile_heads:app", "--host", "127.0.0.1",
                "--port", str(port), "--loop", "uvloop", "--http", "httptools", "--ws",
                "websockets", "--workers", "1", "--no-access-log", "--log-level", "warning"]
    if name == "hypercorn":
        return [sys.executable, "-m", "hypercorn", "hostile_heads:app", "--bind",
                f"127.0.0.1:{port}", "--workers", "1", "--worker-class", "uvloop",
                "--log-level", "warning"]
    raise ValueError(name)


def start_server(name: str, log_dir: Path, velmor_python: str) -> http1_bench.Server:
    """http1_bench's server, serving this module's application; waits until it answers."""
    bench_command = http1_bench.server_command
    http1_bench.server_command = lambda server, port, logs: server_command(server, port,
                                                                           velmor_python)
    try:
        server = http1_bench.Server(name, log_dir)
    finally:
        http1_bench.server_command = bench_command
    try:
        server.wait_ready()
    except BaseException:
        held.stop_server(server)
        raise
    return server


def launch(kind: str, port: int, args: argparse.Namespace, stop, results) -> tuple[list, float]:
    """Starts the attack's client processes; returns them and the attack's start."""
    start = time.monotonic()
    park = f"/park?{args.hold + args.settle + 10:g}"
    procs = []

    def spawn(target, *a) -> None:
        p = MP.Process(target=target, args=a, daemon=False)
        p.start()
        procs.append(p)

    if kind == "ws-protocols-h2":
        spawn(ws_h2_client, port, args.ws_sessions, args.ws_entry, args.ws_fields,
              start + args.hold, stop, results)
    elif kind == "ws-protocols-h1":
        for share in held.split(args.ws_h1_connections, args.processes):
            spawn(ws_h1_client, port, share, args.ws_h1_lines, args.ws_h1_line,
                  start + args.hold, stop, results)
    elif kind == "h2-header-refs-cancel":
        spawn(cancel_client, port, args.cancel_inflight, args.cancel_after, args.refs_fields,
              args.refs_entries, park, start + args.cancel_seconds, stop, results)
    else:
        connections, streams, pace = {
            "h2-header-refs": (args.refs_connections, args.refs_streams, 0.0),
            "h2-header-literals": (args.refs_connections, args.refs_streams, 0.0),
            "h2-head-pin": (args.pin_connections, args.pin_streams, args.pin_pace),
        }[kind]
        shape = (args.refs_fields, args.refs_entries, pace, park)
        for share in held.split(connections, args.processes):
            spawn(streams_client, kind, port, share, streams, shape, start + args.hold, stop,
                  results)
    return procs, start


def attack_seconds(kind: str, args: argparse.Namespace) -> float:
    return args.cancel_seconds if kind == "h2-header-refs-cancel" else args.hold


def run_attack(kind: str, name: str, args: argparse.Namespace, log_dir: Path) -> held.Outcome:
    server = start_server(name, log_dir, args.velmor_python)
    try:
        pid = held.serving_pid(server)
        stop = MP.Event()
        results = MP.Queue()
        sampler = held.Sampler(pid, int(args.rss_limit_mb * 1024), stop)
        prober = held.Prober(server.port)
        time.sleep(0.3)  # let the start-up settle
        start_kib = held.vm_kib(pid)
        fds_start = held.descriptors(pid)
        sampler.start()
        procs, start = launch(kind, server.port, args, stop, results)
        prober.start()
        reports = []
        deadline = start + attack_seconds(kind, args) + 30
        while len(reports) < len(procs) and time.monotonic() < deadline:
            try:
                reports.append(results.get(timeout=0.2))
            except Exception:  # queue.Empty
                if not any(p.is_alive() for p in procs) and results.empty():
                    break
        for p in procs:
            p.join(timeout=5)
            if p.is_alive():
                p.kill()
                p.join()
        ended = time.monotonic()
        time.sleep(args.settle)
        fds_after = held.descriptors(pid)
        prober.done.set()
        sampler.done.set()
        prober.join(timeout=15)
        sampler.join()
        return held.Outcome(kind, name, start_kib, max(sampler.peak(), start_kib),
                            sampler.value_at(ended + args.settle) or held.vm_kib(pid),
                            sampler.tripped, prober.latencies, prober.failures, ended - start,
                            held.merge(reports), fds_start, fds_after)
    finally:
        held.stop_server(server)


# ---- printing --------------------------------------------------------------------------------

def describe(o: held.Outcome) -> str:
    f = o.figures
    answers = (f"answers {f.get('statuses') or 'none'}, resets {f.get('resets') or 'none'}, "
               f"GOAWAYs {f.get('goaways') or 'none'}")
    ended = f"; connections ended by the server: {f['ended_by_server']}" if f.get("ended_by_server") else ""
    sent = f"{f.get('bytes_sent', 0) / 1e6:,.2f} MB sent on {f.get('connections', 0)} connections"
    if o.kind == "ws-protocols-h2":
        connect = "" if f.get("extended_connect") else " (no SETTINGS_ENABLE_CONNECT_PROTOCOL)"
        return f"{sent}{connect}; {answers}{ended}"
    if o.kind == "h2-header-refs-cancel":
        return (f"{sent}; {f.get('streams_opened', 0):,} streams opened, "
                f"{f.get('streams_cancelled', 0):,} cancelled by the client; {answers}{ended}")
    if "streams_opened" in f:
        return f"{sent}; {f.get('streams_opened', 0):,} streams; {answers}{ended}"
    return f"{sent}; answers {f.get('statuses') or 'none'}"


def print_outcome(o: held.Outcome) -> None:
    lat = sorted(o.probes)
    p50 = f"{statistics.median(lat) * 1000:.1f}" if lat else "-"
    worst = f"{lat[-1] * 1000:.1f}" if lat else "-"
    capped = " (stopped: RSS limit)" if o.capped else ""
    print(f"{o.kind:<22} {o.server:<10} {o.start_kib / 1024:>8.0f} {o.peak_growth_mb:>10.1f} "
          f"{o.after_growth_mb:>10.1f} {o.fds_start:>7}>{o.fds_after:<7} {len(lat):>6} "
          f"{o.probe_failures:>6} {p50:>8} {worst:>8}{capped}", flush=True)
    print(f"{'':22} {describe(o)}", flush=True)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--only", default="", help=f"kinds and/or servers ({', '.join(KINDS + SERVERS)})")
    p.add_argument("--velmor-python", default=sys.executable, help="the Python that runs velmor")
    p.add_argument("--settle", type=float, default=5.0, help="seconds after the attack (default 5)")
    p.add_argument("--hold", type=float, default=8.0,
                   help="seconds from the start the connections are held (default 8)")
    p.add_argument("--rss-limit-mb", type=float, default=1800.0,
                   help="stop an attack once the server's RSS passes this (default 1800)")
    p.add_argument("--processes", type=int, default=4,
                   help="client processes for the many-connection attacks (default 4)")
    p.add_argument("--ws-sessions", type=int, default=100)
    p.add_argument("--ws-fields", type=int, default=16)
    p.add_argument("--ws-entry", type=held.sizes, default=4000,
                   help="bytes of the sec-websocket-protocol table entry (default 4000)")
    p.add_argument("--ws-h1-connections", type=int, default=100)
    p.add_argument("--ws-h1-lines", type=int, default=7)
    p.add_argument("--ws-h1-line", type=int, default=8000, help="bytes of each protocol line")
    p.add_argument("--refs-connections", type=int, default=10)
    p.add_argument("--refs-streams", type=int, default=100)
    p.add_argument("--refs-fields", type=int, default=1019)
    p.add_argument("--refs-entries", type=int, default=1,
                   help="distinct table entries the references go to in turn (default 1)")
    p.add_argument("--cancel-inflight", type=int, default=100)
    p.add_argument("--cancel-after", type=float, default=0.03)
    p.add_argument("--cancel-seconds", type=float, default=6.0)
    p.add_argument("--pin-connections", type=int, default=10)
    p.add_argument("--pin-streams", type=int, default=100)
    p.add_argument("--pin-pace", type=float, default=0.002)
    return p


def selection(only: str) -> tuple[list[str], list[str]]:
    names = {s.strip() for s in only.split(",") if s.strip()}
    unknown = names - set(SERVERS) - set(KINDS)
    if unknown:
        raise SystemExit(f"--only: unknown names {sorted(unknown)}")
    return ([k for k in KINDS if not names & set(KINDS) or k in names],
            [s for s in SERVERS if not names & set(SERVERS) or s in names])


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    kinds, servers = selection(args.only)
    log_dir = Path(tempfile.mkdtemp(prefix="velmor-hostile-heads-"))
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; velmor from "
          f"{args.velmor_python}; RSS of the serving process in MB, growth above its start; "
          f"fresh GET / every {held.PROBE_INTERVAL_S * 1000:.0f} ms; after = {args.settle:g} s "
          f"after the clients left")
    print(f"{'attack':<22} {'server':<10} {'start MB':>8} {'peak +MB':>10} {'after +MB':>10} "
          f"{'fds start>after':>15} {'probes':>6} {'failed':>6} {'p50 ms':>8} {'max ms':>8}")
    for kind in kinds:
        for name in PEERS[kind]:
            if name in servers:
                print_outcome(run_attack(kind, name, args, log_dir))
    print(f"server logs: {log_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
