"""WebSocket sessions over HTTP/1.1 with real clients: the handshake's answers, messages
both ways, the close in both directions, failures of the application, shutdown and the
access log."""

from __future__ import annotations

import base64
import hashlib
import os
import re
import signal
import socket
import struct
import threading
import time
import zlib

import pytest
from websockets.exceptions import ConnectionClosed, InvalidStatus
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory
from websockets.sync.client import connect, unix_connect

from ws_peer import Frames, frame, open_session

APP = "apps.ws_probe:app"


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory(APP)


def url(server, path):
    return f"ws://{server.host}:{server.port}{path}"


def closed_with(ws) -> tuple[int, str]:
    """Reads until the server's close arrives; its code and reason."""
    with pytest.raises(ConnectionClosed) as info:
        ws.recv(timeout=5)
    assert info.value.rcvd is not None, "the server sent no close frame"
    return info.value.rcvd.code, info.value.rcvd.reason


def refused(server, path, **kw) -> InvalidStatus:
    with pytest.raises(InvalidStatus) as info:
        connect(url(server, path), open_timeout=10, **kw)
    return info.value


@pytest.mark.parametrize("compression", ["deflate", None])
def test_echo_text_binary_and_large(server, compression):
    with connect(url(server, "/echo"), compression=compression, max_size=None) as ws:
        assert ("permessage-deflate" in ws.response.headers.get("sec-websocket-extensions", "")) \
            == (compression is not None)
        for message in ["hello", "", "é€😀", b"\x00\xff" * 3, b"", "x" * 300_000,
                        os.urandom(70_000)]:
            ws.send(message)
            assert ws.recv(timeout=5) == message
        # Many messages in flight: order is kept.
        for i in range(200):
            ws.send(str(i))
        assert [ws.recv(timeout=5) for _ in range(200)] == [str(i) for i in range(200)]
        # A message in fragments arrives whole.
        ws.send(iter(["frag", "ment", "ed"]))
        assert ws.recv(timeout=5) == "fragmented"


@pytest.mark.parametrize("offer, answer", [
    (dict(), "permessage-deflate; server_no_context_takeover; client_no_context_takeover"),
    (dict(client_max_window_bits=9),
     "permessage-deflate; server_no_context_takeover; client_no_context_takeover"),
    (dict(server_max_window_bits=10, server_no_context_takeover=True),
     "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
     "server_max_window_bits=10"),
])
def test_deflate_parameters_are_honoured(server, offer, answer):
    factory = ClientPerMessageDeflateFactory(**offer)
    with connect(url(server, "/echo"), extensions=[factory], compression=None) as ws:
        assert ws.response.headers["sec-websocket-extensions"] == answer
        for message in ["a" * 5000, os.urandom(40_000), "é" * 3000]:
            ws.send(message)
            assert ws.recv(timeout=5) == message


def test_deflate_is_not_negotiated_when_disabled(server_factory):
    srv = server_factory(APP, "--no-websocket-per-message-deflate")
    with connect(url(srv, "/echo")) as ws:
        assert "sec-websocket-extensions" not in ws.response.headers
        ws.send("plain")
        assert ws.recv(timeout=5) == "plain"


def test_echo_over_a_unix_socket(server_factory, tmp_path):
    path = str(tmp_path / "ws.sock")
    server_factory(APP, "--uds", path)
    with unix_connect(path, "ws://localhost/echo") as ws:
        for message in ["over unix", b"\x01" * 100_000]:
            ws.send(message)
            assert ws.recv(timeout=5) == message


def test_accept_with_subprotocol_headers_and_scope(server):
    with connect(url(server, "/accept?room=1?x"), subprotocols=["other", "chat"],
                 additional_headers={"X-Forwarded-Proto": "https"}) as ws:
        assert ws.subprotocol == "chat"
        assert ws.response.headers["x-probe"] == "yes"
        ws.send("ping")
        assert ws.recv(timeout=5) == "ping"
        ws.close(4001, "done")
    scope = server.report("scope")
    assert scope["type"] == "websocket"
    assert scope["scheme"] == "wss"  # the trusted proxy terminated TLS
    assert (scope["path"], scope["raw_path"], scope["query_string"]) == ("/accept", b"/accept",
                                                                         b"room=1?x")
    assert scope["subprotocols"] == ["other", "chat"]
    assert scope["extensions"] == {"websocket.http.response": {}}
    assert "method" not in scope and "http_version" not in scope
    assert server.report("after") == {"type": "websocket.disconnect", "code": 4001,
                                      "reason": "done"}


