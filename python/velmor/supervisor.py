"""The `velmor` command's process: it keeps the listening sockets and the signals, and runs
the server in a child process that inherits the sockets.

A reload (SIGHUP) starts a fresh child, a new interpreter that imports the application and
everything it imports anew, as a restart would; once it serves, the previous child drains
with the restart state (WebSocket sessions are told the server comes back). Both accept on
the same listening sockets meanwhile, so no client is refused. A child that cannot import
the application logs why and ends; the previous one goes on serving. SIGINT and SIGTERM stop
the children gracefully, and the serving child's exit status becomes the command's.

The command and a child talk over two pipes, never by signal. The command's pipe carries the
plan (what to serve, the configuration, which descriptors are the sockets) and then its
orders: "drain" for a reload, "stop", and "now" for a second Ctrl-C; its end tells the
child that the command is gone. The child's pipe carries "ready" once it serves, "stopping"
when it stops (also on its own: retiring after --max-requests, or a SIGINT or SIGTERM sent
to it, which stops the service as one sent to the command does) and "reload" when a SIGHUP
reached it: whichever process gets the SIGHUP, the service reloads.

A serving child that ends without having said it stops (killed, crashed) ends the service:
the command logs its PID and status, stops the other children, and exits non-zero, so a
process manager restarts the service.
"""

from __future__ import annotations

import asyncio
import dataclasses
import json
import logging
import os
import signal
import subprocess
import sys
from typing import Sequence

from velmor.config import Config
from velmor.sockets import Listener

__all__ = ["supervise"]

_log = logging.getLogger("velmor")

# How long a child's report may trail its end: its last words are written before it exits,
# but the pipe and the exit are watched separately.
_LAST_WORDS_SECONDS = 2.0


def _exit_status(returncode: int) -> int:
    # A child ended by a signal: the shell's convention.
    return 128 - returncode if returncode < 0 else returncode


def _describe_end(returncode: int) -> str:
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return f"killed by {name}"
    return f"exit status {returncode}"


class _Child:
    """One server process, the orders it was given and what it reported."""

    def __init__(self, supervisor: _Supervisor, proc: asyncio.subprocess.Process,
                 orders_w: int, status: asyncio.StreamReader) -> None:
        self.supervisor = supervisor
        self.proc = proc
        self.pid = proc.pid
        self.orders_w = orders_w
        self.ready: asyncio.Future[bool] = asyncio.get_running_loop().create_future()
        self.stopping = False  # it said it stops: its end is expected
        self.told = False  # ordered to drain or to stop: its end is expected
        self.draining = False  # told to drain for a reload: it ends by itself
        self.exited = asyncio.ensure_future(proc.wait())
        self._reader = asyncio.ensure_future(self._read(status))

    async def _read(self, status: asyncio.StreamReader) -> None:
        try:
            while line := await status.readline():
                word = line.strip()
                if word == b"ready" and not self.ready.done():
                    self.ready.set_result(True)
                elif word == b"stopping":
                    self.stopping = True
                    self.supervisor.on_child_stopping(self)
                elif word == b"reload":
                    self.supervisor.request_reload()
        finally:
            if not self.ready.done():
                self.ready.set_result(False)

    async def last_words(self) -> None:
        """Waits until the child's reports are all read (its end closes the pipe), or a
        little while when something it started holds the pipe open."""
        try:
            await asyncio.wait_for(asyncio.shield(self._reader), _LAST_WORDS_SECONDS)
        except asyncio.TimeoutError:
            pass

    def order(self, word: str) -> None:
        """Writes one order; a child that has ended does not need it."""
        if word in ("drain", "stop"):
            self.told = True
        if self.orders_w < 0:
            return  # closed: its number may be another child's pipe by now
        try:
            os.write(self.orders_w, word.encode() + b"\n")
        except OSError:
            pass

    def close(self) -> None:
        os.close(self.orders_w)
        self.orders_w = -1


