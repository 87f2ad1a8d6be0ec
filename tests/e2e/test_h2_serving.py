"""HTTP/2 served end to end: prior knowledge and h2c upgrade with real clients (curl, httpx,
h2load), Unix sockets and --no-http1, the response kinds (streamed, pathsend, trailers,
failures), client resets, the concurrency limit and the graceful shutdown."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import hpack
import hyperframe.frame
import httpx
import pytest

from conftest import ROOT

APP = "apps.h2_probe:app"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class H2Client:
    """A raw HTTP/2 client over one socket (the h2 library keeps it to the protocol)."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding=None))
        self.conn.initiate_connection()
        self.flush()
        self.events: list = []

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path: str, method: str = "GET", body: bytes = b"", headers=()) -> int:
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(b":method", method.encode()), (b":scheme", b"http"),
                                     (b":authority", b"test"), (b":path", path.encode()),
                                     *headers], end_stream=not body)
        if body:
            self.conn.send_data(sid, body, end_stream=True)
        self.flush()
        return sid

    def reset(self, sid: int):
        self.conn.reset_stream(sid)
        self.flush()

    def wait(self, predicate, timeout: float = 5.0):
        """Reads until `predicate(event)` holds for an event; returns that event."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            while seen < len(self.events):
                event = self.events[seen]
                seen += 1
                if predicate(event):
                    return event
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"no matching event; got {self.events!r}"
            self.sock.settimeout(remaining)
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError(f"closed; events {self.events!r}")
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                self.events.append(event)
            self.flush()

    def response(self, sid: int, timeout: float = 5.0):
        """(status, headers, body, trailers) once the stream ended, or the StreamReset."""
        ended = self.wait(lambda e: getattr(e, "stream_id", None) == sid and isinstance(
            e, (h2.events.StreamEnded, h2.events.StreamReset)), timeout)
        if isinstance(ended, h2.events.StreamReset):
            return ended
        mine = [e for e in self.events if getattr(e, "stream_id", None) == sid]
        heads = [dict(e.headers) for e in mine
                 if isinstance(e, (h2.events.ResponseReceived, h2.events.TrailersReceived))]
        body = b"".join(e.data for e in mine if isinstance(e, h2.events.DataReceived))
        return int(heads[0][b":status"]), heads[0], body, heads[1] if len(heads) > 1 else None


class FrameReader:
    """Frames (hyperframe objects) from a socket, as they arrive."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.data = b""

    def read(self, until, timeout: float = 5.0) -> list:
        """Frames until `until(frames)` holds or `timeout` passes."""
        frames = []
        deadline = time.monotonic() + timeout
        while True:
            while len(self.data) >= 9:
                frame, length = hyperframe.frame.Frame.parse_frame_header(memoryview(self.data[:9]))
                if len(self.data) < 9 + length:
                    break
                frame.parse_body(memoryview(self.data[9:9 + length]))
                frames.append(frame)
                self.data = self.data[9 + length:]
            remaining = deadline - time.monotonic()
            if until(frames) or remaining <= 0:
                return frames
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except TimeoutError:
                return frames
            assert chunk, f"closed; frames {frames!r}"
            self.data += chunk


def stream_ended(stream_id: int):
    return lambda frames: any(f.stream_id == stream_id and "END_STREAM" in f.flags for f in frames)


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory(APP)


@pytest.fixture
def client(server):
    sock = server.connect()
    yield H2Client(sock)
    sock.close()


def curl(*args: str) -> tuple[str, str]:
    """curl's body and the HTTP version it reports."""
    out = subprocess.run(["curl", "-sS", "--max-time", "10", "-w", "\n%{http_version}", *args],
                         capture_output=True, check=True).stdout.decode()
    body, _, version = out.rpartition("\n")
    return body, version


@pytest.mark.parametrize("mode, args, expected", [
    ("--http2-prior-knowledge", ["/scope"], {"http_version": "2", "method": "GET"}),
    ("--http2", ["/scope"], {"http_version": "2", "method": "GET"}),
    ("--http2", ["/scope", "-X", "DELETE"], {"http_version": "2", "method": "DELETE"}),
])
def test_curl_reaches_the_app_over_http2(server, mode, args, expected):
    body, version = curl(mode, server.url + args[0], *args[1:])
    assert version == "2"
    scope = json.loads(body)
    assert {k: scope[k] for k in expected} == expected and scope["scheme"] == "http"


