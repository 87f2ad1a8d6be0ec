"""`_lib.serve_fds` called directly: its arguments, the process-wide worker count and the
run's own errors."""

from __future__ import annotations

import asyncio
import contextvars
import os
import subprocess
import sys
import textwrap

import pytest

from apps.basic import app
from inprocess import InProcessServer, config_for, exchange, open_client, run_async
from velmor import Config, _lib

DEFAULT_THREADS = Config().runtime_threads


def test_fds_as_tuple_serves_and_two_runs_share_the_runtime():
    async def body():
        first = InProcessServer(app, fds_as=tuple)
        second = InProcessServer(app)
        try:
            assert await exchange(first.port) == (200, b"hello")
            assert await exchange(second.port) == (200, b"hello")
            first.stop()
            second.stop()
            assert await first.finished() is None
            assert await second.finished() is None
        finally:
            await first.close()
            await second.close()

    run_async(body)


REFUSED_FDS = [
    ("str", "3", TypeError),
    ("set", {3}, TypeError),
    ("int", 3, TypeError),
    ("float item", [3.0], TypeError),
    ("str item", ["3"], TypeError),
    ("2^63", [2**63], OverflowError),
    ("below -2^63", [-(2**63) - 1], OverflowError),
]


@pytest.mark.parametrize("fds,exc_type", [r[1:] for r in REFUSED_FDS], ids=[r[0] for r in REFUSED_FDS])
def test_refused_fds(fds, exc_type):
    async def body():
        trigger = asyncio.get_running_loop().create_future()
        with pytest.raises(exc_type) as info:
            _lib.serve_fds(app, fds, config_for([]), trigger, None)
        assert type(info.value) is exc_type
        if exc_type is TypeError:
            assert "fds" in str(info.value)

    run_async(body)


def test_argument_binding_errors():
    async def body():
        trigger = asyncio.get_running_loop().create_future()
        config = config_for([])
        with pytest.raises(TypeError):
            _lib.serve_fds(app, [], config, trigger)
        with pytest.raises(TypeError):
            _lib.serve_fds(app, [], config, trigger, None, retire=None)
        with pytest.raises(TypeError):
            _lib.serve_fds(app, [], config, trigger, None, fds=[])
        run = _lib.serve_fds(app=app, fds=[], config=config, shutdown_trigger=trigger,
                             retire_trigger=None)
        trigger.set_result("stop")
        assert await asyncio.wait_for(run, 5) is None

    run_async(body)


def test_changed_runtime_threads_is_refused():
    async def body():
        server = InProcessServer(app)  # fixes the worker count if nothing has yet
        try:
            config = config_for([], runtime_threads=DEFAULT_THREADS + 1)
            with pytest.raises(ValueError) as info:
                _lib.serve_fds(app, [], config, server.trigger, None)
            assert str(info.value) == (
                f"runtime_threads is process-global and was already initialized with "
                f"{DEFAULT_THREADS}; cannot change it to {DEFAULT_THREADS + 1}")
        finally:
            await server.close()

    run_async(body)


