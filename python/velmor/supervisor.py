"""The `velmor` command's process: it keeps the listening sockets and the signals, and runs
the server in a child process that inherits the sockets.

A reload (SIGHUP) starts a fresh child, a new interpreter that imports the application and
everything it imports anew, as a restart would; once it serves, the previous child drains
with the restart state (WebSocket sessions are told the server comes back). Both accept on
the same listening sockets meanwhile, so no client is refused. A child that cannot import
the application logs why and ends; the previous one goes on serving. SIGINT and SIGTERM are
passed on to the children and the serving child's exit status becomes the command's.

The command and a child talk over two pipes: the child writes "ready" once it serves (and
"stopping" when it stops on its own, e.g. retiring after --max-requests), and a pipe whose
write end only the command holds tells the child, by its end, that the command is gone.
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


def _exit_status(returncode: int) -> int:
    # A child ended by a signal: the shell's convention.
    return 128 - returncode if returncode < 0 else returncode


class _Child:
    """One server process and what it reported."""

    def __init__(self, proc: asyncio.subprocess.Process, status: asyncio.StreamReader) -> None:
        self.proc = proc
        self.ready: asyncio.Future[bool] = asyncio.get_running_loop().create_future()
        self.stopping = asyncio.Event()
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
                    self.stopping.set()
        finally:
            if not self.ready.done():
                self.ready.set_result(False)

    def signal(self, sig: int) -> None:
        if self.proc.returncode is None:
            try:
                self.proc.send_signal(sig)
            except ProcessLookupError:
                pass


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
        # Only this process holds the write end: its end (this process gone) ends the children.
        self.lifeline_r, self.lifeline_w = os.pipe()

    async def spawn(self) -> _Child:
        loop = asyncio.get_running_loop()
        status_r, status_w = os.pipe()
        plan = {
            "app": self.app,
            "config": self.config,
            "listeners": [[listener.fileno(), listener.entry, listener.is_unix]
                          for listener in self.listeners],
            "loop": self.loop_name,
            "status_fd": status_w,
            "lifeline_fd": self.lifeline_r,
            "path": os.getcwd(),
        }
        # The interpreter's own options (-X, -W, -O ...) carry over, as multiprocessing does.
        command = [sys.executable, *subprocess._args_from_interpreter_flags(), "-c",
                   "from velmor.supervisor import child_main; child_main()", json.dumps(plan)]
        try:
            # A process group of its own: a Ctrl-C in the terminal reaches this process only,
            # which passes it on once (a second one would mean "quit at once" to the child).
            proc = await asyncio.create_subprocess_exec(
                *command, pass_fds=[status_w, self.lifeline_r,
                                    *(listener.fileno() for listener in self.listeners)],
                process_group=0)
        finally:
            os.close(status_w)
        reader = asyncio.StreamReader()
        try:
            await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader),
                                         os.fdopen(status_r, "rb", buffering=0))
        except BaseException:
            proc.kill()
            raise
        child = _Child(proc, reader)
        self.children.append(child)
        child.exited.add_done_callback(lambda _: self.children.remove(child))
        return child

    def close_listeners(self) -> None:
        for listener in self.listeners:
            listener.sock.close()

    def on_signal(self, sig: int) -> None:
        if sig == signal.SIGHUP:
            if not self.stopping:
                self.requests.put_nowait("reload")
            return
        if sig == signal.SIGINT:
            self.interrupts += 1
        # A child draining for a reload is already ending under the graceful deadline.
        for child in list(self.children):
            if not child.draining:
                child.signal(sig)
        if self.interrupts > 1:
            # A second Ctrl-C means "now": the serving child has been told so too, and the
            # draining ones end with this process (their lifeline closes).
            sys.stderr.flush()
            os._exit(130)
        if not self.stopping:
            self.stopping = True
            self.close_listeners()
            self.requests.put_nowait("stop")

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
            request = asyncio.ensure_future(self.requests.get())
            stopping = asyncio.ensure_future(current.stopping.wait())
            await asyncio.wait({request, current.exited, stopping},
                               return_when=asyncio.FIRST_COMPLETED)
            stopping.cancel()
            if not request.done():
                request.cancel()
                # The serving child stops on its own (it retired, or its listeners failed):
                # the server stops with it, refusing new clients from now on.
                self.stopping = True
                self.close_listeners()
                break
            if request.result() == "stop":
                break
            # The SIGHUPs that came during the previous reload ask for this one only.
            while not self.requests.empty():
                if self.requests.get_nowait() == "stop":
                    break
            if self.stopping:
                break
            current = await self.reload(current)
        # Every child drains to its end; the one that served last gives the status.
        for child in list(self.children):
            await child.exited
        self.close_listeners()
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
        current.signal(signal.SIGHUP)
        _log.info("reloaded: %s now served by server process %d", self.app, fresh.proc.pid)
        return fresh

    def config_for_banner(self) -> Config:
        config = Config(**self.config)
        config.bind = [listener.entry for listener in self.listeners]
        config._bind_fd_is_unix = [listener.is_unix for listener in self.listeners]
        return config


def supervise(app: str, config: Config, listeners: Sequence[Listener], *, loop: str = "auto") -> int:
    """Serves `app` ("module:attribute") on `listeners` from child processes until a signal
    stops the server; returns the exit status."""
    supervisor = _Supervisor(app, config, listeners, loop)
    try:
        return asyncio.run(supervisor.run())
    finally:
        os.close(supervisor.lifeline_w)
        os.close(supervisor.lifeline_r)


def child_main() -> None:
    """The server process: `python -c ... PLAN` as `_Supervisor.spawn` starts it."""
    from velmor import server

    # Until the server's loop takes the signals over, one that arrives is kept for it.
    server._hold_early_signals()
    plan = json.loads(sys.argv[1])
    if plan["path"] not in sys.path:
        sys.path.insert(0, plan["path"])
    status_fd, lifeline_fd = plan["status_fd"], plan["lifeline_fd"]
    # Nothing that the application starts should hold these.
    for fd in (status_fd, lifeline_fd, *(entry[0] for entry in plan["listeners"])):
        os.set_inheritable(fd, False)
    import socket

    listeners = [Listener(socket.socket(fileno=fd), entry, is_unix=is_unix, from_fd=True)
                 for fd, entry, is_unix in plan["listeners"]]
    from velmor.__main__ import run_server

    sys.exit(run_server(lambda: server.serve_supervised(
        plan["app"], Config(**plan["config"]), listeners, loop=plan["loop"],
        status_fd=status_fd, lifeline_fd=lifeline_fd)))
