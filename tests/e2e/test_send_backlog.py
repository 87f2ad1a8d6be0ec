"""Output held for clients that do not read what the application sends.

An application that streams to a client that reads nothing is held in send() once what
waits for that client passes a small byte bound, over every protocol: HTTP/1.1 responses,
HTTP/2 streams (with the window open, or with none granted at all) and WebSocket sessions
over either. The serving process's resident memory then grows by that bound and the pieces
on their way per client, not by a queue of pieces, whatever their size; a fresh request is
answered meanwhile, and the memory comes back once the clients have left. A client that
reads slowly gets every byte, in order, and is never cut; one that keeps up does not hold
its application back.

The clients stop reading before the application starts; the figures compared are memory
growths over many clients, so that the noise of one reading is small beside them. Every
wait has a deadline and nothing is timed. Over HTTP/2 neither a client that reads slowly
nor one that pauses a stream is cut, however long it takes; a stop still ends a connection
whose client never opens its window, at the graceful deadline.
"""

from __future__ import annotations

import base64
import os
import signal
import socket
import sys
import threading
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest

import h2frames
from wire import exchange, parse, request
from ws_peer import Frames, frame, open_session

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import idle_memory as idle  # noqa: E402  (/proc readings)

KIB, MIB = 1024, 1024 * 1024
APP = "apps.stream_out:app"
# A client's receive buffer: small, so that the kernel takes little of what it does not read.
RCVBUF = 4096


def settings_frame_wait(sock: socket.socket, conn: h2.connection.H2Connection) -> None:
    """Reads until the server's SETTINGS arrived (extended CONNECT needs them)."""
    sock.settimeout(10)
    while True:
        data = sock.recv(65536)
        assert data, "closed before the server's SETTINGS"
        if any(isinstance(e, h2.events.RemoteSettingsChanged) for e in conn.receive_data(data)):
            return


def non_reading_socket(server) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
    sock.connect((server.host, server.port))
    return sock


def open_h1(server, count: int, piece: int) -> list[socket.socket]:
    socks = []
    for _ in range(count):
        sock = non_reading_socket(server)
        sock.sendall(request("GET", f"/stream?piece={piece}"))
        socks.append(sock)
    return socks


def open_ws(server, count: int, piece: int) -> list[socket.socket]:
    socks = []
    for _ in range(count):
        sock = non_reading_socket(server)
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(f"GET /stream?piece={piece} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                     f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        socks.append(sock)
    return socks


def open_h2(server, count: int, piece: int, window: int, websocket: bool = False) -> list[socket.socket]:
    """One connection with `count` streams (WebSocket sessions when `websocket`), granting
    `window` bytes per stream and never reading after the opening."""
    sock = non_reading_socket(server)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    sock.sendall(conn.data_to_send())
    if websocket:
        settings_frame_wait(sock, conn)
    for _ in range(count):
        sid = conn.get_next_available_stream_id()
        path = f"/stream?piece={piece}"
        if websocket:
            conn.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"),
                                    (":scheme", "http"), (":path", path), (":authority", "test"),
                                    ("sec-websocket-version", "13")])
        else:
            conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":path", path),
                                    (":authority", "test")], end_stream=True)
    sock.sendall(conn.data_to_send())
    return [sock]


def open_h2_window(server, count: int, piece: int) -> list[socket.socket]:
    """One connection with `count` streams that grants all the window it may (its streams'
    and its own) and then reads nothing: nothing but its socket holds the server back."""
    sock = non_reading_socket(server)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
    conn.increment_flow_control_window(2**31 - 1 - 65_535)
    for _ in range(count):
        conn.send_headers(conn.get_next_available_stream_id(),
                          [(":method", "GET"), (":scheme", "http"),
                           (":path", f"/stream?piece={piece}"), (":authority", "test")],
                          end_stream=True)
    sock.sendall(conn.data_to_send())
    return [sock]


def sent_so_far(server) -> int:
    return int(exchange((server.host, server.port), request("GET", "/count")).body)


