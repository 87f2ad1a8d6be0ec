"""Request bodies no application has taken yet, over HTTP/1.1 and h2c upgrades.

The server reads a request body only a bounded amount ahead of an application that does not
read it, and holds a bounded amount for all such applications together: the serving
process's resident memory stays within those bounds however many clients send bodies that
nobody reads. Meanwhile an application that reads gets every byte of its body and a fresh
request is answered.

The clients push body bytes until the server stops taking them (no socket has taken any for
a moment); every wait has a deadline and nothing is timed. The figures compared are memory
growths over many requests, so that the noise of one reading is small beside them.
"""

from __future__ import annotations

import base64
import selectors
import socket
import struct
import sys
import threading
import time
from pathlib import Path

import pytest

from wire import Oracle, chunked, request

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import idle_memory as idle  # noqa: E402  (/proc readings)

KIB, MIB = 1024, 1024 * 1024
APP = "apps.held_input:app"
ARGS = ("--no-access-log",)
PUSH_CHUNK = bytes(64 * KIB)
# A socket that has taken nothing for this long is taken to be held back by the server.
STALL = 1.0


class Push:
    """One connection's bytes: `head`, `body_length` zero bytes, then `tail`."""

    def __init__(self, sock: socket.socket, head: bytes, body_length: int, tail: bytes = b""):
        self.sock = sock
        self.parts = [memoryview(head), body_length, memoryview(tail)]


def push_until_stalled(pushes: list[Push], deadline: float = 30.0) -> None:
    """Sends every connection's bytes, as much as its socket takes, until all are sent or no
    socket has taken a byte for STALL seconds (or `deadline` passes)."""
    selector = selectors.DefaultSelector()
    for i, push in enumerate(pushes):
        push.sock.setblocking(False)
        selector.register(push.sock, selectors.EVENT_WRITE, i)
    end = time.monotonic() + deadline
    progress = time.monotonic()
    try:
        while selector.get_map() and time.monotonic() < end:
            if time.monotonic() - progress > STALL:
                return
            for key, _ in selector.select(0.05):
                push = pushes[key.data]
                while push.parts and (push.parts[0] == 0 or push.parts[0] == b""):
                    push.parts.pop(0)
                if not push.parts:
                    selector.unregister(push.sock)
                    continue
                part = push.parts[0]
                data = part if not isinstance(part, int) else PUSH_CHUNK[:part]
                try:
                    sent = push.sock.send(data)
                except BlockingIOError:
                    continue
                except OSError:
                    selector.unregister(push.sock)
                    continue
                progress = time.monotonic()
                push.parts[0] = part - sent if isinstance(part, int) else part[sent:]
    finally:
        selector.close()


def settled_rss_kib(server) -> int:
    return idle.settled_rss(server.serving_pid)


def open_parked(server, count: int, body_length: int, token: str = "") -> list[Push]:
    """`count` connections posting a body of `body_length` to /park?`token`, whose
    application never reads; returns once the server has taken all it will take of them."""
    pushes = []
    for _ in range(count):
        sock = server.connect()
        pushes.append(Push(sock, request("POST", "/park?" + token,
                                         [("Content-Length", str(body_length))]), body_length))
    push_until_stalled(pushes)
    for _ in range(count):
        assert server.report("parked", timeout=30) == "1.1"
    return pushes


def close_all(pushes: list[Push]) -> None:
    for push in pushes:
        push.sock.close()


@pytest.fixture(autouse=True)
def room_for_sockets():
    idle.raise_fd_limit(4096)


@pytest.fixture
def server(server_factory):
    server = server_factory(APP, *ARGS)
    # What the first connections make once (thread caches, the loop's structures) is not
    # held input.
    warm = open_parked(server, 8, 4 * MIB)
    close_all(warm)
    return server


def test_a_body_nobody_reads_is_read_only_a_little_ahead(server):
    # About 1.7 MB a request on the old reader (a channel of 32 reads of up to 64 KiB
    # each); now the read-ahead (256 KiB) and the request's own costs, under 300 KiB.
    count, at_most_per_request = 100, 1 * MIB
    before = settled_rss_kib(server)
    pushes = open_parked(server, count, 64 * MIB)
    try:
        grown = (settled_rss_kib(server) - before) * KIB
    finally:
        close_all(pushes)
    assert grown / count <= at_most_per_request, (
        f"{grown / count / KIB:.0f} KiB held for each of {count} requests nobody reads")


def test_memory_comes_back_once_the_calls_of_departed_clients_end(server):
    # Uploads whose clients reset their connections while the applications sleep: the
    # sockets and what was read ahead go at once, and the trim after that wave of closes
    # with them, but each call holds its memory until its application returns. Once they
    # have all returned, the process gives that memory back: it kept about 60 KiB for each
    # of them (a 1,000-call wave left it 60 MB up for good).
    count, at_most_per_call = 1000, 24 * KIB
    fds = idle.fd_count(server.serving_pid)
    before = settled_rss_kib(server)
    pushes = open_parked(server, count, 1 * MIB, token="departed")
    for push in pushes:
        push.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    close_all(pushes)
    deadline = time.monotonic() + 30
    while idle.fd_count(server.serving_pid) > fds + 8 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert idle.fd_count(server.serving_pid) <= fds + 8, "the departed clients' sockets stayed"
    with server.connect() as sock:
        sock.sendall(request("GET", "/release?departed"))
        assert Oracle(sock, timeout=10).read_response().body == b"released"
    for _ in range(count):
        assert server.report("ended", timeout=30) == "departed"
    # Read until the memory has come back or the deadline passes.
    deadline = time.monotonic() + 10
    kept = (settled_rss_kib(server) - before) * KIB
    while kept > count * at_most_per_call and time.monotonic() < deadline:
        time.sleep(0.25)
        kept = (settled_rss_kib(server) - before) * KIB
    assert kept <= count * at_most_per_call, (
        f"{kept / count / KIB:.0f} KiB kept for each of {count} calls of departed clients "
        f"after they ended")


