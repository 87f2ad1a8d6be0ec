"""The native core (the C++ extension module): its two functions."""

import asyncio
from collections.abc import Awaitable, Callable, Sequence
from typing import Any

from velmor.config import Config

def serve_fds(
    app: Any,
    fds: Sequence[int],
    config: Config,
    shutdown_trigger: Awaitable[object],
    retire_trigger: Callable[[], object] | None,
) -> asyncio.Future[None]:
    """Serves the ASGI 3 application `app` on the listening sockets `fds` (the run takes
    them over and closes them when it stops accepting) on the running event loop, with the
    settings of `config` (read and checked first: ValueError or OverflowError for a refused
    value, TypeError for one of the wrong type). Once `shutdown_trigger` completes the run stops accepting and
    drains under `config.timeout_graceful_shutdown`; a result of exactly "restart" closes
    WebSocket sessions with 1012 instead of 1001. `retire_trigger` is called (on the loop
    thread) once `config.max_requests` requests were served. The returned future completes
    when the run has ended: None, or the error that ended it."""

def emit_banner(config: Config) -> None:
    """Checks `config` as `serve_fds` does (printing nothing when it refuses it) and prints
    the start-up banner, naming every entry of `config.bind`, on standard error."""