def hold_until_settled(server, limit_kib: int, before_kib: int) -> tuple[int, bool]:
    """Waits until the applications have stopped getting their pieces out (the count has not
    moved for a second: they wait in send()), or the process has grown past `limit_kib`
    above `before_kib`, which is answer enough. Returns the growth of its resident memory at
    its highest, and whether the applications were held."""
    pid = server.serving_pid
    peak = 0
    last, still_since = -1, time.monotonic()
    deadline = time.monotonic() + 60
    held = False
    while time.monotonic() < deadline:
        peak = max(peak, idle.rss_kib(pid) - before_kib)
        if peak > limit_kib:
            break
        count = sent_so_far(server)
        if count != last:
            last, still_since = count, time.monotonic()
        elif time.monotonic() - still_since > 1.0:
            held = True
            break
        time.sleep(0.1)
    return max(peak, idle.rss_kib(pid) - before_kib), held


def kept_then_stopped(server, count: int, piece: int, kind: str) -> list[socket.socket]:
    """`count` clients of `kind` that each read KEPT_READ bytes as fast as they can, one after
    the other, and then read nothing: each has shown that it keeps up before it stops."""
    socks = []
    for _ in range(count):
        if kind == "h2":
            sock = open_h2_window(server, 1, piece)[0]
        else:
            sock = socket.create_connection((server.host, server.port), timeout=10)
            if kind == "ws":
                open_ws_on(sock, piece)
            else:
                sock.sendall(request("GET", f"/stream?piece={piece}"))
        socks.append(sock)
        taken = 0
        sock.settimeout(10)
        while taken < KEPT_READ:
            data = sock.recv(MIB)
            assert data, f"{kind}: closed after {taken} bytes"
            taken += len(data)
    return socks


def open_ws_on(sock: socket.socket, piece: int) -> None:
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(f"GET /stream?piece={piece} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                 f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n".encode())


KEPT_READ = 3 * MIB


OPENERS = {
    "h1": lambda server, n, piece: open_h1(server, n, piece),
    "ws": lambda server, n, piece: open_ws(server, n, piece),
    "h2": lambda server, n, piece: open_h2(server, n, piece, 65_535),
    "h2-no-window": lambda server, n, piece: open_h2(server, n, piece, 0),
    "h2-ws": lambda server, n, piece: open_h2(server, n, piece, 65_535, websocket=True),
    # Clients that have shown that they keep up, and then read nothing.
    "h1-kept": lambda server, n, piece: kept_then_stopped(server, n, piece, "h1"),
    "h2-kept": lambda server, n, piece: kept_then_stopped(server, n, piece, "h2"),
    "ws-kept": lambda server, n, piece: kept_then_stopped(server, n, piece, "ws"),
}


def settled_after_warm_up(server, opener) -> int:
    """The serving process's settled RSS (KiB) once two clients of `opener` came and went:
    what the first responses make once (thread caches, the loop's structures) is not held
    output."""
    for sock in opener(server, 2):
        sock.close()
    time.sleep(0.5)
    return idle.settled_rss(server.serving_pid)


def assert_memory_comes_back(server, before_kib: int) -> None:
    """Once the clients are gone, what their connections held is freed and given back."""
    deadline = time.monotonic() + 15
    while idle.rss_kib(server.serving_pid) > before_kib + 16 * 1024 and time.monotonic() < deadline:
        time.sleep(0.25)
    assert idle.settled_rss(server.serving_pid) <= before_kib + 16 * 1024


@pytest.mark.parametrize("kind, clients, piece", [
    ("h1", 8, MIB),
    ("h1", 64, 64 * KIB),
    ("h2", 32, 64 * KIB),
    ("h2", 8, MIB),
    ("h2-no-window", 32, 64 * KIB),
    ("ws", 8, MIB),
    ("h2-ws", 8, MIB),
    ("h1-kept", 32, 64 * KIB),
    ("h1-kept", 16, MIB),
    ("h2-kept", 32, 64 * KIB),
    ("h2-kept", 16, MIB),
    ("ws-kept", 16, MIB),
])
def test_clients_that_do_not_read_hold_a_bounded_amount(server_factory, kind, clients, piece):
    server = server_factory(APP, "--no-access-log")
    before = settled_after_warm_up(server, lambda srv, n: OPENERS[kind](srv, n, piece))
    # Per client: the byte bound, the piece on its way and the one whose send() waits,
    # with room to spare for what a connection and its application cost themselves. The
    # pieces queued before this mend were dozens per client. A client that kept up had its
    # application run up to 1 MiB ahead of its socket (a piece larger than half of that:
    # half of it and the piece), and that stays held once it stops; nothing more is added.
    ahead = MIB if kind.endswith("-kept") else 0
    limit = clients * (ahead + 2 * piece + 256 * KIB) // KIB + 24 * 1024
    socks = OPENERS[kind](server, clients, piece)
    try:
        grown, held = hold_until_settled(server, limit, before)
        assert grown <= limit, f"{kind}: {clients} clients of {piece} B pieces: +{grown} KiB"
        assert held, "the applications were not held in send()"
        # The server answers others meanwhile.
        response = exchange((server.host, server.port), request("GET", "/"))
        assert response.status == 200 and response.body == b"hello"
    finally:
        for sock in socks:
            sock.close()
    # Gone: their applications learn it from send(), and their memory comes back.
    assert_memory_comes_back(server, before)
    if kind != "h2-no-window":  # (an HTTP/2 stream that wrote nothing may end without a send)
        for _ in range(clients):
            server.report("gone", timeout=30)


