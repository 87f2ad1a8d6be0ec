"""Thousands of WebSocket sessions opened and ended every way a session ends: the client's
close frame, the client dropping the connection (reset or plain close), the application's
close and the application returning. Every session's Python objects are released when it
ends; under Python's debug allocator (which aborts the process when a thread without the
interpreter lock allocates or frees a Python object) the server survives the same load."""

from __future__ import annotations

import asyncio
import os
import socket
import struct
import zlib

from apps import HELD_BYTES
from apps.ws_churn import ChurnApp
from inprocess import STEP_TIMEOUT, InProcessServer, open_client, rss_bytes, settle

PARALLEL = 32
WAYS = ["client-close", "reset", "drop", "close", "return"]
HANDSHAKE = (b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
# Every other session runs with permessage-deflate (its compressor and inflater come and go
# with the session).
DEFLATE = b"Sec-WebSocket-Extensions: permessage-deflate\r\n"


def masked(opcode: int, payload: bytes) -> bytes:
    key = os.urandom(4)
    return (bytes([0x80 | opcode, 0x80 | len(payload)]) + key
            + bytes(b ^ key[i % 4] for i, b in enumerate(payload)))


async def session(port: int, way: str, deflate: bool) -> None:
    reader, writer = await open_client(port)
    writer.write(HANDSHAKE + (DEFLATE if deflate else b"") + b"\r\n" + masked(1, b"hello"))
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), STEP_TIMEOUT)
    assert head.startswith(b"HTTP/1.1 101 ") and (b"permessage-deflate" in head) == deflate, head
    first, length = await asyncio.wait_for(reader.readexactly(2), STEP_TIMEOUT)
    echo = await asyncio.wait_for(reader.readexactly(length), STEP_TIMEOUT)
    if first & 0x40:  # compressed
        echo = zlib.decompressobj(-15).decompress(echo + b"\x00\x00\xff\xff")
    assert (first & 0x8F, echo) == (0x81, b"hello"), (first, echo)
    if way == "reset":
        writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                   struct.pack("ii", 1, 0))
        writer.transport.abort()
        return
    if way == "drop":
        writer.close()
        return
    writer.write(masked(8, struct.pack("!H", 1000)) if way == "client-close"
                 else masked(1, way.encode()))
    rest = await asyncio.wait_for(reader.read(), STEP_TIMEOUT)  # the server's close, then EOF
    code = {"client-close": 1000, "close": 4000, "return": 1000}[way]
    assert rest == b"\x88\x02" + struct.pack("!H", code), (way, rest)
    writer.close()


async def churn(port: int, rounds: int) -> None:
    async def worker(offset: int):
        for i in range(rounds // PARALLEL):
            await session(port, WAYS[(offset + i) % len(WAYS)], deflate=offset % 2 == 1)

    await asyncio.gather(*(worker(n) for n in range(PARALLEL)))


def test_ten_thousand_sessions_release_their_objects():
    rounds = 10_000
    app = ChurnApp()

    async def body():
        server = InProcessServer(app)
        try:
            await churn(server.port, PARALLEL * 10)  # fills the allocator's caches
            await settle(app)
            before = rss_bytes()
            await churn(server.port, rounds)
            await settle(app)
            grown = rss_bytes() - before
            assert app.started >= rounds
            assert len(app.live) == 0, f"{len(app.live)} sessions' objects are still alive"
            assert grown < rounds * HELD_BYTES // 8, f"RSS grew by {grown} bytes"
            server.stop()
            await server.finished()
        finally:
            await server.close()

    asyncio.run(asyncio.wait_for(body(), 300))


def test_sessions_under_the_debug_allocator(server_factory):
    server = server_factory("apps.ws_churn:app", "--no-access-log", env={"PYTHONMALLOC": "debug"})
    asyncio.run(asyncio.wait_for(churn(server.port, 2000), 120))
    assert server.proc.poll() is None, server.lines[-20:]
    assert server.stop() == 0
    assert not any("Fatal Python error" in line for line in server.lines)