@pytest.mark.parametrize("proto, scheme", [(None, "ws"), ("http", "ws"), ("https", "wss"),
                                           ("wss", "wss")])
def test_forwarded_proto_gives_the_scheme(server, proto, scheme):
    headers = {"X-Forwarded-Proto": proto} if proto else {}
    with connect(url(server, "/accept"), subprotocols=["chat"], additional_headers=headers) as ws:
        ws.send("x")
        ws.recv(timeout=5)
    assert server.report("scope")["scheme"] == scheme
    server.report("after")


@pytest.mark.parametrize("path, status, body", [
    ("/close-before", 403, b""),
    ("/deny", 403, b"go away"),
    ("/deny-full", 401, b"no entry"),
    ("/raise-before", 500, b""),
    ("/text-before", 500, b""),
])
def test_answers_without_accept(server, path, status, body):
    error = refused(server, path)
    assert error.response.status_code == status
    assert error.response.body == body
    if status != 500 and path != "/close-before":
        assert error.response.headers["content-type"] == "text/plain"


def test_application_error_after_accept_closes_1011(server):
    with connect(url(server, "/raise-after")) as ws:
        ws.send("last words")
        assert ws.recv(timeout=5) == "last words"
        assert closed_with(ws)[0] == 1011


def test_second_accept_closes_1011_like_an_application_error(server_factory):
    srv = server_factory(APP, "--access-log")
    with connect(url(srv, "/accept-twice")) as ws:
        assert closed_with(ws)[0] == 1011
    # The application, which went on after its invalid event, is stopped; the session
    # has its line.
    assert srv.report("cancelled") is True
    srv.wait_for(lambda l: '"WEBSOCKET /accept-twice HTTP/1.1" 1011' in l)
    # ...and its fault is logged like an exception would be.
    srv.wait_for(lambda l: "Invalid response from the application for GET /accept-twice" in l)


def test_client_close_reaches_the_application(server):
    with connect(url(server, "/disconnect")) as ws:
        ws.send("x")
        ws.recv(timeout=5)
        ws.close(4321, "see you")
    assert server.report("disconnect") == {"type": "websocket.disconnect", "code": 4321,
                                           "reason": "see you"}


def test_server_close_with_code_and_reason(server):
    with connect(url(server, "/server-close")) as ws:
        ws.send("go")
        assert closed_with(ws) == (4002, "bye")
    # After its own close the application's next receive() is the disconnect.
    assert server.report("after-close")["type"] == "websocket.disconnect"


def test_messages_sent_before_return_precede_the_close(server):
    # 100 messages exceed the session's queue while the client is not reading yet.
    with connect(url(server, "/burst")) as ws:
        received = []
        with pytest.raises(ConnectionClosed) as info:
            while True:
                received.append(ws.recv(timeout=5))
    assert received == [str(i) for i in range(100)]
    assert info.value.rcvd.code == 1000


def peak_rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_a_send_loop_right_after_accept_is_paced(server_factory):
    """200,000 sends of 512 characters right after the accept, none of which awaits
    anything else: while the accept is answered the application must wait in send() as it
    does on a full session, or the server holds all 100 MB at once."""
    count = 200_000
    srv = server_factory(APP)
    before = peak_rss_kib(srv.serving_pid)
    with connect(url(srv, f"/burst?n={count}&width=512"), compression=None) as ws:
        time.sleep(1.0)  # a slow reader at first
        received = [ws.recv(timeout=10) for _ in range(count)]
        assert closed_with(ws)[0] == 1000
    assert [m.rstrip(".") for m in received] == [str(i) for i in range(count)]
    assert peak_rss_kib(srv.serving_pid) - before < 32 * 1024


def settled_peak_kib(pid: int, limit_kib: int) -> int:
    """The server's peak RSS once it has stopped growing for a while (or gone past
    `limit_kib`, which is answer enough)."""
    peak, still = peak_rss_kib(pid), 0
    for _ in range(100):
        time.sleep(0.1)
        now = peak_rss_kib(pid)
        still = still + 1 if now == peak else 0
        peak = now
        if still == 15 or peak > limit_kib:
            break
    return peak