def test_prior_knowledge_after_a_proxy_header(server_factory):
    srv = server_factory(APP, "--proxy-protocol", "v1")
    with srv.connect() as sock:
        sock.sendall(b"PROXY TCP4 203.0.113.7 192.0.2.1 4242 80\r\n")
        client = H2Client(sock)
        status, _, body, _ = client.response(client.request("/scope"))
    assert (status, json.loads(body)["client"]) == (200, ["203.0.113.7", 4242])


@pytest.mark.parametrize("mode, extra", [
    ("--http2-prior-knowledge", []),
    ("--http2", []),  # the body is read under HTTP/1.1 and handed to stream 1
    ("--http2", ["-H", "Expect: 100-continue"]),
])
def test_curl_post_body_is_echoed_over_http2(server, mode, extra):
    body, version = curl(mode, server.url + "/echo", "--data-binary", "upload-body", *extra)
    assert (body, version) == ("upload-body", "2")


@pytest.mark.parametrize("framing, size", [
    ("chunked", 10),         # a chunked body
    ("content-length", 2 << 20),  # larger than the upgrade keeps in memory
])
def test_h2c_upgrade_the_server_ignores_serves_http11(server, framing, size):
    data = b"x" * size
    headers = ["-H", "Transfer-Encoding: chunked"] if framing == "chunked" else []
    proc = subprocess.run(["curl", "-sS", "--http2", "--data-binary", "@-", *headers, "-w",
                           "\n%{http_version}", server.url + "/echo"],
                          input=data, capture_output=True, check=True)
    body, _, version = proc.stdout.rpartition(b"\n")
    assert (len(body), version) == (size, b"1.1")
    assert body == data


def test_h2c_upgrade_applies_the_http2_settings_header(server):
    # SETTINGS_INITIAL_WINDOW_SIZE 10: stream 1's response may send 10 bytes, then waits.
    settings = base64.urlsafe_b64encode(struct.pack(">HI", 0x4, 10)).rstrip(b"=")
    with server.connect() as sock:
        sock.sendall(b"GET /stream?n=20 HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings"
                     b"\r\nUpgrade: h2c\r\nHTTP2-Settings: " + settings + b"\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101 ")
        sock.sendall(PREFACE + hyperframe.frame.SettingsFrame(0).serialize())

        def data_bytes(frames):
            return sum(len(f.data) for f in frames
                       if isinstance(f, hyperframe.frame.DataFrame) and f.stream_id == 1)

        reader = FrameReader(sock)
        assert data_bytes(reader.read(lambda fs: data_bytes(fs) >= 10)) == 10
        assert data_bytes(reader.read(lambda fs: False, timeout=0.3)) == 0  # the window is used up
        sock.sendall(hyperframe.frame.WindowUpdateFrame(1, window_increment=1000).serialize())
        frames = reader.read(stream_ended(1))
        assert data_bytes(frames) == sum(len(b"chunk-%d;" % i) for i in range(20)) - 10