class _Supervisor:
    def __init__(self, app: str, config: Config, listeners: Sequence[Listener], loop: str) -> None:
        self.app = app
        self.listeners = listeners
        self.loop_name = loop
        self.config = {f.name: getattr(config, f.name) for f in dataclasses.fields(Config)
                       if not f.name.startswith("_") and f.name != "bind"}
        self.children: list[_Child] = []
        self.requests: asyncio.Queue[str] = asyncio.Queue()
        self.stopping = False
        self.interrupts = 0
        # The status of a serving child that ended unasked: the command's own.
        self.failure: int | None = None
        self.judging: set[asyncio.Task[None]] = set()

    async def spawn(self) -> _Child:
        loop = asyncio.get_running_loop()
        status_r, status_w = os.pipe()
        orders_r, orders_w = os.pipe()
        plan = {
            "app": self.app,
            "config": self.config,
            "listeners": [[listener.fileno(), listener.entry, listener.is_unix]
                          for listener in self.listeners],
            "loop": self.loop_name,
            "status_fd": status_w,
            "path": os.getcwd(),
        }
        # The interpreter's own options (-X, -W, -O ...) carry over, as multiprocessing does.
        # The plan travels on the order pipe: the command line stays short (the child names
        # itself "velmor: server APP" once it reads the plan).
        command = [sys.executable, *subprocess._args_from_interpreter_flags(),
                   "-m", "velmor.supervisor", self.app, str(orders_r)]
        try:
            # A process group of its own: a Ctrl-C in the terminal reaches this process only,
            # which passes it on once (a second one means "now").
            proc = await asyncio.create_subprocess_exec(
                *command, pass_fds=[status_w, orders_r,
                                    *(listener.fileno() for listener in self.listeners)],
                process_group=0)
        except BaseException:
            os.close(status_r)
            os.close(orders_w)
            raise
        finally:
            os.close(status_w)
            os.close(orders_r)
        reader = asyncio.StreamReader()
        try:
            await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader),
                                         os.fdopen(status_r, "rb", buffering=0))
        except BaseException:
            proc.kill()
            os.close(orders_w)
            raise
        child = _Child(self, proc, orders_w, reader)
        # The plan is small (a kilobyte or so): the pipe takes it without the child reading.
        child.order(json.dumps(plan))
        self.children.append(child)
        child.exited.add_done_callback(lambda _: self.on_child_exit(child))
        return child

    def close_listeners(self) -> None:
        for listener in self.listeners:
            listener.sock.close()

    def request_reload(self) -> None:
        if not self.stopping:
            self.requests.put_nowait("reload")

    def stop(self) -> None:
        """Stops the service: every child that is not already draining is told to stop."""
        if self.stopping:
            return
        self.stopping = True
        self.close_listeners()
        # A child draining for a reload is already ending under the graceful deadline.
        for child in list(self.children):
            if not child.draining and not child.stopping:
                child.order("stop")
        self.requests.put_nowait("stop")

    def on_signal(self, sig: int) -> None:
        if sig == signal.SIGHUP:
            self.request_reload()
            return
        if sig == signal.SIGINT:
            self.interrupts += 1
        if self.interrupts > 1:
            # A second Ctrl-C means "now": the serving child is told so too, and the
            # draining ones end with this process (their order pipe closes).
            for child in list(self.children):
                if not child.draining:
                    child.order("now")
            sys.stderr.flush()
            os._exit(130)
        self.stop()

    def on_child_stopping(self, child: _Child) -> None:
        # A child that stops on its own (it retired, a signal reached it, its listeners
        # failed) stops the service with it; one told to stop says so too.
        if not child.draining:
            self.stop()

    def on_child_exit(self, child: _Child) -> None:
        self.children.remove(child)
        task = asyncio.ensure_future(self._judge_exit(child))
        self.judging.add(task)
        task.add_done_callback(self.judging.discard)

    async def _judge_exit(self, child: _Child) -> None:
        await child.last_words()
        child.close()
        served = child.ready.done() and child.ready.result()
        if child.told or child.stopping or not served:
            # Asked to end, or never served: a reload that failed says so itself.
            return
        returncode = child.exited.result()
        _log.error("server process %d ended without being told to (%s): stopping", child.pid,
                   _describe_end(returncode))
        if self.failure is None:
            self.failure = _exit_status(returncode) or 1
        self.stop()

    async def run(self) -> int:
        from velmor import _lib

        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            loop.add_signal_handler(sig, self.on_signal, sig)
        current = await self.spawn()
        if not await current.ready:
            # The application did not import, or the configuration was refused: the child
            # said why; its status is the command's.
            return _exit_status(await current.exited)
        _lib.emit_banner(self.config_for_banner())
        while True:
            if await self.requests.get() == "stop":
                break
            # The SIGHUPs that came during the previous reload ask for this one only.
            while not self.requests.empty():
                if self.requests.get_nowait() == "stop":
                    break
            if self.stopping:
                break
            current = await self.reload(current)
        # Every child drains to its end; the one that served last gives the status, unless
        # a serving child ended unasked.
        while self.children or self.judging:
            await asyncio.gather(*(child.exited for child in self.children), *self.judging)
        self.close_listeners()
        if self.failure is not None:
            return self.failure
        return _exit_status(current.exited.result())

    async def reload(self, current: _Child) -> _Child:
        _log.info("reloading: starting a new server process for %s", self.app)
        fresh = await self.spawn()
        if not await fresh.ready:
            status = _exit_status(await fresh.exited)
            if not self.stopping:
                _log.error("reload failed, still serving the previous application: the new "
                           "server process for %s ended with status %d before serving",
                           self.app, status)
            return current
        if self.stopping:
            return fresh  # it was told to stop with the others
        # The fresh process accepts on the shared sockets already: the previous one may stop
        # accepting and drain.
        current.draining = True
        current.order("drain")
        _log.info("reloaded: %s now served by server process %d", self.app, fresh.pid)
        return fresh

    def config_for_banner(self) -> Config:
        config = Config(**self.config)
        config.bind = [listener.entry for listener in self.listeners]
        config._bind_fd_is_unix = [listener.is_unix for listener in self.listeners]
        return config


