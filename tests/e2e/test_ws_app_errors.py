"""What is logged of a WebSocket application's end, over HTTP/1.1 and HTTP/2. A session that
ends because its client left or the server stopped is no failure of the application, even
when the application lets the send() that told it escape: nothing is logged at INFO or
above (as for HTTP streams, a DEBUG line). An application that returns without deciding the
handshake, or sends after its own close, is at fault: one line on "velmor.error"."""

from __future__ import annotations

import contextlib
import signal
import socket

import h2.events
import pytest
from websockets.exceptions import ConnectionClosed, InvalidMessage, InvalidStatus
from websockets.sync.client import connect

from conftest import APP_ERROR_PREFIX
from test_h2_websocket import Session, connected

APP = "apps.h2_ws_probe:app"  # apps.ws_probe's sessions, over HTTP/2 too
SESSIONS = 3
TIMEOUT = 10.0  # a bound on a hang, never a measure of speed


def url(server, path: str) -> str:
    return f"ws://{server.host}:{server.port}{path}"


def nothing_logged_at_info_or_above(server) -> list[str]:
    """The lines of the server's output that an operator would read as a failure."""
    return [line for line in server.lines
            if " ERROR " in f" {line} " or "Traceback" in line or "exception" in line.lower()]


def open_http1_tickers(server, keys, stack: contextlib.ExitStack):
    sessions = [stack.enter_context(connect(url(server, f"/ticker?{key}"), open_timeout=TIMEOUT))
                for key in keys]
    for key in keys:
        assert server.report(key, timeout=TIMEOUT) is True
    return sessions


def open_http2_tickers(server, keys):
    sock = server.connect(timeout=TIMEOUT)
    client = connected(sock)
    sessions = [Session(client, f"/ticker?{key}") for key in keys]
    for key in keys:
        assert server.report(key, timeout=TIMEOUT) is True
    return sock, sessions


