"""HTTP/2 conformance on raw sockets, organised by RFC 9113 and RFC 7541 section.

Each row is the frames a client sends after a good connection preface and the outcome it
must get: a connection error (one GOAWAY with the code, then the close), a stream error
(RST_STREAM with the code, the connection still answering PING and a new request, so the
HPACK tables are still in step), a response, or nothing but a live connection. Every frame
the server sends on the way is parsed and checked by h2frames.H2Client (frame format, frame
size, flow-control windows, HPACK state, response field names).
"""

from __future__ import annotations

import os
import struct

import httpx
import pytest
from hyperframe import frame as hf

from h2frames import (
    ACK, CANCEL, COMPRESSION_ERROR, CONTINUATION, DATA, ENABLE_CONNECT_PROTOCOL, ENABLE_PUSH,
    END_HEADERS, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR, GOAWAY, HEADER_TABLE_SIZE, HEADERS, INITIAL_WINDOW_SIZE,
    MAX_CONCURRENT_STREAMS, MAX_FRAME_SIZE, NO_ERROR, PING, PREFACE, PRIORITY, PROTOCOL_ERROR,
    PUSH_PROMISE, REFUSED_STREAM, RST_STREAM, SETTINGS, STREAM_CLOSED, WINDOW_UPDATE, H2Client,
    data, frame, goaway, ping, priority, request_headers, rst_stream, settings, window_update,
)

MAX_WINDOW = 2**31 - 1


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory("apps.raw_h2:app", "--timeout-keep-alive", "30")


def connect(server, *pairs, start: bool = True) -> H2Client:
    client = H2Client(server.connect())
    if start:
        client.handshake(*pairs)
    return client


# --- outcomes ------------------------------------------------------------------------------

def conn_error(code):
    return ("goaway", code)


def stream_error(stream, code):
    return ("reset", stream, code)


def responds(stream, status=200, body=None):
    return ("response", stream, status, body)


ALIVE = ("alive",)


def check(client: H2Client, outcome) -> None:
    kind = outcome[0]
    if kind == "goaway":
        client.expect_goaway(outcome[1])
        return
    if kind == "reset":
        client.expect_reset(outcome[1], outcome[2])
    elif kind == "response":
        response = client.response(outcome[1])
        assert response.status == outcome[2]
        if outcome[3] is not None:
            assert response.body == outcome[3]
    client.expect_alive()
    # Whatever happened to the streams, the HPACK tables are still in step: a new request
    # encoded against the client's table is understood.
    client.send(client.headers(SYNC_STREAM, request_headers(extra=[("x-sync", "1")])))
    assert client.response(SYNC_STREAM).status == 200


SYNC_STREAM = 99  # above every stream id the rows use


def run(client: H2Client, steps) -> None:
    for step in steps:
        out = step(client) if callable(step) else step
        if out:
            client.send(out)


# --- step helpers ----------------------------------------------------------------------------

def get(stream, path="/", **kw):
    return lambda c: c.headers(stream, request_headers(path), **kw)


def post(stream, path="/", extra=(), **kw):
    return lambda c: c.headers(stream, request_headers(path, "POST", extra=extra), end_stream=False, **kw)


def raw_block(stream, block, flags=END_HEADERS | 0x1):
    return frame(HEADERS, flags, stream, block)


def fields(stream, headers, end_stream=True):
    return lambda c: c.headers(stream, headers, end_stream=end_stream)


def wait_response(stream):
    def step(c):
        c.response(stream)
    return step


HOLD = "/hold"  # a response that stays open until the client goes away

# A request head from the static table (GET, http, /) and a literal :authority, without
# touching the dynamic table; HPACK rows append a broken representation to it.
BASE_BLOCK = b"\x82\x86\x84\x01\x04test"


