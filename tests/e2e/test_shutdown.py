"""How a run ends: the shutdown trigger with its graceful drain, cancellation, and the
command line's signals."""

from __future__ import annotations

import array
import asyncio
import fcntl
import signal
import socket
import termios
import threading
import time

import httpx
import pytest

import h2frames
from conftest import ServerProcess, get, read_response, recv_until_closed
from inprocess import (STEP_TIMEOUT, InProcessServer, is_closed_soon, open_client, read_head,
                       read_until_closed, run_async)


class HoldingApp:
    """/hold waits until released; everything else answers at once."""

    def __init__(self):
        self.started = asyncio.Event()
        self.release = asyncio.Event()

    async def __call__(self, scope, receive, send):
        await receive()
        if scope["path"] == "/hold":
            self.started.set()
            await self.release.wait()
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"done"})


def future_trigger(outcome):
    def make():
        future = asyncio.get_running_loop().create_future()

        def fire():
            if outcome == "cancel":
                future.cancel()
            else:
                future.set_result(outcome)
        return future, fire
    return make


def raising_trigger():
    event = asyncio.Event()

    async def trigger():
        await event.wait()
        raise RuntimeError("trigger failed")
    return trigger(), event.set


TRIGGERS = [
    ("stop", future_trigger("stop")),
    ("restart", future_trigger("restart")),
    ("restart in other case", future_trigger("Restart")),
    ("bytes restart", future_trigger(b"restart")),
    ("None", future_trigger(None)),
    ("cancelled", future_trigger("cancel")),
    ("raising coroutine", raising_trigger),
]


