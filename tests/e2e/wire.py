"""Raw-socket helpers and the response oracle.

Every response the raw-socket tests read is parsed by h11 acting as the client: a framing
error in any response (a body on a 204, a HEAD answer with a chunked body, a trailer
section that is not field lines, bytes left over before the next pipelined response)
raises h11.RemoteProtocolError and fails the test.
"""

from __future__ import annotations

import socket
import time
from dataclasses import dataclass, field

import h11


@dataclass
class Response:
    status: int
    headers: list[tuple[bytes, bytes]]  # names lower-cased by h11; raw_names as on the wire
    body: bytes = b""
    trailers: list[tuple[bytes, bytes]] = field(default_factory=list)
    informational: list[int] = field(default_factory=list)
    reason: bytes = b""
    raw_names: list[bytes] = field(default_factory=list)

    def header(self, name: bytes) -> bytes | None:
        values = self.values(name)
        assert len(values) <= 1, f"{name!r} repeated: {values}"
        return values[0] if values else None

    def values(self, name: bytes) -> list[bytes]:
        return [v for n, v in self.headers if n == name.lower()]


class Closed(Exception):
    """The server closed the connection before sending any byte of a response."""


def request(method: str = "GET", target: str = "/", headers=(), body: bytes = b"",
            host: str | None = "test") -> bytes:
    """The bytes of one request; a Content-Length is added for a body unless a framing
    header is given."""
    lines = [f"{method} {target} HTTP/1.1".encode()]
    names = {n.lower() for n, _ in headers}
    if host is not None and "host" not in names:
        lines.append(f"Host: {host}".encode())
    for name, value in headers:
        lines.append(name.encode() + b": " + (value if isinstance(value, bytes) else value.encode()))
    if body and "content-length" not in names and "transfer-encoding" not in names:
        lines.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def chunked(*pieces: bytes, trailers: bytes = b"") -> bytes:
    return b"".join(b"%X\r\n%s\r\n" % (len(p), p) for p in pieces if p) + b"0\r\n" + trailers + b"\r\n"


class Oracle:
    """Reads the responses of one connection through an h11 client connection.

    The requests themselves are written raw by the test; for each response the oracle tells
    h11 which method the request had (HEAD changes the framing), so pipelined and malformed
    requests can be checked too.
    """

    def __init__(self, sock: socket.socket, timeout: float = 5.0):
        self.sock = sock
        self.timeout = timeout
        self.conn = h11.Connection(our_role=h11.CLIENT)
        self.eof = False

    def _feed(self) -> bool:
        """Reads once more; False at end of stream (a reset counts as the end)."""
        self.sock.settimeout(self.timeout)
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        self.eof = not data
        self.conn.receive_data(data)
        return bool(data)

    def read_response(self, method: str = "GET") -> Response:
        conn = self.conn
        if conn.our_state is h11.DONE and conn.their_state is h11.DONE:
            conn.start_next_cycle()
        conn.send(h11.Request(method=method, target="/", headers=[("Host", "oracle")]))
        conn.send(h11.EndOfMessage())
        response: Response | None = None
        informational: list[int] = []
        body = bytearray()
        got_bytes = bool(conn.trailing_data[0])
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                arrived = self._feed()
                if not arrived and not got_bytes:
                    raise Closed()
                got_bytes |= arrived
                continue
            if isinstance(event, h11.ConnectionClosed):
                raise Closed()
            if isinstance(event, h11.InformationalResponse):
                informational.append(event.status_code)
            elif isinstance(event, h11.Response):
                response = Response(event.status_code, list(event.headers), reason=event.reason,
                                    raw_names=[n for n, _ in event.headers.raw_items()])
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                assert response is not None
                response.body = bytes(body)
                response.trailers = list(event.headers)
                response.informational = informational
                return response

    def read_response_or_close(self, method: str = "GET") -> Response | None:
        try:
            return self.read_response(method)
        except Closed:
            return None

    def expect_closed(self) -> None:
        """The server closes the connection and sends nothing more."""
        pending = self.conn.trailing_data[0]
        assert not pending, f"unexpected bytes after the response: {pending!r}"
        self.sock.settimeout(self.timeout)
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        assert data == b"", f"unexpected bytes instead of a close: {data!r}"


def exchange(addr, raw: bytes, method: str = "GET", timeout: float = 5.0) -> Response | None:
    """Sends `raw` on a new connection and reads one response (None: closed without one)."""
    with socket.create_connection(addr, timeout=timeout) as sock:
        sock.sendall(raw)
        return Oracle(sock, timeout).read_response_or_close(method)


def wait_closed(sock: socket.socket, timeout: float) -> tuple[bytes, float]:
    """Reads until the peer closes; returns what arrived and how long the close took."""
    start = time.monotonic()
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            piece = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            piece = b""
        if not piece:
            return data, time.monotonic() - start
        data += piece


def parse(data: bytes, method: str = "GET") -> Response:
    """Parses one complete response from bytes already read (the stream ends after them)."""
    conn = h11.Connection(our_role=h11.CLIENT)
    conn.send(h11.Request(method=method, target="/", headers=[("Host", "oracle")]))
    conn.send(h11.EndOfMessage())
    conn.receive_data(data)
    conn.receive_data(b"")
    response, body = None, bytearray()
    while True:
        event = conn.next_event()
        if isinstance(event, h11.Response):
            response = Response(event.status_code, list(event.headers), reason=event.reason,
                                raw_names=[n for n, _ in event.headers.raw_items()])
        elif isinstance(event, h11.Data):
            body += event.data
        elif isinstance(event, h11.EndOfMessage):
            response.body = bytes(body)
            response.trailers = list(event.headers)
            return response
        elif event is h11.NEED_DATA or isinstance(event, h11.ConnectionClosed):
            raise AssertionError(f"incomplete response: {data!r}")


def recv_until(sock: socket.socket, marker: bytes, data: bytes = b"", timeout: float = 5.0) -> bytes:
    """Reads until `marker` has arrived (appending to `data`); fails on a close or a timeout."""
    sock.settimeout(timeout)
    while marker not in data:
        piece = sock.recv(65536)
        assert piece, f"closed before {marker!r} arrived; got {data!r}"
        data += piece
    return data
