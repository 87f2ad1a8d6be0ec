#!/usr/bin/env python3
"""Honest HTTP/2 uploads must never be reset: many streams of large bodies, sent as fast as
flow control allows, to an application that pauses after each receive(). velmor beside
hypercorn, many runs of each layout and client behaviour.

Each run gets a fresh server serving bench/apps.py on 127.0.0.1 with its default settings
(the commands of bench/http1_bench.py: velmor with the access log off, hypercorn with one
uvloop worker). Layouts are CONNECTIONSxSTREAMSxBODY (`--layouts`, default
4x16x16MiB,4x50x4MiB,2x100x1MiB). Every stream is `POST /upload?size=N&crc32=HEX&pause=MS`:
the application reads the body as it arrives, sleeps MS (1) milliseconds after each
receive(), and answers 200 with "LENGTH CRC32" only when both match. Each body is a random
block repeated, every 4 KiB stamped with the stream's tag and its offset, so that a piece
lost, repeated, moved or taken from another stream changes its CRC-32.

One asyncio loop drives every connection of a run with the h2 library (client side, prior
knowledge). It waits for the server's SETTINGS, opens all of a connection's streams at
once (at most the server's MAX_CONCURRENT_STREAMS; the rest as others finish), follows
every WINDOW_UPDATE and SETTINGS change, acknowledges what it receives, and never sends
beyond a window. Client behaviours (`--clients`):

- `bursty`: each stream, whenever it has credit, sends all that its window and the
  connection's allow (frames of the server's SETTINGS_MAX_FRAME_SIZE) before it yields;
- `paced`: at most 256 KiB per stream per turn, 1 ms of sleep between turns;
- `staggered`: as bursty, the streams of a connection opened `--stagger-ms` (50) apart;
- `stalling`: as bursty, but right before a stream starts sending, the loop hashes that
  stream's body (SHA-256, `--stall-hashes` (2) times over, without yielding): the client
  reads nothing for hundreds of milliseconds between its streams. Every connection's
  streams are opened before any body starts, so the last stream waits for all the hashes
  before its own: keep their sum under the server's body-idle timeout (velmor's
  timeout_request_body_idle, 30 s), or the CANCEL resets it brings are that timeout's.
  A reset's line says how long its stream had gone without sending.

Printed per run: the streams answered 200, the others (status and answer), the streams the
server reset (RST_STREAM and its code), the GOAWAYs (code, last stream), the client's
errors, the wall time, the serving process's peak RSS growth above its value before the
run (VmRSS sampled every 50 ms), and for `stalling` how long the loop stalled. A run that
passes `--timeout` is a stall, printed with every stream still outstanding (bytes sent,
whether the server's window was zero). Then a table per layout, client and server. The
exit status is 1 when any velmor run had a reset, a GOAWAY, a bad or missing answer, a
client error or a stall.

    .venv/bin/python bench/h2_honest_uploads.py [--runs 12] [--only SERVERS,LAYOUTS,CLIENTS]
                                                [--layouts ...] [--clients ...]
                                                [--pause-ms 1] [--timeout 120]
                                                [--velmor-python PATH]
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import hashlib
import os
import statistics
import struct
import sys
import tempfile
import threading
import time
import zlib
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402

import hostile_held_input as held  # noqa: E402  (servers, RSS sampling, sizes, error names)

SERVERS = ("velmor", "hypercorn")
CLIENTS = ("bursty", "paced", "staggered", "stalling")
DEFAULT_LAYOUTS = "4x16x16MiB,4x50x4MiB,2x100x1MiB"
KiB, MiB = held.KiB, held.MiB

# A body is made a piece at a time, so that no body is ever held whole (a 4x16x16MiB run
# would otherwise hold 1 GiB in the client).
PIECE = 256 * KiB
STAMP = struct.Struct(">QQ")  # the stream's tag and the offset, at every 4 KiB
STAMP_EVERY = 4 * KiB
PACED_TURN = 256 * KiB
PACED_SLEEP_S = 0.001
CANCEL = 0x8


# ---- layouts and bodies -------------------------------------------------------------------

@dataclass(frozen=True)
class Layout:
    connections: int
    streams: int
    body: int
    text: str

    @classmethod
    def parse(cls, text: str) -> "Layout":
        parts = text.strip().split("x")
        if len(parts) != 3:
            raise ValueError(f"{text!r}: expected CONNECTIONSxSTREAMSxBODY, e.g. 4x16x16MiB")
        layout = cls(int(parts[0]), int(parts[1]), held.sizes(parts[2]), text.strip())
        if min(layout.connections, layout.streams, layout.body) <= 0:
            raise ValueError(f"{text!r}: every figure must be positive")
        return layout


@functools.lru_cache(maxsize=1)
def random_block() -> bytes:
    return os.urandom(PIECE)


def pieces(tag: int, size: int) -> Iterator[memoryview]:
    """The body of the upload `tag`, a piece at a time: the process's random block again
    and again, each 4 KiB stamped with `tag` and its offset in the body."""
    block = random_block()
    for start in range(0, size, PIECE):
        piece = bytearray(block[:min(PIECE, size - start)])
        for offset in range(0, len(piece) - STAMP.size + 1, STAMP_EVERY):
            STAMP.pack_into(piece, offset, tag, start + offset)
        yield memoryview(piece)


@functools.lru_cache(maxsize=None)
def crc_of(tag: int, size: int) -> str:
    crc = 0
    for piece in pieces(tag, size):
        crc = zlib.crc32(piece, crc)
    return f"{crc:08x}"


def tag_of(connection: int, stream: int) -> int:
    return connection << 32 | stream


# ---- what a run saw -------------------------------------------------------------------------

@dataclass(eq=False)
class Upload:
    """One stream's upload and what the server made of it."""
    conn: int
    tag: int
    size: int
    crc: str
    sid: int = 0
    sent: int = 0
    status: int | None = None
    answer: bytearray = field(default_factory=bytearray)
    ended: bool = False  # the response is complete
    reset: int | None = None  # the code of the server's RST_STREAM
    sent_at_reset: int = 0
    last_sent: float = 0.0  # when the stream was opened or last sent DATA
    quiet_at_reset: float = 0.0  # seconds without DATA on the stream when it was reset
    cut: str = ""  # why it ended otherwise (the connection ended, the run was stopped)
    done: asyncio.Event = field(default_factory=asyncio.Event)
    wake: asyncio.Event = field(default_factory=asyncio.Event)  # credit may have come

    @property
    def finished(self) -> bool:
        return self.ended or self.reset is not None or bool(self.cut)

    def expected_answer(self) -> bytes:
        return f"{self.size} {self.crc}\n".encode()

    @property
    def ok(self) -> bool:
        return self.ended and self.status == 200 and bytes(self.answer) == self.expected_answer()


