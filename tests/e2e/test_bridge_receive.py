"""receive(): the event sequences of every body kind, driven from a real asyncio loop.

http.disconnect comes only once the response is complete or the connection is lost, so an
application that listens for it (as Django does) is never cancelled early.
"""

import subprocess
import time

import pytest

from wire import Oracle, chunked, parse, recv_until, request

REQUEST = {"type": "http.request"}
DISCONNECT = {"type": "http.disconnect"}


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory("apps.receive_probe:app")


def send_pieces(sock, pieces, gap=0.05):
    for i, piece in enumerate(pieces):
        if i:
            time.sleep(gap)
        sock.sendall(piece)


@pytest.mark.parametrize("name, pieces, events", [
    ("bodiless", [request("GET", "/sequence?{key}")], [REQUEST]),
    ("buffered", [request("POST", "/sequence?{key}", body=b"hello")],
     [{"type": "http.request", "body": b"hello"}]),
    # The last byte ends the body: it comes with more_body false, not before an empty message.
    ("content-length-split", [request("POST", "/sequence?{key}", [("Content-Length", "10")]) + b"123456789",
                              b"0"],
     [{"type": "http.request", "body": b"123456789", "more_body": True},
      {"type": "http.request", "body": b"0"}]),
    ("chunked-split", [request("POST", "/sequence?{key}", [("Transfer-Encoding", "chunked")]) + b"3\r\nabc\r\n",
                       b"2\r\nde\r\n0\r\n\r\n"],
     [{"type": "http.request", "body": b"abc", "more_body": True},
      {"type": "http.request", "body": b"de"}]),
    ("empty-chunked", [request("POST", "/sequence?{key}", [("Transfer-Encoding", "chunked")]) + b"0\r\n\r\n"],
     [REQUEST]),
])
def test_body_then_disconnect_after_the_response(server, name, pieces, events):
    key = "seq-" + name
    pieces = [p.replace(b"{key}", key.encode()) for p in pieces]
    with server.connect() as sock:
        send_pieces(sock, pieces)
        oracle = Oracle(sock)
        assert oracle.read_response().body == b"done"
        seen, done_early, after = server.report(key)
        assert seen == events
        assert done_early is False, "http.disconnect arrived before the response was complete"
        assert after == DISCONNECT
        # The disconnect was the end of the request, not of the connection.
        sock.sendall(request("GET", "/sequence?again-" + name))
        assert oracle.read_response().body == b"done"


def test_streamed_chunks_arrive_one_by_one(server):
    with server.connect() as sock:
        sock.sendall(request("POST", "/echo-stream?echo", [("Transfer-Encoding", "chunked")]) + b"3\r\naaa\r\n")
        data = recv_until(sock, b"aaa")  # echoed before the body is over
        sock.sendall(b"3\r\nbbb\r\n")
        data = recv_until(sock, b"bbb", data)
        sock.sendall(b"0\r\n\r\n")
        data = recv_until(sock, b"0\r\n\r\n", data)
    assert parse(data).body == b"aaabbb"
    assert server.report("echo") == [
        {"type": "http.request", "body": b"aaa", "more_body": True},
        {"type": "http.request", "body": b"bbb", "more_body": True},
        REQUEST,
    ]


ONE_BYTE_CHUNKS = b"".join(b"1\r\n%c\r\n" % (97 + i % 26) for i in range(20000)) + b"0\r\n\r\n"
ONE_BYTE_BODY = bytes(97 + i % 26 for i in range(20000))


@pytest.mark.parametrize("name, headers, pieces, body", [
    ("content-length pieces", [("Content-Length", "3000")], [b"a" * 1000, b"b" * 1000, b"c" * 1000],
     b"a" * 1000 + b"b" * 1000 + b"c" * 1000),
    ("chunked pieces", [("Transfer-Encoding", "chunked")],
     [chunked(b"x" * 500)[:-5], chunked(b"y" * 700)[:-5], b"0\r\n\r\n"], b"x" * 500 + b"y" * 700),
    ("one-byte chunks", [("Transfer-Encoding", "chunked")], [ONE_BYTE_CHUNKS], ONE_BYTE_BODY),
])
def test_a_body_that_has_arrived_comes_in_one_message(server, name, headers, pieces, body):
    key = "late-" + name.replace(" ", "-")
    with server.connect() as sock:
        sock.sendall(request("POST", "/late-reader?" + key, headers))
        send_pieces(sock, pieces, gap=0.02)  # all in before the application reads
        assert Oracle(sock).read_response().body == body
    assert server.report(key) == [False]


def test_a_body_of_one_byte_chunks_read_while_it_arrives_takes_few_messages(server):
    chunks = 200_000
    wire = b"".join(b"1\r\n%c\r\n" % (97 + i % 26) for i in range(chunks)) + b"0\r\n\r\n"
    with server.connect() as sock:
        sock.sendall(request("POST", "/count?one-byte", [("Transfer-Encoding", "chunked")]) + wire)
        response = Oracle(sock).read_response()
    assert response.body == bytes(97 + i % 26 for i in range(chunks))
    # The chunks of each read travel together: a message per read of the socket, not one
    # per chunk (200,001 messages).
    assert server.report("one-byte") < len(wire) // 600


