"""Runs whose client left before their response ended: the server keeps only a bounded number
of their applications running (it cancels the oldest past that), never touches a run whose
client is still connected, and does not log the error a send() raises after the client left
as a failure of the application."""

from __future__ import annotations

import http.client
import time

from conftest import APP_ERROR_PREFIX, read_response
from h2frames import CANCEL, H2Client, request_headers, rst_stream

APP = "apps.abandon:app"
# The most abandoned runs the server keeps running at once (its built-in bound).
ABANDONED_LIMIT = 1000
STREAMS = 100  # per connection: the default max_concurrent_streams


def get(server, path: str) -> bytes:
    conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        body = response.read()
        assert response.status == 200, (path, response.status, body)
        return body
    finally:
        conn.close()


def counts(server) -> tuple[int, int]:
    started, live = get(server, "/live").split()
    return int(started), int(live)


def wait_counts(server, predicate, timeout: float = 30.0) -> tuple[int, int]:
    """Polls /live until `predicate(started, live)` holds or the time is up; the last counts."""
    deadline = time.monotonic() + timeout
    while True:
        now = counts(server)
        if predicate(*now) or time.monotonic() > deadline:
            return now
        time.sleep(0.05)


def test_abandoned_runs_are_bounded_and_connected_clients_are_served(server_factory):
    server = server_factory(APP, "--no-access-log")
    # Two requests whose clients stay: the oldest runs of all, so the first a wrong rule
    # would cancel.
    kept_h2 = H2Client(server.connect(), timeout=30)
    kept_h2.handshake()
    kept_h2.send(kept_h2.headers(1, request_headers("/slow")))
    kept_h1 = server.connect(timeout=30)
    kept_h1.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")
    # And a run that finished its response and goes on with work of its own after its
    # client left: not abandoned either.
    background = H2Client(server.connect(), timeout=30)
    background.handshake()
    background.send(background.headers(1, request_headers("/background")))
    assert background.response(1).body == b"sent"
    background.sock.close()

    # Connections that each start STREAMS sleeping runs, then leave: by RST_STREAM and a
    # close, or by a close alone; the client comes back on a new connection each time.
    rounds = ABANDONED_LIMIT // STREAMS + 6
    for n in range(rounds):
        client = H2Client(server.connect(), timeout=20)
        client.handshake()
        ids = range(1, 2 * STREAMS, 2)
        client.send(b"".join(client.headers(i, request_headers("/sleep")) for i in ids))
        expected = (n + 1) * STREAMS
        started, _ = wait_counts(server, lambda started, live: started >= expected)
        assert started == expected, "the runs did not start"
        if n % 2:
            client.send(b"".join(rst_stream(i, CANCEL) for i in ids))
        client.sock.close()

    started, live = wait_counts(server, lambda started, live: live <= ABANDONED_LIMIT)
    assert started == rounds * STREAMS
    assert live <= ABANDONED_LIMIT, f"{live} abandoned runs still alive"

    # The clients that stayed get their answers.
    assert get(server, "/release") == b"released"
    response = kept_h2.response(1)
    assert (response.status, response.body) == (200, b"done")
    kept_h1.settimeout(30)
    reply = read_response(kept_h1)
    assert (reply.status, reply.body) == (200, b"done")
    kept_h1.close()
    kept_h2.sock.close()
    assert server.report("background", timeout=30) == "finished"


def test_a_client_leaving_a_stream_is_not_an_application_error(server_factory):
    server = server_factory(APP, "--no-access-log")
    # HTTP/1.1: read some of the event stream, then close.
    with server.connect(timeout=10) as sock:
        sock.sendall(b"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")
        seen = b""
        while seen.count(b"tick") < 2:
            chunk = sock.recv(4096)
            assert chunk, "the stream ended early"
            seen += chunk
    # HTTP/2: the same stream, left by RST_STREAM.
    client = H2Client(server.connect(), timeout=10)
    client.handshake()
    client.send(client.headers(1, request_headers("/stream")))
    client.wait_for(lambda f: f.stream_id == 1 and f.type == 0 and b"tick" in f.data)
    client.send(rst_stream(1, CANCEL))
    # Both applications met the error of a send() after their client left.
    assert [server.report("stream-ended", timeout=20) for _ in range(2)] == ["OSError"] * 2
    # A failure while the client is still there is logged as before.
    with server.connect(timeout=10) as sock:
        sock.sendall(b"GET /boom HTTP/1.1\r\nHost: x\r\n\r\n")
        sock.settimeout(10)
        while sock.recv(4096):
            pass
    client.sock.close()
    assert server.stop() == 0
    records = server.app_errors()
    assert [r[0] for r in records] == [f"{APP_ERROR_PREFIX}Exception in the application for GET /boom"], \
        server.lines
    assert records[0][1] == "Traceback (most recent call last):"
    assert records[0][-1] == "apps.abandon.BoomError: failed with the client connected"
    assert not any("ASGI send called after the stream closed" in line for line in server.lines)


def test_a_request_reset_with_its_headers_never_starts_and_gives_its_admission_back(server_factory):
    server = server_factory(APP, "--no-access-log", "--limit-concurrency", "5")
    client = H2Client(server.connect(), timeout=20)
    client.handshake()
    ids = range(1, 11, 2)
    # Each HEADERS and its RST_STREAM in one write: the reset is known before the start.
    client.send(b"".join(client.headers(i, request_headers("/sleep")) + rst_stream(i, CANCEL) for i in ids))
    client.expect_alive()
    # The admissions come back at once: the applications were never begun.
    deadline = time.monotonic() + 20
    while True:
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        conn.request("GET", "/live")
        response = conn.getresponse()
        body = response.read()
        conn.close()
        if response.status == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert response.status == 200, "the admissions of the reset requests were kept"
    assert body == b"0 0", "an application was started for a request reset with its headers"
    client.sock.close()