@pytest.mark.parametrize("make_trigger", [t[1] for t in TRIGGERS], ids=[t[0] for t in TRIGGERS])
def test_trigger_drains_open_connections_then_resolves_none(make_trigger):
    async def body():
        app = HoldingApp()
        trigger, fire = make_trigger()
        server = InProcessServer(app, trigger=trigger, timeout_keep_alive=30)
        try:
            held_r, held_w = await open_client(server.port)
            held_w.write(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
            idle_r, idle_w = await open_client(server.port)
            idle_w.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            await read_head(idle_r)
            await idle_r.readexactly(4)
            await asyncio.wait_for(app.started.wait(), STEP_TIMEOUT)

            fire()
            # The idle keep-alive connection ends (within a second of its answer, for a
            # request its client may have sent meanwhile); the request in progress goes on.
            assert await is_closed_soon(idle_r)
            idle_w.close()
            # The listener closed when the drain began: a new client is refused, not left
            # in a backlog that nobody reads.
            with pytest.raises(ConnectionRefusedError):
                await open_client(server.port)
            await asyncio.sleep(0.3)
            assert not server.run.done()

            app.release.set()
            head = await read_head(held_r)
            # The answer made during the drain tells its client that the connection closes,
            # so that it sends no request there that would be lost.
            assert head.startswith(b"HTTP/1.1 200 ") and b"\r\nConnection: close\r\n" in head
            assert await held_r.readexactly(4) == b"done"
            assert await is_closed_soon(held_r)
            held_w.close()  # the server lingers until its client has gone too
            assert await server.finished() is None
        finally:
            app.release.set()
            await server.close()

    run_async(body)


@pytest.mark.parametrize("value", ["stop", "restart"])
def test_a_request_sent_on_a_kept_alive_connection_as_the_drain_begins_is_answered(value):
    # The client was answered without "Connection: close" just before the drain began, so
    # it sends its next request on the same connection: the request is served, and its
    # answer closes the connection.
    async def body():
        drained = asyncio.Event()
        server = InProcessServer(HoldingApp(), timeout_keep_alive=30,
                                 drain_report=lambda event, count: drained.set())
        try:
            reader, writer = await open_client(server.port)
            writer.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert b"Connection: close" not in await read_head(reader)
            assert await reader.readexactly(4) == b"done"
            server.stop(value)
            await asyncio.wait_for(drained.wait(), STEP_TIMEOUT)  # the connection can see it
            writer.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            head = await read_head(reader)
            assert head.startswith(b"HTTP/1.1 200 ") and b"\r\nConnection: close\r\n" in head
            assert await read_until_closed(reader) == b"done"
            writer.close()
            assert await server.finished() is None
        finally:
            await server.close()

    run_async(body)


DEADLINE_CLIENTS = [
    # A request whose application never ends by itself.
    ("request in progress", b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"),
    # A client that connected and sent nothing, inside a long handshake deadline.
    ("silent in the handshake", b""),
]


@pytest.mark.parametrize("value", ["stop", "restart"])
@pytest.mark.parametrize("sent", [c[1] for c in DEADLINE_CLIENTS], ids=[c[0] for c in DEADLINE_CLIENTS])
def test_drain_cuts_an_http1_connection_at_the_graceful_deadline(value, sent):
    async def body():
        app = HoldingApp()
        server = InProcessServer(app, timeout_graceful_shutdown=0.5, timeout_handshake=60)
        try:
            held_r, held_w = await open_client(server.port)
            held_w.write(sent)
            if sent.endswith(b"\r\n\r\n"):
                await asyncio.wait_for(app.started.wait(), STEP_TIMEOUT)
            else:
                await asyncio.sleep(0.2)  # accepted, and its bytes taken in
            server.stop(value)
            # Nothing ends by itself here: the deadline ends the connection, and with it
            # the drain.
            assert await read_until_closed(held_r) == b""
            assert await server.finished() is None
            held_w.close()
        finally:
            app.release.set()
            await server.close()

    run_async(body)


def test_drain_ends_an_h2c_upgraded_connection_at_the_graceful_deadline():
    # The upgraded connection's stream never ends by itself: the connection, switched to
    # HTTP/2 after it was accepted as HTTP/1.1, must not hold the drain past the deadline.
    async def body():
        app = HoldingApp()
        server = InProcessServer(app, timeout_graceful_shutdown=0.5)
        try:
            held_r, held_w = await open_client(server.port)
            held_w.write(b"GET /hold HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings"
                         b"\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n")
            assert (await read_head(held_r)).startswith(b"HTTP/1.1 101 ")
            # The client preface: its fixed bytes, then an empty SETTINGS frame.
            held_w.write(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\0\0\0\x04\0\0\0\0\0")
            await asyncio.wait_for(app.started.wait(), STEP_TIMEOUT)
            server.stop()
            assert await is_closed_soon(held_r)
            assert await server.finished() is None
            held_w.close()
        finally:
            app.release.set()
            await server.close()

    run_async(body)


def test_trigger_that_cannot_be_scheduled_stops_at_once():
    async def body():
        server = InProcessServer(HoldingApp(), trigger=42)  # not awaitable
        try:
            assert await server.finished() is None
            with pytest.raises(ConnectionRefusedError):
                await asyncio.open_connection("127.0.0.1", server.port)
        finally:
            await server.close()

    run_async(body)


@pytest.mark.parametrize("draining", [False, True], ids=["while accepting", "while draining"])
def test_cancelling_the_future_drops_connections_at_once(draining):
    async def body():
        app = HoldingApp()
        server = InProcessServer(app, timeout_keep_alive=30)
        try:
            held_r, held_w = await open_client(server.port)
            held_w.write(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
            idle_r, idle_w = await open_client(server.port)
            idle_w.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            await read_head(idle_r)
            await asyncio.wait_for(app.started.wait(), STEP_TIMEOUT)
            if draining:
                server.stop()
                assert await is_closed_soon(idle_r)  # the drain has begun

            # At once, not at the graceful deadline or the keep-alive timer (30 s each).
            cancelled_at = time.monotonic()
            server.run.cancel()
            assert await is_closed_soon(held_r, timeout=10)
            assert await is_closed_soon(idle_r, timeout=10)
            assert time.monotonic() - cancelled_at < 10
            await asyncio.sleep(0.1)
            with pytest.raises(ConnectionRefusedError):
                await asyncio.open_connection("127.0.0.1", server.port)
            assert server.run.cancelled()
            for w in (held_w, idle_w):
                w.close()
        finally:
            app.release.set()
            await server.close()

    run_async(body)


# ---- the command line ---------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_signal_waits_for_the_open_request_then_exits_0(server_factory, sig):
    server = server_factory("apps.hold:app")
    with server.connect() as held:
        held.sendall(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
        assert held.recv(12) == b"HTTP/1.1 200"
        server.proc.send_signal(sig)
        time.sleep(0.3)
        assert server.proc.poll() is None
    # The client leaves, the drain ends, the process exits (a second SIGINT would force it).
    assert server.proc.wait(timeout=10) == 0


@pytest.mark.parametrize("sig,exits", [(signal.SIGHUP, False), (signal.SIGTERM, True)],
                         ids=["SIGHUP", "SIGTERM"])
def test_signal_sent_as_soon_as_the_banner_is_out_is_handled(server_factory, tmp_path, sig, exits):
    # The banner is what supervisors and people wait for: from then on a signal must be
    # handled, not take its default action (which ends the process).
    source = tmp_path / "loaded.txt"
    source.write_bytes(b"first")
    server = _reloading_server(server_factory, source)
    server.proc.send_signal(sig)
    if exits:
        assert server.proc.wait(timeout=10) == 0
        return
    with server.connect() as sock:
        assert get(sock).body == b"first"
    assert server.proc.poll() is None


STUCK_REQUESTS = [
    # An application that runs until its client leaves, and a client that stays.
    ("long request", "apps.hold:app", b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n",
     '"GET /hold HTTP/1.1" 200 '),
    # The same while the client is still sending its body: the line counts what came of it.
    ("unfinished upload", "apps.hold:app",
     b"POST /hold HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n"
     + b"u" * 1024 + b"\r\n", '"POST /hold HTTP/1.1" 200 '),
    # A download the client never reads: the response waits for room in the socket.
    ("unread download", "apps.download:app", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
     '"GET / HTTP/1.1" 200 '),
]


@pytest.mark.parametrize("app,raw,line", [r[1:] for r in STUCK_REQUESTS],
                         ids=[r[0] for r in STUCK_REQUESTS])
def test_sigterm_drains_http1_under_the_graceful_deadline(server_factory, app, raw, line):
    server = server_factory(app, "--timeout-graceful-shutdown", "2")
    with server.connect() as stuck:
        stuck.sendall(raw)
        assert stuck.recv(12) == b"HTTP/1.1 200"
        server.proc.send_signal(signal.SIGTERM)
        # Draining: new clients are refused instead of being accepted into a backlog that
        # nobody will read (once the signal is handled), and the request still holds the process.
        refused_by = time.monotonic() + 10
        while True:
            try:
                server.connect().close()
            except ConnectionRefusedError:
                break
            except ConnectionResetError:
                # The attempt raced the listener's close: the kernel reset the half-open
                # connection it had queued. The next attempt must find no listener at all.
                pass
            assert time.monotonic() < refused_by, "the listener stayed open"
            time.sleep(0.05)
        assert server.proc.poll() is None
        # At the deadline the request is cut and the process exits.
        assert server.proc.wait(timeout=15) == 0
    # The cut request has its access-log line, as one cut over HTTP/2 has.
    logged = server.wait_for(lambda l: line in l)
    if b"POST" in raw:
        assert logged.endswith(" rx=1kib tx=4b"), logged


def _h2_downloads_left_unread(server, clients: int) -> list[socket.socket]:
    """HTTP/2 clients that give the server all the credit they may, ask for a large download
    and read nothing: once the sockets are full, the server's writes wait for room. Returns
    once the bytes the clients hold unread have stopped growing (bounded)."""
    socks = []
    most = 2**31 - 1
    for _ in range(clients):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.connect((server.host, server.port))
        client = h2frames.H2Client(sock)
        client.send(h2frames.PREFACE, h2frames.settings((h2frames.INITIAL_WINDOW_SIZE, most)),
                    h2frames.window_update(0, most - h2frames.DEFAULT_WINDOW),
                    client.headers(1, h2frames.request_headers("/")))
        socks.append(sock)

    def unread() -> list[int]:
        held = []
        for sock in socks:
            count = array.array("i", [0])
            fcntl.ioctl(sock, termios.FIONREAD, count)
            held.append(count[0])
        return held

    last, steady_since = unread(), time.monotonic()
    give_up = time.monotonic() + 10
    while time.monotonic() < give_up and (0 in last or time.monotonic() - steady_since < 0.3):
        time.sleep(0.02)
        now = unread()
        if now != last:
            last, steady_since = now, time.monotonic()
    return socks


@pytest.mark.parametrize("clients", [1, 20])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["stop", "reload"])
def test_graceful_deadline_bounds_http2_writes_to_clients_that_do_not_read(server_factory, sig,
                                                                           clients):
    # A write already waiting for a client that does not read must learn of the stop: the
    # grace ends it, not the write's own stall timer.
    server = server_factory("apps.download:app", "--timeout-graceful-shutdown", "2")
    stuck = _h2_downloads_left_unread(server, clients)
    try:
        previous = server.serving_pid
        server.proc.send_signal(sig)
        if sig == signal.SIGTERM:
            assert server.proc.wait(timeout=15) == 0
        else:
            server.wait_for(lambda line: f"previous server process {previous} finished draining"
                            in line, timeout=15)
            assert server.proc.poll() is None
            assert server.stop() == 0
    finally:
        for sock in stuck:
            sock.close()


def _reloading_server(server_factory, source, *args):
    return server_factory("apps.reloadable:app", *args, env={"VELMOR_E2E_RELOAD_FILE": str(source)})


def test_sighup_serves_new_clients_with_the_new_app_while_the_old_one_drains(server_factory, tmp_path):
    source = tmp_path / "loaded.txt"
    source.write_bytes(b"first")
    server = _reloading_server(server_factory, source, "--timeout-graceful-shutdown", "3")
    idle = server.connect()
    assert get(idle).body == b"first"
    held = server.connect()
    held.sendall(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
    assert held.recv(12) == b"HTTP/1.1 200"
    source.write_bytes(b"second")
    server.proc.send_signal(signal.SIGHUP)
    # The idle keep-alive connection is closed once the old run has stopped accepting.
    assert recv_until_closed(idle) == b""
    idle.close()
    # The held request keeps the old run draining, yet new clients are served at once,
    # by the newly imported application, on the same port.
    for _ in range(3):
        with server.connect() as fresh:
            assert get(fresh).body == b"second"
    # The old run drains under the graceful deadline: the held request is cut there.
    recv_until_closed(held, timeout=15)
    held.close()
    with server.connect() as after:
        assert get(after).body == b"second"
    assert server.proc.poll() is None
    assert server.stop(signal.SIGINT) == 0


def test_no_request_is_lost_across_reloads(server_factory, tmp_path):
    source = tmp_path / "loaded.txt"
    source.write_bytes(b"v0")
    server = _reloading_server(server_factory, source)
    failures: list[str] = []
    bodies: set[bytes] = set()
    reloading = threading.Event()
    reloading.set()

    def client():
        # One request per connection, as fast as they come, all through the reloads.
        while reloading.is_set():
            try:
                with server.connect() as sock:
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    reply = recv_until_closed(sock)
                head, _, body = reply.partition(b"\r\n\r\n")
                if not head.startswith(b"HTTP/1.1 200 "):
                    failures.append(repr(reply))
                bodies.add(body)
            except OSError as exc:
                failures.append(repr(exc))

    threads = [threading.Thread(target=client) for _ in range(4)]
    for thread in threads:
        thread.start()
    try:
        for version in range(1, 9):
            source.write_bytes(b"v%d" % version)
            server.proc.send_signal(signal.SIGHUP)
            time.sleep(0.25)
    finally:
        reloading.clear()
        for thread in threads:
            thread.join(timeout=10)
    assert failures == []
    assert b"v8" in bodies and len(bodies) > 2
    assert server.stop() == 0


def _kept_alive_client(server, record):
    # Requests back to back on one connection, a new one only once the server said
    # "Connection: close"; a request that fails is not sent again.
    sock = None
    try:
        while True:
            sock = sock or server.connect()
            try:
                reply = get(sock)
            except Exception:
                sock.close()
                sock = None
                raise
            if not record(reply.status, reply.body):
                return
            if reply.headers.get(b"connection") == b"close":
                sock.close()
                sock = None
    finally:
        if sock is not None:
            sock.close()


def _pool_client(server, record, pool):
    # Requests back to back through a pool of kept-alive connections shared by the threads.
    while record((reply := pool.get(server.url)).status_code, reply.content):
        pass


# Clients of kept-alive connections, none of which sends a failed request again.
KEPT_ALIVE_CLIENTS = [
    ("20 sockets", 20, lambda server, record, pool: _kept_alive_client(server, record)),
    ("an httpx pool", 10, _pool_client),
]


@pytest.mark.parametrize("threads,client", [c[1:] for c in KEPT_ALIVE_CLIENTS],
                         ids=[c[0] for c in KEPT_ALIVE_CLIENTS])
def test_no_request_on_a_kept_alive_connection_is_lost_across_reloads(server_factory, tmp_path,
                                                                     threads, client):
    source = tmp_path / "loaded.txt"
    source.write_bytes(b"v0")
    server = _reloading_server(server_factory, source, "--no-access-log")
    failures: list[str] = []
    bodies: set[bytes] = set()
    reloading = threading.Event()
    reloading.set()

    def record(status, body):
        if status != 200:
            failures.append(f"status {status}")
        bodies.add(body)
        return reloading.is_set()

    def run(pool):
        while reloading.is_set():
            try:
                client(server, record, pool)
            except Exception as exc:  # the request is lost; the client goes on with the next
                failures.append(repr(exc))

    limits = httpx.Limits(max_connections=threads, max_keepalive_connections=threads)
    with httpx.Client(limits=limits, timeout=10) as pool:
        workers = [threading.Thread(target=run, args=(pool,)) for _ in range(threads)]
        for worker in workers:
            worker.start()
        try:
            # Each reload's previous process drains while every client sends.
            for version in range(1, 4):
                previous = server.serving_pid
                source.write_bytes(b"v%d" % version)
                server.proc.send_signal(signal.SIGHUP)
                server.wait_for(lambda line: f"previous server process {previous} finished draining"
                                in line, timeout=30)
        finally:
            reloading.clear()
            for worker in workers:
                worker.join(timeout=10)
    assert failures == []
    assert {b"v0", b"v3"} <= bodies
    assert server.stop() == 0


GOOD_MODULE = """
BODY = {body!r}


async def app(scope, receive, send):
    await receive()
    await send({{"type": "http.response.start", "status": 200, "headers": []}})
    await send({{"type": "http.response.body", "body": BODY}})
"""

BROKEN_MODULES = [
    ("syntax error", "async def app(:\n", "SyntaxError"),
    ("missing name", "from os import no_such_name\n", "ImportError"),
    ("raising at import", "BODY = undefined_name\n", "NameError"),
]


@pytest.mark.parametrize("broken,marker", [m[1:] for m in BROKEN_MODULES], ids=[m[0] for m in BROKEN_MODULES])
def test_sighup_with_a_broken_module_keeps_the_previous_app(tmp_path, broken, marker):
    module = tmp_path / "reload_target.py"
    module.write_text(GOOD_MODULE.format(body=b"first"))
    # Not through server_factory: the traceback of the failed import is expected here.
    server = ServerProcess("reload_target:app", cwd=tmp_path, env={"PYTHONDONTWRITEBYTECODE": "1"})
    try:
        with server.connect() as before:
            assert get(before).body == b"first"
        module.write_text(broken)
        server.proc.send_signal(signal.SIGHUP)
        server.wait_for(lambda line: "reload failed" in line)
        server.wait_for(lambda line: marker in line)
        assert any("Traceback (most recent call last)" in line for line in server.lines)
        # Still serving, with the application it had.
        with server.connect() as during:
            assert get(during).body == b"first"
        assert server.proc.poll() is None
        # Once the module is mended, the next reload takes it.
        module.write_text(GOOD_MODULE.format(body=b"mended"))
        server.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while True:
            with server.connect() as after:
                body = get(after).body
            if body == b"mended" or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert body == b"mended"
        assert server.stop(signal.SIGTERM) == 0
    finally:
        server.kill()