def literal(name: bytes, value: bytes) -> bytes:
    """A literal field without indexing, new name, both strings raw (RFC 7541 §6.2.2)."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


GOOD = [  # (name, steps, outcome)
    # RFC 9113 §4.1: frame format. Unknown types and flags are ignored, the reserved bit too.
    ("4.1 unknown frame type is ignored", [frame(0x20, 0, 0, b"hello")], ALIVE),
    ("4.1 unknown flags on PING are ignored", [ping(b"flagsabc", flags=0xF0)], ALIVE),
    ("4.1 reserved bit of the stream id is ignored",
     [lambda c: (lambda f: f[:5] + struct.pack(">I", 0x80000001) + f[9:])(c.headers(1))],
     responds(1, body=b"hello")),
    # RFC 9113 §4.2: a frame exactly SETTINGS_MAX_FRAME_SIZE long is accepted.
    ("4.2 DATA of exactly max frame size",
     [post(1), data(1, b"z" * 16_384)], responds(1, body=b"z" * 16_384)),
    # RFC 9113 §5.1: idle, open, half-closed and closed streams.
    ("5.1 PRIORITY on an idle stream does not open it",
     [priority(3, 0), get(1), get(3)], responds(3)),
    ("5.1 WINDOW_UPDATE on a half-closed (remote) stream",
     [get(1, HOLD), window_update(1, 100)], ALIVE),
    ("5.1 PRIORITY on a half-closed (remote) stream", [get(1, HOLD), priority(1, 0)], ALIVE),
    ("5.1 RST_STREAM on a half-closed (remote) stream", [get(1, HOLD), rst_stream(1)], ALIVE),
    ("5.1 WINDOW_UPDATE on a closed stream", [get(1), wait_response(1), window_update(1, 10)], ALIVE),
    ("5.1 PRIORITY on a closed stream", [get(1), wait_response(1), priority(1, 0)], ALIVE),
    ("5.1 RST_STREAM on a closed stream", [get(1), wait_response(1), rst_stream(1)], ALIVE),
    ("5.1.1 stream ids may skip", [get(1), get(7)], responds(7)),
    # RFC 9113 §5.5: extensions.
    ("5.5 unknown frame on a stream is ignored", [frame(0xFA, 0xFF, 1, b"x")], ALIVE),
    # RFC 9113 §6.1, §6.2: padding and priority fields are stripped.
    ("6.1 padded DATA", [post(1), data(1, b"abc", pad=5)], responds(1, body=b"abc")),
    ("6.1 padded DATA with pad length 0", [post(1), data(1, b"ab", pad=0)], responds(1, body=b"ab")),
    ("6.2 padded HEADERS", [lambda c: c.headers(1, pad=7)], responds(1)),
    ("6.2 HEADERS with priority", [lambda c: c.headers(1, depends_on=0)], responds(1)),
    ("6.2 HEADERS padded with priority", [lambda c: c.headers(1, pad=3, depends_on=0)], responds(1)),
    # RFC 9113 §6.4: RST_STREAM with any code, an unknown one too.
    ("6.4 RST_STREAM with an unknown code", [get(1, HOLD), rst_stream(1, 0xABC)], ALIVE),
    # RFC 9113 §6.5: unknown settings are ignored; values at the edges accepted.
    ("6.5.2 unknown setting is ignored", [settings((0xFF, 1))], ALIVE),
    ("6.5.2 edge values", [settings((INITIAL_WINDOW_SIZE, MAX_WINDOW), (MAX_FRAME_SIZE, 16_777_215),
                                    (ENABLE_PUSH, 0), (ENABLE_CONNECT_PROTOCOL, 1))], ALIVE),
    ("6.5 SETTINGS ACK is not answered", [settings(flags=ACK)], ALIVE),
    # RFC 9113 §6.7: a PING with ACK is not answered (expect_alive's own PING must be the
    # first ACK to arrive).
    ("6.7 PING ACK is not answered", [ping(b"ackackac", flags=ACK)], ALIVE),
    # RFC 9113 §6.9: a WINDOW_UPDATE up to the largest window is fine.
    ("6.9 connection window up to 2^31-1", [window_update(0, MAX_WINDOW - 65_535)], ALIVE),
    # RFC 9113 §6.10: a header block over several frames.
    ("6.10 HEADERS and two CONTINUATION",
     [lambda c: (lambda b: frame(HEADERS, 0x1, 1, b[:3]) + frame(CONTINUATION, 0, 1, b[3:6])
                 + frame(CONTINUATION, END_HEADERS, 1, b[6:]))(c.block(request_headers()))],
     responds(1)),
    ("6.10 empty CONTINUATION frames",
     [lambda c: (lambda b: frame(HEADERS, 0x1, 1, b) + frame(CONTINUATION, 0, 1, b"")
                 + frame(CONTINUATION, END_HEADERS, 1, b""))(c.block(request_headers()))],
     responds(1)),
    # RFC 9113 §8.1: trailers end the request body.
    ("8.1 request trailers",
     [post(1), data(1, b"abc", end=False), fields(1, [("x-trailer", "1")])], responds(1, body=b"abc")),
    ("8.1 trailers after HEADERS without DATA",
     [post(1), fields(1, [("x-trailer", "1")])], responds(1, body=b"hello")),
    ("8.1.1 content-length 0 with END_STREAM",
     [fields(1, request_headers(extra=[("content-length", "0")]))], responds(1)),
    ("8.1.1 content-length matching the DATA",
     [post(1, extra=[("content-length", "4")]), data(1, b"ab", end=False), data(1, b"cd")],
     responds(1, body=b"abcd")),
    ("8.1 HEAD is answered without DATA payload",
     [fields(1, request_headers(method="HEAD"))], responds(1, body=b"")),
    ("8.2.2 te: trailers", [fields(1, request_headers(extra=[("te", "trailers")]))], responds(1)),
    ("8.3.1 :authority equal to host ignoring case",
     [fields(1, request_headers(authority="Test", extra=[("host", "tEST")]))], responds(1)),
    ("8.3.1 host without :authority",
     [fields(1, [(":method", "GET"), (":scheme", "http"), (":path", "/"), ("host", "test")])], responds(1)),
    ("8.5 plain CONNECT is not served",
     [fields(1, [(":method", "CONNECT"), (":authority", "example.com:443")])], responds(1, 501)),
    ("8.5 extended CONNECT to an unknown protocol",
     [fields(1, [(":method", "CONNECT"), (":protocol", "unknown"), (":scheme", "http"), (":path", "/"),
                 (":authority", "test")])], responds(1, 501)),
    # RFC 7541: the dynamic table and its size updates.
    ("7541 2.3.2 dynamic table entries are reused across blocks",
     [fields(1, request_headers(extra=[("x-custom", "v" * 50)])), wait_response(1),
      fields(3, request_headers(extra=[("x-custom", "v" * 50)]))], responds(3)),
    ("7541 4.2 size updates at the start of a block",
     [raw_block(1, b"\x20\x3f\xe1\x1f" + BASE_BLOCK)], responds(1)),
    ("7541 5.2 Huffman-coded value", [raw_block(1, BASE_BLOCK + b"\x00\x03x-h\x81\x1f")], responds(1)),
]

BAD = [  # (name, steps, outcome)
    # RFC 9113 §4.2: frame size.
    ("4.2 DATA over max frame size", [post(1), data(1, b"z" * 16_385)], conn_error(FRAME_SIZE_ERROR)),
    ("4.2 HEADERS over max frame size",
     [lambda c: c.headers(1, request_headers(extra=[("x-big", "a" * 30_000)]))], conn_error(FRAME_SIZE_ERROR)),
    ("4.2 unknown frame over max frame size", [frame(0x20, 0, 0, b"u" * 16_385)], conn_error(FRAME_SIZE_ERROR)),
    # RFC 9113 §4.3: a header block must be decodable and contiguous.
    ("4.3 undecodable header block", [raw_block(1, b"\xbe" + BASE_BLOCK)], conn_error(COMPRESSION_ERROR)),
    ("4.3 PRIORITY between HEADERS and CONTINUATION",
     [lambda c: c.headers(1, end_headers=False), priority(1, 0)], conn_error(PROTOCOL_ERROR)),
    # RFC 9113 §5.1: frames in the wrong stream state.
    ("5.1 idle: DATA", [data(1, b"x")], conn_error(PROTOCOL_ERROR)),
    ("5.1 idle: RST_STREAM", [rst_stream(1)], conn_error(PROTOCOL_ERROR)),
    ("5.1 idle: WINDOW_UPDATE", [window_update(1, 100)], conn_error(PROTOCOL_ERROR)),
    ("5.1 idle: CONTINUATION", [lambda c: frame(CONTINUATION, END_HEADERS, 1, c.block(request_headers()))],
     conn_error(PROTOCOL_ERROR)),
    ("5.1 idle above a used id: DATA", [get(1), data(5, b"x")], conn_error(PROTOCOL_ERROR)),
    ("5.1 half-closed (remote): DATA", [get(1, HOLD), data(1, b"x")], stream_error(1, STREAM_CLOSED)),
    ("5.1 half-closed (remote): HEADERS", [get(1, HOLD), get(1)], stream_error(1, STREAM_CLOSED)),
    ("5.1 half-closed (remote): CONTINUATION",
     [get(1, HOLD), lambda c: frame(CONTINUATION, END_HEADERS, 1, c.block([("x-a", "b")]))],
     conn_error(PROTOCOL_ERROR)),
    ("5.1 closed by RST_STREAM: DATA", [post(1, HOLD), rst_stream(1), data(1, b"x")],
     stream_error(1, STREAM_CLOSED)),
    ("5.1 closed by RST_STREAM: HEADERS", [post(1, HOLD), rst_stream(1), get(1)], conn_error(STREAM_CLOSED)),
    ("5.1 closed by RST_STREAM: CONTINUATION",
     [post(1, HOLD), rst_stream(1), lambda c: frame(CONTINUATION, END_HEADERS, 1, c.block([("x-a", "b")]))],
     conn_error(PROTOCOL_ERROR)),
    ("5.1 closed by END_STREAM: DATA", [get(1), wait_response(1), data(1, b"x")], stream_error(1, STREAM_CLOSED)),
    ("5.1 closed by END_STREAM: HEADERS", [get(1), wait_response(1), get(1)], conn_error(STREAM_CLOSED)),
    # RFC 9113 §5.1.1: stream identifiers.
    ("5.1.1 even stream id", [get(2)], conn_error(PROTOCOL_ERROR)),
    ("5.1.1 HEADERS on stream 0", [get(0)], conn_error(PROTOCOL_ERROR)),
    ("5.1.1 decreasing stream id", [get(5), get(3)], conn_error(PROTOCOL_ERROR)),
    # RFC 9113 §5.3.1: a stream cannot depend on itself.
    ("5.3.1 HEADERS depending on itself", [lambda c: c.headers(1, depends_on=1)], stream_error(1, PROTOCOL_ERROR)),
    ("5.3.1 PRIORITY depending on itself", [priority(1, 1)], stream_error(1, PROTOCOL_ERROR)),
    # RFC 9113 §5.5: an unknown frame may not interrupt a header block.
    ("5.5 unknown frame inside a header block",
     [lambda c: c.headers(1, end_headers=False), frame(0x20, 0, 0, b"")], conn_error(PROTOCOL_ERROR)),
    # RFC 9113 §6.1: DATA.
    ("6.1 DATA on stream 0", [data(0, b"x")], conn_error(PROTOCOL_ERROR)),
    ("6.1 DATA padding equal to the payload", [post(1), frame(DATA, 0x8 | 0x1, 1, b"\x04abc")],
     conn_error(PROTOCOL_ERROR)),
    ("6.1 padded DATA without pad length", [post(1), frame(DATA, 0x8 | 0x1, 1, b"")], conn_error(PROTOCOL_ERROR)),
    # RFC 9113 §6.2: HEADERS.
    ("6.2 HEADERS padding exceeds the payload",
     [lambda c: frame(HEADERS, 0x8 | 0x5, 1, b"\xff" + c.block(request_headers()))],
     conn_error(PROTOCOL_ERROR)),
    ("6.2 padded HEADERS without pad length", [frame(HEADERS, 0x8 | 0x5, 1, b"")], conn_error(PROTOCOL_ERROR)),
    ("6.2 HEADERS on another stream inside a header block",
     [lambda c: c.headers(1, end_headers=False), get(3)], conn_error(PROTOCOL_ERROR)),
    ("6.2 DATA inside a header block",
     [lambda c: c.headers(1, end_headers=False, end_stream=False), data(1, b"x")], conn_error(PROTOCOL_ERROR)),
    # RFC 9113 §6.3: PRIORITY.
    ("6.3 PRIORITY on stream 0", [priority(0, 1)], conn_error(PROTOCOL_ERROR)),
    ("6.3 PRIORITY of 4 bytes", [frame(PRIORITY, 0, 1, b"\0\0\0\0")], conn_error(FRAME_SIZE_ERROR)),
    ("6.3 PRIORITY of 6 bytes", [frame(PRIORITY, 0, 1, b"\0\0\0\0\0\0")], conn_error(FRAME_SIZE_ERROR)),
    # RFC 9113 §6.4: RST_STREAM.
    ("6.4 RST_STREAM on stream 0", [rst_stream(0)], conn_error(PROTOCOL_ERROR)),
    ("6.4 RST_STREAM of 3 bytes", [get(1, HOLD), frame(RST_STREAM, 0, 1, b"\0\0\0")], conn_error(FRAME_SIZE_ERROR)),
    ("6.4 RST_STREAM of 5 bytes", [get(1, HOLD), frame(RST_STREAM, 0, 1, b"\0\0\0\0\x08")],
     conn_error(FRAME_SIZE_ERROR)),
    # RFC 9113 §6.5: SETTINGS.
    ("6.5 SETTINGS ACK with a payload", [settings((INITIAL_WINDOW_SIZE, 1), flags=ACK)], conn_error(FRAME_SIZE_ERROR)),
    ("6.5 SETTINGS on stream 1", [settings(stream=1)], conn_error(PROTOCOL_ERROR)),
    ("6.5 SETTINGS of 3 bytes", [frame(SETTINGS, 0, 0, b"\0\0\0")], conn_error(FRAME_SIZE_ERROR)),
    ("6.5 SETTINGS of 7 bytes", [frame(SETTINGS, 0, 0, b"\0\x01\0\0\x10\0\0")], conn_error(FRAME_SIZE_ERROR)),
    ("6.5.2 ENABLE_PUSH 2", [settings((ENABLE_PUSH, 2))], conn_error(PROTOCOL_ERROR)),
    ("6.5.2 INITIAL_WINDOW_SIZE 2^31", [settings((INITIAL_WINDOW_SIZE, 2**31))], conn_error(FLOW_CONTROL_ERROR)),
    ("6.5.2 MAX_FRAME_SIZE below 16384", [settings((MAX_FRAME_SIZE, 16_383))], conn_error(PROTOCOL_ERROR)),
    ("6.5.2 MAX_FRAME_SIZE above 2^24-1", [settings((MAX_FRAME_SIZE, 2**24))], conn_error(PROTOCOL_ERROR)),
    ("6.5.2 MAX_FRAME_SIZE 0", [settings((MAX_FRAME_SIZE, 0))], conn_error(PROTOCOL_ERROR)),
    ("8441 ENABLE_CONNECT_PROTOCOL 2", [settings((ENABLE_CONNECT_PROTOCOL, 2))], conn_error(PROTOCOL_ERROR)),
    # RFC 9113 §6.7: PING.
    ("6.7 PING on stream 1", [ping(stream=1)], conn_error(PROTOCOL_ERROR)),
    ("6.7 PING of 7 bytes", [frame(PING, 0, 0, b"1234567")], conn_error(FRAME_SIZE_ERROR)),
    ("6.7 PING of 9 bytes", [frame(PING, 0, 0, b"123456789")], conn_error(FRAME_SIZE_ERROR)),
    ("6.7 PING ACK of 7 bytes", [frame(PING, ACK, 0, b"1234567")], conn_error(FRAME_SIZE_ERROR)),
    # RFC 9113 §6.8: GOAWAY.
    ("6.8 GOAWAY on stream 1", [frame(GOAWAY, 0, 1, b"\0" * 8)], conn_error(PROTOCOL_ERROR)),
    ("6.8 GOAWAY of 7 bytes", [frame(GOAWAY, 0, 0, b"\0" * 7)], conn_error(PROTOCOL_ERROR)),
    # RFC 9113 §6.9: WINDOW_UPDATE.
    ("6.9 zero increment on the connection", [window_update(0, 0)], conn_error(PROTOCOL_ERROR)),
    ("6.9 zero increment on a stream", [get(1, HOLD), window_update(1, 0)], stream_error(1, PROTOCOL_ERROR)),
    ("6.9 WINDOW_UPDATE of 3 bytes", [frame(WINDOW_UPDATE, 0, 0, b"\0\0\x01")], conn_error(FRAME_SIZE_ERROR)),
    ("6.9 WINDOW_UPDATE of 5 bytes on a stream", [get(1, HOLD), frame(WINDOW_UPDATE, 0, 1, b"\0\0\0\x01\0")],
     conn_error(FRAME_SIZE_ERROR)),
    ("6.9.1 connection window over 2^31-1", [window_update(0, MAX_WINDOW), window_update(0, MAX_WINDOW)],
     conn_error(FLOW_CONTROL_ERROR)),
    ("6.9.1 stream window over 2^31-1", [get(1, HOLD), window_update(1, MAX_WINDOW)],
     stream_error(1, FLOW_CONTROL_ERROR)),
    ("6.9.2 INITIAL_WINDOW_SIZE change overflows a stream window",
     [get(1, HOLD), window_update(1, MAX_WINDOW - 65_535), settings((INITIAL_WINDOW_SIZE, 65_536 + 16))],
     conn_error(FLOW_CONTROL_ERROR)),
    # RFC 9113 §6.10: CONTINUATION.
    ("6.10 CONTINUATION after END_HEADERS",
     [get(1, HOLD), lambda c: frame(CONTINUATION, END_HEADERS, 1, c.block([("x-a", "b")]))],
     conn_error(PROTOCOL_ERROR)),
    ("6.10 CONTINUATION on another stream",
     [lambda c: c.headers(1, end_headers=False), lambda c: frame(CONTINUATION, END_HEADERS, 3, b"")],
     conn_error(PROTOCOL_ERROR)),
    ("6.10 CONTINUATION on stream 0",
     [lambda c: c.headers(1, end_headers=False), frame(CONTINUATION, END_HEADERS, 0, b"")],
     conn_error(PROTOCOL_ERROR)),
    ("6.10 CONTINUATION after DATA", [post(1), data(1, b"x", end=False), frame(CONTINUATION, END_HEADERS, 1, b"")],
     conn_error(PROTOCOL_ERROR)),
    # RFC 9113 §8.1: a message is HEADERS, DATA, then at most one trailer block that ends it.
    ("8.1 trailers without END_STREAM",
     [post(1), data(1, b"a", end=False), fields(1, [("x-t", "1")], end_stream=False)],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.1 trailers with a pseudo-header",
     [post(1), data(1, b"a", end=False), fields(1, [(":path", "/x")])], stream_error(1, PROTOCOL_ERROR)),
    ("8.1 trailers with :status",
     [post(1), data(1, b"a", end=False), fields(1, [(":status", "200")])], stream_error(1, PROTOCOL_ERROR)),
    ("8.1.1 content-length with END_STREAM on HEADERS",
     [fields(1, request_headers(extra=[("content-length", "5")]))], stream_error(1, PROTOCOL_ERROR)),
    ("8.1.1 DATA over content-length",
     [post(1, extra=[("content-length", "5")]), data(1, b"123456")], stream_error(1, PROTOCOL_ERROR)),
    ("8.1.1 DATA over content-length in two frames",
     [post(1, extra=[("content-length", "5")]), data(1, b"123", end=False), data(1, b"456", end=False)],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.1.1 DATA under content-length",
     [post(1, extra=[("content-length", "5")]), data(1, b"123")], stream_error(1, PROTOCOL_ERROR)),
    ("8.1.1 content-length with trailers under it",
     [post(1, extra=[("content-length", "5")]), data(1, b"123", end=False), fields(1, [("x-t", "1")])],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.1.1 two different content-length values",
     [post(1, extra=[("content-length", "1"), ("content-length", "2")])], stream_error(1, PROTOCOL_ERROR)),
    ("8.1.1 content-length not a number",
     [post(1, extra=[("content-length", "x")])], stream_error(1, PROTOCOL_ERROR)),
    # RFC 9113 §8.2: field names and values.
    ("8.2 uppercase field name", [fields(1, request_headers(extra=[("X-Upper", "1")]))],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.2.1 field name with a space", [fields(1, request_headers(extra=[("x a", "1")]))],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.2.1 field name with a colon inside", [fields(1, request_headers(extra=[("x:a", "1")]))],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.2.1 empty field name", [raw_block(1, BASE_BLOCK + literal(b"", b"v"))], stream_error(1, PROTOCOL_ERROR)),
    ("8.2.1 field value with NUL", [raw_block(1, BASE_BLOCK + literal(b"x-a", b"a\0b"))],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.2.1 field value with CR", [raw_block(1, BASE_BLOCK + literal(b"x-a", b"a\rb"))],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.2.1 field value with LF", [raw_block(1, BASE_BLOCK + literal(b"x-a", b"a\nb"))],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.2.1 field value with leading space", [raw_block(1, BASE_BLOCK + literal(b"x-a", b" ab"))],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.2.1 field value with trailing tab", [raw_block(1, BASE_BLOCK + literal(b"x-a", b"ab\t"))],
     stream_error(1, PROTOCOL_ERROR)),
    *[(f"8.2.2 connection-specific field {name}", [fields(1, request_headers(extra=[(name, value)]))],
       stream_error(1, PROTOCOL_ERROR))
      for name, value in [("connection", "keep-alive"), ("keep-alive", "5"), ("proxy-connection", "x"),
                          ("transfer-encoding", "chunked"), ("upgrade", "h2c")]],
    ("8.2.2 te other than trailers", [fields(1, request_headers(extra=[("te", "gzip")]))],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.2.2 te trailers and another coding", [fields(1, request_headers(extra=[("te", "trailers, gzip")]))],
     stream_error(1, PROTOCOL_ERROR)),
    # RFC 9113 §8.3: pseudo-header fields.
    ("8.3 unknown pseudo-header", [fields(1, request_headers(extra=[(":foo", "bar")]))],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.3 :status in a request", [fields(1, [(":status", "200"), *request_headers()])],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.3 pseudo-header after a regular field",
     [fields(1, [(":method", "GET"), (":scheme", "http"), ("x-a", "1"), (":path", "/")])],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.3.1 duplicate :method", [fields(1, request_headers() + [(":method", "POST")])],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.3.1 duplicate :path", [fields(1, [(":path", "/"), *request_headers()])], stream_error(1, PROTOCOL_ERROR)),
    ("8.3.1 missing :method", [fields(1, request_headers()[1:])], stream_error(1, PROTOCOL_ERROR)),
    ("8.3.1 missing :scheme", [fields(1, [(":method", "GET"), (":path", "/"), (":authority", "t")])],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.3.1 missing :path", [fields(1, [(":method", "GET"), (":scheme", "http"), (":authority", "t")])],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.3.1 empty :path", [fields(1, request_headers(path=""))], stream_error(1, PROTOCOL_ERROR)),
    ("8.3.1 :protocol without CONNECT",
     [fields(1, [(":method", "GET"), (":protocol", "websocket"), (":scheme", "http"), (":path", "/"),
                 (":authority", "t")])], stream_error(1, PROTOCOL_ERROR)),
    ("8.3.1 :authority differing from host",
     [fields(1, request_headers(authority="a.test", extra=[("host", "b.test")]))], stream_error(1, PROTOCOL_ERROR)),
    ("8.3.1 two host fields",
     [fields(1, [(":method", "GET"), (":scheme", "http"), (":path", "/"), ("host", "a"), ("host", "a")])],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.5 CONNECT with :path", [fields(1, [(":method", "CONNECT"), (":authority", "a:1"), (":path", "/")])],
     stream_error(1, PROTOCOL_ERROR)),
    ("8.5 CONNECT without :authority", [fields(1, [(":method", "CONNECT")])], stream_error(1, PROTOCOL_ERROR)),
    ("8441 extended CONNECT without :path",
     [fields(1, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"), (":authority", "t")])],
     stream_error(1, PROTOCOL_ERROR)),
    # RFC 9113 §8.4: clients cannot push.
    ("8.4 PUSH_PROMISE from the client",
     [get(1, HOLD), frame(PUSH_PROMISE, END_HEADERS, 1, b"\0\0\0\x02" + BASE_BLOCK)],
     conn_error(PROTOCOL_ERROR)),
    # RFC 7541: every decoding failure is a connection error COMPRESSION_ERROR.
    ("7541 2.3.3 index past the dynamic table", [raw_block(1, BASE_BLOCK + b"\xbe")], conn_error(COMPRESSION_ERROR)),
    ("7541 6.1 index 0", [raw_block(1, b"\x80" + BASE_BLOCK)], conn_error(COMPRESSION_ERROR)),
    ("7541 6.2 literal with a name index past the tables", [raw_block(1, BASE_BLOCK + b"\x0f\x30\x01a")],
     conn_error(COMPRESSION_ERROR)),
    ("7541 4.2 size update above SETTINGS_HEADER_TABLE_SIZE", [raw_block(1, b"\x3f\xe2\x1f" + BASE_BLOCK)],
     conn_error(COMPRESSION_ERROR)),
    ("7541 4.2 size update after a field", [raw_block(1, BASE_BLOCK + b"\x20")], conn_error(COMPRESSION_ERROR)),
    ("7541 4.3 evicted entry is gone",
     [raw_block(1, BASE_BLOCK + b"\x40\x03x-a\x01v"), wait_response(1),
      raw_block(3, b"\x20" + BASE_BLOCK + b"\xbe")], conn_error(COMPRESSION_ERROR)),
    ("7541 5.1 integer overflow", [raw_block(1, BASE_BLOCK + b"\xff" + b"\xff" * 9 + b"\x7f")],
     conn_error(COMPRESSION_ERROR)),
    ("7541 5.2 string longer than the block", [raw_block(1, BASE_BLOCK + b"\x00\x03x-a\x0aabc")],
     conn_error(COMPRESSION_ERROR)),
    ("7541 5.2 truncated representation", [raw_block(1, BASE_BLOCK + b"\x00")], conn_error(COMPRESSION_ERROR)),
    ("7541 5.2 Huffman EOS in a string", [raw_block(1, BASE_BLOCK + b"\x00\x03x-h\x84\xff\xff\xff\xff")],
     conn_error(COMPRESSION_ERROR)),
    ("7541 5.2 Huffman padding longer than 7 bits", [raw_block(1, BASE_BLOCK + b"\x00\x03x-h\x82\x1f\xff")],
     conn_error(COMPRESSION_ERROR)),
    ("7541 5.2 Huffman padding not ones", [raw_block(1, BASE_BLOCK + b"\x00\x03x-h\x81\x18")],
     conn_error(COMPRESSION_ERROR)),
    ("7541 5.2 truncated block over CONTINUATION",
     [frame(HEADERS, 0x1, 1, BASE_BLOCK + b"\x00\x03x-"), frame(CONTINUATION, END_HEADERS, 1, b"")],
     conn_error(COMPRESSION_ERROR)),
]


@pytest.mark.parametrize("steps, outcome", [pytest.param(s, o, id=n) for n, s, o in GOOD + BAD])
def test_frames(server, steps, outcome):
    client = connect(server)
    try:
        run(client, steps)
        check(client, outcome)
    finally:
        client.sock.close()


# --- RFC 9113 §3.4: the connection preface and the SETTINGS exchange ---------------------------

def test_preface_and_settings_exchange(server):
    client = connect(server, (INITIAL_WINDOW_SIZE, 1_000_000))
    announced = client.server_settings
    assert announced.get(ENABLE_PUSH, 0) == 0
    assert announced[MAX_CONCURRENT_STREAMS] == 100
    assert announced.get(MAX_FRAME_SIZE, 16_384) == 16_384
    # The connection window is raised right after the SETTINGS, to 16 MiB: room for sixteen
    # streams' windows at once.
    assert announced[INITIAL_WINDOW_SIZE] == 1024 * 1024
    grant = client.wait_for(lambda f: isinstance(f, hf.WindowUpdateFrame))
    assert grant.stream_id == 0
    assert 65_535 + grant.window_increment == 16 * 1024 * 1024
    # Every SETTINGS is acknowledged, in order.
    client.send(settings((0x99, 7)), settings())
    client.expect_alive()
    assert client.settings_acked == 3


def test_wrong_preface_gets_the_fixed_goaway(server):
    sock = server.connect()
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + settings())
    got = b""
    while chunk := sock.recv(100):
        got += chunk
    assert got == frame(GOAWAY, 0, 0, struct.pack(">II", 0, PROTOCOL_ERROR))


@pytest.mark.parametrize("first", [
    pytest.param(ping(), id="PING"),
    pytest.param(settings(flags=ACK), id="SETTINGS ACK"),
    pytest.param(frame(0x20, 0, 0, b""), id="unknown type"),
    pytest.param(frame(HEADERS, 0x5, 1, BASE_BLOCK), id="HEADERS"),
    pytest.param(window_update(0, 10), id="WINDOW_UPDATE"),
])
def test_first_frame_must_be_settings(server, first):
    client = connect(server, start=False)
    client.send(PREFACE, first)
    client.expect_goaway(PROTOCOL_ERROR)


# --- RFC 9113 §5.4.1 and §6.8: GOAWAY ------------------------------------------------------

def test_connection_error_names_the_last_stream(server):
    client = connect(server)
    client.send(client.headers(1), client.headers(3, request_headers(HOLD)))
    client.response(1)
    client.send(ping(stream=1))
    assert client.expect_goaway(PROTOCOL_ERROR).last_stream_id == 3


def test_client_goaway_lets_open_streams_finish(server):
    client = connect(server)
    client.send(client.headers(1, request_headers("/sleep?0.3")))
    client.send(goaway(1))
    client.send(client.headers(3))
    client.expect_reset(3, REFUSED_STREAM)
    assert client.response(1).body == b"slept"
    client.expect_closed()


# --- RFC 9113 §5.1.2: the concurrency limit --------------------------------------------------

def test_streams_over_the_concurrency_limit_are_refused(server_factory):
    limited = server_factory("apps.raw_h2:app", "--max-concurrent-streams", "2")
    client = connect(limited)
    assert client.server_settings[MAX_CONCURRENT_STREAMS] == 2
    client.send(client.headers(1, request_headers(HOLD)), client.headers(3, request_headers(HOLD)),
                client.headers(5))
    client.expect_reset(5, REFUSED_STREAM)
    client.expect_alive()
    # A refused stream counts as used.
    client.send(client.headers(5))
    client.expect_goaway(STREAM_CLOSED)


# RFC 9113 §5.1: frames the client sent before it saw our RST_STREAM are ignored (DATA still
# counts against the connection window and is credited), trailers included; the connection
# goes on. Each case: server options, the request that occupies the server, the request the
# server then refuses or resets while its body is still coming, and what that reset is.
AFTER_OUR_RESET = [
    pytest.param(["--max-concurrent-streams", "1"], [], ("reset", REFUSED_STREAM),
                 id="refused over the stream limit"),
    pytest.param(["--limit-concurrency", "1"], [], ("answer", 503), id="answered 503 over the concurrency limit"),
    pytest.param([], [("content-length", "1")], ("reset", PROTOCOL_ERROR), id="body longer than declared"),
]


@pytest.mark.parametrize("args, declared, first", AFTER_OUR_RESET)
def test_frames_after_our_reset_are_ignored(server_factory, args, declared, first):
    limited = server_factory("apps.raw_h2:app", *args)
    client = connect(limited)
    client.send(client.headers(1, request_headers("/sleep?0.5")),
                client.headers(3, request_headers("/", "POST", extra=declared), end_stream=False),
                data(3, b"xx", end=False))
    if first[0] == "reset":
        client.expect_reset(3, first[1])
    else:
        assert client.response(3).status == first[1]
    late = [data(3, b"late", end=False), data(3, b"d" * 16_000, end=False), window_update(3, 100),
            priority(3), rst_stream(3, CANCEL)]
    # The trailers come in two frames: the server must still read their block to its end.
    block = client.block([("x-checksum", "1")])
    client.send(*late, frame(HEADERS, 0x1, 3, block[:2]), frame(CONTINUATION, END_HEADERS, 3, block[2:]))
    client.expect_alive()
    assert client.response(1, timeout=10).body == b"slept"
    # The HPACK state is still in step and the connection serves on.
    client.send(client.headers(5, request_headers("/", extra=[("x-checksum", "2")])))
    assert client.response(5).body == b"hello"
    assert not any(isinstance(f, hf.GoAwayFrame) for f in client.log)
    resets = [f.error_code for f in client.log if isinstance(f, hf.RstStreamFrame) and f.stream_id == 3]
    # The server's own reset and nothing more: what arrived after it was not answered. An
    # early answer may be followed by NO_ERROR (RFC 9113 §8.1).
    assert resets in ([[first[1]]] if first[0] == "reset" else [[], [NO_ERROR]]), resets


def test_streams_the_client_reset_free_their_slots(server_factory):
    # A stream the client reset is closed for it, so it no longer counts towards the limit,
    # even while its application runs on (these never look at their request again): the
    # next streams are served.
    limited = server_factory("apps.raw_h2:app", "--max-concurrent-streams", "2")
    client = connect(limited)
    client.send(client.headers(1, request_headers("/noread")), client.headers(3, request_headers("/noread")))
    client.wait_for(lambda f: all(s in client.responses and client.responses[s].body for s in (1, 3)))
    client.send(rst_stream(1), rst_stream(3), client.headers(5), client.headers(7))
    assert [client.response(stream).body for stream in (5, 7)] == [b"hello", b"hello"]
    client.expect_alive()


# --- RFC 9113 §6.9: flow control of the server's DATA ---------------------------------------

def data_frames(client: H2Client, stream: int, quiet: float = 0.3, until=lambda got: True) -> bytes:
    """The DATA the stream receives until `until(got)` holds (what must arrive, however slow
    the server is) and the server has then been quiet for `quiet` seconds."""
    got = b""
    while True:
        try:
            f = client.next_frame(timeout=quiet if until(got) else None)
        except TimeoutError:
            return got
        if f is None:
            raise AssertionError("connection closed")
        if isinstance(f, (hf.RstStreamFrame, hf.GoAwayFrame)):
            raise AssertionError(f"unexpected {f!r}")
        if isinstance(f, hf.DataFrame) and f.stream_id == stream:
            got += f.data


def body_bytes(client: H2Client, *streams: int) -> int:
    """The body bytes received so far on `streams`."""
    return sum(len(client.responses[s].body) for s in streams if s in client.responses)


def test_zero_stream_window_holds_data_until_granted(server):
    client = connect(server, (INITIAL_WINDOW_SIZE, 0))
    client.send(client.headers(1, request_headers("/size?100")))
    assert data_frames(client, 1, until=lambda _: 1 in client.responses) == b""
    assert client.responses[1].status == 200  # the head is not flow-controlled
    client.send(window_update(1, 60))
    assert data_frames(client, 1, until=lambda got: len(got) >= 60) == b"x" * 60
    client.send(window_update(1, 40))
    assert client.response(1).body == b"x" * 100


def test_connection_window_limits_all_streams(server):
    client = connect(server, (INITIAL_WINDOW_SIZE, 1_000_000))
    client.send(client.headers(1, request_headers("/size?50000")), client.headers(3, request_headers("/size?50000")))
    data_frames(client, 1, until=lambda _: body_bytes(client, 1, 3) >= 65_535)
    sent = len(client.responses[1].body) + len(client.responses[3].body)
    assert sent == 65_535 and client.conn_window == 0
    client.send(window_update(0, 100_000 - 65_535))
    assert client.response(1).body == b"x" * 50_000
    assert client.response(3).body == b"x" * 50_000


def test_initial_window_change_applies_to_open_streams(server):
    client = connect(server, (INITIAL_WINDOW_SIZE, 100))
    client.send(client.headers(1, request_headers("/size?300")), client.headers(3, request_headers("/size?300")))
    data_frames(client, 1, until=lambda _: body_bytes(client, 1, 3) >= 200)
    assert len(client.responses[1].body) == 100 and len(client.responses[3].body) == 100
    # Lowering the window makes it negative (100 - 100 - 50): nothing more may go out...
    client.send(settings((INITIAL_WINDOW_SIZE, 50)))
    client.send(window_update(1, 40))
    assert data_frames(client, 1) == b""
    # ...until grants lift it above zero; raising the setting resumes blocked streams.
    client.send(settings((INITIAL_WINDOW_SIZE, 400)))
    assert client.response(1).body == b"x" * 300
    assert client.response(3).body == b"x" * 300


def test_data_frames_respect_the_peer_max_frame_size(server):
    client = connect(server, (INITIAL_WINDOW_SIZE, 1_000_000))
    client.send(window_update(0, 1_000_000), client.headers(1, request_headers("/size?200000")))
    response = client.response(1)
    # H2Client refuses any frame over 16,384 bytes; the body still arrives in full.
    assert response.body == b"x" * 200_000 and response.data_frames >= 13


def test_request_body_over_the_stream_window_is_a_flow_control_error(server):
    client = connect(server)
    window = client.server_settings.get(INITIAL_WINDOW_SIZE, 65_535)
    client.send(client.headers(1, request_headers("/noread", "POST"), end_stream=False))
    chunk = b"b" * 16_384
    # Body handed on to the application's bounded channel earns its window back even
    # though the application never reads it; how much of it is handed on before the last
    # frame arrives depends on timing. So fill the window until the server grants no more.
    while window > 0:
        while window > 0:
            piece = chunk[:min(window, len(chunk))]
            client.send(data(1, piece, end=False))
            window -= len(piece)
        while True:
            try:
                f = client.next_frame(timeout=0.5)
            except TimeoutError:
                break
            assert f is not None, "closed before the window was used up"
            if isinstance(f, hf.WindowUpdateFrame) and f.stream_id == 1:
                window += f.window_increment
    client.send(data(1, b"b", end=False))
    client.expect_goaway(FLOW_CONTROL_ERROR, timeout=30)


def test_upload_larger_than_the_receive_windows_completes(server):
    # 20 MB is more than the stream and connection windows the server opens (1 and 16 MiB):
    # it gets through only if the server returns credit as its application reads.
    body = os.urandom(20 * 1024 * 1024)
    with httpx.Client(base_url=server.url, http1=False, http2=True, timeout=30) as client:
        response = client.post("/", content=body)
    assert response.http_version == "HTTP/2" and response.content == body


# --- RFC 9113 §6.10 and §10.5.1: header blocks and their limits --------------------------------

def test_header_block_size_limit_resets_the_stream_and_keeps_hpack_in_step(server_factory):
    limited = server_factory("apps.raw_h2:app", "--h2-max-header-block-size", "100")
    client = connect(limited)
    block = client.block(request_headers(extra=[("x-pad", "p" * 200)]))  # indexed by the encoder
    client.send(frame(HEADERS, 0x1, 1, block[:90]), frame(CONTINUATION, END_HEADERS, 1, block[90:]))
    client.expect_reset(1, PROTOCOL_ERROR)
    # The next block refers to the entry the reset block inserted.
    single = client.block(request_headers(extra=[("x-pad", "p" * 200), ("x-more", "m" * 150)]))
    assert len(single) > 100
    client.send(frame(HEADERS, 0x5, 3, single))
    assert client.response(3).status == 200


def test_header_list_over_the_limit_is_answered_431(server):
    client = connect(server)
    block = client.block(request_headers(extra=[("x-big", "v" * 70_000)]))
    parts = [block[i:i + 16_384] for i in range(0, len(block), 16_384)]
    client.send(frame(HEADERS, 0x1, 1, parts[0]),
                *[frame(CONTINUATION, END_HEADERS if i == len(parts) - 1 else 0, 1, p)
                  for i, p in enumerate(parts[1:], 1)])
    response = client.response(1)
    assert response.status == 431 and response.body == b"" and response.data_frames == 0
    client.send(client.headers(3, request_headers(extra=[("x-small", "s")])))
    assert client.response(3).status == 200


# --- RFC 9113 §8.1: a response that ends before the request body -----------------------------

@pytest.mark.parametrize("body_done, reset", [(False, True), (True, False)])
def test_early_response_resets_only_a_body_still_arriving(server, body_done, reset):
    # RFC 9113 §8.1: a server that answers before the request is complete may ask the client
    # to stop sending with RST_STREAM NO_ERROR; once the body has ended there is nothing to
    # stop, and a reset would only cost the client its response.
    client = connect(server)
    client.send(client.headers(1, request_headers("/early", "POST"), end_stream=False),
                data(1, b"part", end=body_done))
    assert client.response(1).body == b"early"
    if reset:
        client.expect_reset(1, NO_ERROR)  # written when the stream's task has ended
    else:
        data_frames(client, 1)  # what the server still sends within a quiet spell
    resets = [f.error_code for f in client.log if isinstance(f, hf.RstStreamFrame)]
    assert resets == ([NO_ERROR] if reset else [])
    client.expect_alive()


# --- RFC 7541 §4.2: the server's encoder keeps to the client's table size ---------------------

def test_response_headers_fit_the_table_size_the_client_allows(server):
    client = connect(server, (HEADER_TABLE_SIZE, 0))
    for stream in (1, 3, 5):
        client.send(client.headers(stream))
        assert client.response(stream).status == 200  # decodable with no dynamic table


# --- RFC 9113 §5.4.2: a reset stream gets no more frames -----------------------------------

def test_nothing_is_written_for_a_reset_stream(server_factory):
    probe = server_factory("apps.raw_h2:app")
    client = connect(probe)
    client.send(client.headers(1, request_headers(HOLD)))
    client.wait_for(lambda f: isinstance(f, hf.DataFrame) and f.stream_id == 1)
    seen = len(client.log)
    client.send(rst_stream(1, CANCEL))
    # The application is told, and its send after the reset fails instead of writing.
    assert probe.report("hold") == "disconnect"
    assert probe.report("hold-send") == "OSError"
    client.expect_alive()
    # Neither DATA from the late send nor a RST_STREAM in answer to the client's.
    assert [f for f in client.log[seen:] if f.stream_id == 1] == []
