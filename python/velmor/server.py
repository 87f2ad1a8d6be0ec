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
_log = logging.getLogger("velmor")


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


def _seconds(value: float) -> str:
    return f"{value:g}s"


def _connections(count: int) -> str:
    return f"{count} connection{'' if count == 1 else 's'}"


class _Run:
    """One `serve_fds` call: the trigger that ends it and the future of its end."""

    def __init__(self, app: Any, config: Config, listeners: Sequence[Listener],
                 retire: Callable[[], None], *, label: str) -> None:
        self.shutdown: asyncio.Future[str] = asyncio.get_running_loop().create_future()
        self.reason = "stop"
        self.label = label  # how the log lines of a drain for a reload name this run
        self.grace = config.timeout_graceful_shutdown
        # A run owns its descriptors and closes them when it stops accepting, so it gets
        # duplicates: the listening sockets themselves stay open for the next run.
        fds = [os.dup(listener.fileno()) for listener in listeners]
        # Read by serve_fds for this run only: the drain's counts come back through it.
        config._drain_report = self._drain_report  # type: ignore[attr-defined]
        try:
            self.done: asyncio.Future[None] = _lib.serve_fds(app, fds, config, self.shutdown, retire)
        except BaseException:
            for fd in fds:
                os.close(fd)
            raise
        finally:
            config._drain_report = None  # type: ignore[attr-defined]
        self.done.add_done_callback(self._log_end)

    def end(self, reason: str) -> None:
        """Stops accepting and drains (under the graceful deadline); "restart" tells open
        WebSocket sessions that the server comes back."""
        if not self.shutdown.done():
            self.reason = reason
            self.shutdown.set_result(reason)

    def _drain_report(self, event: str, count: int) -> None:
        prefix = f"{self.label}: " if self.reason == "restart" else ""
        if event == "draining":
            what = f"{self.label} draining" if self.reason == "restart" else "shutting down"
            _log.info("%s: %s open, waiting up to %s for them to finish", what,
                      _connections(count), _seconds(self.grace))
        elif event == "deadline":
            _log.warning("%sgraceful shutdown deadline (%s) passed: %s cut", prefix,
                         _seconds(self.grace), _connections(count))

    def _log_end(self, done: asyncio.Future[None]) -> None:
        if done.cancelled() or done.exception() is not None or not self.shutdown.done():
            return
        if self.reason == "restart":
            _log.info("%s finished draining", self.label)
        else:
            _log.info("shutdown complete")


def _report_drain_failure(done: asyncio.Future[None]) -> None:
    if not done.cancelled() and done.exception() is not None:
        _error_log.error("a previous run failed while draining", exc_info=done.exception())


class _Supervised:
    """How a server process started by the `velmor` command talks to it: a pipe to report
    that it serves (or stops on its own), and a pipe whose end means the command is gone."""

    def __init__(self, status_fd: int, lifeline_fd: int) -> None:
        self.status_fd = status_fd
        self.lifeline_fd = lifeline_fd

    def tell(self, word: str) -> None:
        try:
            os.write(self.status_fd, word.encode() + b"\n")
        except OSError:
            pass  # the command is gone; the lifeline says so too