@dataclass
class RunRecord:
    server: str
    layout: str
    client: str
    index: int
    streams: int = 0
    answered_ok: int = 0
    bad: list[str] = field(default_factory=list)  # answered, but not 200 with the right answer
    resets: dict[int, int] = field(default_factory=dict)  # code -> streams
    reset_streams: list[str] = field(default_factory=list)
    goaways: list[str] = field(default_factory=list)
    unanswered: list[str] = field(default_factory=list)  # neither answered nor reset
    errors: list[str] = field(default_factory=list)
    stalled: list[str] | None = None  # what was outstanding when the deadline passed
    rss_capped: bool = False
    seconds: float = 0.0
    rss_growth_mb: float = 0.0
    client_stalls: list[float] = field(default_factory=list)  # the stalling client's hashes

    @property
    def failed(self) -> bool:
        return bool(self.bad or self.resets or self.goaways or self.unanswered or self.errors
                    or self.stalled is not None or self.rss_capped)


# ---- the client ------------------------------------------------------------------------------

class Connection:
    """One HTTP/2 connection of a run and its uploads, driven from the run's asyncio loop."""

    def __init__(self, index: int, port: int, uploads: list[Upload], kind: str,
                 args: argparse.Namespace, record: RunRecord) -> None:
        self.index = index
        self.port = port
        self.uploads = uploads
        self.kind = kind
        self.args = args
        self.record = record
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding=None))
        self.by_sid: dict[int, Upload] = {}
        self.waiting: deque[Upload] = deque()
        self.settings_seen = asyncio.Event()
        self.opened = asyncio.Event()  # connected and its first streams opened, or failed
        self.began = time.monotonic()
        self.over = ""  # why the connection ended, once it has
        self.writer: asyncio.StreamWriter | None = None

    async def run(self, all_open: asyncio.Event) -> None:
        """Connects and opens the first streams; once every connection of the run has done
        as much (`all_open`), sends the bodies, until every upload has finished. Opening
        everything first keeps a stalling client's later connections from sitting without
        a stream (which a server may take for an idle connection) behind its first ones."""
        read_task = None
        try:
            reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
            self.began = time.monotonic()
            self.h2.initiate_connection()
            self.flush()
            read_task = asyncio.create_task(self.read(reader))
            settings = asyncio.create_task(self.settings_seen.wait())
            await asyncio.wait([settings, read_task], return_when=asyncio.FIRST_COMPLETED)
            settings.cancel()
            if not self.settings_seen.is_set():
                self.end(self.over or "no SETTINGS from the server")
            if self.over:
                return
            limit = min(self.h2.remote_settings.max_concurrent_streams, len(self.uploads))
            first = self.uploads[:limit]
            self.waiting.extend(self.uploads[limit:])
            if self.kind != "staggered":
                for upload in first:
                    self.open(upload)
                self.flush()
            self.opened.set()
            await all_open.wait()
            await asyncio.gather(*(self.work(upload, i) for i, upload in enumerate(first)))
            self.end("")
        finally:
            self.opened.set()
            if read_task is not None:
                read_task.cancel()
            if self.writer is not None:
                try:
                    if not self.over.startswith(("GOAWAY", "closed")):
                        self.h2.close_connection()
                        self.flush()
                except h2.exceptions.ProtocolError:
                    pass
                self.writer.close()
                try:
                    await asyncio.wait_for(self.writer.wait_closed(), 2)
                except (OSError, asyncio.TimeoutError):
                    pass

    def flush(self) -> None:
        data = self.h2.data_to_send()
        if data and not self.writer.is_closing():
            self.writer.write(data)

    def open(self, upload: Upload) -> None:
        upload.sid = self.h2.get_next_available_stream_id()
        upload.last_sent = time.monotonic()
        self.by_sid[upload.sid] = upload
        path = f"/upload?size={upload.size}&crc32={upload.crc}&pause={self.args.pause_ms:g}"
        self.h2.send_headers(upload.sid, [
            (b":method", b"POST"), (b":scheme", b"http"),
            (b":authority", f"127.0.0.1:{self.port}".encode()), (b":path", path.encode()),
            (b"content-type", b"application/octet-stream"),
            (b"content-length", str(upload.size).encode())])

    async def work(self, upload: Upload | None, position: int) -> None:
        """Sends `upload` and waits for its answer, then takes the next upload that waits
        for a stream, until none is left."""
        if self.kind == "staggered" and position:
            await asyncio.sleep(position * self.args.stagger_ms / 1000)
        while upload is not None:
            if self.over:
                upload.cut = upload.cut or self.over
                upload.done.set()
            else:
                try:
                    if not upload.sid:
                        self.open(upload)
                        self.flush()
                    await self.send(upload)
                except (OSError, h2.exceptions.ProtocolError) as e:
                    # After the server ended the connection, failing to send is its echo.
                    if not self.over:
                        self.record.errors.append(
                            f"c{self.index} s{upload.sid}: {type(e).__name__}: {e}")
                        self.end(f"client error ({type(e).__name__})")
                await upload.done.wait()
            upload = self.waiting.popleft() if self.waiting else None

    async def send(self, upload: Upload) -> None:
        if self.kind == "stalling":
            # What a client that hashes its files as it goes does to its own loop: nothing
            # is read (no WINDOW_UPDATE, no answer) while it hashes.
            began = time.monotonic()
            for _ in range(self.args.stall_hashes):
                digest = hashlib.sha256()
                for piece in pieces(upload.tag, upload.size):
                    digest.update(piece)
            self.record.client_stalls.append(time.monotonic() - began)
        paced = self.kind == "paced"
        source = pieces(upload.tag, upload.size)
        piece = memoryview(b"")
        while upload.sent < upload.size and not upload.finished and not self.over:
            window = self.h2.local_flow_control_window(upload.sid)
            if window <= 0:
                upload.wake.clear()
                await upload.wake.wait()
                continue
            budget = min(window, PACED_TURN) if paced else window
            while budget > 0 and upload.sent < upload.size:
                if not piece:
                    piece = next(source)
                n = min(len(piece), budget, self.h2.max_outbound_frame_size)
                self.h2.send_data(upload.sid, piece[:n], end_stream=upload.sent + n == upload.size)
                piece = piece[n:]
                upload.sent += n
                budget -= n
            upload.last_sent = time.monotonic()
            self.flush()
            await self.writer.drain()
            if paced:
                await asyncio.sleep(PACED_SLEEP_S)
        if upload.ended and upload.sent < upload.size and not upload.reset:
            # Answered before the whole body went: stop the rest, and free the stream.
            self.h2.reset_stream(upload.sid, CANCEL)
            self.flush()

    async def read(self, reader: asyncio.StreamReader) -> None:
        try:
            while True:
                data = await reader.read(1 << 16)
                if not data:
                    self.end("closed by the server")
                    return
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError as e:
                    self.record.errors.append(f"c{self.index}: protocol error: {e}")
                    self.end("protocol error")
                    return
                for event in events:
                    self.handle(event)
                self.flush()
        except OSError as e:
            self.end(f"closed by the server ({type(e).__name__})")

    def handle(self, event: h2.events.Event) -> None:
        upload = self.by_sid.get(getattr(event, "stream_id", 0) or 0)
        if isinstance(event, h2.events.RemoteSettingsChanged):
            self.settings_seen.set()
            self.wake_all()  # SETTINGS_INITIAL_WINDOW_SIZE may have changed every window
        elif isinstance(event, h2.events.WindowUpdated):
            if event.stream_id == 0:
                self.wake_all()
            elif upload:
                upload.wake.set()
        elif isinstance(event, h2.events.ResponseReceived) and upload:
            upload.status = int(dict(event.headers).get(b":status", b"0"))
        elif isinstance(event, h2.events.DataReceived):
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            if upload:
                upload.answer += event.data
        elif isinstance(event, h2.events.StreamEnded) and upload:
            upload.ended = True
            upload.done.set()
            upload.wake.set()
        elif isinstance(event, h2.events.StreamReset) and upload and event.remote_reset:
            upload.reset = event.error_code
            upload.sent_at_reset = upload.sent
            upload.quiet_at_reset = time.monotonic() - upload.last_sent
            upload.done.set()
            upload.wake.set()
        elif isinstance(event, h2.events.ConnectionTerminated):
            name = held.error_name(event.error_code)
            self.record.goaways.append(f"c{self.index}: GOAWAY {name}, last stream "
                                       f"{event.last_stream_id}, "
                                       f"{time.monotonic() - self.began:.2f} s after connecting")
            self.end(f"GOAWAY {name}")

    def wake_all(self) -> None:
        for upload in self.by_sid.values():
            upload.wake.set()

    def end(self, why: str) -> None:
        """The connection is over: whatever is unfinished will not finish."""
        if self.over:
            return
        self.over = why or "done"
        for upload in [*self.by_sid.values(), *self.waiting]:
            if not upload.finished:
                upload.cut = self.over
            upload.done.set()
            upload.wake.set()

    def outstanding(self) -> list[str]:
        """Each unfinished upload: what it sent, and whether the server's window was zero."""
        lines = []
        connection_window = self.h2.outbound_flow_control_window
        for upload in self.uploads:
            if upload.finished:
                continue
            where = f"c{self.index} s{upload.sid}" if upload.sid else f"c{self.index} (not opened)"
            state = f"{upload.sent / MiB:.2f}/{upload.size / MiB:.2f} MiB sent"
            if upload.sid and upload.sent == upload.size:
                state += ", all sent, no answer"
                if upload.status:
                    state += f" (status {upload.status})"
            elif upload.sid:
                try:
                    window = self.h2.local_flow_control_window(upload.sid)
                except h2.exceptions.StreamClosedError:
                    window = None
                if window is None:
                    state += ", stream closed"
                elif connection_window <= 0:
                    state += ", the connection's window zero"
                elif window <= 0:
                    state += ", the stream's window zero"
                else:
                    state += f", window {window:,}"
            lines.append(f"{where}: {state}")
        return lines


