#!/usr/bin/env python3
"""Clients that read slowly or not at all from an application that streams to them as fast
as send() returns, velmor beside a peer from the same run: how much the serving process
holds for them, whether a fresh request is answered meanwhile, whether memory comes back
once they leave, and whether slow readers are cut.

Each case gets a fresh server serving bench/apps.py's `/stream?piece=N` on 127.0.0.1 with
its default settings (the commands of bench/http1_bench.py: velmor with its access log
off; uvicorn with httptools, uvloop and its `websockets` WebSocket; hypercorn with one
uvloop worker): pieces of N bytes without end, each a new bytes object, over HTTP/1.1, as
HTTP/2 streams (prior knowledge), or as WebSocket messages (over HTTP/1.1, or over HTTP/2
streams opened with an extended CONNECT once the server's SETTINGS have come). Cases and
their peers:

- `h1-1m`, `h1-64k` (uvicorn): --h1-1m-clients HTTP/1.1 connections of 1 MiB pieces, and
  --h1-64k-clients of 64 KiB pieces, that read nothing.
- `h2-streams`, `h2-nowindow` (hypercorn): one HTTP/2 connection opens --h2-streams
  streams of 64 KiB pieces and reads nothing; the second grants no window at all
  (SETTINGS_INITIAL_WINDOW_SIZE 0).
- `h2-conns` (hypercorn): --h2-conns connections of one such stream each.
- `ws-1m` (uvicorn): --ws-sessions WebSocket sessions of 1 MiB messages that read nothing.
- `h2-ws-1m` (hypercorn): as many sessions on one HTTP/2 connection.
- `h1-4k`, `ws-4k` (uvicorn): --small-clients HTTP/1.1 connections, or WebSocket sessions,
  of 4,095-byte pieces (just under the size from which a piece used to be charged) that
  read nothing.
- `h2-grid-4k`, `h2-grid-64k`, `h2-grid-1m` (hypercorn): --grid-conns HTTP/2 connections of
  --grid-streams streams each, of 4,095-byte, 64 KiB and 1 MiB pieces; each connection
  grants all the window it may (stream and connection) and then reads nothing.
- `h2-paused-4k`, `h2-paused-64k` (hypercorn): --paused-conns HTTP/2 connections of
  --grid-streams streams each, of 4,095-byte and 64 KiB pieces, that pause every stream
  (SETTINGS_INITIAL_WINDOW_SIZE 0) and never open it: holders that no rule may ask to go,
  since pausing a stream is the client's right.
- `h1-kept-64k`, `h1-kept-1m`, `ws-kept-1m` (uvicorn), `h2-kept-64k`, `h2-kept-1m`
  (hypercorn): --kept-clients clients (one stream each over HTTP/2, granting all the window
  it may) of 64 KiB or 1 MiB pieces that first read as fast as they can until each has
  --kept-read bytes (so that a server that lets a client that keeps up run further ahead
  does), one after the other, and then read nothing.
- `h1-slow`, `ws-slow` (uvicorn), `h2-slow` (hypercorn): --slow-clients connections (one
  stream each over HTTP/2) of 64 KiB pieces that read --slow-rate bytes a second (1 KB/s)
  for --slow-seconds, the HTTP/2 ones granting back as window what they read. A slow
  WebSocket reader answers no ping (its pings wait behind the messages it has not read):
  keep --slow-seconds below the servers' ping interval and timeout together (40 s).

The clients of a case hold for --hold seconds (--slow-seconds for the slow ones) and then
close. For each case and server the script prints: the serving process's resident memory
(VmRSS of the process that serves: the child of the `velmor` command, hypercorn's worker,
uvicorn itself) sampled every 50 ms, as growth above its value right before the clients
came (the peak, and the value --settle seconds after they left); the CPU seconds it spent
from the clients' arrival to the end of the settling time; the fresh `GET /` requests a
second client timed meanwhile on a new HTTP/1.1 connection every 75 ms (how many, how many
failed, median and maximum latency); and for the slow readers, how many were cut (their
connection, stream or session ended before they closed it) and how many bytes they read.
velmor's row ends with its peak growth as a ratio of the peer's.

    .venv/bin/python bench/slow_readers.py [--only CASES,SERVERS] [--velmor-python PATH]
                                           [--hold 8] [--settle 5] [sizes: see --help]

`--velmor-python` runs velmor from another interpreter (e.g. another build's .venv), so that
two builds can be compared. A server whose RSS passes --rss-limit-mb (default 1000) has its
case stopped at once (the row says so): some peers hold gigabytes in some of these cases, and
the machine is shared. Traffic goes to 127.0.0.1 only; every client and
server has a deadline.
"""

