"""How responses are framed on the wire, checked by h11 as the client, always followed by
another response on the same connection so that a framing error shows up there too.
Statuses without content are checked over HTTP/2 as well, beside HTTP/1.1."""

import re

import pytest

import h2frames
from wire import Oracle, chunked, request


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory("apps.framing_probe:app")


def roundtrip(server, method, target, headers=(), body=b""):
    """One request and its response, then a GET on the same connection, which must parse."""
    with server.connect() as sock:
        sock.sendall(request(method, target, headers, body) + request("GET", "/r?b=next"))
        oracle = Oracle(sock)
        response = oracle.read_response(method)
        assert oracle.read_response().body == b"next"
    return response


FRAMING = [b"content-length", b"transfer-encoding"]


@pytest.mark.parametrize("name, method, target, length, body", [
    # A one-shot body: its real length, stated once, over a declaration that is not one
    # valid length. (A valid one the body breaks cuts the response: test_response_ends.py.)
    ("one-shot", "GET", "/r?b=hello", b"5", b"hello"),
    ("empty", "GET", "/r", b"0", b""),
    ("declared", "GET", "/r?h=content-length:5&b=hello", b"5", b"hello"),
    ("declared twice", "GET", "/r?h=content-length:5&h=content-length:5&b=hello", b"5", b"hello"),
    ("declared unparsable", "GET", "/r?h=content-length:ten&b=hello", b"5", b"hello"),
    ("declared in upper case", "GET", "/r?h=Content-Length:5&b=hello", b"5", b"hello"),
    ("HEAD declared in upper case", "HEAD", "/r?h=CONTENT-LENGTH:1234", b"1234", b""),
    # HEAD: no body; a declared length is kept, else the counted one is reported.
    ("HEAD declared", "HEAD", "/r?h=content-length:1234", b"1234", b""),
    ("HEAD declared with body", "HEAD", "/r?h=content-length:1234&b=hello", b"1234", b""),
    ("HEAD counted", "HEAD", "/r?b=hello", b"5", b""),
    ("HEAD counted streamed", "HEAD", "/r?stream=1&b=hel&b=lo", b"5", b""),
    ("HEAD nothing", "HEAD", "/r", b"0", b""),
    # Statuses without content: no body, no chunked framing; 304 keeps a declared length.
    ("204", "GET", "/r?status=204&b=abc", None, b""),
    ("204 streamed", "GET", "/r?status=204&stream=1&b=a&b=b", None, b""),
    ("304 declared", "GET", "/r?status=304&h=content-length:10", b"10", b""),
    ("304", "GET", "/r?status=304&b=abc", None, b""),
])
def test_content_length_and_bodyless_responses(server, name, method, target, length, body):
    response = roundtrip(server, method, target)
    assert response.header(b"content-length") == length
    assert response.header(b"transfer-encoding") is None
    assert response.body == body


def h2_roundtrip(server, method, target, headers=()):
    """One request over HTTP/2 and its response, then a GET on the same connection, which
    must be answered. The raw client fails on a frame out of place: DATA after END_STREAM,
    a second header block that does not end the stream."""
    with server.connect() as sock:
        client = h2frames.H2Client(sock)
        client.handshake()
        client.send(client.headers(1, h2frames.request_headers(target, method, extra=headers)))
        response = client.response(1)
        client.send(client.headers(3, h2frames.request_headers("/r?b=next")))
        assert client.response(3).body == b"next"
    return response


@pytest.mark.parametrize("name, method, target, length", [
    ("204 with a body it declared", "GET", "/r?status=204&h=content-length:5&b=hello", None),
    ("204 with a body", "GET", "/r?status=204&b=hello", None),
    ("204 without a body", "GET", "/r?status=204", None),
    ("204 streamed", "GET", "/r?status=204&stream=1&b=a&b=b", None),
    ("304 without a declared length", "GET", "/r?status=304", None),
    ("304 with a declared length", "GET", "/r?status=304&h=content-length:1234", b"1234"),
    ("304 streamed with trailers", "GET",
     "/r?status=304&h=content-length:10&stream=1&b=a&b=b&t=x-checksum:42", b"10"),
    ("HEAD of a 204", "HEAD", "/r?status=204&b=hello", None),
])
def test_statuses_without_content_over_http2_as_over_http11(server, name, method, target, length):
    # RFC 9110 §8.6, §15.4.5: a 204 states no length, a 304 the one its application
    # declared or none (never 0, nor the length of a body sent by mistake), and no body or
    # trailers follow the head. HTTP/1.1 is the reference.
    reference = roundtrip(server, method, target, [("TE", "trailers")])
    assert (reference.header(b"content-length"), reference.body, reference.trailers) == (length, b"", [])
    response = h2_roundtrip(server, method, target, [("te", "trailers")])
    assert response.header(b"content-length") == length
    assert (response.body, response.trailers) == (b"", [])
    # The HEADERS ended the stream: not even an empty DATA frame came.
    assert response.ended and response.data_frames == 0