# Per client, what the smallest pieces may cost (the pieces held, their events, the client's
# connection and application themselves): each piece counts what holding it costs, so that
# pieces just under the size from which they used to be charged cost what large ones do.
SMALL_PIECE = 4095
SMALL_PIECE_LIMIT_KIB = 160


@pytest.mark.parametrize("kind", ["h1", "ws"])
def test_the_smallest_pieces_cost_what_large_ones_do(server_factory, kind):
    server = server_factory(APP, "--no-access-log")
    before = settled_after_warm_up(server, lambda srv, n: OPENERS[kind](srv, n, SMALL_PIECE))
    clients = 200
    limit = clients * SMALL_PIECE_LIMIT_KIB
    socks = OPENERS[kind](server, clients, SMALL_PIECE)
    try:
        grown, held = hold_until_settled(server, limit, before)
        assert grown <= limit, f"{kind}: {clients} clients of {SMALL_PIECE} B pieces: +{grown} KiB"
        assert held, "the applications were not held in send()"
    finally:
        for sock in socks:
            sock.close()
    for _ in range(clients):
        server.report("gone", timeout=30)


def test_a_connection_holds_its_bound_whatever_its_streams(server_factory):
    # A hundred streams of 1 MiB pieces on one connection that grants every window and reads
    # nothing: each stream's own bound would let a piece each through (100 MiB); the
    # connection's holds them to what one connection may hold, and the streams after the
    # first ones wait in send() before they make a piece at all.
    server = server_factory(APP, "--no-access-log")
    before = settled_after_warm_up(server, lambda srv, n: open_h2_window(srv, n, MIB))
    limit = 32 * 1024
    socks = open_h2_window(server, 100, MIB)
    try:
        grown, held = hold_until_settled(server, limit, before)
        assert grown <= limit, f"100 streams of 1 MiB pieces: +{grown} KiB"
        assert held, "the applications were not held in send()"
        response = exchange((server.host, server.port), request("GET", "/"))
        assert response.status == 200 and response.body == b"hello"
    finally:
        for sock in socks:
            sock.close()
    assert_memory_comes_back(server, before)


def test_a_stream_whose_client_reads_is_not_held_back_by_paused_neighbours(server):
    # Twenty streams the client paused (it never grants them more than their first window)
    # hold their own bound each, past what the connection may hold; a stream beside them
    # whose client reads still gets its whole body.
    sock = socket.create_connection((server.host, server.port), timeout=10)
    with sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.increment_flow_control_window(2**30)
        for _ in range(20):
            conn.send_headers(conn.get_next_available_stream_id(),
                              [(":method", "GET"), (":scheme", "http"), (":authority", "test"),
                               (":path", f"/stream?piece={MIB}")], end_stream=True)
        sock.sendall(conn.data_to_send())
        time.sleep(0.5)  # the paused ones have made their pieces
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "test"),
                                (":path", f"/stream?piece={PIECE}&count={COUNT}")],
                          end_stream=True)
        sock.sendall(conn.data_to_send())
        body = b""
        ended = False
        deadline = time.monotonic() + 30
        while not ended:
            assert time.monotonic() < deadline, f"held back after {len(body)} bytes"
            chunk = sock.recv(65536)
            assert chunk, f"cut after {len(body)} bytes"
            for event in conn.receive_data(chunk):
                if isinstance(event, h2.events.DataReceived):
                    # Credit for the connection, but of the streams only for the reading one.
                    if event.stream_id == sid:
                        body += event.data
                        conn.acknowledge_received_data(event.flow_controlled_length, sid)
                    else:
                        conn.increment_flow_control_window(event.flow_controlled_length)
                ended = ended or (isinstance(event, h2.events.StreamEnded) and event.stream_id == sid)
            sock.sendall(conn.data_to_send())
    assert body == expected_body()