def test_an_application_that_never_reads_stops_the_reading_by_bytes(server_factory):
    """40 messages that inflate to 16 MiB each, 2.6 MB on the wire, to an application that
    never calls receive(): the server takes what its byte budget allows (at least one whole
    message) and leaves the rest in the socket, instead of inflating a queue of 32."""
    srv = server_factory(APP)
    start = peak_rss_kib(srv.serving_pid)
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    size = 16 * 1024 * 1024
    payload = c.compress(bytes(size)) + c.flush(zlib.Z_SYNC_FLUSH)
    message = frame(2, payload[:-4], rsv=4)
    sock, _ = open_session(srv, "/stubborn", deflate=True)
    with sock:
        assert srv.report("held") is True
        for _ in range(40):
            sock.sendall(message)
        bound = start + 160 * 1024  # queued: about 33 x 16 MiB before the budget
        assert settled_peak_kib(srv.serving_pid, bound) < bound


def test_sessions_sending_endless_messages_are_cut_and_the_others_served(server_factory):
    """Seven sessions each send one message as endless 1 MiB fragments to applications
    waiting in receive(), so each may take more than the bound. Past the process's limit
    the largest are closed with 1009 (they come back, as such clients do), while a session
    beside them echoes 1 MiB messages and is never dropped, and the server's memory stays
    bounded."""
    srv = server_factory(APP)
    start = peak_rss_kib(srv.serving_pid)
    stop = threading.Event()
    cut = []
    fragment = os.urandom(1024 * 1024)

    def endless() -> None:
        while not stop.is_set():
            sock, _ = open_session(srv, "/echo")
            with sock:
                try:
                    sock.sendall(frame(2, fragment, fin=False))
                    while not stop.is_set():
                        sock.sendall(frame(0, fragment, fin=False))
                except OSError:
                    pass
                if stop.is_set():
                    return  # not cut: it stopped sending
                sock.settimeout(5)
                frames = Frames(sock, b"")
                try:
                    while (found := frames.next()) is not None:
                        if found[0] == 0x88:
                            cut.append(struct.unpack("!H", found[1][:2])[0])
                            break
                except OSError:
                    pass

    attackers = [threading.Thread(target=endless, daemon=True) for _ in range(7)]
    for t in attackers:
        t.start()
    try:
        sock, rest = open_session(srv, "/echo")
        with sock:
            sock.settimeout(30)
            frames = Frames(sock, rest)
            for i in range(20):
                message = bytes([i]) * (1024 * 1024)
                sock.sendall(frame(2, message))
                # Pings come while reading is paused; answered, as any client does, or the
                # ping timeout rightly ends the session.
                while (found := frames.next()) is not None and found[0] == 0x89:
                    sock.sendall(frame(0xA, found[1]))
                assert found == (0x82, message), f"echo {i}"
    finally:
        stop.set()
        for t in attackers:
            t.join(timeout=30)
    assert cut and set(cut) == {1009}, cut
    print(f"{len(cut)} cut; peak {(peak_rss_kib(srv.serving_pid) - start) // 1024} MiB above the start")
    assert peak_rss_kib(srv.serving_pid) - start < 256 * 1024


def raw_upgrade(server, headers: dict[str, str], method="GET", extra=b"") -> bytes:
    lines = [f"{method} /echo HTTP/1.1", f"Host: {server.host}"]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    sock = socket.create_connection((server.host, server.port), timeout=5)
    with sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + extra)
        # Until the head has arrived, and with `extra` the first 4 bytes after it, or the
        # server closes: whichever comes first.
        def complete(data: bytes) -> bool:
            _, end, rest = data.partition(b"\r\n\r\n")
            return bool(end) and (not extra or len(rest) >= 4)

        data = b""
        while not complete(data):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


UPGRADE = {"Upgrade": "websocket", "Connection": "Upgrade",
           "Sec-WebSocket-Key": base64.b64encode(b"0123456789abcdef").decode(),
           "Sec-WebSocket-Version": "13"}


