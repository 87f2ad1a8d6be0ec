"""Admission: `limit_concurrency` refusals with 503 and the `max_requests` retire trigger."""

from __future__ import annotations

import asyncio
import gc
import socket
import struct
import warnings

import pytest

from conftest import get
from inprocess import STEP_TIMEOUT, InProcessServer, exchange, open_client, read_head, run_async


class GateApp:
    """/hold waits until the gate opens; everything else answers at once."""

    def __init__(self):
        self.holding = 0
        self.changed = asyncio.Event()
        self.gate = asyncio.Event()

    async def wait_holding(self, count: int) -> None:
        while self.holding < count:
            self.changed.clear()
            await asyncio.wait_for(self.changed.wait(), STEP_TIMEOUT)

    async def __call__(self, scope, receive, send):
        await receive()
        if scope["path"] == "/hold":
            self.holding += 1
            self.changed.set()
            await self.gate.wait()
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"ok"})


async def send_hold(port: int):
    reader, writer = await open_client(port)
    writer.write(b"GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    return reader, writer


async def wait_calls(calls: list, count: int) -> None:
    """Checks how often the trigger ran, giving it time to run (it is posted to the loop)."""
    deadline = asyncio.get_running_loop().time() + STEP_TIMEOUT
    while len(calls) < count and asyncio.get_running_loop().time() < deadline:
        await asyncio.sleep(0.02)
    await asyncio.sleep(0.1)  # and no further call follows
    assert len(calls) == count


def test_limit_concurrency_refuses_with_503_while_full():
    async def body():
        app = GateApp()
        server = InProcessServer(app, limit_concurrency=2)
        try:
            held = [await send_hold(server.port) for _ in range(2)]
            await app.wait_holding(2)
            reader, writer = await open_client(server.port)
            writer.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            head = await read_head(reader)
            assert head.startswith(b"HTTP/1.1 503 ")
            assert b"\r\nconnection: close\r\n" in head.lower()
            assert await asyncio.wait_for(reader.read(), STEP_TIMEOUT) == b""  # no body, closed
            writer.close()

            app.gate.set()
            for r, w in held:
                assert (await read_head(r)).startswith(b"HTTP/1.1 200 ")
                w.close()
            assert await exchange(server.port) == (200, b"ok")
        finally:
            app.gate.set()
            await server.close()

    run_async(body)


def test_max_requests_calls_the_retire_trigger_once_and_keeps_serving():
    calls = []

    async def body():
        server = InProcessServer(GateApp(), max_requests=3, retire_trigger=lambda: calls.append(1))
        try:
            for done in range(1, 6):
                assert await exchange(server.port) == (200, b"ok")
                await wait_calls(calls, 1 if done >= 3 else 0)
        finally:
            await server.close()

    run_async(body)


def test_concurrent_releases_call_the_retire_trigger_once():
    calls = []

    async def body():
        server = InProcessServer(GateApp(), max_requests=10, retire_trigger=lambda: calls.append(1))
        try:
            results = await asyncio.gather(*[exchange(server.port) for _ in range(40)])
            assert results == [(200, b"ok")] * 40
            await wait_calls(calls, 1)
        finally:
            await server.close()

    run_async(body)


def test_a_503_does_not_count_towards_max_requests():
    calls = []

    async def body():
        app = GateApp()
        server = InProcessServer(app, limit_concurrency=1, max_requests=2,
                                 retire_trigger=lambda: calls.append(1))
        try:
            held_r, held_w = await send_hold(server.port)
            await app.wait_holding(1)
            assert await exchange(server.port) == (503, b"")
            app.gate.set()
            assert (await read_head(held_r)).startswith(b"HTTP/1.1 200 ")
            held_w.close()
            await wait_calls(calls, 0)  # one request served; the refused one is not counted
            assert await exchange(server.port) == (200, b"ok")
            await wait_calls(calls, 1)
        finally:
            app.gate.set()
            await server.close()

    run_async(body)


def raising_trigger(calls):
    def trigger():
        calls.append(1)
        raise RuntimeError("retire trigger failed")
    return trigger


def async_trigger(calls):
    async def trigger():
        calls.append("awaited")  # never runs: the coroutine is made and dropped
    return trigger


@pytest.mark.parametrize("make_trigger,expected_calls",
                         [(raising_trigger, [1]), (async_trigger, []), (lambda calls: 5, [])],
                         ids=["raising", "async def", "not callable"])
def test_odd_retire_triggers_do_not_disturb_requests(make_trigger, expected_calls):
    calls = []

    async def body():
        server = InProcessServer(GateApp(), max_requests=1, retire_trigger=make_trigger(calls))
        try:
            for _ in range(2):
                assert await exchange(server.port) == (200, b"ok")
            await wait_calls(calls, len(expected_calls))
        finally:
            await server.close()  # also checks that the loop reported nothing

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run_async(body)
        gc.collect()
    assert calls == expected_calls
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []


def test_cli_retires_gracefully_after_max_requests(server_factory):
    server = server_factory("apps.basic:app", "--max-requests", "3")
    for _ in range(3):
        with server.connect() as sock:
            assert get(sock, headers="Connection: close\r\n").body == b"hello"
    assert server.proc.wait(timeout=10) == 0


class AbandonedApp:
    """/stream answers with a first chunk, waits for the client to go, sends once more (the
    server's write then fails and the request's network side ends), then keeps running
    until the gate opens. /upload reads one body chunk and keeps running until the gate
    opens without reading more. Everything else answers at once."""

    def __init__(self):
        self.running = 0
        self.changed = asyncio.Event()
        self.gate = asyncio.Event()

    async def wait_running(self, count: int) -> None:
        while self.running < count:
            self.changed.clear()
            await asyncio.wait_for(self.changed.wait(), STEP_TIMEOUT)

    async def hold(self) -> None:
        self.running += 1
        self.changed.set()
        try:
            await self.gate.wait()
        finally:
            self.running -= 1
            self.changed.set()

    async def __call__(self, scope, receive, send):
        path = scope["path"]
        if path == "/upload":
            await receive()
            await self.hold()
            return
        await receive()
        if path != "/stream":
            await send({"type": "http.response.start", "status": 200, "headers": []})
            await send({"type": "http.response.body", "body": b"ok"})
            return
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"first", "more_body": True})
        while (await receive())["type"] != "http.disconnect":
            pass
        try:
            await send({"type": "http.response.body", "body": b"late", "more_body": True})
        except OSError:
            pass
        await self.hold()


