#!/usr/bin/env python3
"""Clients that send their input in the smallest pieces the protocols allow, so that what the
server holds for them costs more than the bytes it is charged for: the serving process's
memory beside the bytes sent. velmor beside a peer from the same run, on 127.0.0.1, bounded
in time.

A fresh server per attack serves bench/hostile_ws.py's application with its default
settings (velmor: access log off, run by `--velmor-python`, so that two builds can be
compared; hypercorn: one uvloop worker; uvicorn: `--ws websockets`). Attacks and peers:

- `h2-tiny` (hypercorn): one HTTP/2 connection opens --tiny-streams streams `POST /readonce`
  (an application that takes one receive() and then sleeps) and sends --tiny-bytes of body
  on them in turn, in DATA frames of one byte each, as far as the server's credit allows,
  and holds its connection until --tiny-seconds have passed.
- `h2-tiny-many` (hypercorn): --tiny-connections connections do the same with one stream
  and --tiny-many-bytes each.
- `h2-paced` (hypercorn): --paced-connections connections each open `POST /park` (an
  application that never reads) and send 64-byte DATA frames one at a time, --paced-gap-ms
  apart, so that the server reads each frame on its own, for --paced-seconds.
- `h1-chunk-ext` (uvicorn): --ext-connections HTTP/1.1 connections each send `POST /park`
  with a chunked body of one-byte chunks, each behind a chunk extension of --ext-size bytes,
  as fast as their sockets take them, for --ext-seconds.
- `ws-trickle-h1` (uvicorn) and `ws-trickle-h2` (hypercorn): one WebSocket session on
  `/echo` (over HTTP/1.1, or an extended CONNECT over HTTP/2) sends one text frame of
  --trickle-h1-bytes (--trickle-h2-bytes) bytes, one byte per write over HTTP/1.1, in
  64-byte DATA frames over HTTP/2, answering the server's pings, and then waits for its
  echo. With --ws-ping S the server pings every S seconds and gives a pong S seconds (velmor
  and uvicorn), so that a long trickle shows whether the session outlives its keepalive
  while the client is in the middle of its frame.

Printed for each attack and server: the bytes the clients sent, the serving process's peak
RSS growth above its value before the attack and its growth --settle seconds after the
clients left, the fresh `GET /` requests a second client timed meanwhile (one every 75 ms on
a new HTTP/1.1 connection), and the attack's own figures (streams reset, connections ended,
whether the trickled frame's echo came back).

    .venv/bin/python bench/held_input_costs.py [--only KINDS,SERVERS] [--velmor-python PATH]
                                               [--settle 5] [sizes: see --help]
"""

from __future__ import annotations

import argparse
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

import hostile_held_input as held  # noqa: E402  (HTTP/2 frames, sampler, prober, sizes)
import hostile_ws  # noqa: E402  (the application, WebSocket frames, fresh GETs)
import ws_unfinished  # noqa: E402  (servers, WebSocket sessions over either protocol)

KiB, MiB = held.KiB, held.MiB
MP = held.MP
KINDS = ("h2-tiny", "h2-tiny-many", "h2-paced", "h1-chunk-ext", "ws-trickle-h1", "ws-trickle-h2")
PEERS = {"h2-tiny": ("velmor", "hypercorn"), "h2-tiny-many": ("velmor", "hypercorn"),
         "h2-paced": ("velmor", "hypercorn"), "h1-chunk-ext": ("velmor", "uvicorn"),
         "ws-trickle-h1": ("velmor", "uvicorn"), "ws-trickle-h2": ("velmor", "hypercorn")}
SERVERS = ("velmor", "uvicorn", "hypercorn")


# ---- HTTP/2 senders --------------------------------------------------------------------------