async def _serve_until_stopped(app_target: str | None, app: Any, config: Config,
                               listeners: Sequence[Listener],
                               supervised: _Supervised | None = None) -> None:
    loop = asyncio.get_running_loop()
    requests: asyncio.Queue[str] = asyncio.Queue()
    interrupts = 0

    def on_interrupt() -> None:
        nonlocal interrupts
        interrupts += 1
        if interrupts > 1:
            # A second Ctrl-C means "now": skip the graceful drain.
            _exit_at_once()
        requests.put_nowait("stop")

    def retire() -> None:
        _log.info("served %s requests (--max-requests): retiring", config.max_requests)
        requests.put_nowait("stop")

    def on_lifeline() -> None:
        try:
            alive = os.read(supervised.lifeline_fd, 1) != b""
        except BlockingIOError:
            return
        except OSError:
            alive = False
        if not alive:
            # The command that started this process is gone (killed outright): nobody is
            # left to pass on a status or to take the sockets over.
            os._exit(1)

    loop.add_signal_handler(signal.SIGINT, on_interrupt)
    loop.add_signal_handler(signal.SIGTERM, requests.put_nowait, "stop")
    # Started by the command: SIGHUP is the command's word to drain for a reload (a fresh
    # process already serves). In process: SIGHUP reloads here.
    loop.add_signal_handler(signal.SIGHUP, requests.put_nowait,
                            "drain" if supervised is not None else "reload")
    if supervised is not None:
        os.set_blocking(supervised.lifeline_fd, False)
        loop.add_reader(supervised.lifeline_fd, on_lifeline)
        for _ in _take_early_signals():
            requests.put_nowait("drain")
    else:
        # Only now: a signal sent as soon as the banner says the server listens must find
        # the handlers (a SIGHUP would otherwise end the process).
        _lib.emit_banner(config)
    label = f"previous server process {os.getpid()}" if supervised is not None else "previous run"
    current = _Run(app, config, listeners, retire, label=label)
    if supervised is not None:
        supervised.tell("ready")
    draining: list[_Run] = []
    reason = "stop"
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
            if request.result() == "drain":
                reason = "restart"
                break
            if app_target is not None:
                _log.info("reloading %s (in process: only its own module is imported again)",
                          app_target)
                try:
                    app = load_app(app_target, reload=True)
                except AppImportError as exc:
                    _error_log.error("reload failed, still serving the previous application: %s",
                                     exc, exc_info=exc)
                    continue
            # The new run takes new clients from the shared listening sockets before the
            # old one stops accepting, so a reload never leaves a client waiting on the
            # requests the old run still drains.
            previous, current = current, _Run(app, config, listeners, retire, label=label)
            previous.end("restart")
            previous.done.add_done_callback(_report_drain_failure)
            draining = [run for run in draining if not run.done.done()] + [previous]
            _log.info("reloaded: now serving %s", app_target or _describe(app))
    finally:
        if supervised is None:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                loop.remove_signal_handler(sig)
        else:
            # Stopping already: a SIGINT now means "at once" (the command passes on a second
            # Ctrl-C), and another word to stop or drain changes nothing.
            loop.add_signal_handler(signal.SIGINT, _exit_at_once)
            loop.add_signal_handler(signal.SIGTERM, _ignore)
            loop.add_signal_handler(signal.SIGHUP, _ignore)
        if supervised is not None and reason == "stop":
            # A stop of its own (retirement) or on the command's word: the command closes
            # its copies of the listening sockets too, so new clients are refused.
            supervised.tell("stopping")
        # New clients are refused from now on rather than left in a backlog nobody reads
        # (the runs close their own descriptors as they stop accepting).
        for listener in listeners:
            listener.sock.close()
        current.end(reason)
    # Every run drains to its end; a failure of the current one is the server's outcome (an
    # earlier run's failure has been logged by its callback).
    await asyncio.gather(current.done, *(run.done for run in draining), return_exceptions=True)
    current.done.result()


def _exit_at_once() -> None:
    sys.stderr.flush()
    os._exit(130)


def _ignore() -> None:
    pass


def _describe(app: Any) -> str:
    return getattr(app, "__qualname__", None) or type(app).__qualname__


# Signals that reached a supervised server process before its loop took them over.
_early_signals: list[int] = []


def _hold_early_signals() -> None:
    """Until a supervised server process serves: a word to drain is kept for its loop, and
    a stop ends it at once (it serves nothing yet, and its import may be what hangs)."""
    signal.signal(signal.SIGHUP, lambda signum, frame: _early_signals.append(signum))
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda signum, frame: os._exit(128 + signum))


def _take_early_signals() -> list[int]:
    taken = list(_early_signals)
    _early_signals.clear()
    return taken


def serve(app: str | Any, config: Config, listeners: Sequence[Listener], *, loop: str = "auto") -> None:
    """Prints the banner and serves `app` on `listeners` until a signal stops the server.

    `app` is the application object or its "module:attribute" name; a name is imported
    (before the banner) and its module imported again on every reload (SIGHUP): the new
    application serves new connections while the previous one drains, and when the import
    fails the previous application goes on serving. This serves in the calling process, so
    a reload cannot import the modules the application's module imports anew: the `velmor`
    command runs its server in a child process instead and starts a fresh one on SIGHUP.
    The listeners are closed when the server stops.
    """
    app_target = app if isinstance(app, str) else None
    app_obj = load_app(app) if app_target is not None else app
    config.bind = [listener.entry for listener in listeners]
    config._bind_fd_is_unix = [listener.is_unix for listener in listeners]
    factory = _loop_factory(loop)
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(_serve_until_stopped(app_target, app_obj, config, listeners))


def serve_supervised(app_target: str, config: Config, listeners: Sequence[Listener], *,
                     loop: str, status_fd: int, lifeline_fd: int) -> None:
    """The server process the `velmor` command starts: serves like `serve` without the
    banner, tells the command once it serves, and on SIGHUP drains for a reload and ends."""
    app_obj = load_app(app_target)
    config.bind = [listener.entry for listener in listeners]
    config._bind_fd_is_unix = [listener.is_unix for listener in listeners]
    supervised = _Supervised(status_fd, lifeline_fd)
    with asyncio.Runner(loop_factory=_loop_factory(loop)) as runner:
        runner.run(_serve_until_stopped(app_target, app_obj, config, listeners, supervised))