# ---- slow readers ------------------------------------------------------------------------

PIECE = 16 * KIB
COUNT = 48  # 768 KiB in all, read a few KiB at a time


def read_slowly(sock: socket.socket, until) -> bytes:
    """Reads 4 KiB every 10 ms until `until(data)` holds (30 s at most)."""
    data = b""
    sock.settimeout(10)
    deadline = time.monotonic() + 30
    while not until(data):
        assert time.monotonic() < deadline, f"stalled after {len(data)} bytes"
        chunk = sock.recv(4096)
        assert chunk, f"cut after {len(data)} bytes"
        data += chunk
        time.sleep(0.01)
    return data


def expected_body() -> bytes:
    return b"".join(bytes([i % 256]) * PIECE for i in range(COUNT))


def test_a_slow_reader_gets_every_byte_over_http1(server):
    sock = non_reading_socket(server)
    with sock:
        sock.sendall(request("GET", f"/stream?piece={PIECE}&count={COUNT}"))
        data = read_slowly(sock, lambda d: d.endswith(b"\r\n0\r\n\r\n"))
    assert parse(data).body == expected_body()


def test_a_slow_reader_gets_every_message_over_websocket(server):
    sock, rest = open_session(server, f"/stream?piece={PIECE}&count={COUNT}")
    with sock:
        frames = Frames(sock, rest)
        messages = []
        while True:
            time.sleep(0.01)
            opcode, payload = frames.next()
            if opcode == 0x88:
                break
            messages.append(payload)
    assert int.from_bytes(payload[:2], "big") == 1000
    assert b"".join(messages) == expected_body()


def test_a_websocket_client_that_reads_does_not_hold_its_application_back(server):
    # The application sends 512 KiB a round in 64 KiB messages; the client reads each round
    # whole before it asks for the next, so the server's socket never stays full. Once the
    # client has taken what shows that it keeps up, a round's messages go out without a
    # send() that waits; a session whose client counted as lagging for good had its
    # application wait on nearly every message of every round.
    rounds, count = 32, 8
    sock, rest = open_session(server, f"/rounds?piece={64 * KIB}&count={count}&rounds={rounds}")
    with sock:
        frames = Frames(sock, rest)
        for r in range(rounds):
            for i in range(count):
                opcode, payload = frames.next()
                assert opcode == 0x82 and payload == bytes([i % 256]) * (64 * KIB), (r, i)
            sock.sendall(frame(0x1, b"more"))
        waits = server.report("round-waits", timeout=30)
        assert frames.next()[0] == 0x88
    # The first rounds prove that the client keeps up (1 MiB taken); past them, a round of
    # messages waits only if the socket happened to be full, never as a rule: fewer waits
    # than rounds, where a client counted as lagging costs several in each.
    later = waits[8:]
    assert sum(later) < len(later), waits


def test_a_slow_reader_gets_every_byte_over_http2(server):
    sock = non_reading_socket(server)
    with sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "test"),
                                (":path", f"/stream?piece={PIECE}&count={COUNT}")], end_stream=True)
        sock.sendall(conn.data_to_send())
        body = b""
        ended = False
        sock.settimeout(10)
        deadline = time.monotonic() + 30
        while not ended:
            assert time.monotonic() < deadline, f"stalled after {len(body)} bytes"
            chunk = sock.recv(4096)
            assert chunk, f"cut after {len(body)} bytes"
            for event in conn.receive_data(chunk):
                assert not isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated))
                if isinstance(event, h2.events.DataReceived):
                    body += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, sid)
                ended = ended or isinstance(event, h2.events.StreamEnded)
            sock.sendall(conn.data_to_send())
            time.sleep(0.01)
    assert body == expected_body()


# Longer than the 30 s after which an HTTP/2 connection was cut once its socket had first
# taken less than it was given, or once a stream's output had waited for its window.
PATIENCE = 32