@pytest.mark.parametrize("after_101, closes", [
    (b"", True),                            # nothing within timeout_handshake
    (b"GET / HTTP/1.1\r\nHost: t\r\n\r\n", True),  # not the preface
    (PREFACE, False),
])
def test_h2c_upgrade_waits_for_the_client_preface(server_factory, after_101, closes):
    srv = server_factory(APP, "--timeout-handshake", "0.5")
    with srv.connect() as sock:
        sock.sendall(b"GET /echo HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                     b"Upgrade: h2c\r\nHTTP2-Settings: \r\n\r\n" + after_101)
        sock.settimeout(5)
        data = b""
        while b"\r\n\r\n" not in data:
            data += sock.recv(4096)
        head, _, rest = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 ")
        if closes:
            while chunk := sock.recv(4096):
                rest += chunk
            assert rest == b""  # no HTTP/2 frame, not even a GOAWAY
        else:
            # The server's first frames can arrive in the same read as the 101.
            reader = FrameReader(sock)
            reader.data = rest
            frames = reader.read(stream_ended(1))
            assert b"".join(f.data for f in frames if isinstance(f, hyperframe.frame.DataFrame)) == b"hello"


def test_configuration_reaches_the_connection(server_factory):
    srv = server_factory(APP, "--max-concurrent-streams", "7", "--h2-max-header-list-size", "16384",
                         "--h2-max-inbound-frame-size", "32768", "--max-request-body-size", "10",
                         "--timeout-keep-alive", "0.5")
    with srv.connect() as sock:
        sock.sendall(PREFACE + hyperframe.frame.SettingsFrame(0).serialize())
        reader = FrameReader(sock)
        settings = reader.read(lambda fs: fs)[0]
        assert isinstance(settings, hyperframe.frame.SettingsFrame)
        S = hyperframe.frame.SettingsFrame
        assert {k: settings.settings[k] for k in (S.MAX_CONCURRENT_STREAMS, S.MAX_HEADER_LIST_SIZE,
                                                   S.MAX_FRAME_SIZE)} == {
            S.MAX_CONCURRENT_STREAMS: 7, S.MAX_HEADER_LIST_SIZE: 16384, S.MAX_FRAME_SIZE: 32768}
        block = hpack.Encoder().encode([(":method", "POST"), (":scheme", "http"), (":authority", "t"),
                                        (":path", "/echo"), ("content-length", "11")])
        sock.sendall(hyperframe.frame.HeadersFrame(1, block, flags=["END_HEADERS"]).serialize())
        frames = reader.read(lambda fs: any(isinstance(f, hyperframe.frame.HeadersFrame) for f in fs))
        head = next(f for f in frames if isinstance(f, hyperframe.frame.HeadersFrame))
        decoded = dict(hpack.Decoder().decode(head.data))
        assert decoded[":status"] == "413"
        # Idle past the keep-alive time: GOAWAY, then the connection closes.
        frames = reader.read(lambda fs: any(isinstance(f, hyperframe.frame.GoAwayFrame) for f in fs),
                             timeout=3)
        goaways = [f for f in frames if isinstance(f, hyperframe.frame.GoAwayFrame)]
        assert [g.error_code for g in goaways] == [0]
        sock.settimeout(3)
        assert sock.recv(100) == b""


def test_httpx_many_streams_with_large_bodies_share_one_connection(server):
    bodies = [os.urandom(200_000 + i) for i in range(40)]  # > 64 KiB windows, both ways

    async def run():
        async with httpx.AsyncClient(http1=False, http2=True, base_url=server.url,
                                     timeout=20) as c:
            return await asyncio.gather(*[c.post("/echo", content=b) for b in bodies])

    responses = asyncio.run(run())
    assert [r.http_version for r in responses] == ["HTTP/2"] * 40
    assert [r.content for r in responses] == bodies
    # One client connection: the access lines of these requests share their client port.
    lines = [line for line in server.lines if '"POST /echo HTTP/2" 200' in line][-40:]
    assert len({line.split()[0] for line in lines}) == 1


def test_streamed_response_arrives_whole(client):
    status, _, body, _ = client.response(client.request("/stream?n=50"))
    assert status == 200
    assert body == b"".join(b"chunk-%d;" % i for i in range(50))


def test_trailers_follow_the_body_as_a_trailing_headers_frame(client):
    sid = client.request("/trailers", headers=[(b"te", b"trailers")])
    status, _, body, trailers = client.response(sid)
    assert (status, body, trailers) == (200, b"body", {b"x-checksum": b"abc"})


def test_pathsend_file_goes_out_as_data_frames(client, tmp_path):
    data = os.urandom(700_000)
    path = tmp_path / "file.bin"
    path.write_bytes(data)
    status, headers, body, _ = client.response(client.request(f"/pathsend?path={path}"))
    assert (status, body == data) == (200, True)


def test_app_failures_become_500_or_internal_error_reset(client):
    status, headers, body, _ = client.response(client.request("/raise"))
    assert (status, body) == (500, b"")
    assert not any(not k.startswith(b":") for k in headers)  # none of the app's, no defaults
    reset = client.response(client.request("/raise-streaming"))
    assert isinstance(reset, h2.events.StreamReset)
    assert reset.error_code == 2  # INTERNAL_ERROR
    # The connection goes on.
    assert client.response(client.request("/echo"))[2] == b"hello"


@pytest.mark.parametrize("method, body", [("POST", b"b"), ("GET", b"")])
def test_client_reset_reaches_the_app_as_disconnect(server, client, method, body):
    # With a body the stream's input is forwarded; without one the reset is only watched.
    sid = client.request("/wait-disconnect", method=method, body=body)
    assert server.report("waiting", timeout=30)  # the app has read its body and waits in receive()
    client.reset(sid)
    assert server.report("disconnect") == "http.disconnect"
    assert server.report("send-after") == "OSError"
    assert client.response(client.request("/echo"))[2] == b"hello"


def test_streams_over_the_concurrency_limit_are_refused_with_503(server_factory):
    srv = server_factory(APP, "--limit-concurrency", "2")
    with srv.connect() as sock:
        client = H2Client(sock)
        slow = [client.request("/slow?ms=800") for _ in range(2)]
        assert [srv.report("slow", timeout=30) for _ in slow] == [800, 800]  # both hold a permit
        status, headers, body, _ = client.response(client.request("/echo"))
        assert status == 503 and b"date" in headers and body == b""
        assert [client.response(sid, timeout=10)[2] for sid in slow] == [b"slow done"] * 2
        # Permits come back when the streams end.
        assert client.response(client.request("/echo"))[:3:2] == (200, b"hello")


# (WebSocket over extended CONNECT: test_h2_websocket.py.)
@pytest.mark.parametrize("protocol", ["chat"])
def test_extended_connect_is_answered_501(client, protocol):
    headers = [(b":method", b"CONNECT"), (b":protocol", protocol.encode()), (b":scheme", b"http"),
               (b":authority", b"test"), (b":path", b"/ws"), (b"sec-websocket-version", b"13")]
    sid = client.conn.get_next_available_stream_id()
    # The h2 library refuses :protocol unless the server enabled it, which it does.
    client.wait(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
    client.conn.send_headers(sid, headers, end_stream=True)
    client.flush()
    assert client.response(sid)[0] == 501


def test_unix_socket_with_no_http1(server_factory, tmp_path):
    path = str(tmp_path / "s.sock")
    srv = server_factory(APP, "--uds", path, "--no-http1")

    async def run():
        transport = httpx.AsyncHTTPTransport(uds=path, http1=False, http2=True)
        async with httpx.AsyncClient(transport=transport, base_url="http://local") as c:
            return await asyncio.gather(*[c.post("/echo", content=b"u%d" % i) for i in range(5)])

    assert [r.content for r in asyncio.run(run())] == [b"u%d" % i for i in range(5)]
    # HTTP/1.1 is not spoken there: the client gets a GOAWAY, no HTTP/1.1 response.
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(5)
        sock.connect(path)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert sock.recv(100)[3] == 0x07
    assert srv.proc.poll() is None


def test_graceful_shutdown_sends_goaway_and_finishes_in_flight_streams(server_factory):
    # Raw frames: the h2 library takes a GOAWAY for the end of every stream.
    srv = server_factory(APP)
    with srv.connect() as sock:
        block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"),
                                        (":authority", "t"), (":path", "/slow?ms=700")])
        headers = hyperframe.frame.HeadersFrame(1, block, flags=["END_HEADERS", "END_STREAM"])
        sock.sendall(PREFACE +
                     hyperframe.frame.SettingsFrame(0).serialize() + headers.serialize())
        assert srv.report("slow", timeout=30) == 700  # the stream is in flight
        srv.proc.send_signal(signal.SIGTERM)
        frames = FrameReader(sock).read(stream_ended(1), timeout=10)
        goaways = [f for f in frames if isinstance(f, hyperframe.frame.GoAwayFrame)]
        assert goaways and goaways[0].error_code == 0
        first_goaway = frames.index(goaways[0])
        body = b"".join(f.data for f in frames[first_goaway:]
                        if isinstance(f, hyperframe.frame.DataFrame))
        assert body == b"slow done"
    assert srv.proc.wait(timeout=10) == 0