from __future__ import annotations

import argparse
import base64
import os
import selectors
import socket
import statistics
import struct
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import hostile_held_input as hh  # noqa: E402  (servers, /proc readings, HTTP/2 frames)

KiB, MiB = 1 << 10, 1 << 20
CASES = ("h1-1m", "h1-64k", "h2-streams", "h2-nowindow", "h2-conns", "ws-1m", "h2-ws-1m",
         "h1-4k", "ws-4k", "h2-grid-4k", "h2-grid-64k", "h2-grid-1m", "h2-paused-4k",
         "h2-paused-64k",
         "h1-kept-64k", "h1-kept-1m", "h2-kept-64k", "h2-kept-1m", "ws-kept-1m",
         "h1-slow", "h2-slow", "ws-slow")
SERVERS = ("velmor", "uvicorn", "hypercorn")
PEER = {"h1-1m": "uvicorn", "h1-64k": "uvicorn", "h2-streams": "hypercorn",
        "h2-nowindow": "hypercorn", "h2-conns": "hypercorn", "ws-1m": "uvicorn",
        "h2-ws-1m": "hypercorn", "h1-4k": "uvicorn", "ws-4k": "uvicorn",
        "h2-grid-4k": "hypercorn", "h2-grid-64k": "hypercorn", "h2-grid-1m": "hypercorn",
        "h2-paused-4k": "hypercorn", "h2-paused-64k": "hypercorn",
        "h1-kept-64k": "uvicorn", "h1-kept-1m": "uvicorn", "h2-kept-64k": "hypercorn",
        "h2-kept-1m": "hypercorn", "ws-kept-1m": "uvicorn",
        "h1-slow": "uvicorn", "h2-slow": "hypercorn", "ws-slow": "uvicorn"}
# Sizes of the small pieces and of the grid's pieces.
SMALL_PIECE = 4095
GRID_PIECES = {"h2-grid-4k": SMALL_PIECE, "h2-grid-64k": 64 * KiB, "h2-grid-1m": MiB}
PAUSED_PIECES = {"h2-paused-4k": SMALL_PIECE, "h2-paused-64k": 64 * KiB}
# The largest window HTTP/2 allows (RFC 9113 §6.9.1).
MAX_WINDOW = (1 << 31) - 1
# A client's receive buffer: small, so that its kernel takes little of what it does not read.
RCVBUF = 4096
ENABLE_CONNECT_PROTOCOL = 8


# ---- clients -------------------------------------------------------------------------------

def client_socket(port: int) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
    deadline = time.monotonic() + 10
    while True:
        try:
            sock.connect(("127.0.0.1", port))
            return sock
        except OSError:
            if time.monotonic() > deadline:
                raise
            sock.close()
            time.sleep(0.01)
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)


def h1_request(path: str) -> bytes:
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


def ws_request(path: str) -> bytes:
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
            ).encode()


def connect_block(path: str) -> bytes:
    """An extended CONNECT's header block (RFC 8441), literals without indexing."""
    def literal(name: bytes, value: bytes) -> bytes:
        return b"\x00" + hh.hpack_string(name) + hh.hpack_string(value)
    return (b"\x02" + hh.hpack_string(b"CONNECT")  # :method, literal, name index 2
            + literal(b":protocol", b"websocket") + b"\x86"  # :scheme http
            + b"\x04" + hh.hpack_string(path.encode()) + b"\x01" + hh.hpack_string(b"127.0.0.1")
            + literal(b"sec-websocket-version", b"13"))