def upload(server, framing: str, size: int) -> bytes:
    """Posts `size` bytes to /upload in `framing` and returns the answer's body."""
    data = bytes(size)
    if framing == "content-length":
        raw = request("POST", "/upload", [("Content-Length", str(size))]) + data
    else:
        raw = request("POST", "/upload", [("Transfer-Encoding", "chunked")]) + chunked(
            *(data[i:i + 64 * KIB] for i in range(0, size, 64 * KIB)))
    with server.connect(timeout=30) as sock:
        sender = threading.Thread(target=sock.sendall, args=(raw,), daemon=True)
        sender.start()
        response = Oracle(sock, timeout=30).read_response()
        sender.join(timeout=30)
    assert response.status == 200
    return response.body


def test_applications_that_read_are_served_while_the_bound_holds_the_rest(server):
    # 400 requests nobody reads ask for 100 MiB of read-ahead: beyond each connection's
    # floor, more than the server holds for all of them. Without that bound they held
    # about 1.6 MB each.
    count = 400
    before = settled_rss_kib(server)
    pushes = open_parked(server, count, 64 * MIB)
    try:
        grown = (settled_rss_kib(server) - before) * KIB
        assert grown >= 48 * MIB, f"the parked requests hold only {grown / MIB:.0f} MB: no load"
        assert grown <= 256 * MIB, f"{count} requests nobody reads hold {grown / MIB:.0f} MB"
        # An application that reads still gets its whole body, however it is framed.
        for framing in ("content-length", "chunked"):
            assert upload(server, framing, 8 * MIB) == str(8 * MIB).encode()
        with server.connect() as sock:
            sock.sendall(request("GET", "/"))
            assert Oracle(sock, timeout=10).read_response().body == b"hello"
    finally:
        close_all(pushes)


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def h2c_upgrade_head(path: str, body_length: int) -> bytes:
    settings = base64.urlsafe_b64encode(struct.pack(">HI", 0x3, 100)).rstrip(b"=").decode()
    return request("POST", path, [("Connection", "Upgrade, HTTP2-Settings"),
                                  ("Upgrade", "h2c"), ("HTTP2-Settings", settings),
                                  ("Content-Length", str(body_length))])


def count_switched(socks: list[socket.socket]) -> int:
    """How many of `socks` the server answered 101 (it answers once the whole body is in):
    their answers are read until none has come for STALL seconds."""
    selector = selectors.DefaultSelector()
    for sock in socks:
        selector.register(sock, selectors.EVENT_READ)
    switched = 0
    last = time.monotonic()
    end = last + 30
    try:
        while time.monotonic() - last < STALL and time.monotonic() < end:
            for key, _ in selector.select(0.05):
                selector.unregister(key.fileobj)
                try:
                    switched += key.fileobj.recv(16).startswith(b"HTTP/1.1 101 ")
                except OSError:
                    pass
                last = time.monotonic()
    finally:
        selector.close()
    return switched


def test_h2c_upgrade_bodies_count_towards_the_bound(server):
    # The body of an upgrade is read whole before the 101, up to 1 MiB, and then waits for
    # stream 1's application. The old server read all 300 and held 300 MiB of them. Now an
    # upgrade whose body does not fit while the process is over its bound is served as
    # HTTP/1.1, like any request whose application does not read.
    count, body = 300, 1 * MIB
    before = settled_rss_kib(server)
    pushes = []
    for _ in range(count):
        pushes.append(Push(server.connect(), h2c_upgrade_head("/park", body), body,
                           PREFACE + EMPTY_SETTINGS))
    try:
        push_until_stalled(pushes)
        upgraded = count_switched([push.sock for push in pushes])
        grown = (settled_rss_kib(server) - before) * KIB
        assert upgraded < count / 2, f"{upgraded} of {count} upgrades took their whole body"
        assert grown <= 200 * MIB, f"{count} upgrade bodies nobody reads hold {grown / MIB:.0f} MB"
        # The bound holds all of that, and an upgrade to an application that reads is
        # answered all the same: no application could take its body before the switch, so
        # it is not held waiting for room.
        raw = h2c_upgrade_head("/upload", body) + bytes(body)
        with server.connect(timeout=30) as sock:
            sender = threading.Thread(target=sock.sendall, args=(raw,), daemon=True)
            sender.start()
            response = Oracle(sock, timeout=30).read_response()
            sender.join(timeout=30)
        assert (response.status, response.body) == (200, str(body).encode())
        with server.connect() as sock:
            sock.sendall(request("GET", "/"))
            assert Oracle(sock, timeout=10).read_response().body == b"hello"
    finally:
        close_all(pushes)
