"""HTTP/2 request bodies held for applications that have not taken them: how much a
connection may hold (its window plus its allowance, whatever its streams' windows allow),
what a connection does while the process holds as much input as it may (it takes no more,
except for a stream whose application reads), and that a client leaving such a paused
connection is noticed and what was held for it dropped."""

from __future__ import annotations

import fcntl
import socket
import struct
import time
from pathlib import Path

import pytest
from hyperframe import frame as hf

from h2frames import (DEFAULT_WINDOW, INITIAL_WINDOW_SIZE, PING, H2Client, data, frame,
                      request_headers)

APP = "apps.held_input:app"
MiB = 1024 * 1024
WINDOW = 16 * MiB  # the connection and stream windows the server announces
ALLOWANCE = 4 * MiB  # kConnectionHeldAllowance
BOUND = 20 * MiB  # kHeldInputBound: what the process holds beyond its holders' floors
CHUNK = 16_384


def rss_mb(server) -> float:
    for line in Path(f"/proc/{server.serving_pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def sockets(server) -> int:
    """The serving process's open sockets."""
    count = 0
    for fd in Path(f"/proc/{server.serving_pid}/fd").iterdir():
        try:
            count += fd.readlink().name.startswith("socket:")
        except OSError:
            pass
    return count


class Parker:
    """One HTTP/2 connection whose streams POST bodies as far as the server's flow-control
    windows allow (the credit the server gives is learned with a PING round trip)."""

    def __init__(self, server, paths: list[str]):
        self.sock = server.connect()
        self.client = H2Client(self.sock)
        self.client.handshake()
        initial = self.client.server_settings.get(INITIAL_WINDOW_SIZE, DEFAULT_WINDOW)
        self.connection_window = DEFAULT_WINDOW  # the server's WINDOW_UPDATE follows
        self.ids = [2 * i + 1 for i in range(len(paths))]
        self.windows = {sid: initial for sid in self.ids}
        self.sent = 0
        self.pings = 0
        self.client.send(*(self.client.headers(sid, request_headers(path, "POST"), end_stream=False)
                           for sid, path in zip(self.ids, paths)))

    def sync(self, timeout: float = 3.0) -> bool:
        """Whether the server answered a PING within `timeout`; the credit it gave before
        is counted."""
        self.pings += 1
        payload = struct.pack(">Q", self.pings)
        self._send(frame(PING, 0, 0, payload))
        deadline = time.monotonic() + timeout
        while True:
            try:
                f = self.client.next_frame(timeout=max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                return False
            if f is None:
                return False
            if isinstance(f, hf.WindowUpdateFrame):
                if f.stream_id == 0:
                    self.connection_window += f.window_increment
                elif f.stream_id in self.windows:
                    self.windows[f.stream_id] += f.window_increment
            elif isinstance(f, hf.PingFrame) and "ACK" in f.flags and f.opaque_data == payload:
                return True

    def fill(self, cap: int, stream_ids=None) -> int:
        """Sends DATA on the streams in turn while the windows allow, up to `cap` bytes in
        all, until the server gives no more credit or stops reading; returns the bytes
        sent."""
        ids = list(stream_ids or self.ids)
        while self.sent < cap:
            batch = []
            size = 0
            progressed = True
            while progressed and size < MiB and self.sent + size < cap:
                progressed = False
                for sid in ids:
                    if self.connection_window < CHUNK or self.windows[sid] < CHUNK:
                        continue
                    batch.append(data(sid, b"x" * CHUNK, end=False))
                    self.connection_window -= CHUNK
                    self.windows[sid] -= CHUNK
                    size += CHUNK
                    progressed = True
            if batch:
                if not self._send(b"".join(batch)):
                    return self.sent  # the server stopped reading
                self.sent += size
                continue
            before = (self.connection_window, sum(self.windows[sid] for sid in ids))
            if not self.sync() or before == (self.connection_window, sum(self.windows[sid] for sid in ids)):
                break
        return self.sent

    def send_body(self, sid: int, size: int) -> None:
        """`size` bytes and the end of the body on `sid`, within its windows (no credit is
        waited for)."""
        frames = [data(sid, b"u" * CHUNK, end=False) for _ in range(size // CHUNK - 1)]
        frames.append(data(sid, b"u" * CHUNK, end=True))
        self.connection_window -= size
        self.windows[sid] -= size
        assert self._send(b"".join(frames), timeout=30), "the body was not taken"

    def _send(self, raw: bytes, timeout: float = 3.0) -> bool:
        self.sock.settimeout(timeout)
        try:
            self.sock.sendall(raw)
        except (socket.timeout, TimeoutError):
            return False
        return True

    def reset(self) -> None:
        """Leaves with a reset, as a client that is gone without closing in order."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def park(server, connections: int, streams: int = 16) -> list[Parker]:
    """`connections` connections whose `streams` streams each post to an application that
    never takes its body, each as far as the server lets it."""
    parkers = [Parker(server, ["/park"] * streams) for _ in range(connections)]
    for p in parkers:
        p.fill(cap=3 * WINDOW)
    return parkers


def test_a_connection_holds_at_most_its_window_plus_the_allowance(server_factory):
    server = server_factory(APP)
    start = rss_mb(server)
    # 16 streams of 16 MiB windows each: the old credit let the connection park 256 MiB.
    # One connection's window and allowance fit under the process's bound.
    (p,) = park(server, connections=1)
    assert WINDOW < p.sent <= WINDOW + ALLOWANCE, p.sent
    assert p.sync(), "under the process's bound a connection keeps reading"
    assert rss_mb(server) - start < (WINDOW + ALLOWANCE) / MiB + 64


def test_over_the_bound_an_application_that_reads_still_gets_its_body(server_factory):
    server = server_factory(APP)
    parkers = park(server, connections=4)
    assert sum(p.sent for p in parkers) > BOUND
    assert not parkers[0].sync(timeout=1), "the process is over its bound: parked connections pause"
    # A connection that parks more than its floor, and uploads to an application that reads.
    mixed = Parker(server, ["/park", "/upload"])
    mixed.fill(cap=MiB, stream_ids=[1])
    mixed.send_body(3, 8 * MiB)
    response = mixed.client.response(3, timeout=30)
    assert (response.status, response.body) == (200, str(8 * MiB).encode())
    # A fresh request on another connection is answered.
    fresh = H2Client(server.connect())
    fresh.handshake()
    fresh.send(fresh.headers(1, request_headers("/")))
    assert fresh.response(1).body == b"hello"


def test_a_paused_connection_whose_client_leaves_is_closed_and_its_input_dropped(server_factory):
    server = server_factory(APP)
    listening = sockets(server)
    parkers = park(server, connections=4)
    assert not parkers[0].sync(timeout=1), "the process is over its bound: parked connections pause"
    for p in parkers:
        p.reset()
    deadline = time.monotonic() + 10
    while sockets(server) > listening and time.monotonic() < deadline:
        time.sleep(0.1)
    assert sockets(server) == listening, "the paused connections stayed open"
    # What they held is gone: a new connection parking more than its floor is not paused.
    later = Parker(server, ["/park"])
    later.fill(cap=2 * MiB)
    assert later.sent == 2 * MiB
    assert later.sync(), "the process stayed over its bound"


SIOCOUTQNSD = 0x894B  # linux/sockios.h: bytes a socket holds that it has not sent yet


def test_a_paused_connection_whose_client_closes_behind_unsent_bytes_is_closed(server_factory):
    """A client that closes while its own kernel still holds bytes the paused connection
    did not read sends a FIN that waits behind them, which the server cannot see; the PING
    the paused connection writes draws its socket's reset, and the connection ends."""
    server = server_factory(APP)
    listening = sockets(server)
    # One connection holds half the bound; the second crosses it while it sends, and its
    # connection pauses with bytes left in the client's kernel.
    holders = [Parker(server, ["/park"] * 16)]
    holders[0].fill(cap=BOUND // 2)
    leaving = Parker(server, ["/park"])
    leaving.fill(cap=3 * WINDOW)
    assert not leaving.sync(timeout=1), "the process is over its bound: the connection pauses"
    leaving.sock.setblocking(False)
    try:
        while leaving.sock.recv(65536):  # nothing left unread: the close is a FIN, not a reset
            pass
    except BlockingIOError:
        pass
    unsent = struct.unpack("i", fcntl.ioctl(leaving.sock.fileno(), SIOCOUTQNSD, b"\0" * 4))[0]
    assert unsent > 0, "no bytes stuck in the client's kernel"
    leaving.sock.close()
    deadline = time.monotonic() + 10
    while sockets(server) > listening + len(holders) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert sockets(server) == listening + len(holders), "the paused connection stayed open"
    # What it held is gone: a new connection parking more than its floor is not paused.
    later = Parker(server, ["/park"])
    later.fill(cap=2 * MiB)
    assert later.sent == 2 * MiB
    assert later.sync(), "the process stayed over its bound"
