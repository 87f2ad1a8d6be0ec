"""The echo benchmark's client counts only echoes it has checked: server byte streams cut
at every byte, fragmented and compressed echoes, pings in between, and the ways an echo
can be wrong."""

from __future__ import annotations

import asyncio
import struct
import sys
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import ws_bench  # noqa: E402


class Transport:
    def __init__(self):
        self.written: list[bytes] = []
        self.aborted = False

    def write(self, data: bytes) -> None:
        self.written.append(data)

    def abort(self) -> None:
        self.aborted = True

    def is_closing(self) -> bool:
        return self.aborted


def server_frame(first: int, payload: bytes) -> bytes:
    n = len(payload)
    if n < 126:
        return bytes([first, n]) + payload
    if n < 65536:
        return bytes([first, 126]) + struct.pack("!H", n) + payload
    return bytes([first, 127]) + struct.pack("!Q", n) + payload


def compressed(payload: bytes) -> bytes:
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return (c.compress(payload) + c.flush(zlib.Z_SYNC_FLUSH))[:-4]


def running_connection(scenario: str):
    opcode, payload = ws_bench.payload_for(scenario)
    loop = asyncio.new_event_loop()
    connected = loop.create_future()
    conn = ws_bench.EchoConnection("127.0.0.1", 1, opcode, payload, scenario.endswith("-deflate"),
                                   connected)
    conn.in_handshake = False  # the handshake is checked against real servers by the bench
    conn.transport = Transport()
    conn.start()
    loop.close()
    return conn, opcode, payload


def stream_for(kind: str, opcode: int, payload: bytes) -> bytes:
    half = len(payload) // 2
    if kind == "whole":
        return server_frame(0x80 | opcode, payload)
    if kind == "fragmented":
        return server_frame(opcode, payload[:half]) + server_frame(0x80, payload[half:])
    if kind == "ping-between-fragments":
        return (server_frame(opcode, payload[:half]) + server_frame(0x89, b"hi")
                + server_frame(0x80, payload[half:]))
    if kind == "compressed":
        return server_frame(0xC0 | opcode, compressed(payload))
    if kind == "two-echoes":
        return server_frame(0x80 | opcode, payload) * 2
    if kind == "wrong-byte":
        return server_frame(0x80 | opcode, payload[:-1] + bytes([payload[-1] ^ 1]))
    if kind == "wrong-opcode":
        return server_frame(0x80 | (opcode ^ 3), payload)
    if kind == "truncated-message":
        return server_frame(0x80 | opcode, payload[:-1])
    if kind == "masked":
        frame = bytearray(server_frame(0x80 | opcode, payload))
        frame[1] |= 0x80
        return bytes(frame)
    if kind == "close":
        return server_frame(0x88, struct.pack("!H", 1011))
    raise ValueError(kind)


# kind, scenario, checked echoes, error expected
CASES = [
    ("whole", "text-32", 1, False),
    ("whole", "binary-64k", 1, False),
    ("fragmented", "binary-64k", 1, False),
    ("ping-between-fragments", "text-32", 1, False),
    ("compressed", "binary-64k-deflate", 1, False),
    ("two-echoes", "text-32", 2, False),
    ("wrong-byte", "binary-64k", 0, True),
    ("wrong-opcode", "text-32", 0, True),
    ("truncated-message", "text-32", 0, True),
    ("masked", "text-32", 0, True),
    ("close", "text-32", 0, True),
]


@pytest.mark.parametrize("kind,scenario,echoes,error", CASES)
@pytest.mark.parametrize("chunk", [1, 7, 1 << 20], ids=["bytewise", "7-bytes", "whole"])
def test_client_counts_only_checked_echoes(kind, scenario, echoes, error, chunk):
    if chunk == 1 and scenario.startswith("binary"):
        chunk = 997  # bytewise through 64 KiB is slow and finds nothing new
    conn, opcode, payload = running_connection(scenario)
    data = stream_for(kind, opcode, payload)
    for i in range(0, len(data), chunk):
        conn.data_received(data[i:i + chunk])
    assert conn.echoes == echoes
    assert bool(conn.errors) == error, conn.errors
    frames = conn.transport.written
    # The first message went out at start(); every checked echo sends the next one.
    assert frames.count(conn.frame) == 1 + echoes
    if kind == "ping-between-fragments":
        pongs = [f for f in frames if f[0] == 0x8A]
        assert len(pongs) == 1
        mask = pongs[0][2:6]
        assert bytes(b ^ mask[i % 4] for i, b in enumerate(pongs[0][6:])) == b"hi"


@pytest.mark.parametrize("scenario", ws_bench.SCENARIOS)
def test_client_frame_carries_the_payload(scenario):
    opcode, payload = ws_bench.payload_for(scenario)
    deflate = scenario.endswith("-deflate")
    frame = ws_bench.client_frame(opcode, payload, deflate)
    assert frame[0] == 0x80 | opcode | (0x40 if deflate else 0)
    assert frame[1] & 0x80, "client frames are masked"
    length, offset = frame[1] & 0x7F, 2
    if length == 126:
        length, offset = struct.unpack_from("!H", frame, 2)[0], 4
    elif length == 127:
        length, offset = struct.unpack_from("!Q", frame, 2)[0], 10
    mask = frame[offset:offset + 4]
    body = frame[offset + 4:]
    assert len(body) == length
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(body))
    if deflate:
        body = zlib.decompressobj(-15).decompress(body + b"\x00\x00\xff\xff")
    assert body == payload
    assert len(payload) == (32 if "32" in scenario else 65536)
