"""Running the native server on an asyncio loop, with signals and restarts."""

from __future__ import annotations

import asyncio
import importlib
import logging
import os
import select
import signal
import sys
import threading
from typing import Any, Callable, Sequence

from velmor import _lib
from velmor.config import Config
from velmor.sockets import Listener

__all__ = ["AppImportError", "LoopUnavailable", "load_app", "loop_factory", "serve"]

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


class LoopUnavailable(ImportError):
    """The event loop asked for cannot be imported."""


def loop_factory(loop: str) -> Callable[[], asyncio.AbstractEventLoop] | None:
    """The factory of the event loop named "auto", "asyncio" or "uvloop" (None: asyncio's
    own); "auto" is uvloop when it imports. Raises LoopUnavailable when "uvloop" does not."""
    if loop == "asyncio":
        return None
    try:
        import uvloop
    except ImportError as exc:
        if loop == "uvloop":
            raise LoopUnavailable(f"uvloop cannot be imported ({exc}); install it with "
                                  "'pip install uvloop'") from exc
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


class OrderPipe:
    """The orders of the `velmor` command to the server process it started, read from a
    pipe only the command writes: first the plan (one line of JSON: what to serve and how),
    then one word a line: "drain" (a fresh process serves: stop accepting and drain for a
    reload), "stop" (stop gracefully) and "now" (end at once). Its end means the command is
    gone (killed outright): nobody is left to pass on a status or to take the sockets over,
    so the process ends with status 1.

    Until the process serves, a thread watches the pipe: a stop must not wait for an import
    that may be what hangs. From then on the asyncio loop reads it."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self._buffer = b""
        self._pending: list[str] = []  # orders read and not yet handed on
        self._watch: threading.Thread | None = None
        self._wake = -1

    def _split(self) -> None:
        *lines, self._buffer = self._buffer.split(b"\n")
        self._pending += [line.decode("ascii", "replace").strip() for line in lines]

    def read_plan(self) -> bytes:
        """The plan line (blocking until the command has written it)."""
        while b"\n" not in self._buffer:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                os._exit(1)
            self._buffer += chunk
        plan, _, self._buffer = self._buffer.partition(b"\n")
        self._split()
        os.set_blocking(self.fd, False)
        return plan

    def _read(self) -> bool:
        """Reads the orders that have arrived; False once the command is gone."""
        try:
            chunk = os.read(self.fd, 4096)
        except BlockingIOError:
            return True
        except OSError:
            return False
        if not chunk:
            return False
        self._buffer += chunk
        self._split()
        return True

    def watch_until_serving(self) -> None:
        self._wake = os.eventfd(0)
        self._watch = threading.Thread(target=self._watch_before_serving,
                                       name="velmor-orders", daemon=True)
        self._watch.start()

    def _watch_before_serving(self) -> None:
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        poller.register(self._wake, select.POLLIN)
        while True:
            # Only a stop can come before the process has said it serves: it has nothing to
            # drain yet, so it ends at once.
            if "now" in self._pending:
                _exit_at_once()
            if "stop" in self._pending:
                sys.stderr.flush()
                os._exit(0)
            ready = {fd for fd, _ in poller.poll()}
            if self._wake in ready:
                return
            if not self._read():
                os._exit(1)

    def attach(self, loop: asyncio.AbstractEventLoop, on_order: Callable[[str], None]) -> None:
        """Hands the pipe from the start-up watch over to `loop`, which calls `on_order`
        with each order."""
        if self._watch is not None:
            os.eventfd_write(self._wake, 1)
            self._watch.join()
            os.close(self._wake)
            self._watch = None

        def hand_on() -> None:
            orders, self._pending = self._pending, []
            for order in orders:
                on_order(order)

        def on_readable() -> None:
            if not self._read():
                os._exit(1)
            hand_on()

        loop.add_reader(self.fd, on_readable)
        hand_on()  # what came with the plan or during the hand-over


class _Supervised:
    """How a server process started by the `velmor` command talks with it: the command's
    orders come on one pipe, and the process reports on another: "ready" once it serves,
    "stopping" when it stops gracefully (retiring after --max-requests, a SIGINT or SIGTERM
    of its own, or on the command's order) and "reload" when a SIGHUP reached it."""

    def __init__(self, orders: OrderPipe, status_fd: int) -> None:
        self.orders = orders
        self.status_fd = status_fd

    def tell(self, word: str) -> None:
        try:
            os.write(self.status_fd, word.encode() + b"\n")
        except OSError:
            pass  # the command is gone; the order pipe's end says so too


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

    def on_order(order: str) -> None:
        if order == "now":
            _exit_at_once()
        elif order in ("stop", "drain"):
            requests.put_nowait(order)

    loop.add_signal_handler(signal.SIGINT, on_interrupt)
    loop.add_signal_handler(signal.SIGTERM, requests.put_nowait, "stop")
    if supervised is not None:
        # Started by the command: a SIGHUP that reaches this process asks the command for
        # a reload, which starts a fresh process and then orders this one to drain.
        loop.add_signal_handler(signal.SIGHUP, supervised.tell, "reload")
        supervised.orders.attach(loop, on_order)
    else:
        # In process: SIGHUP reloads here.
        loop.add_signal_handler(signal.SIGHUP, requests.put_nowait, "reload")
        # Only now: a signal sent as soon as the banner says the server listens must find
        # the handlers (a SIGHUP would otherwise end the process).
        _lib.emit_banner(config)
    label = f"previous server process {os.getpid()}" if supervised is not None else "previous run"
    current = _Run(app, config, listeners, retire, label=label)
    if supervised is not None:
        supervised.tell("ready")
        for _ in _take_early_signals():
            supervised.tell("reload")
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
            # Stopping already: a second SIGINT means "at once" (as the command's order "now"
            # does), and another word to stop or drain changes nothing. A SIGHUP still asks
            # the command for a reload.
            loop.add_signal_handler(signal.SIGINT, _exit_at_once)
            loop.add_signal_handler(signal.SIGTERM, _ignore)
        if supervised is not None and reason == "stop":
            # A stop of its own (retirement, a signal sent to this process) or on the
            # command's order: the command stops the service with it and closes its copies of
            # the listening sockets too, so new clients are refused.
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
    """Until a supervised server process serves: a SIGHUP is kept (it asks the command for a
    reload once the process serves), and a SIGINT or SIGTERM ends it at once (it serves
    nothing yet, and its import may be what hangs)."""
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
    factory = loop_factory(loop)
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(_serve_until_stopped(app_target, app_obj, config, listeners))


def serve_supervised(app_target: str, config: Config, listeners: Sequence[Listener], *,
                     loop: str, orders: OrderPipe, status_fd: int) -> None:
    """The server process the `velmor` command starts: serves like `serve` without the
    banner, tells the command once it serves, and drains for a reload and ends on the
    command's order."""
    app_obj = load_app(app_target)
    config.bind = [listener.entry for listener in listeners]
    config._bind_fd_is_unix = [listener.is_unix for listener in listeners]
    supervised = _Supervised(orders, status_fd)
    with asyncio.Runner(loop_factory=loop_factory(loop)) as runner:
        runner.run(_serve_until_stopped(app_target, app_obj, config, listeners, supervised))