class H2Sender:
    """One HTTP/2 connection with `streams` streams whose bodies go out in frames of `piece`
    bytes, in turn, within the credit the server gives: all at once, or one frame every
    `gap` seconds; `total` bytes in all."""

    def __init__(self, port: int, path: str, piece: int, total: int, gap: float = 0.0,
                 streams: int = 1) -> None:
        self.sock = held.connect(port)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        block = held.request_block("POST", path, f"127.0.0.1:{port}")
        self.ids = [2 * i + 1 for i in range(streams)]
        self.sock.sendall(held.CLIENT_START + b"".join(
            held.frame(held.HEADERS, held.END_HEADERS, sid, block) for sid in self.ids))
        self.sock.setblocking(False)
        self.reader = held.FrameReader()
        self.conn_window = self.initial = held.DEFAULT_WINDOW
        self.windows = {sid: held.DEFAULT_WINDOW for sid in self.ids}
        self.units = {sid: held.frame_head(held.DATA, 0, sid, piece) + b"x" * piece
                      for sid in self.ids}
        self.piece, self.total, self.gap = piece, total, gap
        self.sent = 0
        self.turn = 0
        self.out = b""
        self.next_at = 0.0
        self.ended = ""

    def on_readable(self, stats: dict) -> None:
        try:
            data = self.sock.recv(1 << 16)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.ended = self.ended or "closed"
            return
        for kind, flags, stream, payload in self.reader.feed(data):
            if kind == held.SETTINGS and not flags & held.ACK:
                settings = held.parse_settings(payload)
                if held.INITIAL_WINDOW_SIZE in settings:
                    delta = settings[held.INITIAL_WINDOW_SIZE] - self.initial
                    self.initial = settings[held.INITIAL_WINDOW_SIZE]
                    for sid in self.windows:
                        self.windows[sid] += delta
                self.out += held.SETTINGS_ACK
            elif kind == held.WINDOW_UPDATE:
                increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
                if stream == 0:
                    self.conn_window += increment
                elif stream in self.windows:
                    self.windows[stream] += increment
            elif kind == held.PING and not flags & held.ACK:
                self.out += held.frame(held.PING, held.ACK, 0, payload)
            elif kind == held.RST_STREAM:
                stats["streams_reset"] += 1
                self.windows.pop(stream, None)
            elif kind == held.GOAWAY:
                self.ended = f"GOAWAY {held.error_name(held.goaway_fields(payload)[1])}"
        if not self.windows:
            self.ended = self.ended or "every stream reset"

    def on_writable(self, now: float, stats: dict) -> None:
        if not self.out and not self.ended and self.sent < self.total and now >= self.next_at:
            budget = 256 * KiB if not self.gap else self.piece
            parts = []
            ids = list(self.windows)
            for i in range(len(ids)):
                sid = ids[(self.turn + i) % len(ids)]
                room = min(self.conn_window, self.windows[sid], self.total - self.sent, budget)
                frames = room // self.piece
                if frames:
                    parts.append(self.units[sid] * frames)
                    n = frames * self.piece
                    self.conn_window -= n
                    self.windows[sid] -= n
                    self.sent += n
                    budget -= n
                    stats["body_bytes"] += n
                    if self.gap:
                        self.turn = (self.turn + i + 1) % len(ids)
                        break
            self.out = b"".join(parts)
            self.next_at = now + self.gap
        if self.out:
            try:
                self.out = self.out[self.sock.send(self.out):]
            except BlockingIOError:
                pass
            except OSError:
                self.ended = self.ended or "closed"


def h2_senders(port: int, path: str, count: int, piece: int, total: int, gap: float, until: float,
               stop, results, streams: int = 1) -> None:
    stats = {"connections": 0, "ended_by_server": 0, "streams_reset": 0, "body_bytes": 0}
    senders: list[H2Sender] = []
    for _ in range(count):
        try:
            senders.append(H2Sender(port, path, piece, total, gap, streams))
            stats["connections"] += 1
        except OSError:
            pass
    selector = selectors.DefaultSelector()
    for s in senders:
        selector.register(s.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, s)
    try:
        while time.monotonic() < until and not stop.is_set():
            if all(s.ended for s in senders):
                break
            for key, ready in selector.select(min(0.05, gap) if gap else 0.05):
                s: H2Sender = key.data
                if s.ended:
                    continue
                if ready & selectors.EVENT_READ:
                    s.on_readable(stats)
                if ready & selectors.EVENT_WRITE:
                    s.on_writable(time.monotonic(), stats)
                if s.ended:
                    stats["ended_by_server"] += 1
                    selector.unregister(s.sock)
    finally:
        selector.close()
        for s in senders:
            s.sock.close()
        results.put(stats)