async def drive(port: int, layout: Layout, kind: str, args: argparse.Namespace,
                record: RunRecord, rss_tripped: threading.Event) -> None:
    connections = []
    for c in range(layout.connections):
        uploads = [Upload(c, tag_of(c, k), layout.body, crc_of(tag_of(c, k), layout.body))
                   for k in range(layout.streams)]
        connections.append(Connection(c, port, uploads, kind, args, record))
    all_open = asyncio.Event()

    async def open_all() -> None:
        await asyncio.gather(*(conn.opened.wait() for conn in connections))
        all_open.set()

    tasks = [asyncio.create_task(conn.run(all_open)) for conn in connections]
    opener = asyncio.create_task(open_all())

    async def watch_rss() -> None:
        while not rss_tripped.is_set():
            await asyncio.sleep(held.SAMPLE_S)

    watcher = asyncio.create_task(watch_rss())
    deadline = time.monotonic() + args.timeout
    pending = set(tasks)
    while pending and not watcher.done():
        _, pending = await asyncio.wait(pending | {watcher},
                                        timeout=max(0.0, deadline - time.monotonic()),
                                        return_when=asyncio.FIRST_COMPLETED)
        pending.discard(watcher)
        if time.monotonic() >= deadline:
            break
    if pending:
        if rss_tripped.is_set():
            record.rss_capped = True
        else:
            record.stalled = [line for conn in connections for line in conn.outstanding()]
        for task in pending:
            task.cancel()
    watcher.cancel()
    opener.cancel()
    for task, conn in zip(tasks, connections):
        try:
            await task
        except asyncio.CancelledError:
            pass
        except Exception as e:  # connect failures and the like: the client's own
            record.errors.append(f"c{conn.index}: {type(e).__name__}: {e}")
    for conn in connections:
        for upload in conn.uploads:
            tally(record, upload)


