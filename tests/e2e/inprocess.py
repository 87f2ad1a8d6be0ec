"""`_lib.serve_fds` run inside the test process, on the test's own asyncio loop.

The worker count of the native runtime is fixed by the first `serve_fds` call of a process,
so every in-process server here uses the `Config` default for `runtime_threads`.
"""

from __future__ import annotations

import asyncio
import gc
import os
import socket
from typing import Any, Awaitable, Callable

from velmor import Config, _lib

# Long enough for a loaded machine, short enough that a hang fails fast.
STEP_TIMEOUT = 5.0


def listening_socket(host: str = "127.0.0.1") -> socket.socket:
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    sock.listen(128)
    sock.setblocking(False)
    return sock


def config_for(socks: list[socket.socket], **settings: Any) -> Config:
    config = Config(**{"access_log": False, **settings})
    config.bind = [f"127.0.0.1:{s.getsockname()[1]}" for s in socks]
    config._bind_fd_is_unix = [False] * len(socks)
    return config


class InProcessServer:
    """One server run over listeners opened here; `trigger` is its shutdown trigger."""

    def __init__(self, app, *, listeners: int = 1, retire_trigger=None, trigger=None,
                 fds_as=list, drain_report=None, **settings):
        loop = asyncio.get_running_loop()
        self.loop_errors: list[dict] = []
        loop.set_exception_handler(lambda _loop, context: self.loop_errors.append(context))
        socks = [listening_socket() for _ in range(listeners)]
        self.ports = [s.getsockname()[1] for s in socks]
        config = config_for(socks, **settings)
        # Hears of the drain as the host does: `drain_report(event, count)` on the loop.
        config._drain_report = drain_report  # type: ignore[attr-defined]
        self.trigger = loop.create_future() if trigger is None else trigger
        # The run owns (and in the end closes) the descriptors it is given: hand it
        # duplicates and close ours, so the listeners live exactly as long as the run.
        fds = fds_as(os.dup(s.fileno()) for s in socks)
        for s in socks:
            s.close()
        try:
            self.run = _lib.serve_fds(app, fds, config, self.trigger, retire_trigger)
        except BaseException:
            for fd in fds:
                os.close(fd)
            raise

    @property
    def port(self) -> int:
        return self.ports[0]

    def stop(self, value: Any = "stop") -> None:
        if not self.trigger.done():
            self.trigger.set_result(value)

    async def finished(self) -> Any:
        return await asyncio.wait_for(asyncio.shield(self.run), STEP_TIMEOUT)

    async def close(self) -> None:
        """Ends the run whatever state it is in (cancelling it when still running)."""
        if not self.run.done():
            self.run.cancel()
        await asyncio.sleep(0.05)
        assert self.loop_errors == [], self.loop_errors


def run_async(body: Callable[[], Awaitable[Any]]) -> Any:
    return asyncio.run(asyncio.wait_for(body(), 30))


async def open_client(port: int):
    return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), STEP_TIMEOUT)


async def read_head(reader: asyncio.StreamReader) -> bytes:
    """The response head (status line and headers) of the next response."""
    return await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), STEP_TIMEOUT)


async def exchange(port: int, path: str = "/") -> tuple[int, bytes]:
    """One request on its own connection, closed by the server after the answer."""
    reader, writer = await open_client(port)
    writer.write(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    data = await asyncio.wait_for(reader.read(), STEP_TIMEOUT)
    writer.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


async def read_until_closed(reader: asyncio.StreamReader, timeout: float = STEP_TIMEOUT) -> bytes | None:
    """Everything the peer sends until it closes (end of stream or reset) within `timeout`;
    None when it is still open then."""
    data = b""
    try:
        while chunk := await asyncio.wait_for(reader.read(65536), timeout):
            data += chunk
    except (ConnectionResetError, BrokenPipeError):
        pass
    except asyncio.TimeoutError:
        return None
    return data


async def is_closed_soon(reader: asyncio.StreamReader, timeout: float = STEP_TIMEOUT) -> bool:
    """Whether the peer closes within `timeout` (whatever it sent before)."""
    return await read_until_closed(reader, timeout) is not None


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def settle(app) -> None:
    """Waits until every call the application (with `started` and `finished` counters) began
    has ended, then collects the cycles."""
    deadline = asyncio.get_running_loop().time() + STEP_TIMEOUT
    while app.finished < app.started and asyncio.get_running_loop().time() < deadline:
        await asyncio.sleep(0.02)
    assert app.finished == app.started
    gc.collect()
