"""Requests that end badly, thousands of times: clients that reset or leave mid-upload and
clients that abandon a streamed response, while the application fails the way frameworks
do (raising when it sees the disconnect, or when send() refuses). Every request's Python
objects must be released when it ends, and each failure logged once: the application's own
exception at ERROR, the server's own error from a send() after the client left at DEBUG."""

from __future__ import annotations

import asyncio
import logging
import socket
import struct
import weakref

import pytest

from apps import HELD_BYTES, Held
from inprocess import STEP_TIMEOUT, InProcessServer, open_client, read_head, rss_bytes, run_async, settle

ROUNDS = 1000  # per way of leaving
PARALLEL = 16
CHUNK = b"x" * 65536


class ClientGone(Exception):
    """What a framework raises when receive() reports the disconnect mid-body."""


class ChurnApp:
    def __init__(self):
        self.live: weakref.WeakSet[Held] = weakref.WeakSet()
        self.started = 0
        self.finished = 0

    async def __call__(self, scope, receive, send):
        self.started += 1
        held = Held()
        self.live.add(held)
        try:
            start = {"type": "http.response.start", "status": 200}
            if scope["path"] == "/upload":
                message = await receive()
                held.first = message["body"]
                # Answer early so the client knows the upload is under way, then keep reading.
                await send(start)
                await send({"type": "http.response.body", "body": b"reading", "more_body": True})
                while True:
                    message = await receive()
                    if message["type"] == "http.disconnect":
                        raise ClientGone("client left mid-upload")
                    if not message.get("more_body"):
                        break
                await send({"type": "http.response.body", "body": b""})
            else:
                await send(start)
                while True:  # until send() raises: the client is gone
                    await send({"type": "http.response.body", "body": CHUNK, "more_body": True})
        finally:
            self.finished += 1


class CountingHandler(logging.Handler):
    """Keeps the exception type of each record (a kept record would keep its traceback,
    and with it the frames whose release is under test)."""

    def __init__(self):
        super().__init__()
        self.failures: list[tuple[int, type | None]] = []

    def emit(self, record):
        self.failures.append((record.levelno, record.exc_info[0] if record.exc_info else None))


def abort(writer: asyncio.StreamWriter, reset: bool) -> None:
    if reset:
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()
    else:
        writer.close()


async def leave_mid_upload(port: int, reset: bool) -> None:
    reader, writer = await open_client(port)
    writer.write(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + CHUNK[:16384])
    await writer.drain()
    head = await read_head(reader)
    assert head.startswith(b"HTTP/1.1 200 "), head
    abort(writer, reset)


async def abandon_stream(port: int, reset: bool) -> None:
    reader, writer = await open_client(port)
    writer.write(b"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")
    head = await read_head(reader)
    assert head.startswith(b"HTTP/1.1 200 "), head
    await asyncio.wait_for(reader.readexactly(4096), STEP_TIMEOUT)
    abort(writer, reset)


async def churn(port: int, client, rounds: int) -> None:
    async def worker(count: int):
        for i in range(count):
            await client(port, reset=i % 2 == 0)

    await asyncio.gather(*(worker(rounds // PARALLEL) for _ in range(PARALLEL)))


@pytest.mark.parametrize("client", [leave_mid_upload, abandon_stream], ids=["mid-upload", "abandoned-stream"])
def test_aborted_requests_release_their_objects_and_are_logged_once(client):
    app = ChurnApp()
    handler = CountingHandler()
    logger = logging.getLogger("velmor.error")
    logger.addHandler(handler)
    logger.propagate = False  # pytest's own capture keeps records
    level = logger.level
    logger.setLevel(logging.DEBUG)

    async def body():
        server = InProcessServer(app)
        try:
            # A warm-up round fills the allocator's caches and the free lists.
            await churn(server.port, client, PARALLEL * 4)
            await settle(app)
            before = rss_bytes()
            await churn(server.port, client, ROUNDS)
            await settle(app)
            grown = rss_bytes() - before
            assert app.started >= ROUNDS
            # Nothing of a finished request stays reachable, cycles through native code
            # included; each one held 64 KiB, so a leak of them shows in the RSS too.
            assert len(app.live) == 0
            assert grown < ROUNDS * HELD_BYTES // 4, f"RSS grew by {grown} bytes"
            server.stop()
            await server.finished()
        finally:
            await server.close()

    try:
        run_async(body)
    finally:
        logger.removeHandler(handler)
        logger.propagate = True
        logger.setLevel(level)
    assert len(handler.failures) == app.started, "each failed request is logged exactly once"
    expected = {leave_mid_upload: (logging.ERROR, ClientGone), abandon_stream: (logging.DEBUG, OSError)}
    assert set(handler.failures) == {expected[client]}