def tally(record: RunRecord, upload: Upload) -> None:
    record.streams += 1
    where = f"c{upload.conn} s{upload.sid}" if upload.sid else f"c{upload.conn} (not opened)"
    if upload.ok:
        record.answered_ok += 1
    elif upload.reset is not None:
        name = held.error_name(upload.reset)
        record.resets[upload.reset] = record.resets.get(upload.reset, 0) + 1
        record.reset_streams.append(f"{where}: {name} at {upload.sent_at_reset / MiB:.2f}/"
                                    f"{upload.size / MiB:.2f} MiB sent, after "
                                    f"{upload.quiet_at_reset:.2f} s without sending")
    elif upload.ended:
        record.bad.append(f"{where}: status {upload.status}, answer {bytes(upload.answer)[:80]!r} "
                          f"(expected {upload.expected_answer()!r})")
    elif record.stalled is None:
        record.unanswered.append(f"{where}: {upload.cut or 'no answer'} at "
                                 f"{upload.sent / MiB:.2f}/{upload.size / MiB:.2f} MiB sent")


def start_server(name: str, log_dir: Path, velmor_python: str, attempts: int = 3):
    """The benchmarks' server start, tried again a few seconds later when the server did not
    come up: a long series of runs on a shared machine can meet a build being installed."""
    for attempt in range(attempts):
        try:
            return held.start_server(name, log_dir, velmor_python)
        except RuntimeError as e:
            if attempt + 1 == attempts:
                raise
            print(f"{name} did not start ({str(e).splitlines()[-1][:100]}); trying again",
                  flush=True)
            time.sleep(5)