def reset(writer: asyncio.StreamWriter) -> None:
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def leave_streamed_response(port: int) -> None:
    reader, writer = await open_client(port)
    writer.write(b"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")
    assert (await read_head(reader)).startswith(b"HTTP/1.1 200 ")
    reset(writer)


async def leave_mid_upload(port: int) -> None:
    reader, writer = await open_client(port)
    writer.write(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 4096)
    await writer.drain()
    return writer


@pytest.mark.parametrize("way", ["streamed response", "mid upload"])
def test_limit_concurrency_counts_applications_their_clients_left(way):
    """Clients that reset while their applications still run do not free their admissions:
    further requests get 503 until those applications end."""

    async def body():
        app = AbandonedApp()
        server = InProcessServer(app, limit_concurrency=2)
        try:
            for _ in range(2):
                if way == "streamed response":
                    await leave_streamed_response(server.port)
                    continue
                writer = await leave_mid_upload(server.port)
                await app.wait_running(app.running + 1)
                reset(writer)
            await app.wait_running(2)
            # Each request's network side is over (its client is gone); the applications
            # are not.
            for _ in range(3):
                await asyncio.sleep(0.1)
                assert await exchange(server.port) == (503, b"")
            app.gate.set()
            statuses = []
            for _ in range(100):
                status, _ = await exchange(server.port)
                statuses.append(status)
                if status == 200:
                    break
                await asyncio.sleep(0.02)
            assert statuses[-1] == 200 and set(statuses) <= {200, 503}
            assert app.running == 0
        finally:
            app.gate.set()
            await server.close()

    run_async(body)
