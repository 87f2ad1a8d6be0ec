"""Running the native server on an asyncio loop, with signals and restarts."""

from __future__ import annotations

import asyncio
import importlib
import os
import signal
import sys
from typing import Any, Callable, Sequence

from velmor import _lib
from velmor.config import Config
from velmor.sockets import Listener

__all__ = ["AppImportError", "load_app", "serve"]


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


async def _serve_until_stopped(app_target: str | None, app: Any, config: Config,
                               listeners: Sequence[Listener]) -> None:
    loop = asyncio.get_running_loop()
    while True:
        shutdown: asyncio.Future[str] = loop.create_future()
        interrupts = 0

        def request_stop(reason: str) -> None:
            if not shutdown.done():
                shutdown.set_result(reason)

        def on_interrupt() -> None:
            nonlocal interrupts
            interrupts += 1
            if interrupts > 1:
                # A second Ctrl-C means "now": skip the graceful drain.
                sys.stderr.flush()
                os._exit(130)
            request_stop("stop")

        loop.add_signal_handler(signal.SIGINT, on_interrupt)
        loop.add_signal_handler(signal.SIGTERM, request_stop, "stop")
        loop.add_signal_handler(signal.SIGHUP, request_stop, "restart")

        # Each run takes ownership of its descriptors and closes them when it ends, so it
        # gets duplicates and the listeners survive for a restart.
        fds = [os.dup(listener.fileno()) for listener in listeners]
        try:
            run = _lib.serve_fds(app, fds, config, shutdown, lambda: request_stop("stop"))
        except BaseException:
            for fd in fds:
                os.close(fd)
            raise
        try:
            await run
        finally:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                loop.remove_signal_handler(sig)
        if shutdown.done() and shutdown.result() == "restart" and app_target is not None:
            app = load_app(app_target, reload=True)
            continue
        return


def serve(app: str | Any, config: Config, listeners: Sequence[Listener], *, loop: str = "auto") -> None:
    """Prints the banner and serves `app` on `listeners` until a signal stops the server.

    `app` is the application object or its "module:attribute" name; a name is imported
    (before the banner) and imported again on every restart (SIGHUP).
    """
    app_target = app if isinstance(app, str) else None
    app_obj = load_app(app) if app_target is not None else app
    config.bind = [listener.entry for listener in listeners]
    config._bind_fd_is_unix = [listener.is_unix for listener in listeners]
    _lib.emit_banner(config)
    factory = _loop_factory(loop)
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(_serve_until_stopped(app_target, app_obj, config, listeners))