def run_once(name: str, layout: Layout, kind: str, index: int, args: argparse.Namespace,
             logs: Path) -> RunRecord:
    record = RunRecord(name, layout.text, kind, index)
    for c in range(layout.connections):  # made before the clock starts, and kept
        for k in range(layout.streams):
            crc_of(tag_of(c, k), layout.body)
    log_dir = logs / f"{name}-{layout.text}-{kind}-{index}"
    log_dir.mkdir(parents=True, exist_ok=True)
    server = start_server(name, log_dir, args.velmor_python)
    try:
        pid = held.serving_pid(server)
        time.sleep(0.2)  # let the start-up settle
        start_kib = held.vm_kib(pid)
        tripped = threading.Event()
        sampler = held.Sampler(pid, int(args.rss_limit_mb * 1024), tripped)
        sampler.start()
        began = time.monotonic()
        try:
            asyncio.run(drive(server.port, layout, kind, args, record, tripped))
        finally:
            record.seconds = time.monotonic() - began
            sampler.done.set()
            sampler.join()
        record.rss_growth_mb = (max(sampler.peak(), start_kib) - start_kib) / 1024
    finally:
        held.stop_server(server)
    return record


# ---- printing -----------------------------------------------------------------------------

def codes_text(resets: dict[int, int]) -> str:
    return ", ".join(f"{held.error_name(code)} {n}" for code, n in sorted(resets.items())) or "none"


