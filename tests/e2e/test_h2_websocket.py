"""WebSocket over HTTP/2 (RFC 8441) with the h2 library on raw sockets and wsproto's frame
codec: the extended CONNECT and its answers, sessions multiplexed with plain requests,
permessage-deflate, flow control against a peer that stops reading, resets, shutdown and the
debug allocator."""

from __future__ import annotations

import signal
import socket
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

import h2.events
import h2.settings
import hyperframe.frame
import pytest
from wsproto.extensions import PerMessageDeflate
from wsproto.frame_protocol import FrameProtocol, Opcode

from test_h2_serving import FrameReader, H2Client

# The table of frames a client must not send, run here a second time over streams.
from test_ws_bad_input import BAD_FRAMES, GOOD_FRAMES, LIMIT, close_code
from test_ws_serving import peak_rss_kib, settled_peak_kib
from ws_peer import frame

APP = "apps.h2_ws_probe:app"


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory(APP)


@pytest.fixture
def client(server):
    sock = server.connect()
    yield connected(sock)
    sock.close()


def connected(sock: socket.socket) -> H2Client:
    """A client that has seen the server's SETTINGS (extended CONNECT needs them)."""
    c = H2Client(sock)
    c.wait(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
    return c


class Session:
    """One WebSocket on a stream of `client`: an extended CONNECT, then wsproto frames in
    DATA frames."""

    def __init__(self, client: H2Client, path: str, deflate: bool = False, headers=()):
        self.client = client
        self.sid = client.conn.get_next_available_stream_id()
        fields = [(b":method", b"CONNECT"), (b":protocol", b"websocket"), (b":scheme", b"http"),
                  (b":path", path.encode()), (b":authority", b"test"),
                  (b"sec-websocket-version", b"13"), *headers]
        if deflate:
            fields.append((b"sec-websocket-extensions", b"permessage-deflate"))
        client.conn.send_headers(self.sid, fields)
        client.flush()
        answer = client.wait(lambda e: getattr(e, "stream_id", None) == self.sid and isinstance(
            e, (h2.events.ResponseReceived, h2.events.StreamReset)))
        self.headers = dict(getattr(answer, "headers", []))
        self.status = int(self.headers[b":status"]) if self.headers else None
        self.ended = answer.stream_ended is not None if self.headers else True
        extensions = []
        agreed = self.headers.get(b"sec-websocket-extensions")
        if agreed:
            pmd = PerMessageDeflate()
            pmd.finalize(agreed.decode())
            extensions.append(pmd)
        self.proto = FrameProtocol(client=True, extensions=extensions)
        self.seen = next(i for i, e in enumerate(client.events) if e is answer) + 1
        self.frames: list = []

    def put(self, data: bytes, end_stream: bool = False, timeout: float = 5.0):
        """`data` in DATA frames as the frame size and the server's windows allow, waiting
        at most `timeout` seconds for each grant of credit (socket.timeout past it)."""
        conn = self.client.conn
        while True:
            room = min(conn.local_flow_control_window(self.sid), conn.max_outbound_frame_size)
            if len(data) <= room:
                conn.send_data(self.sid, data, end_stream=end_stream)
                self.client.flush()
                return
            if room > 0:
                conn.send_data(self.sid, data[:room])
                self.client.flush()
                data = data[room:]
                continue
            known = len(self.client.events)  # (h2's events compare by value)
            self.client.wait(lambda _: len(self.client.events) > known, timeout)

    def send(self, message, end_stream: bool = False):
        self.put(self.proto.send_data(message, fin=True), end_stream)

    def close(self, code: int = 1000, end_stream: bool = False):
        self.put(self.proto.close(code), end_stream)

    def event(self, timeout: float = 5.0):
        """The next h2 event of this stream, waiting for it."""
        events = self.client.events
        while True:
            if self.seen == len(events):
                known = len(events)  # (h2's events compare by value: count, not search)
                self.client.wait(lambda _: len(events) > known, timeout)
            event = events[self.seen]
            self.seen += 1
            if getattr(event, "stream_id", None) == self.sid:
                return event

    def next(self, timeout: float = 5.0):
        """The next WebSocket frame (wsproto Frame, possibly part of one), or the stream's
        end: "end" or ("reset", code)."""
        while not self.frames:
            event = self.event(timeout)
            if isinstance(event, h2.events.DataReceived):
                self.proto.receive_bytes(event.data)
                self.frames.extend(self.proto.received_frames())
            elif isinstance(event, h2.events.StreamEnded):
                return "end"
            elif isinstance(event, h2.events.StreamReset):
                return ("reset", event.error_code)
        return self.frames.pop(0)

    def raw_frames(self, count: int | None = None, timeout: float = 5.0) -> list:
        """The server's frames as (first byte, payload), until `count` of them came or the
        stream ended."""
        data, frames = b"", []
        while count is None or len(frames) < count:
            event = self.event(timeout)
            if isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                break
            if not isinstance(event, h2.events.DataReceived):
                continue
            data += event.data
            while len(data) >= 2:
                n, head = data[1] & 0x7F, 2
                if n >= 126:
                    head = 4 if n == 126 else 10
                    if len(data) < head:
                        break
                    n = int.from_bytes(data[2:head], "big")
                if len(data) < head + n:
                    break
                frames.append((data[0], data[head:head + n]))
                data = data[head + n:]
        return frames

    def recv(self):
        """The next message, whole."""
        parts = []
        while True:
            frame = self.next()
            assert getattr(frame, "opcode", None) in (Opcode.TEXT, Opcode.BINARY,
                                                      Opcode.CONTINUATION), frame
            parts.append(frame.payload)
            if frame.message_finished:
                return parts[0][:0].join(parts)

    def closed_with(self) -> tuple[int, str, object]:
        """The server's close frame and what ended the stream after it."""
        frame = self.next()
        assert getattr(frame, "opcode", None) == Opcode.CLOSE, frame
        code, reason = frame.payload
        return int(code), reason, self.next()


def body_of(client: H2Client, path: str) -> bytes:
    status, _, body, _ = client.response(client.request(path))
    assert status == 200
    return body


def test_connect_protocol_is_advertised(server):
    with server.connect() as sock:
        c = H2Client(sock)
        changed = c.wait(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
    assert changed.changed_settings[h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL].new_value == 1


@pytest.mark.parametrize("deflate", [False, True])
def test_echo_and_close_over_a_stream(client, deflate):
    ws = Session(client, "/echo", deflate=deflate)
    assert (ws.status, ws.ended) == (200, False), "a 200 that leaves the stream open"
    assert (b"sec-websocket-extensions" in ws.headers) == deflate
    assert b"sec-websocket-accept" not in ws.headers
    for message in ["hello", "é€😀", b"\x00\xff" * 3, "x" * 300_000, b"\x01" * 70_000, ""]:
        ws.send(message)
        assert ws.recv() == message
    if deflate:
        # The echo of a long repetitive text went out compressed: far fewer DATA bytes.
        before = sum(len(e.data) for e in client.events if isinstance(e, h2.events.DataReceived))
        ws.send("z" * 100_000)
        assert ws.recv() == "z" * 100_000
        after = sum(len(e.data) for e in client.events if isinstance(e, h2.events.DataReceived))
        assert after - before < 10_000
    ws.close(1000)
    assert ws.closed_with() == (1000, "", "end")


def test_scope_and_accept_headers_over_a_stream(server, client):
    ws = Session(client, "/accept?room=1", headers=[(b"sec-websocket-protocol", b"other, chat")])
    assert (ws.headers[b"sec-websocket-protocol"], ws.headers[b"x-probe"]) == (b"chat", b"yes")
    ws.send("ping")
    assert ws.recv() == "ping"
    ws.close(4001)
    scope = server.report("scope")
    assert (scope["type"], scope["scheme"], scope["path"], scope["query_string"]) == (
        "websocket", "ws", "/accept", b"room=1")
    assert scope["subprotocols"] == ["other", "chat"]
    assert server.report("after")["code"] == 4001


def test_sessions_and_a_request_share_a_connection(client):
    one, two = Session(client, "/echo"), Session(client, "/echo")
    plain = client.request("/")
    two.send("to two")
    one.send("to one")
    assert client.response(plain)[2] == b"plain"
    assert (one.recv(), two.recv()) == ("to one", "to two")
    two.close(1001)
    assert two.closed_with() == (1001, "", "end")
    one.send("still here")
    assert one.recv() == "still here"


def test_client_reset_ends_only_that_session(server, client):
    held, other = Session(client, "/hold"), Session(client, "/echo")
    assert server.report("held")
    client.reset(held.sid)
    assert server.report("disconnect")["code"] == 1006
    other.send("after the reset")
    assert other.recv() == "after the reset"


@pytest.mark.parametrize("path, end", [
    ("/server-close", (4002, "bye", "end")),       # the application closes
    ("/raise-after", (1011, "", "end")),           # the application fails after accepting
])
def test_server_side_ends(client, path, end):
    ws = Session(client, path)
    ws.send("one")
    if path == "/raise-after":
        assert ws.recv() == "one"
    assert ws.closed_with() == end


def test_an_event_not_allowed_after_the_accept_closes_1011(client):
    # Answered as an application failure: a close 1011, then the end of the stream.
    ws = Session(client, "/bad-after")
    assert ws.status == 200
    assert ws.closed_with() == (1011, "", "end")
    assert body_of(client, "/") == b"plain"


def test_accept_headers_carry_nothing_connection_specific(client):
    # The h2 library refuses a response with such fields (RFC 9113 §8.2.2): that it takes
    # this one is the check, besides the fields themselves.
    ws = Session(client, "/conn-headers")
    assert (ws.status, ws.headers[b"x-kept"]) == (200, b"yes")
    for name in (b"connection", b"keep-alive", b"transfer-encoding", b"content-length",
                 b"upgrade"):
        assert name not in ws.headers
    ws.send("through")
    assert ws.recv() == "through"
    ws.close(1000)
    assert ws.closed_with() == (1000, "", "end")


@pytest.mark.parametrize("path", ["/server-close", "/echo"])
def test_close_handshake_ends_the_stream_without_a_reset(client, path):
    """Either side starts the close; the client answers and ends its side: the stream is
    closed on both sides and the server sends no RST_STREAM for it."""
    ws = Session(client, path)
    ws.send("one")
    if path == "/echo":
        assert ws.recv() == "one"
        ws.close(1000)
        assert ws.closed_with() == (1000, "", "end")
        ws.put(b"", end_stream=True)
    else:
        assert ws.closed_with() == (4002, "bye", "end")
        ws.close(4002, end_stream=True)
    # A request behind it on the same connection, answered after anything the server had
    # to say about the stream.
    assert body_of(client, "/") == b"plain"
    resets = [e for e in client.events if isinstance(e, h2.events.StreamReset)
              and e.stream_id == ws.sid]
    assert resets == []


def test_client_end_stream_without_close_is_answered_with_a_reset(server, client):
    ws = Session(client, "/disconnect")
    ws.send("last")
    assert ws.recv() == "last"
    ws.put(b"", end_stream=True)
    assert ws.next() == ("reset", 0)
    assert server.report("disconnect")["code"] == 1005


@pytest.mark.parametrize("path, status, body", [
    ("/close-before", 403, b""),
    ("/deny", 403, b"go away"),
    ("/deny-full", 401, b"no entry"),
    ("/raise-before", 500, b""),
])
def test_answers_without_accept_are_ordinary_responses(client, path, status, body):
    ws = Session(client, path)
    assert ws.status == status
    assert client.response(ws.sid)[2] == body


@pytest.mark.parametrize("fields, answer", [
    ({b":protocol": b"chat"}, 501),                   # a protocol the server does not speak
    ({b"sec-websocket-version": b"8"}, 426),
    ({b":path": None}, ("reset", 1)),                 # malformed: PROTOCOL_ERROR
    ({b":authority": None}, ("reset", 1)),
])
def test_other_extended_connects_are_refused(client, fields, answer):
    base = {b":method": b"CONNECT", b":protocol": b"websocket", b":scheme": b"http",
            b":path": b"/echo", b":authority": b"test", b"sec-websocket-version": b"13"}
    base.update(fields)
    client.conn.config.validate_outbound_headers = False
    sid = client.conn.get_next_available_stream_id()
    client.conn.send_headers(sid, [(k, v) for k, v in base.items() if v is not None])
    client.flush()
    got = client.response(sid)
    if isinstance(got, h2.events.StreamReset):
        assert ("reset", got.error_code) == answer
    else:
        assert got[0] == answer
        if answer == 426:
            assert got[1][b"sec-websocket-version"] == b"13"


def test_a_peer_that_stops_reading_holds_the_application(server_factory):
    """No window for the server's DATA: the writer's queue fills to its bound, the session
    stops taking the application's messages and the application waits in send(); the
    server's memory stays flat. Everything flows once the client reads again."""
    srv = server_factory(APP)
    with srv.connect() as sock, srv.connect() as counter_sock:
        counter = connected(counter_sock)  # a connection whose windows are open
        c = connected(sock)
        c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        c.flush()
        ws = Session(c, "/flood")
        assert ws.status == 200
        held = settled_count(counter)
        rss = rss_kib(srv.serving_pid)
        time.sleep(1.0)
        assert int(body_of(counter, "/count")) == held, "the application waits in send()"
        assert rss_kib(srv.serving_pid) - rss < 8_192
        # 64 KiB messages: what waits for a stream its client paused is bounded in bytes
        # (64 KiB and what each piece costs besides, the session's send backlog), so at most
        # the first message is sent before send() waits (the next is in, its send() waiting),
        # not gigabytes.
        assert held <= 2
        c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
        c.flush()
        # Everything flows again: the waiting send() returns and the application goes on.
        # (The message it waited with was in already, so the client may read it before the
        # application hears that its send() returned: read on until its count moves.)
        for _ in range(64):
            assert len(ws.recv()) == 65_536
            if int(body_of(counter, "/count")) > held:
                break
        else:
            pytest.fail("the application did not go on sending once the client read")


def test_a_stream_whose_application_never_reads_keeps_its_window(server_factory):
    """Over a stream as over HTTP/1.1: messages that inflate to 16 MiB each, to an
    application that never receives, stop being taken once the byte budget is reached; the
    rest waits in the stream's window rather than in memory, and past that window in the
    client, which gets no more credit."""
    srv = server_factory(APP)
    start = peak_rss_kib(srv.serving_pid)
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    payload = c.compress(bytes(16 * 1024 * 1024)) + c.flush(zlib.Z_SYNC_FLUSH)
    message = frame(2, payload[:-4], rsv=4)
    with srv.connect() as sock:
        client = connected(sock)
        ws = Session(client, "/stubborn", deflate=True)
        assert srv.report("held") is True
        sent = 0
        for _ in range(40):
            try:
                ws.put(message, timeout=2)
            except (AssertionError, TimeoutError, socket.timeout):
                break  # no more credit: the rest would wait with the client
            sent += 1
        assert sent > 1
        bound = start + 160 * 1024  # queued: about 33 x 16 MiB before the budget
        assert settled_peak_kib(srv.serving_pid, bound) < bound


def test_a_frame_trickled_in_small_data_frames_costs_its_bytes(server_factory):
    """A binary frame of 1.5 MB (too large to be received into a buffer of its own) in DATA
    frames of 64 bytes, each written on its own, to an application that echoes: each piece kept as
    an entry of its own, with a slice of the buffer it was read into, made that 80 MB;
    gathered, it costs about what it carries, and the echo comes back whole."""
    srv = server_factory(APP)
    message = bytes(range(256)) * 6000
    with srv.connect() as sock:
        client = connected(sock)
        ws = Session(client, "/echo")
        assert ws.status == 200
        start = peak_rss_kib(srv.serving_pid)
        wire = ws.proto.send_data(message, fin=True)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for at in range(0, len(wire), 64):
            client.conn.send_data(ws.sid, wire[at:at + 64])
            client.flush()  # a frame per write
            if at // 64 % 16 == 15:
                time.sleep(0.0005)  # so that the server reads a few at a time
            while client.conn.local_flow_control_window(ws.sid) < 64:
                client.flush()
                known = len(client.events)
                client.wait(lambda _: len(client.events) > known, 10)
        client.flush()
        assert ws.recv() == message
        growth = peak_rss_kib(srv.serving_pid) - start
        assert growth < 16 * 1024, f"{len(message)} bytes in 64-byte frames held {growth} KiB"


def test_sessions_pipelining_more_than_the_bound_all_echo(server_factory):
    """Four sessions, each on a connection of its own, send fifteen 1 MiB messages before
    they read the echoes: together three times the bound on held input. Each connection
    still reads its client's WINDOW_UPDATEs for the echoes, so the applications' sends go
    on, they take the next messages, and every echo comes back."""
    srv = server_factory(APP)
    message = b"m" * (1024 * 1024)

    def pipeline(_) -> int:
        with srv.connect() as sock:
            ws = Session(connected(sock), "/echo")
            assert ws.status == 200
            for _ in range(15):
                ws.send(message)
            return sum(ws.recv() == message for _ in range(15))

    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(pipeline, range(4))) == [15] * 4


def settled_count(counter: H2Client) -> int:
    """The application's count of sent messages once it has stopped growing for a while."""
    deadline = time.monotonic() + 30
    last = int(body_of(counter, "/count"))
    while True:
        time.sleep(0.5)
        now = int(body_of(counter, "/count"))
        if (now == last and now > 0) or time.monotonic() > deadline:
            return now
        last = now


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_shutdown_closes_sessions_with_1001(server_factory):
    srv = server_factory(APP)
    with srv.connect() as sock:
        c = connected(sock)
        sessions = [Session(c, "/echo") for _ in range(2)]
        for ws in sessions:
            ws.send("before")
            assert ws.recv() == "before"
        srv.proc.send_signal(signal.SIGTERM)
        # The h2 library takes a GOAWAY as the connection's end: what follows it is read
        # as raw frames.
        ids = {ws.sid for ws in sessions}
        frames = FrameReader(sock).read(
            lambda fs: ids <= {f.stream_id for f in fs if "END_STREAM" in f.flags} and any(
                isinstance(f, hyperframe.frame.GoAwayFrame) for f in fs))
        assert [f.error_code for f in frames if isinstance(f, hyperframe.frame.GoAwayFrame)][:1] \
            == [0]
        for ws in sessions:
            for f in frames:
                if f.stream_id == ws.sid and isinstance(f, hyperframe.frame.DataFrame):
                    ws.proto.receive_bytes(f.data)
            closes = [(f.opcode, int(f.payload[0])) for f in ws.proto.received_frames()]
            assert closes == [(Opcode.CLOSE, 1001)]
        assert srv.proc.wait(timeout=15) == 0


def test_several_sessions_under_the_debug_allocator(server_factory):
    # Python's debug allocator aborts the process when a network thread touches memory of
    # a Python object.
    srv = server_factory(APP, "--no-access-log", env={"PYTHONMALLOC": "debug"})
    with srv.connect() as sock:
        c = connected(sock)
        sessions = [Session(c, "/echo", deflate=i % 2 == 0) for i in range(6)]
        for round_ in range(20):
            for i, ws in enumerate(sessions):
                ws.send(f"{i}:{round_}" * (round_ + 1))
            for i, ws in enumerate(sessions):
                assert ws.recv() == f"{i}:{round_}" * (round_ + 1)
        for ws in sessions[:3]:
            ws.close(1000)
            assert ws.closed_with() == (1000, "", "end")
        for ws in sessions[3:]:
            c.reset(ws.sid)
        assert body_of(c, "/") == b"plain"
    assert srv.stop() == 0
    assert not any("Fatal Python error" in line for line in srv.lines)


@pytest.fixture(scope="module")
def limited(module_server_factory):
    return module_server_factory(APP, "--websocket-max-message-size", str(LIMIT))


@pytest.mark.parametrize("data, code", [c[1:] for c in BAD_FRAMES], ids=[c[0] for c in BAD_FRAMES])
def test_bad_frames_close_with_their_code(limited, data, code):
    with limited.connect() as sock:
        ws = Session(connected(sock), "/echo")
        ws.put(data)
        assert close_code(ws.raw_frames()) == code


@pytest.mark.parametrize("data, expected", [c[1:] for c in GOOD_FRAMES],
                         ids=[c[0] for c in GOOD_FRAMES])
def test_valid_edge_frames_are_served(limited, data, expected):
    with limited.connect() as sock:
        ws = Session(connected(sock), "/echo")
        ws.put(data)
        assert ws.raw_frames(len(expected)) == expected
        ws.close(1000)
        assert close_code(ws.raw_frames()) == 1000
