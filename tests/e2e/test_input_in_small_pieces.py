"""What the server holds for clients that send their input in the smallest pieces the
protocols allow costs about what they sent: one-byte DATA frames, one-byte chunks behind long
chunk extensions, a WebSocket frame trickled a byte per write. Each piece kept as a queue entry with a slice of the buffer it was read into
cost tens to thousands of times its size; the bounds below are far under that and well
over what the pieces themselves take."""

from __future__ import annotations

import socket
import struct
import time
from pathlib import Path

from h2frames import PING, H2Client, frame, request_headers
from hyperframe import frame as hf
from ws_peer import Frames, open_session
from ws_peer import frame as ws_frame

HELD_APP = "apps.held_input:app"
WS_APP = "apps.ws_echo:app"
MiB = 1024 * 1024
DATA = 0x0


def rss_mb(server) -> float:
    for line in Path(f"/proc/{server.serving_pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def synced(client: H2Client, payload: bytes = b"synced!!") -> None:
    """Waits for the answer to a PING: the server has read everything sent before it."""
    client.send(frame(PING, 0, 0, payload))
    client.wait_for(lambda f: isinstance(f, hf.PingFrame) and "ACK" in f.flags
                    and f.opaque_data == payload, timeout=60)


def test_one_byte_data_frames_cost_what_they_carry(server_factory):
    """4 MiB in DATA frames of one byte each, over four streams whose applications never
    read, each within its stream's window: a queue entry and a read buffer's share per
    frame made that over 300 MB."""
    server = server_factory(HELD_APP)
    start = rss_mb(server)
    client = H2Client(server.connect(timeout=30), timeout=60)
    client.handshake()
    window = client.server_settings[0x4]  # SETTINGS_INITIAL_WINDOW_SIZE
    streams = [1, 3, 5, 7]
    client.send(*(client.headers(sid, request_headers(f"/park?tiny{sid}", "POST"), end_stream=False)
                  for sid in streams))
    per_stream = min(window, MiB)
    for sid in streams:
        one = struct.pack(">I", 1)[1:] + bytes([DATA, 0]) + struct.pack(">I", sid) + b"x"
        for _ in range(per_stream // 65_536):
            client.sock.sendall(one * 65_536)
    synced(client)
    growth = rss_mb(server) - start
    assert growth < 48, f"{4 * per_stream} one-byte frames held {growth:.0f} MB"
    client.sock.close()


def test_one_byte_chunks_behind_long_extensions_pin_no_read_buffers(server_factory):
    """50 HTTP/1.1 uploads of one-byte chunks, each behind a 16,000-byte chunk extension, to
    applications that never read: each byte kept as a slice held the read buffer of its
    extension."""
    server = server_factory(HELD_APP)
    start = rss_mb(server)
    chunk = b"1;" + b"e" * 16_000 + b"\r\nx\r\n"
    socks = []
    for i in range(50):
        sock = server.connect(timeout=30)
        sock.sendall(f"POST /park?ext{i} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     .encode())
        sock.setblocking(False)
        socks.append(sock)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        for sock in socks:
            try:
                sock.send(chunk)
            except BlockingIOError:
                pass
        time.sleep(0.01)
    assert server.report("parked") == "1.1"
    growth = rss_mb(server) - start
    assert growth < 16, f"50 connections of one-byte chunks held {growth:.0f} MB"
    for sock in socks:
        sock.close()


def test_a_trickled_frame_costs_its_bytes_and_its_session_lives_through_it(server_factory):
    """A text frame of 600 KB sent a byte per write over three seconds, while the server
    pings every second and gives its pong a second: the peer cannot answer before its frame
    ends, and the bytes it sends show it is there, so the session lives and its echo comes;
    each read kept as a segment of its own held a buffer and an entry per byte."""
    server = server_factory(WS_APP, "--websocket-ping-interval", "1",
                            "--websocket-ping-timeout", "1")
    start = rss_mb(server)
    sock, rest = open_session(server, "/")
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    size = 600_000
    data = ws_frame(0x1, b"t" * size)
    began = time.monotonic()
    for i in range(len(data) - 1):
        sock.send(data[i:i + 1])
        if i % 2000 == 0:
            # Paced over three seconds, so that several pings come while the frame arrives.
            time.sleep(max(0.0, began + 3 * i / len(data) - time.monotonic()))
    time.sleep(0.5)  # all but the last byte read by the server
    growth = rss_mb(server) - start
    sock.send(data[-1:])
    frames = Frames(sock, rest)
    while True:
        got = frames.next()
        assert got is not None, "the session was ended while its client sent its frame"
        head, payload = got
        if head & 0x0F == 0x9:
            sock.sendall(ws_frame(0xA, payload))
            continue
        assert head & 0x0F == 0x1, head
        assert len(payload) == size
        break
    assert growth < 16, f"a frame of {size} bytes, a byte per read, held {growth:.0f} MB"
    sock.close()
