"""How a run ends: the shutdown trigger with its graceful drain, cancellation, and the
command line's signals."""

from __future__ import annotations

import asyncio
import signal
import socket
import time

import pytest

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
            # An idle keep-alive connection ends at once; the request in progress goes on.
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
            assert head.startswith(b"HTTP/1.1 200 ")
            assert await held_r.readexactly(4) == b"done"
            assert await is_closed_soon(held_r)
            held_w.close()  # the server lingers until its client has gone too
            assert await server.finished() is None
        finally:
            app.release.set()
            await server.close()

    run_async(body)


@pytest.mark.parametrize("value", ["stop", "restart"])
def test_drain_cuts_an_http1_request_at_the_graceful_deadline(value):
    async def body():
        app = HoldingApp()
        server = InProcessServer(app, timeout_graceful_shutdown=0.5)
        try:
            held_r, held_w = await open_client(server.port)
            held_w.write(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
            await asyncio.wait_for(app.started.wait(), STEP_TIMEOUT)
            server.stop(value)
            # The application never ends by itself: the deadline ends the connection, and
            # with it the drain.
            assert await read_until_closed(held_r) == b""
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

            cancelled_at = time.monotonic()
            server.run.cancel()
            assert await is_closed_soon(held_r, timeout=1.0)
            assert await is_closed_soon(idle_r, timeout=1.0)
            assert time.monotonic() - cancelled_at < 1.0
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


def test_sighup_reimports_the_app_and_serves_on_the_same_port(server_factory, tmp_path):
    source = tmp_path / "loaded.txt"
    source.write_bytes(b"first")
    server = server_factory("apps.reloadable:app", env={"VELMOR_E2E_RELOAD_FILE": str(source)})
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
    with server.connect() as waiting:
        # The old run drains the held request; the new client waits in the shared backlog.
        waiting.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        waiting.settimeout(0.3)
        with pytest.raises(socket.timeout):
            waiting.recv(1)
        held.close()
        waiting.settimeout(10)
        assert read_response(waiting).body == b"second"
    assert server.proc.poll() is None
    assert server.stop(signal.SIGINT) == 0