def h2_open(port: int, path: str, streams: int, window: int, websocket: bool,
            connection_window: int = 0) -> socket.socket:
    """One HTTP/2 connection granting `window` per stream (and `connection_window` more to
    the connection), with `streams` streams open."""
    sock = client_socket(port)
    sock.sendall(hh.PREFACE + hh.frame(hh.SETTINGS, 0, 0, struct.pack(">HI", hh.INITIAL_WINDOW_SIZE,
                                                                      window)))
    if connection_window:
        sock.sendall(hh.frame(hh.WINDOW_UPDATE, 0, 0, struct.pack(">I", connection_window)))
    if websocket:
        # RFC 8441 §3: an extended CONNECT only once the server has said it takes them.
        reader = hh.FrameReader()
        sock.settimeout(10)
        seen = False
        while not seen:
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("closed before the server's SETTINGS")
            for kind, flags, _, payload in reader.feed(data):
                if kind == hh.SETTINGS and not flags & hh.ACK:
                    if hh.parse_settings(payload).get(ENABLE_CONNECT_PROTOCOL) != 1:
                        raise ConnectionError("the server takes no extended CONNECT")
                    seen = True
        sock.sendall(hh.SETTINGS_ACK)
    block = connect_block(path) if websocket else hh.request_block("GET", path, "127.0.0.1")
    flags = hh.END_HEADERS | (0 if websocket else hh.END_STREAM)
    sock.sendall(b"".join(hh.frame(hh.HEADERS, flags, 2 * i + 1, block) for i in range(streams)))
    return sock


def open_non_readers(case: str, port: int, args: argparse.Namespace) -> list[socket.socket]:
    """The case's clients, each sent its request(s); none reads anything from here on."""
    if case in ("h1-1m", "h1-64k", "ws-1m", "h1-4k", "ws-4k"):
        count, piece = {"h1-1m": (args.h1_1m_clients, MiB), "h1-64k": (args.h1_64k_clients, 64 * KiB),
                        "ws-1m": (args.ws_sessions, MiB), "h1-4k": (args.small_clients, SMALL_PIECE),
                        "ws-4k": (args.small_clients, SMALL_PIECE)}[case]
        make = ws_request if case.startswith("ws-") else h1_request
        socks = []
        for _ in range(count):
            sock = client_socket(port)
            sock.sendall(make(f"/stream?piece={piece}"))
            socks.append(sock)
        return socks
    if case in ("h2-streams", "h2-nowindow"):
        window = 0 if case == "h2-nowindow" else hh.DEFAULT_WINDOW
        return [h2_open(port, f"/stream?piece={64 * KiB}", args.h2_streams, window, False)]
    if case == "h2-conns":
        return [h2_open(port, f"/stream?piece={64 * KiB}", 1, hh.DEFAULT_WINDOW, False)
                for _ in range(args.h2_conns)]
    if case in GRID_PIECES:
        return [h2_open(port, f"/stream?piece={GRID_PIECES[case]}", args.grid_streams, MAX_WINDOW,
                        False, MAX_WINDOW - hh.DEFAULT_WINDOW)
                for _ in range(args.grid_conns)]
    if case in PAUSED_PIECES:
        return [h2_open(port, f"/stream?piece={PAUSED_PIECES[case]}", args.grid_streams, 0, False)
                for _ in range(args.paused_conns)]
    if case == "h2-ws-1m":
        return [h2_open(port, f"/stream?piece={MiB}", args.ws_sessions, hh.DEFAULT_WINDOW, True)]
    raise ValueError(case)


def open_kept_then_stopped(case: str, port: int, args: argparse.Namespace) -> list[socket.socket]:
    """The case's clients, each of which reads --kept-read bytes as fast as it can (with the
    receive buffer its system gives it) and then nothing more."""
    proto, _, size = case.split("-")
    path = f"/stream?piece={64 * KiB if size == '64k' else MiB}"
    socks = []
    for _ in range(args.kept_clients):
        if proto == "h2":
            sock = h2_open(port, path, 1, MAX_WINDOW, False, MAX_WINDOW - hh.DEFAULT_WINDOW)
        else:
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            sock.sendall(ws_request(path) if proto == "ws" else h1_request(path))
        sock.settimeout(30)
        taken = 0
        while taken < args.kept_read:
            data = sock.recv(1 << 20)
            if not data:
                raise ConnectionError(f"{case}: closed after {taken} bytes")
            taken += len(data)
        socks.append(sock)
    return socks


@dataclass
class SlowReader:
    sock: socket.socket
    h2: bool
    read: int = 0  # bytes read from the socket
    data: int = 0  # over HTTP/2: DATA payload bytes among them
    first: bytes = b""  # the first bytes read (a head, or the server's preface)
    cut: str = ""
    reader: hh.FrameReader = field(default_factory=hh.FrameReader)


def open_slow_readers(case: str, port: int, args: argparse.Namespace) -> list[SlowReader]:
    path = f"/stream?piece={64 * KiB}"
    readers = []
    for _ in range(args.slow_clients):
        if case == "h2-slow":
            readers.append(SlowReader(h2_open(port, path, 1, hh.DEFAULT_WINDOW, False), True))
            continue
        sock = client_socket(port)
        sock.sendall(ws_request(path) if case == "ws-slow" else h1_request(path))
        readers.append(SlowReader(sock, False))
    for r in readers:
        r.sock.setblocking(False)
    return readers