@pytest.mark.skipif(shutil.which("h2load") is None, reason="h2load is not installed")
def test_h2load_completes_every_request_under_the_debug_allocator(server_factory, tmp_path):
    # Python's debug allocator aborts the process when a network thread touches memory of a
    # Python object: stream tasks must leave every Python reference to the loop thread.
    srv = server_factory(APP, "--no-access-log", env={"PYTHONMALLOC": "debug"})
    body = tmp_path / "body"
    body.write_bytes(b"x" * 70_000)
    for extra in ([], ["-d", str(body)]):
        out = subprocess.run(["h2load", "-n", "2000", "-c", "4", "-m", "16", *extra,
                              srv.url + "/echo"],
                             capture_output=True, check=True, timeout=60).stdout.decode()
        match = re.search(r"requests: 2000 total, \d+ started, (\d+) done, (\d+) succeeded, "
                          r"(\d+) failed, (\d+) errored", out)
        assert match, out
        assert match.groups() == ("2000", "2000", "0", "0"), out
    assert srv.stop() == 0
    assert not any("Fatal Python error" in line for line in srv.lines)


@pytest.mark.skipif(shutil.which("h2load") is None, reason="h2load is not installed")
def test_h2load_at_the_stream_limit_is_never_refused(server_factory):
    # Each response ends its stream before the stream's task reports its own end; the client,
    # which saw the stream close, opens the next one at once and must not get REFUSED_STREAM.
    srv = server_factory(APP, "--no-access-log", "--max-concurrent-streams", "4")
    out = subprocess.run(["h2load", "-n", "20000", "-c", "4", "-m", "4", srv.url + "/"],
                         capture_output=True, check=True, timeout=60).stdout.decode()
    match = re.search(r"requests: 20000 total, \d+ started, (\d+) done, (\d+) succeeded, "
                      r"(\d+) failed, (\d+) errored", out)
    assert match, out
    assert match.groups() == ("20000", "20000", "0", "0"), out
    assert srv.stop() == 0