def test_streamed_response_is_chunked_and_keeps_the_connection(server):
    # The application's own framing and connection headers never reach the wire.
    response = roundtrip(server, "GET", "/r?stream=1&b=ab&b=&b=cd&h=connection:close"
                         "&h=transfer-encoding:gzip&h=content-length:4&h=x-app:1"
                         "&h=Connection:close&h=Transfer-Encoding:gzip")
    assert response.body == b"abcd"
    assert response.values(b"transfer-encoding") == [b"chunked"]
    assert response.header(b"content-length") is None and response.header(b"connection") is None
    assert response.header(b"x-app") == b"1"


def test_trailers_with_te_trailers(server):
    response = roundtrip(server, "GET", "/r?stream=1&b=ab&b=cd&t=x-checksum:42&t=x-more:yes",
                         [("TE", "trailers")])
    assert response.body == b"abcd"
    assert response.trailers == [(b"x-checksum", b"42"), (b"x-more", b"yes")]


@pytest.mark.parametrize("status", [100, 101, 103, 199])
def test_interim_status_is_never_the_answer(server, status):
    # A 1xx head written as the answer would make the client take the next response for
    # this request's: send() refuses it, and the client gets a 500 and a closed connection.
    with server.connect() as sock:
        sock.sendall(request("GET", f"/r?status={status}&h=link:</s>&b=ignored")
                     + request("GET", "/r?b=next"))
        oracle = Oracle(sock)
        response = oracle.read_response()
        assert (response.status, response.body) == (500, b"")
        assert response.header(b"connection") == b"close"
        oracle.expect_closed()


def test_pipelined_requests_answered_in_order(server):
    with server.connect() as sock:
        sock.sendall(request("GET", "/r?b=one")
                     + request("HEAD", "/r?h=content-length:99&b=x")
                     + request("POST", "/r?stream=1&b=th&b=ree", [("Transfer-Encoding", "chunked")],
                               chunked(b"body"))
                     + request("GET", "/r?status=204")
                     + request("POST", "/r?b=five", body=b"12345"))
        oracle = Oracle(sock)
        got = [(r.status, r.body, r.header(b"content-length"))
               for r in (oracle.read_response(m) for m in ["GET", "HEAD", "POST", "GET", "POST"])]
    assert got == [(200, b"one", b"3"), (200, b"", b"99"), (200, b"three", None),
                   (204, b"", None), (200, b"five", b"4")]


@pytest.mark.parametrize("status, reason", [(200, b"OK"), (299, b""), (418, b"I'm a teapot"),
                                            (203, b"Non Authoritative Information")])
def test_status_line(server, status, reason):
    response = roundtrip(server, "GET", f"/r?status={status}&b=x")
    assert (response.status, response.reason) == (status, reason)


def test_default_and_application_headers(server):
    response = roundtrip(server, "GET", "/r?b=x&h=server:mine&h=x-long:" + "v" * 600)
    assert response.values(b"server") == [b"mine"]
    assert re.fullmatch(rb"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT",
                        response.header(b"date"))
    assert response.header(b"x-long") == b"v" * 600  # a head larger than 512 bytes
    plain = roundtrip(server, "GET", "/r?b=x")
    assert plain.values(b"server") == [b"velmor"]


def test_connection_close_request(server):
    with server.connect() as sock:
        sock.sendall(request("GET", "/r?b=bye", [("Connection", "close")]) + request("GET", "/r?b=never"))
        oracle = Oracle(sock)
        response = oracle.read_response()
        assert response.body == b"bye" and response.header(b"connection") == b"close"
        oracle.expect_closed()
