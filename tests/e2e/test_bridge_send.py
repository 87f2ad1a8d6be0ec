"""send(): validation at call time, the awaitable it returns, back-pressure, sends after the
request is over, and what the client sees when the application fails."""

import socket

import h11
import pytest

from wire import Oracle, exchange, parse, request


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory("apps.send_probe:app")


TYPE_ERROR_BOOL_NONE = ("TypeError", "'None' is not an instance of 'bool'")
TYPE_ERROR_BOOL_INT = ("TypeError", "'int' object is not an instance of 'bool'")
BAD_STATUS = ("RuntimeError", "response status must be a three-digit code")
INTERIM_STATUS = ("RuntimeError", "response status must be a final status (200 or more), not 1xx")
OUT_OF_RANGE = ("OverflowError", "out of range integral type conversion attempted")
BAD_NAME = ("RuntimeError", "response header names must be non-empty lowercase ASCII tokens")
BAD_VALUE = ("RuntimeError", "response header values contain invalid bytes")
BAD_BODY = ("TypeError", "expected bytes or bytearray for ASGI body bytes")

EXPECTED_ERRORS = {
    "not a dict": ("TypeError", "argument 'message': 'int' object is not an instance of 'dict'"),
    "type missing": ("RuntimeError", "ASGI message is missing required field: type"),
    "type not a str": ("TypeError", "'int' object is not an instance of 'str'"),
    "websocket type": ("RuntimeError", "unsupported HTTP ASGI outbound message: websocket.accept"),
    "unknown type": ("RuntimeError", "unsupported HTTP ASGI outbound message: http.response.nope"),
    "status missing": ("RuntimeError", "http.response.start is missing required field: status"),
    "status 70000": OUT_OF_RANGE,
    "status -1": OUT_OF_RANGE,
    "status 99": BAD_STATUS,
    "status 1000": BAD_STATUS,
    "status 100": INTERIM_STATUS,
    "status 101": INTERIM_STATUS,
    "status 103": INTERIM_STATUS,
    "status 199": INTERIM_STATUS,
    "status str": ("TypeError", "'str' object cannot be interpreted as an integer"),
    "headers list of lists": ("TypeError", "'list' object is not an instance of 'tuple'"),
    "header tuple of 3": ("ValueError", "expected tuple of length 2, but got tuple of length 3"),
    "header name str": ("TypeError", "'str' object is not an instance of 'bytes or bytearray'"),
    "header name empty": BAD_NAME,
    "header value CR LF": BAD_VALUE,
    "header value NUL": BAD_VALUE,
    "headers not iterable": ("TypeError", "'int' object is not iterable"),
    "trailers None": TYPE_ERROR_BOOL_NONE,
    "body str": BAD_BODY,
    "body None": BAD_BODY,
    "more_body None": TYPE_ERROR_BOOL_NONE,
    "more_body 1": TYPE_ERROR_BOOL_INT,
    "pathsend path missing": ("RuntimeError", "http.response.pathsend is missing required field: path"),
    "pathsend path bytes": ("TypeError", "'bytes' object is not an instance of 'str'"),
    "more_trailers 0": TYPE_ERROR_BOOL_INT,
}


def test_send_refuses_malformed_messages_at_call_time(server):
    response = exchange((server.host, server.port), request("GET", "/validate?validate"))
    results = {label: (kind, text) for label, kind, text in server.report("validate")}
    assert results == EXPECTED_ERRORS
    # Nothing of the refused messages reached the response; the lenient forms did.
    assert response.status == 200 and response.body == b"valid"
    assert response.header(b"x-from") == b"generator"
    assert response.header(b"x-accent") == "café".encode()
    # Field names are case-insensitive: an upper-case name (Django sends them) is folded.
    assert response.header(b"x-mixed-case") == b"folded"
    assert b"x-mixed-case" in response.raw_names and b"X-Mixed-Case" not in response.raw_names


def test_ready_awaitable_protocol(server):
    response = exchange((server.host, server.port), request("GET", "/awaitable?awaitable"))
    assert response.status == 200 and response.body == b"ok"
    assert server.report("awaitable") == {
        "type": "ReadyAwaitable",
        "iter is self": True,
        "has throw": False,
        "send(None)": {"type": "http.request"},
        "await again": ("RuntimeError", "awaitable was already awaited"),
        "close()": None,
        "next after close": ("RuntimeError", "awaitable was already awaited"),
        "await": None,
        "await twice": ("RuntimeError", "awaitable was already awaited"),
    }


def test_a_send_that_cannot_deliver_lets_the_loop_run_before_it_raises(server):
    # Once the run is over, send() cannot deliver: its awaitable yields once (a bare yield,
    # as asyncio.sleep(0)), so that whatever the loop has ready runs before the error is
    # raised, and an application that sends again at once never holds the loop. A task
    # cancelled at that yield ends cancelled, leaving no error behind or logged.
    response = exchange((server.host, server.port), request("GET", "/undelivered?undelivered"))
    assert response.status == 200 and response.body == b"ok"
    assert server.report("undelivered", timeout=30) == {
        "type": "LoopTurnAwaitable",
        "iter is self": True,
        "has throw": False,
        "first step": None,
        "second step": ("OSError", "ASGI send called after the stream closed"),
        "third step": ("RuntimeError", "awaitable was already awaited"),
        "close()": None,
        "next after close": ("RuntimeError", "awaitable was already awaited"),
        "order": ["callback", "raised"],
        "cancelled": ["CancelledError"],
        "errors kept": True,
    }
    assert server.loop_errors() == []


