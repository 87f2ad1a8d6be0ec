"""An application that catches the OSError of a send() that cannot deliver and sends again at
once, never awaiting anything else, must not freeze the server: a send() that cannot deliver
(its response or session is over, or it is dropped after an early HEAD answer) lets the event
loop run before it returns or raises. So other clients are served while such a loop runs,
and a stop ends it within its grace."""

from __future__ import annotations

import signal
import socket
import subprocess
import time

import pytest

import h2frames
from wire import Oracle, request
from ws_peer import Frames, open_session

APP = "apps.send_loops:app"
GRACE = 3
# Bounds of the behaviour itself: another client is answered at once while the loop runs,
# and a stop ends within its grace and the time a process takes to exit.
ANSWERED_WITHIN = 1.0
STOPPED_WITHIN = 8.0
# Generous: a bound on a hang, never a measure of speed. (An answered HEAD's sends are
# dropped for 5 s before they are refused.)
TIMEOUT = 15.0


def head_http1(server, query: str):
    sock = server.connect(timeout=TIMEOUT)
    sock.sendall(request("HEAD", f"/spin?{query}"))
    response = Oracle(sock, timeout=TIMEOUT).read_response("HEAD")
    assert (response.status, response.body) == (200, b"")
    return sock


def head_http2(server, query: str):
    client = h2frames.H2Client(server.connect(timeout=TIMEOUT), timeout=TIMEOUT)
    client.handshake()
    client.send(client.headers(1, h2frames.request_headers(f"/spin?{query}", "HEAD")))
    response = client.response(1)
    assert (response.status, response.body) == (200, b"")
    return client.sock


def gone_http1(server, query: str):
    # The client reads the start of its response and leaves.
    with server.connect(timeout=TIMEOUT) as sock:
        sock.sendall(request("GET", f"/spin?{query}"))
        assert sock.recv(65536).startswith(b"HTTP/1.1 200 ")


def gone_http2(server, query: str):
    client = h2frames.H2Client(server.connect(timeout=TIMEOUT), timeout=TIMEOUT)
    with client.sock:
        client.handshake()
        client.send(client.headers(1, h2frames.request_headers(f"/spin?{query}")))
        client.wait_for(lambda f: f.stream_id == 1 and f.type == h2frames.DATA)


def gone_websocket(server, query: str):
    sock, rest = open_session(server, f"/spin?{query}")
    with sock:
        first = Frames(sock, rest).next()
        assert first is not None and first[1] == b"tick"


# (name, how the loop is started, what its loop counts, the reports after which another
# client is served): over a HEAD the application's sends are first dropped, then refused.
LOOPS = [
    ("head, http1", head_http1, "all", ["looping", "refused"]),
    ("head, http2", head_http2, "all", ["looping", "refused"]),
    ("client left, http1", gone_http1, "refused", ["refused", "looping"]),
    ("client left, http2", gone_http2, "refused", ["refused", "looping"]),
    ("client left, websocket", gone_websocket, "refused", ["refused", "looping"]),
]


def answered(server) -> float:
    """How long a fresh GET / took to be answered."""
    began = time.monotonic()
    with server.connect(timeout=TIMEOUT) as sock:
        sock.sendall(request("GET", "/"))
        response = Oracle(sock, timeout=TIMEOUT).read_response()
    assert (response.status, response.body) == (200, b"ok")
    return time.monotonic() - began


@pytest.mark.parametrize("start, count, reports", [c[1:] for c in LOOPS], ids=[c[0] for c in LOOPS])
def test_a_send_loop_lets_other_clients_in_and_a_stop_end_it(server_factory, start, count,
                                                             reports):
    server = server_factory(APP, "--timeout-graceful-shutdown", str(GRACE))
    kept = start(server, f"key=loop&count={count}")
    try:
        for report in reports:
            assert server.report(f"loop-{report}", timeout=TIMEOUT)
            assert answered(server) < ANSWERED_WITHIN
        began = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        try:
            code = server.proc.wait(timeout=STOPPED_WITHIN)
        except subprocess.TimeoutExpired:
            code = None
        assert code == 0, f"not stopped {time.monotonic() - began:.1f} s after SIGTERM"
    finally:
        if isinstance(kept, socket.socket):
            kept.close()
    assert [line for line in server.lines if "ERROR" in line] == []
