"""A raw-socket HTTP/2 client for tests that must send frames no well-behaved client sends.

Frames are written as raw bytes (so malformed ones are possible) or built with hyperframe;
header blocks are encoded with hpack. Everything the server sends is parsed with hyperframe
and its header blocks are decoded with one hpack decoder per connection, so a server frame
that breaks the framing or the HPACK state fails the test on its own. The server's frames
are also checked against the limits the client announced (frame size, flow-control windows).
"""

from __future__ import annotations

import socket
import struct
import time
from dataclasses import dataclass, field

import hpack
from hyperframe import frame as hf

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# Frame types and flags.
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8
PRIORITY_FLAG = 0x20

# Error codes.
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, SETTINGS_TIMEOUT, STREAM_CLOSED, \
    FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR, CONNECT_ERROR, \
    ENHANCE_YOUR_CALM = range(12)

# SETTINGS identifiers.
HEADER_TABLE_SIZE, ENABLE_PUSH, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE, \
    MAX_HEADER_LIST_SIZE = range(1, 7)
ENABLE_CONNECT_PROTOCOL = 8

DEFAULT_WINDOW = 65_535
CONNECTION_SPECIFIC = {b"connection", b"keep-alive", b"proxy-connection", b"transfer-encoding", b"upgrade"}


