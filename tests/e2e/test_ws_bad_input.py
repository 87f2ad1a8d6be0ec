"""Frames a client must not send, written byte by byte on a plain socket: each ends the
session with the close code that names the fault, and then the connection. A deflate bomb
is refused without inflating it into memory. Set VELMOR_WS_PEER=uvicorn to check the table
against uvicorn (see ws_peer.py)."""

from __future__ import annotations

import struct
import zlib

import pytest

from ws_peer import Frames, close_payload, frame, open_session, velmor_only, ws_server  # noqa: F401

LIMIT = 65536


def deflated(data: bytes) -> bytes:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return (c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH))[:-4]


def close_code(frames) -> int | None:
    closes = [payload for first, payload in frames if first & 0x0F == 8]
    assert len(closes) == 1 and frames[-1][0] == 0x88, frames
    return struct.unpack("!H", closes[0][:2])[0] if closes[0] else None


@pytest.fixture(scope="module")
def server(ws_server):
    return ws_server("apps.ws_echo:app", "--websocket-max-message-size", str(LIMIT))


TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10
INVALID_UTF8 = "ok €".encode()[:-1] + b"!"  # a cut three-byte sequence

BAD_FRAMES = [
    ("message over the limit", frame(BINARY, length=LIMIT + 1), 1009),
    ("fragments over the limit", frame(BINARY, bytes(LIMIT), fin=False) + frame(0, bytes(10)), 1009),
    ("unmasked frame", frame(TEXT, b"hi", mask=False), 1002),
    ("RSV1 without deflate", frame(TEXT, b"hi", rsv=4), 1002),
    ("RSV2", frame(TEXT, b"hi", rsv=2), 1002),
    ("RSV3", frame(BINARY, b"hi", rsv=1), 1002),
    ("reserved data opcode", frame(3, b"hi"), 1002),
    ("reserved control opcode", frame(0xB, b"hi"), 1002),
    ("ping over 125 bytes", frame(PING, bytes(126)), 1002),
    ("fragmented ping", frame(PING, b"p", fin=False), 1002),
    ("fragmented close", frame(CLOSE, close_payload(1000), fin=False), 1002),
    ("continuation without start", frame(0, b"orphan"), 1002),
    ("new message inside a fragmented one", frame(TEXT, b"a", fin=False) + frame(TEXT, b"b"), 1002),
    ("invalid UTF-8", frame(TEXT, INVALID_UTF8), 1007),
    ("invalid UTF-8 across fragments",
     frame(TEXT, "a€".encode()[:2], fin=False) + frame(0, b"\x41"), 1007),
    # Fails at the first fragment, without waiting for the rest of the message.
    ("invalid UTF-8 in an open message", frame(TEXT, b"\xc0\xaf", fin=False), 1007),
    ("close with a one-byte payload", frame(CLOSE, b"\x03"), 1002),
    ("close with code 1005", frame(CLOSE, close_payload(1005)), 1002),
    ("close with code 999", frame(CLOSE, close_payload(999)), 1002),
    ("close with code 1016", frame(CLOSE, close_payload(1016)), 1002),
    ("close with code 5000", frame(CLOSE, close_payload(5000)), 1002),
]


@pytest.mark.parametrize("data,code", [c[1:] for c in BAD_FRAMES], ids=[c[0] for c in BAD_FRAMES])
def test_bad_frames_close_with_their_code(server, data, code):
    sock, rest = open_session(server)
    with sock:
        sock.sendall(data)
        assert close_code(Frames(sock, rest).until_closed()) == code


@velmor_only  # uvicorn's websockets answers 1007 here
def test_close_reason_that_is_not_utf8_is_a_protocol_error(server):
    sock, rest = open_session(server)
    with sock:
        sock.sendall(frame(CLOSE, close_payload(1000, b"\xff")))
        assert close_code(Frames(sock, rest).until_closed()) == 1002


GOOD_FRAMES = [
    # A code point split between fragments, and a ping between them.
    ("split code point", frame(TEXT, "a€".encode()[:2], fin=False) + frame(PING, b"x")
     + frame(0, "a€".encode()[2:]), [(0x8A, b"x"), (0x81, "a€".encode())]),
    ("empty fragments", frame(BINARY, b"", fin=False) + frame(0, b"", fin=False) + frame(0, b"z"),
     [(0x82, b"z")]),
    ("message at the limit", frame(BINARY, bytes(LIMIT)), [(0x82, bytes(LIMIT))]),
    ("unsolicited pong", frame(PONG, b"?") + frame(TEXT, b"after"), [(0x81, b"after")]),
]


@pytest.mark.parametrize("data,expected", [c[1:] for c in GOOD_FRAMES], ids=[c[0] for c in GOOD_FRAMES])
def test_valid_edge_frames_are_served(server, data, expected):
    sock, rest = open_session(server)
    with sock:
        sock.sendall(data)
        frames = Frames(sock, rest)
        assert frames.take(len(expected)) == expected
        # The session is still open: a close is answered with its code.
        sock.sendall(frame(CLOSE, close_payload(1000)))
        assert close_code(frames.until_closed()) == 1000


FLOODS = [  # each twice its budget, in one read
    ("pings", frame(PING, b"x") * 200),
    ("unsolicited pongs", frame(PONG, b"x") * 200),
    ("empty fragments", frame(BINARY, b"", fin=False) + frame(0, b"", fin=False) * 200),
]


@velmor_only  # a budget of velmor's own: uvicorn's websockets answers every ping
@pytest.mark.parametrize("data", [c[1] for c in FLOODS], ids=[c[0] for c in FLOODS])
def test_floods_of_frames_that_do_no_work_close_with_1008(server, data):
    """Frames that give the application nothing have a budget per second; a flood of them
    is ended with a close 1008 instead of holding the session's thread, which goes on
    serving others."""
    sock, rest = open_session(server)
    with sock:
        sock.sendall(data)
        frames = Frames(sock, rest).until_closed()
        assert close_code(frames) == 1008
        assert all(first == 0x8A for first, _ in frames[:-1])  # only pongs before it
    other, rest = open_session(server)
    with other:
        other.sendall(frame(TEXT, b"still served"))
        assert Frames(other, rest).take(1) == [(0x81, b"still served")]


def rss(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


BOMB = 512 * 1024 * 1024  # inflates to 512 MiB of zeros from about half a MiB


@pytest.mark.parametrize("fragmented", [False, True])
def test_deflate_bomb_is_refused_with_bounded_memory(ws_server, fragmented):
    server = ws_server("apps.ws_echo:app", "--websocket-max-message-size", str(1 << 20))
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    bomb = b"".join(c.compress(chunk) for _ in range(BOMB // len(chunk))) + c.flush(zlib.Z_SYNC_FLUSH)
    bomb = bomb[:-4]
    before = rss(server.serving_pid)
    sock, rest = open_session(server, deflate=True)
    with sock:
        # A compressible message that fits comes back; then the bomb.
        sock.sendall(frame(TEXT, deflated(b"a" * 1000), rsv=4))
        frames = Frames(sock, rest)
        first, echo = frames.next()
        assert first == 0xC1 and zlib.decompressobj(-15).decompress(echo + b"\x00\x00\xff\xff") == b"a" * 1000
        if fragmented:
            half = len(bomb) // 2
            sock.sendall(frame(BINARY, bomb[:half], rsv=4, fin=False) + frame(0, bomb[half:]))
        else:
            sock.sendall(frame(BINARY, bomb, rsv=4))
        assert close_code(frames.until_closed()) == 1009
    assert rss(server.serving_pid) - before < 64 * 1024 * 1024