@pytest.mark.parametrize("change, method, status", [
    ({"Sec-WebSocket-Version": "8"}, "GET", 426),
    ({"Sec-WebSocket-Key": None}, "GET", 400),
    ({"Sec-WebSocket-Key": "short"}, "GET", 400),
    ({}, "POST", 400),
])
def test_malformed_upgrades_are_refused(server, change, method, status):
    headers = {k: v for k, v in {**UPGRADE, **change}.items() if v is not None}
    head = raw_upgrade(server, headers, method).decode("latin-1")
    assert head.startswith(f"HTTP/1.1 {status} ")
    assert re.search(r"(?im)^connection: close\r$", head)
    assert bool(re.search(r"(?im)^sec-websocket-version: 13\r$", head)) == (status == 426)


def masked_text_frame(text: str) -> bytes:
    payload = text.encode()
    mask = b"\x01\x02\x03\x04"
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return struct.pack("!BB", 0x81, 0x80 | len(payload)) + mask + masked


def test_first_frame_in_the_upgrade_packet_is_echoed(server):
    data = raw_upgrade(server, UPGRADE, extra=masked_text_frame("early"))
    head, rest = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101 ")
    expected = base64.b64encode(hashlib.sha1(
        UPGRADE["Sec-WebSocket-Key"].encode() + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    assert re.search(rb"(?im)^sec-websocket-accept: " + re.escape(expected) + rb"\r?$", head)
    assert rest[:2] == b"\x81\x05" and rest[2:7] == b"early"


def test_graceful_shutdown_closes_1001(server_factory):
    srv = server_factory(APP)
    with connect(url(srv, "/hold")) as ws:
        assert srv.report("held") is True
        srv.proc.send_signal(signal.SIGTERM)
        assert closed_with(ws)[0] == 1001
    assert srv.report("disconnect")["code"] == 1001
    assert srv.proc.wait(timeout=15) == 0


def test_shutdown_cancels_an_application_that_outlives_the_graceful_time(server_factory):
    srv = server_factory(APP, "--timeout-graceful-shutdown", "0.5")
    with connect(url(srv, "/stubborn")) as ws:
        assert srv.report("held") is True
        srv.proc.send_signal(signal.SIGTERM)
        assert closed_with(ws)[0] == 1001
    assert srv.report("cancelled") is True
    assert srv.proc.wait(timeout=15) == 0


def test_missed_pong_ends_the_session_1006(server_factory):
    srv = server_factory(APP, "--websocket-ping-interval", "0.2", "--websocket-ping-timeout", "0.3",
                         "--access-log")
    lines = ["GET /stubborn HTTP/1.1", f"Host: {srv.host}"]
    lines += [f"{k}: {v}" for k, v in UPGRADE.items()]
    with socket.create_connection((srv.host, srv.port), timeout=5) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        assert srv.report("held") is True
        # Never answers the ping: the session ends and the application is stopped.
        assert srv.report("cancelled") is True
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    frames = data.split(b"\r\n\r\n", 1)[1]
    assert frames.startswith(b"\x89\x00")  # a ping, and no close frame after it
    assert b"\x88" not in frames
    srv.wait_for(lambda l: '"WEBSOCKET /stubborn HTTP/1.1" 1006' in l)


def test_handshake_timeout_answers_500(server_factory):
    srv = server_factory(APP, "--timeout-handshake", "0.5")
    error = refused(srv, "/never")
    assert error.response.status_code == 500


def test_access_log_lines(server_factory):
    srv = server_factory(APP, "--access-log")
    with connect(url(srv, "/echo?q=1")) as ws:
        ws.send("abc")
        ws.recv(timeout=5)
        ws.send(b"12345")
        ws.recv(timeout=5)
    refused(srv, "/close-before")
    refused(srv, "/deny-full")
    srv.wait_for(lambda l: '"WEBSOCKET /echo?q=1 HTTP/1.1" 1000' in l and "rx=8b" in l
                 and "tx=8b" in l)
    srv.wait_for(lambda l: '"GET /echo?q=1 HTTP/1.1" 101' in l)
    srv.wait_for(lambda l: '"GET /close-before HTTP/1.1" 403' in l)
    srv.wait_for(lambda l: '"GET /deny-full HTTP/1.1" 401' in l)
