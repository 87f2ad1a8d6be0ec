"""Real WebSocket clients against the server: the `websockets` library (with and without
permessage-deflate), wsproto driving a plain socket, FastAPI and Starlette routes, denial
responses. Set VELMOR_WS_PEER=uvicorn to run them against uvicorn (see ws_peer.py)."""

from __future__ import annotations

import ast
import asyncio
import json
import signal
import socket
import struct
import time

import httpx
import pytest
import wsproto
import wsproto.events as ev
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus
from wsproto.extensions import PerMessageDeflate

from conftest import read_response
from ws_peer import Frames, open_session, velmor_only, ws_server, ws_url  # noqa: F401 (fixture)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


@pytest.fixture(scope="module")
def echo(ws_server):
    return ws_server("apps.ws_echo:app")


@pytest.fixture(scope="module")
def frameworks(ws_server):
    return ws_server("apps.ws_frameworks:app")


def seen(server) -> list:
    return httpx.get(server.url + "/seen").json()


MESSAGES = [
    "", "héllo wörld ✓", b"", b"\x00\xff" * 62 + b"!",  # up to 125 bytes: the short length form
    b"x" * 126, b"y" * 65535, bytes(range(256)) * 256,  # the 16-bit and 64-bit length forms
    "ü" * (1 << 19), bytes(1 << 20),                      # 1 MiB, compressible
]


@pytest.mark.parametrize("compression", [None, "deflate"])
def test_websockets_client_echo(echo, compression):
    async def body():
        async with connect(ws_url(echo), compression=compression, max_size=None) as ws:
            names = [e.name for e in ws.protocol.extensions]
            assert names == (["permessage-deflate"] if compression else [])
            for message in MESSAGES:
                await ws.send(message)
                assert await ws.recv() == message
            # Several messages in flight come back in order.
            for n in range(50):
                await ws.send(f"m{n}")
            assert [await ws.recv() for _ in range(50)] == [f"m{n}" for n in range(50)]
            # Fragmented messages are joined before the application sees them.
            await ws.send(["héllo ", "frag", "mented ✓"])
            assert await ws.recv() == "héllo fragmented ✓"
            await ws.send([b"a" * 1000, b"b" * 70000, b"c"])
            assert await ws.recv() == b"a" * 1000 + b"b" * 70000 + b"c"

    run(body())


def test_websockets_client_ping_pong(echo):
    async def body():
        async with connect(ws_url(echo)) as ws:
            for payload in (b"", b"abc", bytes(125)):
                pong = await ws.ping(payload)
                await asyncio.wait_for(pong, 5)
            # A ping between fragments of a message is answered and the message survives.
            await ws.send(["one ", "two"])
            await asyncio.wait_for(await ws.ping(b"mid"), 5)
            assert await ws.recv() == "one two"

    run(body())


@pytest.mark.parametrize("code,reason", [(1000, ""), (1001, "going"), (4000, "bye ✓"), (3999, "")])
def test_client_close_reaches_the_application(frameworks, code, reason):
    async def body():
        async with connect(ws_url(frameworks, "/json")) as ws:
            await ws.send(json.dumps([1]))
            assert json.loads(await ws.recv()) == {"got": [1], "n": 1}
            await ws.close(code, reason)
            # The server echoes the code of the client's close.
            assert ws.protocol.close_rcvd.code == code

    run(body())
    deadline = time.monotonic() + 5
    events = []
    while time.monotonic() < deadline and not any(e[1] == "disconnect" for e in events):
        events += seen(frameworks)
        time.sleep(0.05)
    assert ["json", "disconnect", [code, reason]] in events


@pytest.mark.parametrize("code,reason", [(1000, ""), (1011, "broke"), (4001, "done"), (4999, "r" * 123)])
def test_application_close_reaches_the_client(frameworks, code, reason):
    async def body():
        async with connect(ws_url(frameworks, "/json")) as ws:
            await ws.send(json.dumps({"close": code, "reason": reason}))
            with pytest.raises(ConnectionClosed):
                await ws.recv()
            assert (ws.close_code, ws.close_reason) == (code, reason)

    run(body())


@velmor_only  # uvicorn drops the connection with messages still queued
def test_application_return_sends_queued_messages_then_1000(frameworks):
    async def body():
        async with connect(ws_url(frameworks, "/burst?n=2000")) as ws:
            got = [m async for m in ws]  # ends at the close
            assert got == [str(n) for n in range(2000)]
            assert ws.close_code == 1000

    run(body())


def test_fastapi_subprotocol_and_json(frameworks):
    async def body():
        async with connect(ws_url(frameworks, "/json"), subprotocols=["chat.v1", "chat.v2"]) as ws:
            assert ws.subprotocol == "chat.v2"
            for n, message in enumerate([{"a": 1}, ["ü", None], 3.5], 1):
                await ws.send(json.dumps(message))
                assert json.loads(await ws.recv()) == {"got": message, "n": n}
        async with connect(ws_url(frameworks, "/json")) as ws:
            assert ws.subprotocol is None

    run(body())
    events = seen(frameworks)
    assert ["json", "subprotocols", ["chat.v1", "chat.v2"]] in events
    assert ["json", "subprotocols", []] in events


def test_starlette_endpoint(frameworks):
    async def body():
        async with connect(ws_url(frameworks, "/endpoint")) as ws:
            await ws.send(json.dumps({"k": "v"}))
            assert json.loads(await ws.recv()) == {"echo": {"k": "v"}}
            await ws.close(4002)

    run(body())
    deadline = time.monotonic() + 5
    events = []
    while time.monotonic() < deadline and ["endpoint", "disconnect", 4002] not in events:
        events += seen(frameworks)
        time.sleep(0.05)
    assert ["endpoint", "disconnect", 4002] in events