def open_http1_pourers(server, keys) -> list[socket.socket]:
    """Sessions of /pour whose clients read nothing after the handshake's answer."""
    socks = []
    for key in keys:
        sock = socket.create_connection((server.host, server.port), timeout=TIMEOUT)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(f"GET /pour?{key} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        socks.append(sock)
    return socks


@pytest.mark.parametrize("protocol", ["http1", "http2"])
@pytest.mark.parametrize("end", ["close", "drop", "stop", "reload"])
def test_sessions_waiting_in_send_that_end_log_no_failure(server_factory, protocol, end):
    # Each application sends large messages its client does not read, so that its send()
    # waits for the client when the session ends; the send() that tells it escapes. (A stop
    # or a reload waits for the close handshakes these clients never answer: not long.)
    server = server_factory(APP, "--timeout-graceful-shutdown", "2")
    keys = [f"pour-{protocol}-{end}-{i}" for i in range(SESSIONS)]
    if protocol == "http1":
        socks = open_http1_pourers(server, keys)
        sock = None
    else:
        sock, sessions = server.connect(timeout=TIMEOUT), []
        client = connected(sock)
        sessions = [Session(client, f"/pour?{key}") for key in keys]
        socks = []
    for key in keys:
        assert server.report(key, timeout=TIMEOUT) is True  # waiting in send()
    if end == "close":
        if protocol == "http1":
            for s in socks:
                s.sendall(b"\x88\x82abcd" + bytes(a ^ b for a, b in zip(b"\x03\xe8", b"ab")))
                s.close()
        else:
            for ws in sessions:
                ws.close()
            sock.close()  # it reads nothing: the close handshake cannot end otherwise
    elif end == "drop":
        for s in socks:
            s.close()
        if protocol == "http2":
            for ws in sessions:
                ws.client.reset(ws.sid)
            sock.close()
    elif end == "stop":
        server.proc.send_signal(signal.SIGTERM)
    else:
        server.proc.send_signal(signal.SIGHUP)  # the old server process drains: 1012
    for key in keys:
        assert server.report(f"{key}-ended", timeout=TIMEOUT) == "OSError"
    if end == "stop":
        assert server.proc.wait(timeout=TIMEOUT + 5) == 0
    else:
        assert server.stop() == 0
    for s in socks:
        s.close()
    if sock is not None:
        sock.close()
    assert nothing_logged_at_info_or_above(server) == []
    assert server.app_errors() == []


@pytest.mark.parametrize("protocol", ["http1", "http2"])
@pytest.mark.parametrize("end", ["close", "drop", "stop"])
def test_sessions_ended_by_their_clients_or_a_stop_log_no_failure(server_factory, protocol, end):
    # Each application only sends, and lets the send() that fails once its session is over
    # escape, as the applications did.
    server = server_factory(APP)
    stack = contextlib.ExitStack()
    keys = [f"{protocol}-{end}-{i}" for i in range(SESSIONS)]
    if protocol == "http1":
        sessions = open_http1_tickers(server, keys, stack)
        for ws in sessions:
            if end == "close":
                ws.close()  # the close handshake
            elif end == "drop":
                ws.socket.shutdown(socket.SHUT_RDWR)  # gone without a word
                ws.socket.close()
    else:
        sock, sessions = open_http2_tickers(server, keys)
        stack.callback(sock.close)
        for ws in sessions:
            if end == "close":
                ws.close()
            elif end == "drop":
                ws.client.reset(ws.sid)
        if end == "drop":
            sock.close()
    if end == "stop":
        server.proc.send_signal(signal.SIGTERM)
    for key in keys:
        assert server.report(f"{key}-ended", timeout=TIMEOUT) == "OSError"
    if end == "stop":
        assert server.proc.wait(timeout=TIMEOUT + 5) == 0
    else:
        assert server.stop() == 0
    stack.close()
    assert nothing_logged_at_info_or_above(server) == []
    assert server.app_errors() == []


def test_an_application_that_returns_without_deciding_is_logged_once(server_factory):
    server = server_factory(APP)
    with pytest.raises(InvalidStatus) as refused:
        connect(url(server, "/return-undecided"), open_timeout=TIMEOUT)
    assert refused.value.response.status_code == 500
    assert server.stop() == 0
    assert server.app_errors() == [[
        f"{APP_ERROR_PREFIX}Invalid response from the application for GET /return-undecided",
        "RuntimeError: websocket app returned before handshake"]]


# (path, what the application did, the body it sent, why the denial was cut)
DENIAL_CUTS = [
    ("/deny-unfinished", "never finished", b"",
     "ASGI app returned before completing the response"),
    ("/deny-short", "7 bytes of a declared 20", b"go away",
     "response body ended after 7 bytes, short of its declared content-length 20"),
]


@pytest.mark.parametrize("protocol", ["http1", "http2"])
@pytest.mark.parametrize("path, sent, why", [(p, s, w) for p, _, s, w in DENIAL_CUTS],
                         ids=[c[1] for c in DENIAL_CUTS])
def test_a_denial_response_cut_short_is_cut_and_logged_once(server_factory, protocol, path, sent,
                                                            why):
    # The denial is an HTTP response like any other: started and never finished, or its body
    # short of the content-length it declared, the client can tell it from a complete one,
    # and one line says why.
    server = server_factory(APP)
    if protocol == "http1":
        with pytest.raises(InvalidMessage):
            connect(url(server, path), open_timeout=TIMEOUT)
    else:
        with server.connect(timeout=TIMEOUT) as sock:
            denial = Session(connected(sock), path)
            assert denial.status == 403 and not denial.ended
            body = b""
            while not isinstance(event := denial.event(TIMEOUT),
                                 (h2.events.StreamReset, h2.events.StreamEnded)):
                if isinstance(event, h2.events.DataReceived):
                    body += event.data
            assert isinstance(event, h2.events.StreamReset) and event.error_code == 2
            assert sent.startswith(body)
    assert server.stop() == 0
    assert server.app_errors() == [[
        f"{APP_ERROR_PREFIX}Invalid response from the application for "
        f"{'GET' if protocol == 'http1' else 'CONNECT'} {path}", f"RuntimeError: {why}"]]


def test_send_after_the_applications_own_close_raises_and_is_its_fault(server_factory):
    server = server_factory(APP)
    with connect(url(server, "/send-after-close"), open_timeout=TIMEOUT) as ws:
        with pytest.raises(ConnectionClosed) as closed:
            ws.recv(timeout=TIMEOUT)
        assert closed.value.rcvd is not None and closed.value.rcvd.code == 4003
    assert server.report("after-close", timeout=TIMEOUT) == (
        "OSError", "websocket.send called after the application sent websocket.close")
    assert server.stop() == 0
    # The application let it escape: its own mistake, logged once with its traceback.
    [record] = server.app_errors()
    assert record[0] == f"{APP_ERROR_PREFIX}Exception in the application for GET /send-after-close"
    assert record[1] == "Traceback (most recent call last):"
    assert record[-1] == "OSError: websocket.send called after the application sent websocket.close"