def test_call_without_loop_raises_but_fixes_the_worker_count():
    script = textwrap.dedent("""
        import asyncio
        from velmor import Config, _lib

        async def app(scope, receive, send):
            pass

        config = Config(runtime_threads=3)
        try:
            _lib.serve_fds(app, [], config, None, None)
        except RuntimeError as exc:
            print("RuntimeError:", exc)

        async def main():
            trigger = asyncio.get_running_loop().create_future()
            config.runtime_threads = 4
            try:
                _lib.serve_fds(app, [], config, trigger, None)
            except ValueError as exc:
                print("ValueError:", exc)
            config.runtime_threads = 3
            run = _lib.serve_fds(app, [], config, trigger, None)
            trigger.set_result(None)
            print("result:", await asyncio.wait_for(run, 5))

        asyncio.run(main())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "RuntimeError: no running event loop",
        "ValueError: runtime_threads is process-global and was already initialized with 3; "
        "cannot change it to 4",
        "result: None",
    ]


@pytest.mark.parametrize("limits", [{}, {"limit_concurrency": 5}], ids=["no limits", "concurrency only"])
def test_retire_trigger_without_max_requests_is_never_called(limits):
    calls = []

    async def body():
        server = InProcessServer(app, retire_trigger=lambda: calls.append(1), **limits)
        try:
            for _ in range(3):
                assert await exchange(server.port) == (200, b"hello")
            server.stop()
            assert await server.finished() is None
        finally:
            await server.close()

    run_async(body)
    assert calls == []


BAD_RUNS = [
    ("fewer fds than binds", [], ["127.0.0.1:1"], "listener FD count does not match configured binds"),
    ("negative fd", [-1], ["fd://0"], "Bad file descriptor (os error 9)"),
    ("fd beyond int", [2**40], ["fd://0"], "Bad file descriptor (os error 9)"),
]


@pytest.mark.parametrize("fds,bind,message", [r[1:] for r in BAD_RUNS], ids=[r[0] for r in BAD_RUNS])
def test_run_errors_complete_the_future_with_runtime_error(fds, bind, message):
    async def body():
        config = Config(runtime_threads=DEFAULT_THREADS, bind=bind, _bind_fd_is_unix=[False] * len(bind))
        trigger = asyncio.get_running_loop().create_future()
        run = _lib.serve_fds(app, fds, config, trigger, None)
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(run, 5)
        assert str(info.value) == message

    run_async(body)


def test_count_mismatch_leaves_the_descriptors_open():
    async def body():
        fd = os.open(os.devnull, os.O_RDONLY)
        try:
            trigger = asyncio.get_running_loop().create_future()
            run = _lib.serve_fds(app, [fd], config_for([]), trigger, None)
            with pytest.raises(RuntimeError, match="^listener FD count does not match configured binds$"):
                await asyncio.wait_for(run, 5)
            os.fstat(fd)  # still ours
        finally:
            os.close(fd)

    run_async(body)


VAR = contextvars.ContextVar("VAR", default="unset")


def test_app_and_trigger_run_in_copies_of_the_context_captured_by_serve_fds():
    trigger_saw = []

    async def app_reading_context(scope, receive, send):
        await receive()
        seen = VAR.get()
        VAR.set("changed by a request")  # must not leak into the next request
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": seen.encode()})

    async def body():
        gate = asyncio.get_running_loop().create_future()

        async def trigger():
            await gate
            trigger_saw.append(VAR.get())

        VAR.set("captured")
        server = InProcessServer(app_reading_context, trigger=trigger())
        VAR.set("set after the call")
        try:
            assert await exchange(server.port) == (200, b"captured")
            assert await exchange(server.port) == (200, b"captured")
            gate.set_result(None)
            assert await server.finished() is None
        finally:
            await server.close()

    run_async(body)
    assert trigger_saw == ["captured"]


def test_each_application_call_is_an_asyncio_task_and_a_task_factory_makes_it_when_set():
    seen = []
    made = []

    async def app_noting_its_task(scope, receive, send):
        task = asyncio.current_task()
        seen.append((task, task in asyncio.all_tasks(), task.get_name()))
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"ok"})

    def factory(loop, coro, **kwargs):
        task = asyncio.Task(coro, loop=loop, **kwargs)
        made.append(task)
        return task

    async def body():
        loop = asyncio.get_running_loop()
        server = InProcessServer(app_noting_its_task)
        try:
            assert await exchange(server.port) == (200, b"ok")
            assert await exchange(server.port) == (200, b"ok")
            loop.set_task_factory(factory)
            try:
                assert await exchange(server.port) == (200, b"ok")
            finally:
                loop.set_task_factory(None)
            assert await exchange(server.port) == (200, b"ok")
        finally:
            await server.close()

    run_async(body)
    tasks = [task for task, _, _ in seen]
    assert all(isinstance(task, asyncio.Task) and listed for task, listed, _ in seen)
    assert len({id(task) for task in tasks}) == len({name for _, _, name in seen}) == 4
    assert tasks[2] in made and not {id(t) for t in tasks[:2] + tasks[3:]} & {id(t) for t in made}


def test_largest_accepted_limits_still_serve():
    calls = []
    top = 2**64 - 1

    async def body():
        server = InProcessServer(app, limit_concurrency=2**61 - 1, max_requests=top, limit_connections=top,
                                 max_request_body_size=top, limit_request_head_size=top,
                                 limit_request_line=top, limit_request_fields=top,
                                 limit_request_field_size=top, retire_trigger=lambda: calls.append(1))
        try:
            assert await exchange(server.port) == (200, b"hello")
            reader, writer = await open_client(server.port)
            writer.write(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")
            assert (await asyncio.wait_for(reader.read(), 5)).endswith(b"\r\n\r\nabc")
            writer.close()
        finally:
            await server.close()

    run_async(body)
    assert calls == []