def test_streamed_sends_wait_for_a_slow_client(server):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    with sock:
        sock.connect((server.host, server.port))
        sock.sendall(request("GET", "/backpressure?backpressure"))
        # Read nothing until the socket buffers, then the 32-event channel, have filled up.
        server.report("backpressure-waits", timeout=30)
        data = b""
        sock.settimeout(10)
        while not data.endswith(b"\r\n0\r\n\r\n"):
            piece = sock.recv(1 << 20)
            assert piece, "closed before the end of the body"
            data += piece
    assert parse(data).body == b"".join(bytes([i]) * 65536 for i in range(256))
    assert server.report("backpressure") > 0


def test_cancelled_send_leaves_the_stream_intact(server):
    with server.connect() as sock:
        sock.sendall(request("GET", "/cancel-send?cancel-send"))
        server.report("cancel-send-cancelled", timeout=30)  # sends time out while nothing is read
        data = b""
        sock.settimeout(10)
        while not data.endswith(b"\r\n0\r\n\r\n"):
            piece = sock.recv(1 << 20)
            assert piece, "closed before the end of the body"
            data += piece
    body = parse(data).body
    cancelled = server.report("cancel-send")
    assert cancelled, "no send() had to wait"
    # Whole chunks in order; every send that was not cancelled is there, and a cancelled one
    # at most was delivered whole (its slot may have come as it was cancelled).
    assert len(body) % 65536 == 0
    sent = [body[i] for i in range(0, len(body), 65536)]
    assert all(body[i * 65536:(i + 1) * 65536] == bytes([n]) * 65536 for i, n in enumerate(sent))
    assert sent == sorted(set(sent))
    assert set(range(200)) - set(cancelled) <= set(sent)


@pytest.mark.parametrize("mode, body", [("oneshot", b"oneshot"), ("stream", b"stream"), ("none", b"")])
def test_send_after_the_run_ended_raises(server, mode, body):
    response = exchange((server.host, server.port), request("GET", f"/late-{mode}?late-{mode}"))
    assert response.status == (500 if mode == "none" else 200)
    assert response.body == body
    assert server.report(f"late-{mode}") == ("OSError", "ASGI send called after the stream closed")


# Half a body is still to come when the application fails (it is read while the application
# runs): the connection must end all the same.
PARTIAL_BODY = [("Content-Length", "10")], b"12345"


def test_waiting_send_fails_when_the_client_goes_away(server):
    with server.connect() as sock:
        sock.sendall(request("GET", "/waiting-when-gone?waiting"))
        server.report("waiting-stuck", timeout=30)  # the client leaves unread data
    assert server.report("waiting") == ("OSError", "ASGI send called after the stream closed")


@pytest.mark.parametrize("path, partial, status, body, keep_alive", [
    # Nothing was started: a 500 that closes the connection.
    ("/raise-before", None, 500, b"", False),
    ("/raise-before", PARTIAL_BODY, 500, b"", False),
    ("/return-early", None, 500, b"", False),
    ("/trailers-undeclared", None, 500, b"", False),
    # The response was complete: the client has it; the failed request closes the connection.
    ("/raise-after", None, 200, b"complete", False),
    ("/raise-after", PARTIAL_BODY, 200, b"complete", False),
    # A start and an empty body are an empty complete response.
    ("/start-empty", None, 200, b"", True),
    # A start alone is never completed: the connection ends without the last chunk.
    ("/start-only", None, None, None, False),
    # A started stream cannot be completed: the connection ends without its last chunk.
    ("/raise-streaming", None, None, None, False),
    ("/raise-streaming", PARTIAL_BODY, None, None, False),
])
def test_application_failures(server, path, partial, status, body, keep_alive):
    with server.connect() as sock:
        if partial:
            headers, first_part = partial
            sock.sendall(request("POST", path, headers) + first_part)
        else:
            sock.sendall(request("GET", path))
        oracle = Oracle(sock)
        if status is None:
            with pytest.raises(h11.RemoteProtocolError, match="incomplete chunked read"):
                oracle.read_response()
            return
        response = oracle.read_response()
        assert (response.status, response.body) == (status, body)
        if keep_alive:
            sock.sendall(request("GET", "/start-empty"))
            assert oracle.read_response().header(b"x-start") == b"only"
        else:
            if status == 500:
                assert response.header(b"connection") == b"close"
            oracle.expect_closed()


# Optional flags are honoured whatever other keys a message leaves out, and also when reading
# the message runs application code that changes which keys it holds.
@pytest.mark.parametrize("variant", ["plain", "generator", "index", "built"])
def test_optional_flags_are_read_in_every_message_shape(server, variant):
    response = exchange((server.host, server.port),
                        request("GET", f"/optional-flags?{variant}", [("TE", "trailers")]))
    assert (response.status, response.body, response.trailers) == (200, b"a", [(b"x-t", b"1")])


# Small header sets and bodies are copied out of their Python objects, larger ones are viewed
# in place until written: either way the response is what was sent, with the names folded.
@pytest.mark.parametrize("path,repeat", [("/headers-changed-after-start", 20),
                                         ("/large-headers-changed-after-start", 1500)])
def test_headers_changed_after_send_do_not_change_the_response(server, path, repeat):
    with server.connect() as sock:
        sock.sendall(request("GET", path))
        response = Oracle(sock).read_response()
    assert response.body == b"done" * repeat + b"!"
    assert response.header(b"x-first") == b"one" * repeat
    assert response.header(b"x-second") == b"two" * repeat
    assert response.header(b"x-third") is None