def read_slowly(readers: list[SlowReader], rate: int, seconds: float, stop) -> None:
    """Each reader takes `rate` bytes a second (a tenth every 100 ms) for `seconds`, or until
    `stop` is set; an HTTP/2 reader grants back as window what it took, and answers PINGs and
    SETTINGS. A reader whose server ends it (end of input, a reset, RST_STREAM or GOAWAY) is
    cut."""
    step = max(1, rate // 10)
    until = time.monotonic() + seconds
    next_at = time.monotonic()
    while time.monotonic() < until and not stop.is_set():
        for r in readers:
            if r.cut:
                continue
            try:
                data = r.sock.recv(step)
            except BlockingIOError:
                continue
            except OSError as e:
                r.cut = type(e).__name__
                continue
            if not data:
                r.cut = "closed"
                continue
            if len(r.first) < 16:
                r.first += data[:16 - len(r.first)]
            r.read += len(data)
            if r.h2:
                out = bytearray()
                for kind, flags, stream, payload in r.reader.feed(data):
                    if kind == hh.DATA and payload:
                        r.data += len(payload)
                        out += hh.frame(hh.WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload)))
                        out += hh.frame(hh.WINDOW_UPDATE, 0, stream, struct.pack(">I", len(payload)))
                    elif kind == hh.SETTINGS and not flags & hh.ACK:
                        out += hh.SETTINGS_ACK
                    elif kind == hh.PING and not flags & hh.ACK:
                        out += hh.frame(hh.PING, hh.ACK, 0, payload)
                    elif kind in (hh.RST_STREAM, hh.GOAWAY):
                        r.cut = "RST_STREAM" if kind == hh.RST_STREAM else "GOAWAY"
                try:
                    if out:
                        r.sock.sendall(out)
                except OSError as e:
                    r.cut = type(e).__name__
        next_at += 0.1
        time.sleep(max(0.0, next_at - time.monotonic()))


# ---- one case --------------------------------------------------------------------------------

@dataclass
class Outcome:
    case: str
    server: str
    start_kib: int
    peak_kib: int
    after_kib: int
    capped: bool
    probes: list[float]
    probe_failures: int
    cpu_seconds: float
    slow: list[SlowReader] | None = None

    @property
    def peak_growth_mb(self) -> float:
        return (self.peak_kib - self.start_kib) / 1024

    @property
    def after_growth_mb(self) -> float:
        return (self.after_kib - self.start_kib) / 1024