# ---- HTTP/1.1 chunk extensions ------------------------------------------------------------------

def chunk_ext_sender(port: int, count: int, ext: int, until: float, stop, results) -> None:
    stats = {"connections": 0, "ended_by_server": 0, "chunks": 0}
    head = (f"POST /park HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    chunk = b"1;" + b"e" * ext + b"\r\nx\r\n"
    block = chunk * max(1, (64 * KiB) // len(chunk))
    selector = selectors.DefaultSelector()
    socks = []
    for _ in range(count):
        try:
            sock = held.connect(port)
        except OSError:
            continue
        sock.sendall(head)
        sock.setblocking(False)
        socks.append(sock)
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, [memoryview(block)])
        stats["connections"] += 1
    try:
        while time.monotonic() < until and not stop.is_set() and selector.get_map():
            for key, ready in selector.select(0.05):
                sock, pending = key.fileobj, key.data
                if ready & selectors.EVENT_READ:
                    try:
                        gone = sock.recv(1 << 16) == b""
                    except BlockingIOError:
                        gone = False
                    except OSError:
                        gone = True
                    if gone:
                        stats["ended_by_server"] += 1
                        selector.unregister(sock)
                        continue
                if ready & selectors.EVENT_WRITE:
                    try:
                        n = sock.send(pending[0])
                    except BlockingIOError:
                        n = 0
                    except OSError:
                        stats["ended_by_server"] += 1
                        selector.unregister(sock)
                        continue
                    stats["chunks"] += n // len(chunk)
                    pending[0] = pending[0][n:] or memoryview(block)
    finally:
        selector.close()
        for sock in socks:
            sock.close()
        results.put(stats)


# ---- WebSocket trickles ----------------------------------------------------------------------------

def ws_trickle(protocol: str, port: int, size: int, until: float, stop, results) -> None:
    """One text frame of `size` bytes, a byte per write (HTTP/1.1) or in 64-byte DATA frames
    (HTTP/2), pings answered; then its echo awaited."""
    stats = {"body_bytes": 0, "echo": "none", "ended": ""}
    frame = hostile_ws.masked(0x1, b"t" * size)
    try:
        session = ws_unfinished.open_session(protocol, port)
    except OSError as e:
        stats["ended"] = f"not opened: {e}"[:60]
        results.put(stats)
        return
    session.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    piece = 1
    if protocol == "h2":
        session.conn.max_outbound_frame_size = 64  # every DATA frame carries 64 bytes
        piece = 64
    view = memoryview(frame)
    sent = 0
    echo: list[bytes] = []
    try:
        while time.monotonic() < until and not stop.is_set():
            if sent < len(frame):
                # A piece per write (over HTTP/2 a DATA frame per write, as the windows
                # allow); a control frame goes between frames only, so pongs wait.
                if protocol == "h1":
                    try:
                        sent += session.sock.send(view[sent:sent + 1])
                    except BlockingIOError:
                        pass
                    except OSError as e:
                        stats["ended"] = type(e).__name__
                        break
                elif not session.queue:
                    session.write(bytes(view[sent:sent + piece]))
                    sent += piece
                    if sent // piece % 16 == 0:
                        time.sleep(0.0005)  # so that the server reads a few frames at a time
            frames = session.pump(0 if sent < len(frame) else 0.05)
            for head, payload in frames:
                opcode = head & 0x0F
                if opcode == 0x9:
                    if protocol == "h2" or sent >= len(frame):
                        session.write(hostile_ws.masked(0xA, payload))
                elif opcode == 0x8:
                    stats["ended"] = f"closed {ws_unfinished.close_code(payload)}"
                elif opcode in (0x0, 0x1, 0x2):
                    echo.append(payload)
                    if head & 0x80:
                        stats["echo"] = "whole" if sum(map(len, echo)) == size else "wrong"
            if session.ended and not stats["ended"]:
                stats["ended"] = session.ended
            if stats["ended"] or stats["echo"] != "none":
                break
        stats["body_bytes"] = min(sent, len(frame)) if protocol == "h1" else session.sent
    finally:
        session.close()
        results.put(stats)


# ---- one attack --------------------------------------------------------------------------------

def attack_seconds(kind: str, args: argparse.Namespace) -> float:
    return {"h2-tiny": args.tiny_seconds, "h2-tiny-many": args.tiny_seconds,
            "h2-paced": args.paced_seconds, "h1-chunk-ext": args.ext_seconds,
            "ws-trickle-h1": args.trickle_seconds, "ws-trickle-h2": args.trickle_seconds}[kind]


def launch(kind: str, port: int, args: argparse.Namespace, until: float, stop, results) -> list:
    procs = []

    def spawn(target, *a) -> None:
        p = MP.Process(target=target, args=a, daemon=True)
        p.start()
        procs.append(p)

    readonce = f"/readonce?{attack_seconds(kind, args) + args.settle + 30:g}"
    park = f"/park?{attack_seconds(kind, args) + args.settle + 30:g}"
    if kind == "h2-tiny":
        spawn(h2_senders, port, readonce, 1, 1, args.tiny_bytes, 0.0, until, stop, results,
              args.tiny_streams)
    elif kind == "h2-tiny-many":
        for share in held.split(args.tiny_connections, 4):
            spawn(h2_senders, port, readonce, share, 1, args.tiny_many_bytes, 0.0, until, stop,
                  results)
    elif kind == "h2-paced":
        for share in held.split(args.paced_connections, 4):
            spawn(h2_senders, port, park, share, 64, 1 << 40, args.paced_gap_ms / 1000, until,
                  stop, results)
    elif kind == "h1-chunk-ext":
        for share in held.split(args.ext_connections, 4):
            spawn(chunk_ext_sender, port, share, args.ext_size, until, stop, results)
    else:
        protocol = kind.rsplit("-", 1)[1]
        size = args.trickle_h1_bytes if protocol == "h1" else args.trickle_h2_bytes
        spawn(ws_trickle, protocol, port, size, until, stop, results)
    return procs


def server_command(name: str, port: int, args: argparse.Namespace) -> list[str]:
    cmd = ws_unfinished.server_command(name, port, args.velmor_python)
    if args.ws_ping and name in ("velmor", "uvicorn"):
        ping = f"{args.ws_ping:g}"
        cmd += (["--websocket-ping-interval", ping, "--websocket-ping-timeout", ping]
                if name == "velmor" else ["--ws-ping-interval", ping, "--ws-ping-timeout", ping])
    return cmd


class Serving(ws_unfinished.Serving):
    """ws_unfinished.py's fresh server, with this script's server options."""

    def __init__(self, name: str, args: argparse.Namespace, log_dir: Path) -> None:
        self.name = name
        self.port = ws_unfinished.driver.free_port()
        self.server = ws_unfinished.driver.Server(server_command(name, self.port, args), self.port,
                                                  log_dir / f"{name}-{self.port}.log")


def run_attack(kind: str, name: str, args: argparse.Namespace, logs: Path) -> dict:
    serving = Serving(name, args, logs)
    with serving:
        port, pid = serving.port, serving.pid
        stop = MP.Event()
        results = MP.Queue()
        time.sleep(0.3)
        start_kib = held.vm_kib(pid)
        sampler = held.Sampler(pid, start_kib + args.rss_limit_mb * 1024, stop)
        prober = held.Prober(port, hostile_ws.fresh_get)
        sampler.start()
        prober.start()
        start = time.monotonic()
        procs = launch(kind, port, args, start + attack_seconds(kind, args), stop, results)
        parts = []
        deadline = start + attack_seconds(kind, args) + 30
        while len(parts) < len(procs) and time.monotonic() < deadline:
            try:
                parts.append(results.get(timeout=0.2))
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
        prober.done.set()
        sampler.done.set()
        prober.join()
        sampler.join()
        after_kib = sampler.value_at(ended + args.settle) or held.vm_kib(pid)
        return {"kind": kind, "server": name, "seconds": ended - start,
                "peak_mb": (max(sampler.peak(), start_kib) - start_kib) / 1024,
                "after_mb": (after_kib - start_kib) / 1024, "capped": sampler.tripped,
                "gets": prober.latencies, "get_failures": prober.failures,
                "figures": held.merge(parts)}


def describe(r: dict) -> str:
    f = r["figures"]
    sent = f.get("body_bytes", 0)
    extra = []
    if "chunks" in f:
        extra.append(f"{f['chunks']:,} one-byte chunks sent")
    if f.get("streams_reset"):
        extra.append(f"{f['streams_reset']} streams reset")
    if f.get("ended_by_server"):
        extra.append(f"{f['ended_by_server']} connections ended by the server")
    if "echo" in f:
        extra.append(f"echo: {f['echo']}" + (f", session ended: {f['ended']}" if f.get("ended") else ""))
    gets = r["gets"]
    get_text = (f"GET / median {statistics.median(gets) * 1e3:.1f} ms, max {max(gets) * 1e3:.1f} ms, "
                f"{r['get_failures']} failed" if gets else "no GET / answered")
    capped = " (stopped at the RSS limit)" if r["capped"] else ""
    return (f"{r['kind']:14} {r['server']:9} sent {sent / 1e6:8.2f} MB in {r['seconds']:5.1f} s; "
            f"RSS growth peak {r['peak_mb']:7.1f} MB{capped}, after {r['after_mb']:6.1f} MB; "
            f"{get_text}; {'; '.join(extra) or '-'}")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--only", default="", help=f"kinds and/or servers ({', '.join(KINDS + SERVERS)})")
    p.add_argument("--velmor-python", default=sys.executable)
    p.add_argument("--settle", type=float, default=5.0)
    p.add_argument("--rss-limit-mb", type=int, default=1800)
    p.add_argument("--tiny-bytes", type=held.sizes, default=16 * MiB)
    p.add_argument("--tiny-streams", type=int, default=16)
    p.add_argument("--tiny-connections", type=int, default=200)
    p.add_argument("--tiny-many-bytes", type=held.sizes, default=64 * KiB)
    p.add_argument("--tiny-seconds", type=float, default=10.0)
    p.add_argument("--paced-connections", type=int, default=16)
    p.add_argument("--paced-gap-ms", type=float, default=2.0)
    p.add_argument("--paced-seconds", type=float, default=12.0)
    p.add_argument("--ext-connections", type=int, default=100)
    p.add_argument("--ext-size", type=int, default=16_000)
    p.add_argument("--ext-seconds", type=float, default=5.0)
    p.add_argument("--trickle-h1-bytes", type=held.sizes, default=400_000)
    p.add_argument("--trickle-h2-bytes", type=held.sizes, default=1_460_000)
    p.add_argument("--trickle-seconds", type=float, default=60.0)
    p.add_argument("--ws-ping", type=float, default=0.0,
                   help="the WebSocket ping interval and timeout (velmor, uvicorn); 0: defaults")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")]))
    only = {w for w in args.only.split(",") if w}
    kinds = [k for k in KINDS if k in only] or list(KINDS)
    servers = [s for s in SERVERS if s in only] or list(SERVERS)
    with tempfile.TemporaryDirectory(prefix="held-costs-") as logs:
        for kind in kinds:
            for name in PEERS[kind]:
                if name in servers:
                    print(describe(run_attack(kind, name, args, Path(logs))), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
