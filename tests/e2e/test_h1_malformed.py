"""Malformed and hostile HTTP/1.1 input on raw sockets: each row is the bytes a client sends
and what it must get back, a status (the refusal closes the connection) or a silent close.
The application (apps.basic) reads the whole body and echoes it."""

import socket
import time

import pytest

from wire import Oracle, chunked, request

CLOSE = None  # the connection ends without any answer


def check(addr, raw: bytes, expected, body: bytes | None = None):
    with socket.create_connection(addr, timeout=5) as sock:
        sock.sendall(raw)
        oracle = Oracle(sock)
        response = oracle.read_response_or_close()
        if expected is CLOSE:
            assert response is None, f"expected a silent close, got {response.status}"
            return
        assert response is not None, "closed without an answer"
        assert response.status == expected
        if body is not None:
            assert response.body == body
        if expected >= 400:
            assert response.header(b"connection") == b"close" and response.body == b""
            oracle.expect_closed()


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory("apps.basic:app")


HOST = b"Host: x\r\n"


def head(line: bytes, *fields: bytes) -> bytes:
    return line + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n"


def with_body(framing: bytes, body: bytes) -> bytes:
    return head(b"POST / HTTP/1.1", b"Host: x", framing) + body


ROWS = [
    # Request line and version.
    ("plain", head(b"GET / HTTP/1.1", b"Host: x"), 200),
    ("HTTP/1.0", head(b"GET / HTTP/1.0", b"Host: x"), 505),
    ("HTTP/1.2", head(b"GET / HTTP/1.2", b"Host: x"), 505),
    ("version with a trailing space", head(b"GET / HTTP/1.1 ", b"Host: x"), 505),
    ("HTTP/2.0", head(b"GET / HTTP/2.0", b"Host: x"), 400),
    ("lower-case version", head(b"GET / http/1.1", b"Host: x"), 400),
    ("no version", head(b"GET /", b"Host: x"), CLOSE),
    ("empty line before the request line", b"\r\n" + head(b"GET / HTTP/1.1", b"Host: x"), CLOSE),
    ("two spaces after the method", head(b"GET  / HTTP/1.1", b"Host: x"), 400),  # version "/ HTTP/1.1"
    ("space inside the target", head(b"GET /a b HTTP/1.1", b"Host: x"), 400),
    ("method not a token", head(b"G(T / HTTP/1.1", b"Host: x"), CLOSE),
    ("request line ended by a bare LF", b"GET / HTTP/1.1\nHost: x\r\n\r\n", 400),
    # Request target.
    ("NUL in the target", head(b"GET /a\x00b HTTP/1.1", b"Host: x"), CLOSE),
    ("control byte in the target", head(b"GET /a\x01b HTTP/1.1", b"Host: x"), CLOSE),
    ("HT in the target", head(b"GET /a\tb HTTP/1.1", b"Host: x"), CLOSE),
    ("DEL in the target", head(b"GET /a\x7fb HTTP/1.1", b"Host: x"), CLOSE),
    ("target not UTF-8", head(b"GET /\xff HTTP/1.1", b"Host: x"), CLOSE),
    ("absolute form", head(b"GET http://X/p HTTP/1.1", b"Host: x"), 200),
    ("absolute form without Host", head(b"GET http://x/p HTTP/1.1"), 200),
    ("authority conflicting with Host", head(b"GET http://y/p HTTP/1.1", b"Host: x"), 400),
    ("no Host", head(b"GET / HTTP/1.1"), 400),
    ("two Hosts", head(b"GET / HTTP/1.1", b"Host: x", b"host: x"), 400),
    ("asterisk form", head(b"OPTIONS * HTTP/1.1", b"Host: x"), 200),
    ("asterisk form without Host", head(b"OPTIONS * HTTP/1.1"), 400),
    # Header lines.
    ("header line ended by a bare LF", b"GET / HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n", 400),
    ("empty line made of a bare LF", b"GET / HTTP/1.1\r\nHost: x\r\n\nX-A: 1\r\n\r\n", 400),
    # Heads that never hold a CR LF CR LF: refused as soon as the bare LF arrives (the
    # socket's timeout is shorter than the header timer).
    ("every line ended by a bare LF", b"GET / HTTP/1.1\nHost: x\n\n", 400),
    ("head ended by a bare LF empty line", b"GET / HTTP/1.1\r\nHost: x\r\n\n", 400),
    ("bare LF and nothing more", b"GET / HTTP/1.1\n", 400),
    ("space before the colon", head(b"GET / HTTP/1.1", b"Host : x"), 400),
    ("folded line", head(b"GET / HTTP/1.1", b"Host: x", b"X-A: 1", b" more"), 400),
    ("no colon", head(b"GET / HTTP/1.1", b"Host: x", b"X-A 1"), 400),
    ("empty name", head(b"GET / HTTP/1.1", b"Host: x", b": 1"), 400),
    ("name not a token", head(b"GET / HTTP/1.1", b"Host: x", b"X(A: 1"), 400),
    ("CR inside a value", head(b"GET / HTTP/1.1", b"Host: x", b"X-A: a\rb"), 400),
    ("NUL inside a value", head(b"GET / HTTP/1.1", b"Host: x", b"X-A: a\x00b"), 400),
    ("DEL inside a value", head(b"GET / HTTP/1.1", b"Host: x", b"X-A: a\x7fb"), 400),
    ("obs-text, HT and empty values", head(b"GET / HTTP/1.1", b"Host: x", b"X-A: \xe9t\xe9",
                                           b"X-B: a\tb", b"X-C:", b"X-D:   "), 200),
    ("invalid HTTP2-Settings", head(b"GET / HTTP/1.1", b"Host: x", b"HTTP2-Settings: AAAA="), 400),
    # Body framing and request smuggling shapes: every ambiguous head is refused, so the
    # smuggled request after it is never read.
    ("Content-Length then Transfer-Encoding",
     with_body(b"Content-Length: 5\r\nTransfer-Encoding: chunked", chunked(b"hello")), 400),
    ("Transfer-Encoding then Content-Length",
     with_body(b"Transfer-Encoding: chunked\r\nContent-Length: 5", chunked(b"hello")), 400),
    ("equal Content-Lengths", with_body(b"Content-Length: 5\r\nContent-Length: 5", b"hello"), 200),
    ("different Content-Lengths",
     with_body(b"Content-Length: 5\r\nContent-Length: 6", b"hello" + request()), 400),
    ("Content-Length with a sign", with_body(b"Content-Length: +5", b"hello"), 400),
    ("Content-Length list", with_body(b"Content-Length: 5, 5", b"hello"), 400),
    ("Content-Length in hex", with_body(b"Content-Length: 0x5", b"hello"), 400),
    ("Content-Length padded with SP and HT", with_body(b"Content-Length: \t5 ", b"hello"), 200),
    ("Content-Length padded with FF", with_body(b"Content-Length: 5\x0c", b"hello"), 400),
    ("Transfer-Encoding gzip, chunked", with_body(b"Transfer-Encoding: gzip, chunked", chunked(b"hello")), 400),
    ("Transfer-Encoding gzip", with_body(b"Transfer-Encoding: gzip", b"hello"), 400),
    ("Transfer-Encoding identity", with_body(b"Transfer-Encoding: identity", b"hello"), 400),
    ("Transfer-Encoding twice",
     with_body(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", chunked(b"hello")), 400),
    ("Transfer-Encoding padded with FF", with_body(b"Transfer-Encoding: \x0cchunked", chunked(b"hello")), 400),
    ("Transfer-Encoding CHUNKED with blanks and a comma",
     with_body(b"Transfer-Encoding:  CHUNKED ,", chunked(b"hello")), 200),
    # Chunked bodies.
    ("chunk extensions", with_body(b"Transfer-Encoding: chunked", b"5;name=value\r\nhello\r\n0\r\n\r\n"), 200),
    ("chunk size with leading zeros", with_body(b"Transfer-Encoding: chunked", b"0005\r\nhello\r\n0\r\n\r\n"), 200),
    ("control byte in a chunk size", with_body(b"Transfer-Encoding: chunked", b"5\x01\r\nhello\r\n0\r\n\r\n"), CLOSE),
    ("chunk size ended by a bare LF", with_body(b"Transfer-Encoding: chunked", b"5\nhello\r\n0\r\n\r\n"), CLOSE),
    ("bare CR in a chunk size", with_body(b"Transfer-Encoding: chunked", b"5\rhello\r\n0\r\n\r\n"), CLOSE),
    ("chunk size not hexadecimal", with_body(b"Transfer-Encoding: chunked", b"a b\r\n0123456789\r\n0\r\n\r\n"), CLOSE),
    ("chunk size missing", with_body(b"Transfer-Encoding: chunked", b";ext\r\n\r\n0\r\n\r\n"), CLOSE),
    ("chunk size over 64 bits", with_body(b"Transfer-Encoding: chunked", b"10000000000000000\r\n"), CLOSE),
    ("chunk data without CRLF", with_body(b"Transfer-Encoding: chunked", b"5\r\nhelloXX0\r\n\r\n"), CLOSE),
    ("chunk data followed by a bare LF", with_body(b"Transfer-Encoding: chunked", b"5\r\nhello\n0\r\n\r\n"), CLOSE),
    ("trailer fields", with_body(b"Transfer-Encoding: chunked", b"5\r\nhello\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n"), 200),
    ("trailer line without a colon", with_body(b"Transfer-Encoding: chunked", b"0\r\nnot a field\r\n\r\n"), CLOSE),
    ("trailer line ended by a bare LF", with_body(b"Transfer-Encoding: chunked", b"0\r\nX-T: 1\n\r\n"), CLOSE),
    ("trailer line with a control byte", with_body(b"Transfer-Encoding: chunked", b"0\r\nX-T: \x01\r\n\r\n"), CLOSE),
]


@pytest.mark.parametrize("name, raw, expected", ROWS, ids=[r[0] for r in ROWS])
def test_malformed_input(server, name, raw, expected):
    check((server.host, server.port), raw, expected)


def test_accepted_bodies_are_read_exactly(server):
    # The accepted framing rows deliver exactly the declared body, and nothing after it is
    # taken as part of it: a pipelined request behind each is answered on its own.
    with server.connect() as sock:
        sock.sendall(with_body(b"Content-Length: \t5 ", b"hello")
                     + with_body(b"Transfer-Encoding:  CHUNKED ,", b"5;x=y\r\nworld\r\n0\r\nX-T: 1\r\n\r\n")
                     + request("GET", "/"))
        oracle = Oracle(sock)
        assert [oracle.read_response().body for _ in range(3)] == [b"hello", b"world", b"hello"]


@pytest.fixture(scope="module")
def small_limits(module_server_factory):
    return module_server_factory("apps.basic:app", "--limit-request-line", "64",
                                 "--limit-request-fields", "4", "--limit-request-field-size", "64")


@pytest.fixture(scope="module")
def small_head(module_server_factory):
    return module_server_factory("apps.basic:app", "--limit-request-head-size", "512",
                                 "--max-request-body-size", "100")


def request_line(length: int) -> bytes:
    line = b"GET /" + b"a" * (length - len(b"GET / HTTP/1.1")) + b" HTTP/1.1"
    assert len(line) == length
    return line


def field(length: int) -> bytes:
    line = b"X-F: " + b"v" * (length - 5)
    assert len(line) == length
    return line


def head_of(size: int) -> bytes:
    prefix = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: "
    raw = prefix + b"p" * (size - len(prefix) - 4) + b"\r\n\r\n"
    assert len(raw) == size
    return raw


LIMIT_ROWS = [
    ("request line at the limit", head(request_line(64), b"Host: x"), 200),
    ("request line over the limit", head(request_line(65), b"Host: x"), 414),
    ("fields at the limit", head(b"GET / HTTP/1.1", b"Host: x", b"A: 1", b"B: 2", b"C: 3"), 200),
    ("fields over the limit", head(b"GET / HTTP/1.1", b"Host: x", b"A: 1", b"B: 2", b"C: 3", b"D: 4"), 431),
    ("field at the limit", head(b"GET / HTTP/1.1", b"Host: x", field(64)), 200),
    ("field over the limit", head(b"GET / HTTP/1.1", b"Host: x", field(65)), 431),
]


@pytest.mark.parametrize("name, raw, expected", LIMIT_ROWS, ids=[r[0] for r in LIMIT_ROWS])
def test_line_and_field_limits(small_limits, name, raw, expected):
    check((small_limits.host, small_limits.port), raw, expected)


HEAD_ROWS = [
    ("head at the limit", head_of(512), 200),
    ("head over the limit", head_of(513), 431),
    ("body at the limit", with_body(b"Content-Length: 100", b"b" * 100), 200),
    ("declared body over the limit", with_body(b"Content-Length: 101", b""), 413),
    ("chunked body at the limit", with_body(b"Transfer-Encoding: chunked", chunked(b"b" * 60, b"b" * 40)), 200),
    ("chunked body over the limit", with_body(b"Transfer-Encoding: chunked", chunked(b"b" * 60, b"b" * 41)), 413),
]


@pytest.mark.parametrize("name, raw, expected", HEAD_ROWS, ids=[r[0] for r in HEAD_ROWS])
def test_head_and_body_limits(small_head, name, raw, expected):
    check((small_head.host, small_head.port), raw, expected)


def test_head_filling_the_limit_is_refused_without_waiting(small_head):
    with small_head.connect() as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 600)  # never terminated
        start = time.monotonic()
        response = Oracle(sock, timeout=15).read_response()
    # Well before the head timer (10 s by default) would end the wait.
    assert response.status == 431 and time.monotonic() - start < 5


def test_expect_continue_then_413(small_head):
    with small_head.connect() as sock:
        sock.sendall(head(b"POST / HTTP/1.1", b"Host: x", b"Content-Length: 1000", b"Expect: 100-continue"))
        response = Oracle(sock).read_response()
    assert response.informational == [100] and response.status == 413


@pytest.mark.parametrize("raw", [
    with_body(b"Content-Length: 10000000", b""),      # refused from the head: 413
    head(b"GET / HTTP/1.1", b"Host : x"),           # malformed: 400
])
def test_lingering_close_lets_the_client_read_the_refusal(small_head, raw):
    # The client keeps sending after the server has refused; closing with unread input would
    # reset the connection and could destroy the answer before the client read it.
    with small_head.connect() as sock:
        sock.sendall(raw)
        sent = 0
        sock.settimeout(0.5)
        try:
            while sent < 512 * 1024:
                sent += sock.send(b"x" * 16384)
        except (socket.timeout, BrokenPipeError, ConnectionResetError):
            pass
        sock.settimeout(5)
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(65536)
            assert piece, "closed before the answer arrived"
            data += piece
    assert data.startswith(b"HTTP/1.1 413 ") or data.startswith(b"HTTP/1.1 400 ")