def frame(ftype: int, flags: int, stream: int, payload: bytes = b"", length: int | None = None) -> bytes:
    """One frame; `length` overrides the length field (for frames that lie about it)."""
    n = len(payload) if length is None else length
    return struct.pack(">I", n)[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs: tuple[int, int], flags: int = 0, stream: int = 0) -> bytes:
    return frame(SETTINGS, flags, stream, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def ping(data: bytes = b"12345678", flags: int = 0, stream: int = 0) -> bytes:
    return frame(PING, flags, stream, data)


def window_update(stream: int, increment: int) -> bytes:
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def rst_stream(stream: int, code: int = CANCEL) -> bytes:
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def priority(stream: int, depends_on: int = 0, weight: int = 16) -> bytes:
    return frame(PRIORITY, 0, stream, struct.pack(">IB", depends_on, weight - 1))


def goaway(last_stream: int = 0, code: int = NO_ERROR, debug: bytes = b"") -> bytes:
    return frame(GOAWAY, 0, 0, struct.pack(">II", last_stream, code) + debug)


def data(stream: int, payload: bytes = b"", end: bool = True, pad: int | None = None) -> bytes:
    flags = END_STREAM if end else 0
    if pad is not None:
        flags |= PADDED
        payload = bytes([pad]) + payload + b"\0" * pad
    return frame(DATA, flags, stream, payload)


def request_headers(path: str = "/", method: str = "GET", authority: str = "test", scheme: str = "http",
                    extra=()) -> list[tuple[str, str]]:
    return [(":method", method), (":scheme", scheme), (":authority", authority), (":path", path), *extra]


@dataclass
class Response:
    stream: int
    status: int
    headers: list[tuple[bytes, bytes]]
    body: bytes = b""
    trailers: list[tuple[bytes, bytes]] = field(default_factory=list)
    data_frames: int = 0
    ended: bool = False  # END_STREAM seen

    def header(self, name: bytes) -> bytes | None:
        values = [v for n, v in self.headers if n == name]
        assert len(values) <= 1, f"{name!r} repeated"
        return values[0] if values else None


class ServerFrameError(AssertionError):
    pass


class H2Client:
    """One raw HTTP/2 connection. `handshake()` sends the preface and SETTINGS and reads the
    server's SETTINGS; later reads skip the frames that only keep the connection going
    (SETTINGS, its ACK, WINDOW_UPDATE, PING ACKs) unless a test asks for them."""

    def __init__(self, sock: socket.socket, timeout: float = 5.0):
        self.sock = sock
        self.timeout = timeout
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buf = b""
        self.eof = False
        self.server_settings: dict[int, int] = {}
        self.settings_acked = 0
        self.max_frame_size = 16_384  # what this client accepts
        self.initial_window = DEFAULT_WINDOW
        self.conn_window = DEFAULT_WINDOW  # what the server may still send
        self.stream_windows: dict[int, int] = {}
        self.log: list[hf.Frame] = []  # every frame read, in order
        self.responses: dict[int, Response] = {}
        self._header_block: tuple[int, int, bytes] | None = None  # (stream, flags, fragment)

    # --- writing -----------------------------------------------------------------------

    def send(self, *chunks: bytes) -> None:
        raw = b"".join(chunks)
        self._note_sent(raw)
        self.sock.sendall(raw)

    def _note_sent(self, raw: bytes) -> None:
        """Follows the window grants and SETTINGS this client sends, so the windows the
        server's DATA is checked against are the ones the server was given."""
        if raw.startswith(PREFACE):
            raw = raw[len(PREFACE):]
        while len(raw) >= 9:
            length = int.from_bytes(raw[:3], "big")
            ftype, flags, stream = raw[3], raw[4], int.from_bytes(raw[5:9], "big") & 0x7FFF_FFFF
            payload, raw = raw[9:9 + length], raw[9 + length:]
            if ftype == WINDOW_UPDATE and len(payload) == 4:
                increment = int.from_bytes(payload, "big") & 0x7FFF_FFFF
                if stream == 0:
                    self.conn_window += increment
                else:
                    self.stream_windows[stream] = self.stream_windows.get(stream, self.initial_window) + increment
            elif ftype == SETTINGS and not flags & ACK and stream == 0 and len(payload) % 6 == 0:
                for i in range(0, len(payload), 6):
                    key, value = struct.unpack(">HI", payload[i:i + 6])
                    if key == INITIAL_WINDOW_SIZE:
                        delta = value - self.initial_window
                        self.initial_window = value
                        self.stream_windows = {k: w + delta for k, w in self.stream_windows.items()}
                    elif key == MAX_FRAME_SIZE:
                        self.max_frame_size = max(self.max_frame_size, value)

    def handshake(self, *pairs: tuple[int, int], extra: bytes = b"") -> None:
        for key, value in pairs:
            if key == HEADER_TABLE_SIZE:
                # This client's decoder then holds the server's encoder to that size.
                self.decoder.max_allowed_table_size = value
                self.decoder.header_table_size = value
        self.send(PREFACE, settings(*pairs), extra)
        first = self.next_frame()
        if not isinstance(first, hf.SettingsFrame) or "ACK" in first.flags:
            raise ServerFrameError(f"the server's first frame is not its SETTINGS: {first!r}")

    def block(self, headers) -> bytes:
        return self.encoder.encode(headers)

    def headers(self, stream: int, headers=None, end_stream: bool = True, end_headers: bool = True,
                pad: int | None = None, depends_on: int | None = None, block: bytes | None = None) -> bytes:
        """A HEADERS frame; `block` replaces the encoded header list (for raw HPACK)."""
        payload = self.block(headers if headers is not None else request_headers()) if block is None else block
        flags = (END_STREAM if end_stream else 0) | (END_HEADERS if end_headers else 0)
        prefix = b""
        if pad is not None:
            flags |= PADDED
            prefix = bytes([pad])
        if depends_on is not None:
            flags |= PRIORITY_FLAG
            prefix += struct.pack(">IB", depends_on, 15)
        return frame(HEADERS, flags, stream, prefix + payload + b"\0" * (pad or 0))

    # --- reading -----------------------------------------------------------------------

    def _read_exact(self, n: int, deadline: float) -> bytes | None:
        while len(self.buf) < n:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("the server sent nothing more in time")
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65_536)
            except (ConnectionResetError, BrokenPipeError):
                chunk = b""
            except socket.timeout:
                raise TimeoutError("the server sent nothing more in time") from None
            if not chunk:
                if self.buf:
                    raise ServerFrameError(f"the connection ended inside a frame: {self.buf!r}")
                self.eof = True
                return None
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def next_frame(self, timeout: float | None = None) -> hf.Frame | None:
        """The next frame from the server, checked; None at the end of the connection."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        head = self._read_exact(9, deadline)
        if head is None:
            return None
        f, length = hf.Frame.parse_frame_header(memoryview(head))
        if length > self.max_frame_size:
            raise ServerFrameError(f"server frame of {length} bytes over the announced {self.max_frame_size}")
        body = self._read_exact(length, deadline) if length else b""
        if body is None:
            raise ServerFrameError("the connection ended inside a frame payload")
        f.parse_body(memoryview(body))
        self._account(f)
        self.log.append(f)
        return f

    def _account(self, f: hf.Frame) -> None:
        if isinstance(f, hf.SettingsFrame):
            if "ACK" in f.flags:
                self.settings_acked += 1
            else:
                self.server_settings.update(f.settings)
        elif isinstance(f, hf.DataFrame):
            if f.stream_id % 2 == 0 or f.stream_id == 0:
                raise ServerFrameError(f"DATA on stream {f.stream_id}")
            window = self.stream_windows.setdefault(f.stream_id, self.initial_window)
            cost = f.flow_controlled_length
            if cost > window or cost > self.conn_window:
                raise ServerFrameError(f"DATA of {cost} bytes over the windows ({window}, {self.conn_window})")
            self.stream_windows[f.stream_id] = window - cost
            self.conn_window -= cost
            response = self.responses.get(f.stream_id)
            if response is None:
                raise ServerFrameError(f"DATA before HEADERS on stream {f.stream_id}")
            if response.ended:
                raise ServerFrameError(f"DATA after END_STREAM on stream {f.stream_id}")
            response.body += f.data
            response.data_frames += 1
            response.ended = "END_STREAM" in f.flags
        elif isinstance(f, (hf.HeadersFrame, hf.ContinuationFrame)):
            self._header_fragment(f)
        elif isinstance(f, hf.PushPromiseFrame):
            raise ServerFrameError("the server pushed although the client did not allow it")

    def _header_fragment(self, f: hf.Frame) -> None:
        if isinstance(f, hf.HeadersFrame):
            if self._header_block is not None:
                raise ServerFrameError("HEADERS inside an open header block")
            self._header_block = (f.stream_id, "END_STREAM" in f.flags, f.data)
        else:
            if self._header_block is None or self._header_block[0] != f.stream_id:
                raise ServerFrameError("CONTINUATION without its HEADERS")
            stream, flags, fragment = self._header_block
            self._header_block = (stream, flags, fragment + f.data)
        if "END_HEADERS" not in f.flags:
            return
        stream, end_stream, fragment = self._header_block
        self._header_block = None
        fields = [(bytes(n) if not isinstance(n, str) else n.encode(),
                   bytes(v) if not isinstance(v, str) else v.encode())
                  for n, v in self.decoder.decode(fragment, raw=True)]
        for name, _ in fields:
            if name != name.lower() or name in CONNECTION_SPECIFIC:
                raise ServerFrameError(f"response field {name!r} not allowed in HTTP/2")
        response = self.responses.get(stream)
        if response is None:
            status = dict(fields).get(b":status")
            if status is None or fields[0][0] != b":status":
                raise ServerFrameError(f"response head without a leading :status: {fields}")
            response = self.responses[stream] = Response(stream, int(status),
                                                         [f for f in fields if f[0] != b":status"])
        else:
            if response.ended or not end_stream:
                raise ServerFrameError(f"a second header block on stream {stream} that does not end it")
            if any(n.startswith(b":") for n, _ in fields):
                raise ServerFrameError(f"pseudo-header in trailers: {fields}")
            response.trailers = fields
        response.ended = end_stream

    def wait_for(self, predicate, timeout: float | None = None) -> hf.Frame:
        """Reads until a frame matches; a GOAWAY that does not match fails the wait."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            f = self.next_frame(timeout=max(0.01, deadline - time.monotonic()))
            if f is None:
                raise ServerFrameError("the server closed the connection")
            if predicate(f):
                return f
            if isinstance(f, hf.GoAwayFrame):
                raise ServerFrameError(f"unexpected GOAWAY code {f.error_code}: {f.additional_data!r}")

    def response(self, stream: int, timeout: float | None = None) -> Response:
        """Reads until the stream's response has ended (END_STREAM)."""
        def ended(f):
            if isinstance(f, hf.RstStreamFrame) and f.stream_id == stream:
                raise ServerFrameError(f"stream {stream} reset with {f.error_code}")
            return stream in self.responses and self.responses[stream].ended
        if not ended(hf.PingFrame(0)):
            self.wait_for(ended, timeout)
        return self.responses[stream]

    def expect_goaway(self, code: int, timeout: float | None = None,
                      allow_resets: bool = False) -> hf.GoAwayFrame:
        """A connection error: a GOAWAY with `code` (none other before it), then the close.
        Stream resets on the way fail it unless `allow_resets`."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            f = self.next_frame(timeout=max(0.01, deadline - time.monotonic()))
            if f is None:
                raise ServerFrameError(f"closed without GOAWAY {code}")
            if isinstance(f, hf.RstStreamFrame) and not allow_resets:
                raise ServerFrameError(f"RST_STREAM {f.error_code} on {f.stream_id} instead of GOAWAY {code}")
            if isinstance(f, hf.GoAwayFrame):
                break
        assert f.error_code == code, \
            f"GOAWAY code {f.error_code} ({f.additional_data!r}), expected {code}"
        self.expect_closed(deadline)
        return f

    def expect_closed(self, deadline: float | None = None) -> None:
        """Only a final GOAWAY NO_ERROR may follow before the end of the connection."""
        deadline = deadline or time.monotonic() + self.timeout
        while True:
            f = self.next_frame(timeout=max(0.01, deadline - time.monotonic()))
            if f is None:
                return
            if not (isinstance(f, hf.GoAwayFrame) and f.error_code == NO_ERROR):
                raise ServerFrameError(f"{f!r} after the connection error")

    def expect_reset(self, stream: int, code: int) -> None:
        f = self.wait_for(lambda f: isinstance(f, hf.RstStreamFrame) and f.stream_id == stream)
        assert f.error_code == code, f"RST_STREAM {f.error_code} on stream {stream}, expected {code}"

    def expect_alive(self, payload: bytes = b"alive!!!") -> None:
        """A PING round trip: the connection is still usable and nothing failed it."""
        self.send(ping(payload))
        self.wait_for(lambda f: isinstance(f, hf.PingFrame) and "ACK" in f.flags and f.opaque_data == payload)