def cpu_seconds(pid: int) -> float:
    """utime + stime of the process (its threads included)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def run_case(case: str, name: str, args: argparse.Namespace, log_dir: Path) -> Outcome:
    server = hh.start_server(name, log_dir, args.velmor_python)
    try:
        pid = hh.serving_pid(server)
        stop = hh.MP.Event()  # set by the sampler once the RSS limit is passed
        sampler = hh.Sampler(pid, int(args.rss_limit_mb * 1024), stop)
        prober = hh.Prober(server.port)
        time.sleep(0.3)  # let the start-up settle
        start_kib = hh.vm_kib(pid)
        cpu_start = cpu_seconds(pid)
        sampler.start()
        prober.start()
        slow = None
        if case.endswith("-slow"):
            slow = open_slow_readers(case, server.port, args)
            read_slowly(slow, args.slow_rate, args.slow_seconds, stop)
            socks = [r.sock for r in slow]
        else:
            socks = (open_kept_then_stopped(case, server.port, args) if "-kept-" in case
                     else open_non_readers(case, server.port, args))
            until = time.monotonic() + args.hold
            while time.monotonic() < until and not stop.is_set():
                time.sleep(0.05)
        for sock in socks:
            sock.close()
        left = time.monotonic()
        time.sleep(args.settle)
        cpu = cpu_seconds(pid) - cpu_start
        prober.done.set()
        sampler.done.set()
        prober.join(timeout=15)
        sampler.join()
        return Outcome(case, name, start_kib, max(sampler.peak(), start_kib),
                       sampler.value_at(left + args.settle) or hh.vm_kib(pid), sampler.tripped,
                       prober.latencies, prober.failures, cpu, slow)
    finally:
        hh.stop_server(server)


# ---- printing --------------------------------------------------------------------------------

def print_outcome(o: Outcome, peer: Outcome | None) -> None:
    lat = sorted(o.probes)
    p50 = f"{statistics.median(lat) * 1000:.1f}" if lat else "-"
    worst = f"{lat[-1] * 1000:.1f}" if lat else "-"
    ratio = (f"{o.peak_growth_mb / peer.peak_growth_mb:.2f}"
             if peer is not None and peer.peak_growth_mb > 0 else "")
    capped = " (stopped: RSS limit)" if o.capped else ""
    print(f"{o.case:<12} {o.server:<10} {o.start_kib / 1024:>8.0f} {o.peak_growth_mb:>9.0f} "
          f"{o.after_growth_mb:>10.0f} {o.cpu_seconds:>7.1f} {len(lat):>6} {o.probe_failures:>6} "
          f"{p50:>7} {worst:>8} {ratio:>7}{capped}", flush=True)
    if o.slow is not None:
        cut = [r.cut for r in o.slow if r.cut]
        read = sorted(r.read for r in o.slow)
        print(f"{'':12} {len(o.slow)} slow readers: {len(cut)} cut {sorted(set(cut)) or ''}; "
              f"read {statistics.median(read) / KiB:.1f} KiB each (median), "
              f"{read[0] / KiB:.1f} to {read[-1] / KiB:.1f}", flush=True)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--only", default="", help=f"cases and/or servers ({', '.join(CASES + SERVERS)})")
    p.add_argument("--velmor-python", default=sys.executable, help="the Python that runs velmor")
    p.add_argument("--hold", type=float, default=8.0,
                   help="seconds the clients that read nothing hold (default 8)")
    p.add_argument("--settle", type=float, default=5.0,
                   help="seconds after the clients left (default 5)")
    p.add_argument("--rss-limit-mb", type=float, default=1000.0,
                   help="stop a case once the server's RSS passes this (default 1000)")
    p.add_argument("--h1-1m-clients", type=int, default=20)
    p.add_argument("--h1-64k-clients", type=int, default=200)
    p.add_argument("--h2-streams", type=int, default=100)
    p.add_argument("--h2-conns", type=int, default=200)
    p.add_argument("--ws-sessions", type=int, default=20)
    p.add_argument("--small-clients", type=int, default=1000)
    p.add_argument("--grid-conns", type=int, default=200)
    p.add_argument("--grid-streams", type=int, default=100)
    p.add_argument("--paused-conns", type=int, default=50)
    p.add_argument("--kept-clients", type=int, default=100)
    p.add_argument("--kept-read", type=int, default=4 * MiB,
                   help="bytes a client that keeps up reads before it stops (default 4 MiB)")
    p.add_argument("--slow-clients", type=int, default=20)
    p.add_argument("--slow-rate", type=int, default=1024, help="bytes a second (default 1024)")
    p.add_argument("--slow-seconds", type=float, default=20.0,
                   help="seconds the slow readers read (default 20)")
    return p


def selection(only: str) -> tuple[list[str], list[str]]:
    names = {s.strip() for s in only.split(",") if s.strip()}
    unknown = names - set(SERVERS) - set(CASES)
    if unknown:
        raise SystemExit(f"--only: unknown names {sorted(unknown)}")
    cases = names & set(CASES)
    servers = names & set(SERVERS)
    return ([c for c in CASES if not cases or c in cases],
            [s for s in SERVERS if not servers or s in servers])


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    cases, servers = selection(args.only)
    log_dir = Path(tempfile.mkdtemp(prefix="velmor-slow-readers-"))
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; velmor from "
          f"{args.velmor_python}; RSS of the serving process in MB, growth above its start; "
          f"CPU s from the clients' arrival to the end; fresh GET / every "
          f"{hh.PROBE_INTERVAL_S * 1000:.0f} ms; after = {args.settle:g} s after the clients left")
    print(f"{'case':<12} {'server':<10} {'start MB':>8} {'peak +MB':>9} {'after +MB':>10} "
          f"{'CPU s':>7} {'probes':>6} {'failed':>6} {'p50 ms':>7} {'max ms':>8} {'vs peer':>7}")
    for case in cases:
        peer = None
        for name in (PEER[case], "velmor"):
            if name in servers:
                outcome = run_case(case, name, args, log_dir)
                print_outcome(outcome, peer if name == "velmor" else None)
                peer = outcome if name != "velmor" else peer
    print(f"server logs: {log_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