def supervise(app: str, config: Config, listeners: Sequence[Listener], *, loop: str = "auto") -> int:
    """Serves `app` ("module:attribute") on `listeners` from child processes until a signal
    stops the server; returns the exit status."""
    return asyncio.run(_Supervisor(app, config, listeners, loop).run())


def _set_process_title(title: str) -> None:
    """Shows `title` as this process's command line (`ps`, `top`, /proc/PID/cmdline) by
    writing it over the original argument strings, which the interpreter has copied and no
    longer reads. The kernel reads a command line whose last byte is not NUL up to its first
    NUL. Where /proc/self/mem cannot be written the real command line stays, short as well."""
    try:
        with open("/proc/self/stat", "rb") as f:
            stat = f.read()
        # Fields 48 and 49 (after the parenthesised name, which may hold blanks).
        fields = stat[stat.rindex(b")") + 2:].split()
        arg_start, arg_end = int(fields[45]), int(fields[46])
        size = arg_end - arg_start
        if size < 3:
            return
        text = title.encode("utf-8", "replace")[:size - 2] + b"\0"
        with open("/proc/self/mem", "r+b", buffering=0) as mem:
            mem.seek(arg_start)
            mem.write(text + b"\0" * (size - 1 - len(text)) + b" ")
    except (OSError, ValueError, IndexError):
        pass


def child_main(argv: Sequence[str]) -> None:
    """The server process, as `_Supervisor.spawn` starts it: `python -m velmor.supervisor
    APP FD`, FD being the read end of the command's order pipe."""
    from velmor import server
    from velmor.command import ReadTrackingConfig, run_server

    # Until the server's loop takes the signals over, one that arrives is kept for it.
    server._hold_early_signals()
    orders = server.OrderPipe(int(argv[2]))
    plan = json.loads(orders.read_plan())
    # A stop ordered during the import must not wait for it.
    orders.watch_until_serving()
    _set_process_title(f"velmor: server {plan['app']}")
    if plan["path"] not in sys.path:
        sys.path.insert(0, plan["path"])
    status_fd = plan["status_fd"]
    # Nothing that the application starts should hold these.
    for fd in (status_fd, orders.fd, *(entry[0] for entry in plan["listeners"])):
        os.set_inheritable(fd, False)
    import socket

    listeners = [Listener(socket.socket(fileno=fd), entry, is_unix=is_unix, from_fd=True)
                 for fd, entry, is_unix in plan["listeners"]]
    # Remembers what the core read last, so that a refused value names its option.
    config = ReadTrackingConfig(**plan["config"])
    sys.exit(run_server(lambda: server.serve_supervised(
        plan["app"], config, listeners, loop=plan["loop"], orders=orders,
        status_fd=status_fd), config))


if __name__ == "__main__":
    child_main(sys.argv)