def print_run(r: RunRecord, runs: int) -> None:
    stall = f"; loop stalls {statistics.median(r.client_stalls):.2f} s median, " \
            f"{max(r.client_stalls):.2f} s longest" if r.client_stalls else ""
    verdict = "STALL" if r.stalled is not None else "FAIL" if r.failed else "ok"
    print(f"{r.server:<10} {r.layout:<12} {r.client:<10} {r.index + 1:>3}/{runs:<3} {verdict:<5} "
          f"{r.answered_ok}/{r.streams} answered 200; resets: {codes_text(r.resets)}; "
          f"GOAWAY: {len(r.goaways) or 'none'}; {r.seconds:.2f} s; RSS peak "
          f"+{r.rss_growth_mb:,.0f} MB{stall}", flush=True)
    details = [("reset", r.reset_streams), ("GOAWAY", r.goaways), ("bad answer", r.bad),
               ("unanswered", r.unanswered), ("client error", r.errors),
               ("outstanding at the deadline", r.stalled or [])]
    if r.rss_capped:
        print(f"{'':8}stopped: the server passed the RSS limit")
    for label, lines in details:
        for line in lines:
            print(f"{'':8}{label}: {line}", flush=True)


def print_summary(records: list[RunRecord]) -> None:
    groups: dict[tuple[str, str, str], list[RunRecord]] = {}
    for r in records:
        groups.setdefault((r.layout, r.client, r.server), []).append(r)
    print()
    print(f"{'layout':<12} {'client':<10} {'server':<10} {'runs':>4} {'failed':>6} {'reset':>5} "
          f"{'goaway':>6} {'bad':>4} {'stall':>5} {'error':>5}  {'median s':>8} {'worst s':>7} "
          f"{'RSS +MB':>7}  resets by code")
    for (layout, client, server), rs in groups.items():
        resets: dict[int, int] = {}
        for r in rs:
            for code, n in r.resets.items():
                resets[code] = resets.get(code, 0) + n
        seconds = [r.seconds for r in rs]
        print(f"{layout:<12} {client:<10} {server:<10} {len(rs):>4} "
              f"{sum(r.failed for r in rs):>6} {sum(bool(r.resets) for r in rs):>5} "
              f"{sum(bool(r.goaways) for r in rs):>6} {sum(bool(r.bad) for r in rs):>4} "
              f"{sum(r.stalled is not None for r in rs):>5} "
              f"{sum(bool(r.errors or r.unanswered) for r in rs):>5}  "
              f"{statistics.median(seconds):>8.2f} {max(seconds):>7.2f} "
              f"{max(r.rss_growth_mb for r in rs):>7,.0f}  {codes_text(resets)}", flush=True)