KIB, MIB = 1024, 1024 * 1024


@pytest.mark.parametrize("name, curl_args, size, read_ahead", [
    ("content-length", ["--http1.1", "-H", "Expect:"], 64 * MIB, 256 * KIB),
    ("chunked", ["--http1.1", "-H", "Transfer-Encoding: chunked"], 64 * MIB, 256 * KIB),
    ("http/2", ["--http2-prior-knowledge"], 64 * MIB, 512 * KIB),
    # Read whole before stream 1 starts, and handed over as one piece.
    ("h2c upgrade", ["--http2"], 1 * MIB, 512 * KIB),
])
def test_one_message_carries_at_most_the_read_ahead(server, tmp_path, name, curl_args, size,
                                                     read_ahead):
    # The application pauses before each receive(), so the server has read as far ahead as
    # it may by then; all of that may come in one message, and no more: an application
    # that reads slowly still gets its body in pieces of a known size. (One message took
    # whatever the server read meanwhile: up to 8 MiB over HTTP/2 and twice the read-ahead
    # over HTTP/1.1.)
    upload = tmp_path / "body"
    upload.write_bytes(bytes(size))
    out = subprocess.run(["curl", "-sS", "--max-time", "60", *curl_args, "--data-binary",
                          f"@{upload}", server.url + "/paced?0.002"],
                         capture_output=True, check=True, timeout=90).stdout
    largest, total = map(int, out.split())
    assert total == size
    assert largest <= read_ahead, f"{name}: a message of {largest} bytes"
    assert largest > read_ahead // 2, f"{name}: no message came near the read-ahead: no load"


@pytest.mark.parametrize("key, raw", [
    ("gone-bodiless", request("GET", "/wait-gone?gone-bodiless")),
    ("gone-body-cut-short", request("POST", "/wait-gone?gone-body-cut-short", [("Content-Length", "10")])
     + b"12345"),
])
def test_disconnect_when_the_client_goes_away(server, key, raw):
    with server.connect() as sock:
        sock.sendall(raw)
        time.sleep(0.2)
    assert server.report(key) == DISCONNECT


@pytest.mark.parametrize("key, pieces", [
    # The body follows the head, so it is read while the application runs; once it is
    # complete the socket is still watched.
    ("gone-after-late-body", [request("POST", "/wait-gone?gone-after-late-body",
                                      [("Content-Length", "5")]), b"12345"]),
    # A pipelined request arrives while the application runs; it is kept for later, and the
    # close that follows is still noticed.
    ("gone-after-pipelining", [request("GET", "/wait-gone?gone-after-pipelining"),
                               request("GET", "/wait-gone?next")]),
])
def test_disconnect_noticed_after_more_bytes_arrive(server, key, pieces):
    with server.connect() as sock:
        send_pieces(sock, pieces, gap=0.1)
        time.sleep(0.2)
    assert server.report(key) == DISCONNECT


def test_disconnect_noticed_by_the_request_after_a_watched_one(server):
    # The request before it had the socket watched until it ended, and the next one on the
    # connection (pipelined behind it) is watched in turn: what is left of the first watch
    # must not end the second.
    with server.connect() as sock:
        sock.sendall(request("POST", "/django-style?django-before")
                     + request("GET", "/wait-gone?gone-after-a-watched-request"))
        assert server.report("django-before") == ["responder", "http.disconnect"]
        time.sleep(0.1)
    assert server.report("gone-after-a-watched-request") == DISCONNECT


def test_cancelled_receive_loses_no_chunk(server):
    pieces = [bytes([65 + i]) * (i + 1) for i in range(15)]
    with server.connect() as sock:
        sock.sendall(request("POST", "/cancelling?cancel", [("Transfer-Encoding", "chunked")]))
        send_pieces(sock, [b"%X\r\n%s\r\n" % (len(p), p) for p in pieces] + [b"0\r\n\r\n"], gap=0.03)
        assert Oracle(sock).read_response().body == b"".join(pieces)
    assert server.report("cancel") > 0


def test_overlapping_receives_keep_order(server):
    pieces = [b"%02d" % i for i in range(12)]
    with server.connect() as sock:
        sock.sendall(request("POST", "/overlapping", [("Transfer-Encoding", "chunked")]))
        send_pieces(sock, [chunked(p)[:-5] for p in pieces] + [b"0\r\n\r\n"], gap=0.01)
        assert Oracle(sock).read_response().body == b"".join(pieces)


@pytest.mark.parametrize("name, body, headers", [
    ("bodiless", b"", []),
    ("buffered", b"payload", []),
    ("streamed", chunked(b"pay", b"load"), [("Transfer-Encoding", "chunked")]),
])
def test_disconnect_listener_does_not_cancel_the_response(server, name, body, headers):
    key = "django-" + name
    with server.connect() as sock:
        sock.sendall(request("POST", "/django-style?" + key, headers, body))
        response = Oracle(sock).read_response()
    assert response.status == 200
    assert response.body == (b"payload" if body else b"")
    assert server.report(key) == ["responder", "http.disconnect"]