UPGRADE = ("GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


@pytest.mark.parametrize("path,status,body", [
    ("/deny", 403, b"not for you\n"),   # the application's own denial response
    ("/refuse", 403, b""),              # closed before the accept
    ("/raises", 500, None),             # failed before deciding
])
def test_refusals(frameworks, path, status, body):
    with frameworks.connect() as sock:
        sock.sendall(UPGRADE.format(path=path).encode())
        reply = read_response(sock)
    assert reply.status == status
    if body is not None:
        assert reply.body == body
    if path == "/deny":
        assert reply.headers[b"content-type"].startswith(b"text/plain")

    async def client_sees_status():
        with pytest.raises(InvalidStatus) as refused:
            async with connect(ws_url(frameworks, path)):
                pass
        assert refused.value.response.status_code == status

    run(client_sees_status())


# ---- wsproto on a plain socket --------------------------------------------------------------

class WsprotoClient:
    def __init__(self, server, path="/", extensions=()):
        self.sock = server.connect(timeout=5)
        self.ws = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
        self.sock.sendall(self.ws.send(ev.Request(host="x", target=path, extensions=list(extensions))))
        self.pending: list = []
        accepted = self.next_event()
        assert isinstance(accepted, ev.AcceptConnection), accepted
        self.accepted = accepted

    def send(self, event):
        self.sock.sendall(self.ws.send(event))

    def next_event(self):
        """The next event; None when the server closed the socket."""
        while not self.pending:
            self.pending.extend(self.ws.events())
            if self.pending:
                break
            data = self.sock.recv(65536)
            self.ws.receive_data(data or None)
            if not data:
                self.pending.extend(self.ws.events())
                return self.pending.pop(0) if self.pending else None
        return self.pending.pop(0)

    def message(self):
        """One whole message, joined from its fragments; pings are answered."""
        parts = []
        while True:
            event = self.next_event()
            if isinstance(event, ev.Ping):
                self.send(event.response())
                continue
            assert isinstance(event, ev.Message), event
            parts.append(event.data)
            if event.message_finished:
                return type(event.data)().join(parts)

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("deflate", [False, True])
def test_wsproto_echo_and_close_handshake(echo, deflate):
    client = WsprotoClient(echo, extensions=[PerMessageDeflate()] if deflate else ())
    try:
        assert [e.name for e in client.accepted.extensions] == (["permessage-deflate"] if deflate else [])
        for data in ("text ✓", b"\x01\x02", "z" * 100_000):
            client.send(ev.Message(data=data))
            assert client.message() == data
        # A text message the client sends in fragments.
        client.send(ev.Message(data="first half ", message_finished=False))
        client.send(ev.Message(data="second half", message_finished=True))
        assert client.message() == "first half second half"
        client.send(ev.Ping(payload=b"p1"))
        assert client.next_event() == ev.Pong(payload=b"p1")
        client.send(ev.CloseConnection(code=1000, reason="done"))
        answer = client.next_event()
        assert isinstance(answer, ev.CloseConnection) and answer.code == 1000
        assert client.sock.recv(1) == b""  # the server ends the connection after its close
    finally:
        client.close()


@velmor_only
def test_server_pings_and_closes_without_pong(ws_server):
    server = ws_server("apps.ws_echo:app", "--websocket-ping-interval", "0.2",
                       "--websocket-ping-timeout", "0.4")
    answering = WsprotoClient(server)
    silent = WsprotoClient(server)
    try:
        # A client that answers stays connected past several ping intervals.
        pings = 0
        deadline = time.monotonic() + 1.5
        answering.sock.settimeout(0.3)
        while time.monotonic() < deadline:
            try:
                event = answering.next_event()
            except socket.timeout:
                continue
            assert isinstance(event, ev.Ping), event
            answering.send(event.response())
            pings += 1
        assert pings >= 3
        answering.send(ev.Message(data="still here"))
        answering.sock.settimeout(5)
        assert answering.message() == "still here"
        # One that never answers is dropped once the pong is overdue.
        silent.sock.settimeout(5)
        events = []
        while not isinstance(event := silent.next_event(), (ev.CloseConnection, type(None))):
            events.append(event)
        # Only pings came, then the connection ended without a close frame (1006).
        assert events and all(isinstance(e, ev.Ping) for e in events), events
        assert event is not None and event.code == 1006, event
    finally:
        answering.close()
        silent.close()


@velmor_only
@pytest.mark.parametrize("path", ["/json", "/stubborn"])
def test_shutdown_closes_sessions_with_1001_and_stops_in_time(server_factory, path):
    # The client never answers the server's close, and /stubborn never ends by itself:
    # the server still stops once the graceful limit has passed.
    server = server_factory("apps.ws_frameworks:app", "--no-access-log",
                            "--timeout-graceful-shutdown", "1")
    sock, rest = open_session(server, path)
    with sock:
        server.proc.send_signal(signal.SIGTERM)
        frames = Frames(sock, rest)
        assert frames.next() == (0x88, struct.pack("!H", 1001))
        assert server.proc.wait(timeout=10) == 0
    if path == "/json":
        assert ["json", "disconnect", [1001, ""]] in seen_after_stop(server)


def seen_after_stop(server) -> list:
    server._reader.join(timeout=5)  # every line of the ended process is read
    return [ast.literal_eval(line.split(" ", 1)[1]) for line in server.lines
            if line.startswith("@@seen ")]
