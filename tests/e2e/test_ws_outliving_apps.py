"""A WebSocket application that outlives its session. Whatever ended the session (the client
closed or reset its connection, reset its HTTP/2 stream, a close handshake, the server cut
it, a stop), an application that has not ended `--timeout-graceful-shutdown` after it is
cancelled; one that the server stopped itself (here for a protocol error of its client) is
cancelled at once. The applications here catch the OSError that send() raises once the
session is over and send again, for ever, and never receive: only the cancellation ends
them. An application that ends within its grace is left alone."""

from __future__ import annotations

import signal
import socket
import struct
import time

import pytest

from test_h2_websocket import Session, connected
from test_ws_app_errors import nothing_logged_at_info_or_above
from ws_peer import close_payload, frame, open_session

APP = "apps.h2_ws_probe:app"  # apps.ws_probe's sessions, over HTTP/2 too
GRACE = 2.0
TIMEOUT = 15.0  # a bound on a hang, never a measure of speed
TEXT, CLOSE = 0x1, 0x8


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory(APP, "--timeout-graceful-shutdown", str(GRACE))


def open_one(server, protocol: str, path: str, key: str) -> tuple[socket.socket, Session | None]:
    """One session of `path` (whose application reports `key` once it accepted): its
    socket, and over HTTP/2 its stream."""
    ws = None
    if protocol == "http1":
        sock, _ = open_session(server, path)
    else:
        sock = server.connect(timeout=TIMEOUT)
        ws = Session(connected(sock), path)
        assert ws.status == 200
    assert server.report(key, timeout=TIMEOUT) is True
    return sock, ws


def reset(sock: socket.socket) -> None:
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def end_http1(sock: socket.socket, how: str) -> None:
    if how == "close":
        sock.shutdown(socket.SHUT_WR)  # its end of stream, without a close frame
    elif how == "reset":
        reset(sock)
    elif how == "close handshake":
        sock.sendall(frame(CLOSE, close_payload(1000)))
    elif how == "protocol error":
        sock.sendall(frame(TEXT, b"unmasked", mask=False))


def end_http2(sock: socket.socket, ws: Session, how: str) -> None:
    if how == "stream reset":
        ws.client.reset(ws.sid)
    elif how == "connection close":
        sock.close()
    elif how == "connection reset":
        reset(sock)
    elif how == "close handshake":
        ws.close()
    elif how == "protocol error":
        ws.put(frame(TEXT, b"unmasked", mask=False))


# (protocol, how the session ends, whether the server stops the application at once)
ENDINGS = [
    ("http1", "close", False),
    ("http1", "reset", False),
    ("http1", "close handshake", False),
    ("http1", "protocol error", True),
    ("http2", "stream reset", False),
    ("http2", "connection close", False),
    ("http2", "connection reset", False),
    ("http2", "close handshake", False),
    ("http2", "protocol error", True),
]


@pytest.mark.parametrize("protocol, how, at_once", ENDINGS,
                         ids=[f"{p}-{h.replace(' ', '-')}" for p, h, _ in ENDINGS])
def test_an_application_that_outlives_its_session_is_cancelled(server, protocol, how, at_once):
    key = f"spin-{protocol}-{how.replace(' ', '-')}"
    sock, ws = open_one(server, protocol, f"/spin?{key}", key)
    left = time.monotonic()
    if protocol == "http1":
        end_http1(sock, how)
    else:
        end_http2(sock, ws, how)
    cancelled = server.report(f"{key}-cancelled", timeout=GRACE + TIMEOUT)
    sock.close()
    # The application's clock is the test's (CLOCK_MONOTONIC): the grace counts from the
    # end, which comes after the client's move.
    if at_once:
        assert cancelled - left < GRACE, "the server stopped the application, but not at once"
    else:
        assert cancelled - left >= GRACE, "cancelled before its grace was over"
    assert nothing_logged_at_info_or_above(server) == []


def serving_cpu_seconds(server) -> float:
    with open(f"/proc/{server.serving_pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100  # utime + stime, in clock ticks


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_two_hundred_spinning_applications_whose_clients_reset_are_all_cancelled(
        server_factory, protocol):
    server = server_factory(APP, "--timeout-graceful-shutdown", "1")
    keys = [f"many-{protocol}-{i}" for i in range(200)]
    socks = []
    if protocol == "http1":
        for key in keys:
            socks.append(open_session(server, f"/spin?{key}")[0])
    else:
        # Four connections of 50 sessions each (the default allows 100 streams).
        for first in range(0, len(keys), 50):
            sock = server.connect(timeout=TIMEOUT)
            client = connected(sock)
            for key in keys[first:first + 50]:
                assert Session(client, f"/spin?{key}").status == 200
            socks.append(sock)
    for key in keys:
        assert server.report(key, timeout=TIMEOUT) is True
    left = time.monotonic()
    for sock in socks:
        reset(sock)
    for key in keys:
        assert server.report(f"{key}-cancelled", timeout=TIMEOUT) - left >= 1.0
    # Nothing spins for nobody any more: the serving process is idle.
    before = serving_cpu_seconds(server)
    time.sleep(1.0)
    assert serving_cpu_seconds(server) - before < 0.3
    assert nothing_logged_at_info_or_above(server) == []


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_a_stop_cancels_an_application_that_outlives_its_grace(server_factory, protocol):
    server = server_factory(APP, "--timeout-graceful-shutdown", "1")
    key = f"stop-{protocol}"
    sock, _ = open_one(server, protocol, f"/spin?{key}", key)
    server.proc.send_signal(signal.SIGTERM)
    assert isinstance(server.report(f"{key}-cancelled", timeout=TIMEOUT), float)
    assert server.proc.wait(timeout=TIMEOUT) == 0
    sock.close()
    assert nothing_logged_at_info_or_above(server) == []


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_an_application_that_ends_within_its_grace_is_not_cancelled(server_factory, protocol):
    # It works on for a second after the close handshake; its grace is three.
    server = server_factory(APP, "--timeout-graceful-shutdown", "3")
    key = f"linger-{protocol}"
    sock, ws = open_one(server, protocol, f"/linger?{key}", key)
    if protocol == "http1":
        sock.sendall(frame(CLOSE, close_payload(1000)))
    else:
        ws.close()
    assert server.report(f"{key}-ended", timeout=TIMEOUT) == "returned"
    sock.close()
    assert nothing_logged_at_info_or_above(server) == []