# ---- main ---------------------------------------------------------------------------------

def names(text: str) -> list[str]:
    return [s.strip() for s in text.split(",") if s.strip()]


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--layouts", default=DEFAULT_LAYOUTS,
                   help="CONNECTIONSxSTREAMSxBODY, comma-separated")
    p.add_argument("--clients", default=",".join(CLIENTS), help=f"of {', '.join(CLIENTS)}")
    p.add_argument("--only", default="", help="servers, layouts and/or clients to run")
    p.add_argument("--runs", type=int, default=12, help="runs per layout, client and server")
    p.add_argument("--pause-ms", type=float, default=1.0,
                   help="the application's pause after each receive()")
    p.add_argument("--timeout", type=float, default=120.0, help="seconds a run may take")
    p.add_argument("--stagger-ms", type=float, default=50.0,
                   help="between a staggered client's streams")
    p.add_argument("--stall-hashes", type=int, default=2,
                   help="times the stalling client hashes each body before sending it")
    p.add_argument("--rss-limit-mb", type=float, default=1800.0,
                   help="stop a run once the server's RSS passes this")
    p.add_argument("--velmor-python", default=sys.executable, help="the Python that runs velmor")
    p.add_argument("--logs", default="",
                   help="where the servers' logs go (default: a new temporary directory)")
    args = p.parse_args(argv)
    args.velmor_python = os.path.abspath(args.velmor_python)  # the server runs in bench/
    try:
        layouts = [Layout.parse(t) for t in names(args.layouts)]
    except ValueError as e:
        p.error(f"--layouts: {e}")
    clients = names(args.clients)
    if set(clients) - set(CLIENTS):
        p.error(f"--clients: unknown {sorted(set(clients) - set(CLIENTS))}")
    only = set(names(args.only))
    unknown = only - set(SERVERS) - set(CLIENTS) - {layout.text for layout in layouts}
    if unknown:
        p.error(f"--only: unknown names {sorted(unknown)}")
    servers = [s for s in SERVERS if not (only & set(SERVERS)) or s in only]
    clients = [c for c in clients if not (only & set(CLIENTS)) or c in only]
    layout_names = {layout.text for layout in layouts}
    layouts = [layout for layout in layouts if not (only & layout_names) or layout.text in only]
    logs = Path(args.logs) if args.logs else Path(tempfile.mkdtemp(prefix="velmor-h2-uploads-"))
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; velmor from "
          f"{args.velmor_python}; application pause {args.pause_ms:g} ms per receive(); "
          f"{args.runs} runs each, {args.timeout:g} s deadline per run")
    records = []
    for layout in layouts:
        for kind in clients:
            for server in servers:
                for i in range(args.runs):
                    record = run_once(server, layout, kind, i, args, logs)
                    print_run(record, args.runs)
                    records.append(record)
    if records:
        print_summary(records)
    print(f"server logs: {logs}")
    return 1 if any(r.failed for r in records if r.server == "velmor") else 0


if __name__ == "__main__":
    sys.exit(main())