def pieces(size: int, count: int) -> bytes:
    return b"".join(bytes([i % 256]) * size for i in range(count))


# Pieces of 16 KiB: 8 MiB is more than a loopback socket's buffers take (some 4 MiB), so
# that the server's writes wait for the client to read.
SLOW_COUNT = 512


def read_slowly_over_http2(server, started: float) -> bytes:
    """A client with an 8 KiB receive buffer that takes 1,000 bytes a second until PATIENCE
    seconds after `started`, then reads fast; its windows are far larger than the response,
    so that only its socket holds the server back. Returns the body."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    sock.connect((server.host, server.port))
    with sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
        conn.increment_flow_control_window(2**31 - 1 - 65_535)
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "test"),
                                (":path", f"/stream?piece={16 * KIB}&count={SLOW_COUNT}")],
                          end_stream=True)
        sock.sendall(conn.data_to_send())
        body, ended = b"", False
        sock.settimeout(10)
        while not ended:
            slow = time.monotonic() < started + PATIENCE
            chunk = sock.recv(1000 if slow else 65536)
            assert chunk, f"cut after {len(body)} bytes"
            for event in conn.receive_data(chunk):
                if isinstance(event, h2.events.DataReceived):
                    body += event.data
                elif isinstance(event, h2.events.StreamEnded):
                    ended = True
                elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    # The connection may close once idle for the keep-alive time.
                    assert ended, f"{event} after {len(body)} bytes"
            sock.sendall(conn.data_to_send())
            if slow:
                time.sleep(1)
    return body


def pause_a_stream_beside_one_that_completes(server, started: float) -> tuple[bytes, bytes]:
    """Streams open with no window of their own (SETTINGS_INITIAL_WINDOW_SIZE 0): one is
    given a window and completes, the other waits until PATIENCE seconds after `started`,
    then gets its window. Returns both bodies."""
    with server.connect(timeout=10) as sock:
        client = h2frames.H2Client(sock, timeout=10)
        client.handshake((h2frames.INITIAL_WINDOW_SIZE, 0))
        client.send(h2frames.window_update(0, 2**30),
                    client.headers(1, h2frames.request_headers(f"/stream?piece={16 * KIB}&count=8")),
                    client.headers(3, h2frames.request_headers(f"/stream?piece={16 * KIB}&count=4")),
                    h2frames.window_update(3, 4 * 16 * KIB))
        beside = client.response(3).body
        time.sleep(max(0.0, started + PATIENCE - time.monotonic()))
        client.expect_alive()
        client.send(h2frames.window_update(1, 8 * 16 * KIB))
        return client.response(1).body, beside


def test_http2_clients_that_read_slowly_or_pause_are_never_cut(server_factory):
    # A stop still ends a connection whose client never opens its window, at its deadline.
    server = server_factory(APP, "--no-access-log", "--timeout-graceful-shutdown", "2")
    started = time.monotonic()
    never = server.connect(timeout=10)
    never_opens = h2frames.H2Client(never, timeout=10)
    never_opens.handshake((h2frames.INITIAL_WINDOW_SIZE, 0))
    never_opens.send(never_opens.headers(1, h2frames.request_headers(f"/stream?piece={16 * KIB}")))
    results: dict[str, object] = {}

    def run(name, client):
        try:
            results[name] = client(server, started)
        except BaseException as e:  # noqa: BLE001  (given back to the test's thread)
            results[name] = e

    threads = [threading.Thread(target=run, args=("slow", read_slowly_over_http2)),
               threading.Thread(target=run, args=("paused", pause_a_stream_beside_one_that_completes))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=PATIENCE + 30)
    failed = {name: repr(value) for name, value in results.items() if isinstance(value, BaseException)}
    assert not failed and len(results) == 2, failed
    assert results["slow"] == pieces(16 * KIB, SLOW_COUNT)
    assert results["paused"] == (pieces(16 * KIB, 8), pieces(16 * KIB, 4))
    with never:
        never_opens.expect_alive()
        stop = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        never_opens.expect_goaway(h2frames.NO_ERROR, timeout=10)
        assert time.monotonic() - stop < 8
    assert server.proc.wait(timeout=10) == 0
    assert server.loop_errors() == [] and not any("ERROR" in line for line in server.lines)


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory(APP, "--no-access-log")
