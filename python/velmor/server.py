"""Running the native server on an asyncio loop, with signals and restarts."""

from __future__ import annotations

import asyncio
import importlib
import logging
import os
import signal
import sys
from typing import Any, Callable, Sequence

from velmor import _lib
from velmor.config import Config
from velmor.sockets import Listener

__all__ = ["AppImportError", "load_app", "serve"]

_error_log = logging.getLogger("velmor.error")


class AppImportError(Exception):
    """The application named on the command line could not be imported."""


def load_app(target: str, *, reload: bool = False) -> Any:
    """Imports "module:attribute" (the attribute may be dotted) and returns the object."""
    module_name, sep, attr = target.partition(":")
    if not sep or not module_name or not attr:
        raise AppImportError(f"application must be given as 'module:attribute', not {target!r}")
    try:
        module = importlib.import_module(module_name)
        if reload:
            importlib.invalidate_caches()
            module = importlib.reload(module)
    except ModuleNotFoundError as exc:
        if exc.name is not None and (module_name + ".").startswith(exc.name + "."):
            # The named module (or a package of its path) does not exist: the message says
            # it all; a traceback through the import machinery would only hide it.
            raise AppImportError(f"cannot import module {module_name!r}: {exc}") from None
        raise AppImportError(f"cannot import module {module_name!r}: {exc}") from exc
    except Exception as exc:  # the app's own import errors are reported, not raised
        raise AppImportError(f"cannot import module {module_name!r}: {exc}") from exc
    obj: Any = module
    for part in attr.split("."):
        try:
            obj = getattr(obj, part)
        except AttributeError:
            raise AppImportError(f"module {module_name!r} has no attribute {attr!r}") from None
    return obj


def _loop_factory(loop: str) -> Callable[[], asyncio.AbstractEventLoop] | None:
    if loop == "asyncio":
        return None
    try:
        import uvloop
    except ImportError:
        if loop == "uvloop":
            raise
        return None
    return uvloop.new_event_loop


class _Run:
    """One `serve_fds` call: the trigger that ends it and the future of its end."""

    def __init__(self, app: Any, config: Config, listeners: Sequence[Listener],
                 retire: Callable[[], None]) -> None:
        self.shutdown: asyncio.Future[str] = asyncio.get_running_loop().create_future()
        # A run owns its descriptors and closes them when it stops accepting, so it gets
        # duplicates: the listening sockets themselves stay open for the next run.
        fds = [os.dup(listener.fileno()) for listener in listeners]
        try:
            self.done: asyncio.Future[None] = _lib.serve_fds(app, fds, config, self.shutdown, retire)
        except BaseException:
            for fd in fds:
                os.close(fd)
            raise

    def end(self, reason: str) -> None:
        """Stops accepting and drains (under the graceful deadline); "restart" tells open
        WebSocket sessions that the server comes back."""
        if not self.shutdown.done():
            self.shutdown.set_result(reason)


def _report_drain_failure(done: asyncio.Future[None]) -> None:
    if not done.cancelled() and done.exception() is not None:
        _error_log.error("a previous run failed while draining", exc_info=done.exception())


async def _serve_until_stopped(app_target: str | None, app: Any, config: Config,
                               listeners: Sequence[Listener]) -> None:
    loop = asyncio.get_running_loop()
    requests: asyncio.Queue[str] = asyncio.Queue()
    interrupts = 0

    def on_interrupt() -> None:
        nonlocal interrupts
        interrupts += 1
        if interrupts > 1:
            # A second Ctrl-C means "now": skip the graceful drain.
            sys.stderr.flush()
            os._exit(130)
        requests.put_nowait("stop")

    def retire() -> None:
        requests.put_nowait("stop")

    loop.add_signal_handler(signal.SIGINT, on_interrupt)
    loop.add_signal_handler(signal.SIGTERM, requests.put_nowait, "stop")
    loop.add_signal_handler(signal.SIGHUP, requests.put_nowait, "reload")
    # Only now: a signal sent as soon as the banner says the server listens must find the
    # handlers (a SIGHUP would otherwise end the process).
    _lib.emit_banner(config)
    current = _Run(app, config, listeners, retire)
    draining: list[_Run] = []
    try:
        while True:
            request = asyncio.ensure_future(requests.get())
            await asyncio.wait({request, current.done}, return_when=asyncio.FIRST_COMPLETED)
            if not request.done():
                # The run ended on its own (its listeners failed): the server stops with it.
                request.cancel()
                break
            if request.result() == "stop":
                break
            if app_target is not None:
                try:
                    app = load_app(app_target, reload=True)
                except AppImportError as exc:
                    _error_log.error("reload failed, still serving the previous application: %s",
                                     exc, exc_info=exc)
                    continue
            # The new run takes new clients from the shared listening sockets before the
            # old one stops accepting, so a reload never leaves a client waiting on the
            # requests the old run still drains.
            previous, current = current, _Run(app, config, listeners, retire)
            previous.end("restart")
            previous.done.add_done_callback(_report_drain_failure)
            draining = [run for run in draining if not run.done.done()] + [previous]
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            loop.remove_signal_handler(sig)
        # New clients are refused from now on rather than left in a backlog nobody reads
        # (the runs close their own descriptors as they stop accepting).
        for listener in listeners:
            listener.sock.close()
        current.end("stop")
    # Every run drains to its end; a failure of the current one is the server's outcome (an
    # earlier run's failure has been logged by its callback).
    await asyncio.gather(current.done, *(run.done for run in draining), return_exceptions=True)
    current.done.result()


def serve(app: str | Any, config: Config, listeners: Sequence[Listener], *, loop: str = "auto") -> None:
    """Prints the banner and serves `app` on `listeners` until a signal stops the server.

    `app` is the application object or its "module:attribute" name; a name is imported
    (before the banner) and imported again on every reload (SIGHUP): the new application
    serves new connections while the previous one drains, and when the import fails the
    previous application goes on serving. The listeners are closed when the server stops.
    """
    app_target = app if isinstance(app, str) else None
    app_obj = load_app(app) if app_target is not None else app
    config.bind = [listener.entry for listener in listeners]
    config._bind_fd_is_unix = [listener.is_unix for listener in listeners]
    factory = _loop_factory(loop)
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(_serve_until_stopped(app_target, app_obj, config, listeners))