# ---- the framework examples over HTTP/2 ------------------------------------------------------

def h2_client(server) -> httpx.Client:
    return httpx.Client(http1=False, http2=True, base_url=server.url, timeout=10)


def test_starlette_over_http2(server_factory):
    srv = server_factory("examples.starlette_app:app", cwd=ROOT)
    source = (ROOT / "examples" / "starlette_app.py").read_bytes()
    with h2_client(srv) as c:
        assert c.get("/").json() == {"hello": "world", "path": "/"}
        got = c.get("/source")  # a FileResponse: pathsend
        assert (got.http_version, got.content) == ("HTTP/2", source)
        arrivals = []
        with c.stream("GET", "/ticks?n=4&delay=0.25") as response:
            for chunk in response.iter_raw():
                arrivals.append((time.monotonic(), chunk))
        assert b"".join(b for _, b in arrivals) == b"".join(b"tick %d\n" % n for n in range(4))
        assert len(arrivals) >= 3 and arrivals[-1][0] - arrivals[0][0] > 0.5  # in real time
    # A stream the client resets: the application sees the client go away.
    with srv.connect() as sock:
        client = H2Client(sock)
        sid = client.request("/until-gone")
        client.wait(lambda e: isinstance(e, h2.events.DataReceived))
        client.reset(sid)
        srv.wait_for(lambda line: "until-gone: the client went away" in line, timeout=5)
        assert client.response(client.request("/"))[0] == 200  # the connection goes on


def test_fastapi_and_django_over_http2(server_factory):
    fastapi = server_factory("examples.fastapi_app:app", cwd=ROOT)
    django = server_factory("examples.django_app:app", cwd=ROOT)
    data = os.urandom(300_000)
    with h2_client(fastapi) as c:
        assert c.get("/items/3?q=x").json() == {"item_id": 3, "q": "x"}
        upload = c.post("/upload", files={"file": ("data.bin", data, "application/octet-stream")})
        assert upload.json() == {"filename": "data.bin", "size": len(data),
                                 "sha256": hashlib.sha256(data).hexdigest()}
    with h2_client(django) as c:
        echoed = c.post("/echo", content=b"x" * 200_000, headers={"content-type": "text/plain"})
        assert (echoed.http_version, echoed.json()["length"]) == ("HTTP/2", 200_000)
        assert c.get("/slow").text == "done\n"
