"""HTTP/2 request bodies held for applications that have not taken them: how much a
connection may hold (its window plus its allowance, whatever its streams' windows allow, and
each stream no more than its own window);
that while the process holds as much input as it may a connection gets no more credit yet
still reads and answers everything its client sends, so that applications that read, and
applications that answer before they read, are never stalled; and that a client leaving is
noticed and what was held for it dropped."""

from __future__ import annotations

import socket
import struct
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import h2.events
import h2.settings
import pytest
from hyperframe import frame as hf

from h2frames import (DEFAULT_WINDOW, INITIAL_WINDOW_SIZE, PING, H2Client, data, frame,
                      request_headers)
from test_h2_serving import H2Client as H2Session
from wire import Oracle
from wire import request as request_h1

APP = "apps.held_input:app"
MiB = 1024 * 1024
WINDOW = 16 * MiB  # the connection window the server opens (kReceiveWindow)
ALLOWANCE = 4 * MiB  # kConnectionHeldAllowance
BOUND = 20 * MiB  # kHeldInputBound: what the process holds beyond its holders' floors
CREDIT_LIMIT = 2 * BOUND  # kHeldCreditLimit: past it no credit is granted at all
FLOOR = 64 * 1024  # kHeldInputFloor: what any holder holds that the bound does not count
STARVING_WINDOW = 512 * 1024  # kStarvingWindow: a waiting stream's connection credit
CHUNK = 16_384
WINDOW_OF_CLIENT = 32 * MiB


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
        self.sent_on = {sid: 0 for sid in self.ids}  # body bytes sent on each stream
        self.resets: list[int] = []  # the streams the server reset
        self.pings = 0
        self.client.send(*(self.client.headers(sid, request_headers(path, "POST"), end_stream=False)
                           for sid, path in zip(self.ids, paths)))

    def sync(self, timeout: float = 3.0) -> bool:
        """Whether the server answered a PING within `timeout`; the credit it gave before
        is counted."""
        self.pings += 1
        payload = struct.pack(">Q", self.pings)
        self._send(frame(PING, 0, 0, payload))
        return self._read_until(
            lambda f: isinstance(f, hf.PingFrame) and "ACK" in f.flags and f.opaque_data == payload,
            time.monotonic() + timeout)

    def _read_until(self, wanted, deadline: float) -> bool:
        """Reads the server's frames, counting the credit it gives, until one is `wanted`;
        false when none comes by `deadline` or the connection ends."""
        while True:
            try:
                f = self.client.next_frame(timeout=max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                return False
            if f is None:
                return False
            if isinstance(f, hf.RstStreamFrame):
                self.resets.append(f.stream_id)
            if isinstance(f, hf.WindowUpdateFrame):
                if f.stream_id == 0:
                    self.connection_window += f.window_increment
                elif f.stream_id in self.windows:
                    self.windows[f.stream_id] += f.window_increment
            if wanted(f):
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
                    self.sent_on[sid] += CHUNK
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

    def spend(self, stream_ids) -> bool:
        """Sends DATA on the streams in turn as far as the windows allow, without waiting;
        false when they allowed nothing."""
        batch = []
        progressed = True
        while progressed:
            progressed = False
            for sid in stream_ids:
                if self.connection_window >= CHUNK and self.windows[sid] >= CHUNK:
                    batch.append(data(sid, b"s" * CHUNK, end=False))
                    self.connection_window -= CHUNK
                    self.windows[sid] -= CHUNK
                    self.sent_on[sid] += CHUNK
                    progressed = True
        if batch:
            assert self._send(b"".join(batch), timeout=30), "the server stopped reading"
            self.sent += CHUNK * len(batch)
        return bool(batch)

    def upload(self, sid: int, size: int, timeout: float = 60.0) -> None:
        """`size` bytes and the end of the body on `sid`, as the server's credit allows,
        waiting for more whenever it runs out (a multiple of CHUNK)."""
        deadline = time.monotonic() + timeout
        left = size
        while left:
            batch = []
            while left and self.connection_window >= CHUNK and self.windows[sid] >= CHUNK:
                left -= CHUNK
                batch.append(data(sid, b"u" * CHUNK, end=left == 0))
                self.connection_window -= CHUNK
                self.windows[sid] -= CHUNK
                self.sent_on[sid] += CHUNK
            if batch:
                assert self._send(b"".join(batch), timeout=30), "the body was not taken"
                continue
            assert self.await_credit(deadline), f"no credit for the last {left} bytes"

    def await_credit(self, deadline: float) -> bool:
        """Reads until the server gives credit (a WINDOW_UPDATE), as a client that has sent
        all it may would; false when none comes by `deadline` or the connection ends."""
        return self._read_until(lambda f: isinstance(f, hf.WindowUpdateFrame), deadline)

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
    # 16 streams, whose windows together pass the connection's window and allowance: the old
    # credit let the connection park 256 MiB. One connection's window and allowance fit under
    # the process's bound.
    (p,) = park(server, connections=1)
    assert WINDOW < p.sent <= WINDOW + ALLOWANCE, p.sent
    assert p.sync(), "under the process's bound a connection keeps reading"
    assert rss_mb(server) - start < (WINDOW + ALLOWANCE) / MiB + 64


def test_over_the_bound_connections_hear_their_clients_and_readers_get_their_bodies(server_factory):
    server = server_factory(APP)
    parkers = park(server, connections=4)
    # The first connections' credit used the bound; the others got their floor alone.
    parked = [p.sent for p in parkers]
    assert BOUND <= sum(parked) <= BOUND + 4 * 2 * DEFAULT_WINDOW, parked
    for p in parkers:
        assert p.sync(timeout=1), "a connection left its client's PING unanswered"
    # A connection that parks as much as it may, and uploads to an application that reads.
    mixed = Parker(server, ["/park", "/upload"])
    mixed.fill(cap=MiB, stream_ids=[1])
    mixed.upload(3, 8 * MiB)
    response = mixed.client.response(3, timeout=30)
    assert (response.status, response.body) == (200, str(8 * MiB).encode())
    # A fresh request on another connection is answered.
    fresh = H2Client(server.connect())
    fresh.handshake()
    fresh.send(fresh.headers(1, request_headers("/")))
    assert fresh.response(1).body == b"hello"


def test_a_stream_that_reads_gets_its_body_while_the_others_hold_the_connections_credit(server_factory):
    """The connection's window and allowance are held by streams whose applications do not
    read; the stream whose application does gets credit of its own, and its body-idle timer
    does not run while it has none."""
    server = server_factory(APP, "--timeout-request-body-idle", "3")
    p = Parker(server, ["/park"] * 16 + ["/upload"])
    # Past the window and allowance the parked streams spend the credit the reading stream
    # earns while it starves, a few hundred KiB a round trip for as long as they go on:
    # they stop a few MiB in, well before the fill's PINGs would reach the PING limit.
    p.fill(cap=WINDOW + 2 * ALLOWANCE, stream_ids=p.ids[:-1])
    assert p.sent >= WINDOW + ALLOWANCE, p.sent
    upload = p.ids[-1]
    p.upload(upload, 30 * MiB)
    response = p.client.response(upload, timeout=60)
    assert (response.status, response.body) == (200, str(30 * MiB).encode())


def test_credit_a_waiting_stream_earns_stops_at_the_credit_limit_and_cuts_nobody(server_factory):
    """A stream whose application waits in receive(), on which the client sends nothing,
    earns credit past the process's bound, and the client spends it on 40 streams whose
    applications read a first piece and then take nothing. Each of those takes no more than
    its own window holds, and no credit is granted past the credit limit, half the limit
    past which the process sheds: the credit never brings the process there, nothing is
    cut, and once the applications read on every body is whole."""
    server = server_factory(APP)
    tokens = [f"slow{i}" for i in range(40)]
    p = Parker(server, [f"/read-then-wait?{token}" for token in tokens] + ["/upload"])
    slow, starving = p.ids[:-1], p.ids[-1]
    p.client.send(*(data(sid, b"f" * CHUNK, end=False) for sid in slow))
    for sid in slow:
        p.sent_on[sid] += CHUNK
        p.windows[sid] -= CHUNK
        p.connection_window -= CHUNK
        p.sent += CHUNK
    assert sorted(server.report("read", timeout=10) for _ in tokens) == sorted(tokens)
    while p.spend(slow) or p.await_credit(time.monotonic() + 2):
        pass
    # What the client was granted in all: what it sent and what it may still send. Beyond
    # the credit limit, only the waiting stream's last grant and the first pieces the
    # applications took.
    granted = p.sent + p.connection_window
    assert granted <= CREDIT_LIMIT + FLOOR + STARVING_WINDOW + len(slow) * CHUNK, granted
    assert granted > BOUND, "the waiting stream earned no credit past the bound"
    assert p.sync(), "a connection at the credit limit left its client's PING unanswered"
    assert p.resets == [], "streams were cut"
    with server.connect() as sock:
        for token in tokens:
            sock.sendall(request_h1("GET", f"/release?{token}"))
            assert Oracle(sock, timeout=10).read_response().body == b"released"
    for sid in slow:
        p.upload(sid, 4 * CHUNK)
    p.upload(starving, CHUNK)
    for sid in p.ids:
        response = p.client.response(sid, timeout=60)
        assert (response.status, response.body) == (200, str(p.sent_on[sid]).encode())
    assert p.resets == []


def upload_answered_first(server, size: int) -> tuple[int, bytes]:
    """A POST of `size` bytes to an application that streams 64 MiB of response before it
    reads its body, from a client (the h2 library) that announces 1 MiB stream windows, so
    that the response needs its WINDOW_UPDATEs: it sends the body as the server's credit
    allows while it reads (and acknowledges) the response."""
    with server.connect() as sock:
        c = H2Session(sock)
        c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: WINDOW_OF_CLIENT})
        c.flush()
        c.wait(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, [(b":method", b"POST"), (b":scheme", b"http"),
                                  (b":authority", b"test"), (b":path", b"/answer-first/64")])
        left = size
        while left:
            room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, left)
            if room:
                left -= room
                c.conn.send_data(sid, b"b" * room, end_stream=left == 0)
                c.flush()
                continue
            known = len(c.events)  # (h2's events compare by value: count, not search)
            c.wait(lambda _: len(c.events) > known, timeout=30)
        status, _, body, _ = c.response(sid, timeout=60)
        return status, body[-len(str(size)):]


def test_uploads_to_applications_that_answer_before_they_read_all_finish(server_factory):
    """Two 12 MiB uploads park more than the bound while their applications stream their
    responses first: the clients' WINDOW_UPDATEs for those responses are still read, so the
    responses go out, the applications reach their bodies, and both finish."""
    server = server_factory(APP)
    with ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda _: upload_answered_first(server, 12 * MiB), range(2)))
    assert results == [(200, str(12 * MiB).encode())] * 2


def test_a_connection_whose_client_leaves_is_closed_and_its_input_dropped(server_factory):
    server = server_factory(APP)
    listening = sockets(server)
    parkers = park(server, connections=4)
    for p in parkers:
        p.reset()
    deadline = time.monotonic() + 10
    while sockets(server) > listening and time.monotonic() < deadline:
        time.sleep(0.1)
    assert sockets(server) == listening, "the connections stayed open"
    # What they held is gone: a new connection gets credit for more than its floor.
    later = Parker(server, ["/park", "/park"])
    later.fill(cap=2 * MiB)
    assert later.sent == 2 * MiB
    assert later.sync(), "the process stayed over its bound"
