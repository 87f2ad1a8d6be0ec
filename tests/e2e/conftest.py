"""Fixtures that start the real server (the installed `velmor` package) in a subprocess."""

from __future__ import annotations

import ast
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import h11
import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
LISTEN_RE = re.compile(r"Listening on http://(\[[^\]]+\]|[^:]+):(\d+)")


APP_ERROR_PREFIX = "ERROR velmor.error: "  # the default handler's format
# The first line of a "velmor.error" record in the default format or an application's own.
_APP_ERROR_HEAD = re.compile(r".*\bERROR\b.*\bvelmor\.error\b")
# Lines a printed traceback is made of, besides the exception's own last line.
_TRACEBACK_LINE = re.compile(r"(Traceback \(most recent call last\):|\s|During handling of the above"
                             r"|The above exception was the direct cause|$)")
_EXCEPTION_LINE = re.compile(r"[A-Za-z_][\w.]*(: .*)?$")


def app_error_records(lines: list[str]) -> list[bool]:
    """For each line, whether it belongs to a record of the "velmor.error" logger: its first
    line, then a traceback up to and including the exception line that ends it."""
    flags = []
    state = "out"  # out | head (the record's first line seen) | tb (inside its traceback)
    for line in lines:
        if _APP_ERROR_HEAD.match(line):
            state = "head"
        elif state == "head" and line.startswith("Traceback (most recent call last):"):
            state = "tb"
        elif state == "head" and _EXCEPTION_LINE.match(line):
            state = "out"  # an error without a traceback: the type and message line
            flags.append(True)
            continue
        elif state == "tb" and _TRACEBACK_LINE.match(line):
            pass
        elif state == "tb" and _EXCEPTION_LINE.match(line):
            state = "chain"  # a chained traceback may follow
            flags.append(True)
            continue
        elif state == "chain" and (line == "" or line.startswith(("During handling", "The above exception"))):
            flags.append(True)
            continue
        elif state == "chain" and line.startswith("Traceback (most recent call last):"):
            state = "tb"
        else:
            state = "out"
        flags.append(state != "out")
    return flags


class ServerProcess:
    """One `python -m velmor` process; stderr is collected line by line."""

    def __init__(self, app: str, *args: str, env: dict | None = None, wait_listening: bool = True,
                 launcher: list[str] | None = None, cwd: Path = HERE):
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = os.pathsep.join([str(cwd), str(HERE), full_env.get("PYTHONPATH", "")])
        full_env.setdefault("NO_COLOR", "1")
        if env:
            full_env.update(env)
        # `launcher` replaces `python -m velmor`, e.g. with a wrapper that lowers a limit first.
        cmd = [*(launcher or [sys.executable, "-m", "velmor"]), app, *args]
        if not any(a in ("--port", "--uds", "--fd") or a.startswith("--port=") for a in args):
            cmd += ["--port", "0"]
        # VELMOR_E2E_LOOP=asyncio runs the suite on the plain asyncio loop instead of uvloop.
        if os.environ.get("VELMOR_E2E_LOOP") and "--loop" not in args:
            cmd += ["--loop", os.environ["VELMOR_E2E_LOOP"]]
        self.proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     env=full_env, cwd=str(cwd), pass_fds=self._pass_fds(args))
        self.lines: list[str] = []
        self._reports_taken: dict[str, int] = {}
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.host = "127.0.0.1"
        self.port = 0
        if wait_listening:
            line = self.wait_for(lambda l: "Listening on" in l, timeout=20)
            match = LISTEN_RE.search(re.sub(r"\x1b\[[0-9;]*m", "", line))  # colour may be on
            if match:
                self.host = match.group(1).strip("[]")
                self.port = int(match.group(2))
            self.wait_for(lambda l: l == "", timeout=5)  # the banner ends with an empty line

    @staticmethod
    def _pass_fds(args) -> tuple:
        fds = []
        for i, a in enumerate(args):
            if a == "--fd":
                fds.append(int(args[i + 1]))
        return tuple(fds)

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, predicate, timeout=10.0) -> str:
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                while seen < len(self.lines):
                    line = self.lines[seen]
                    seen += 1
                    if predicate(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and seen >= len(self.lines)):
                    raise AssertionError(f"server output did not match in time; got {self.lines!r}")
                self._cond.wait(min(remaining, 0.1))

    def report(self, key: str, timeout=5.0):
        """The next value an application reported with `apps.report(key, value)` (see
        apps/__init__.py); each report is returned once, so a key may be reused."""
        prefix = f"@@{key} "
        taken = self._reports_taken.setdefault(key, 0)
        seen = 0

        def nth(line):
            nonlocal seen
            if not line.startswith(prefix):
                return False
            seen += 1
            return seen > taken

        line = self.wait_for(nth, timeout=timeout)
        self._reports_taken[key] = taken + 1
        return ast.literal_eval(line[len(prefix):])

    def loop_errors(self) -> list[str]:
        """Lines that only the asyncio exception handler (or an unhandled error) prints.
        The tracebacks of application failures, which the server logs on purpose, are not
        among them."""
        markers = ("Traceback (most recent call last)", "exception was never retrieved",
                   "Exception in callback", "Unhandled error", "Fatal error")
        with self._cond:
            lines = list(self.lines)
        return [line for line, in_app_record in zip(lines, app_error_records(lines))
                if not in_app_record and any(m in line for m in markers)]

    def app_errors(self) -> list[list[str]]:
        """The application failures logged so far, each as the lines of its record."""
        with self._cond:
            lines = list(self.lines)
        records: list[list[str]] = []
        for line, in_record in zip(lines, app_error_records(lines)):
            if _APP_ERROR_HEAD.match(line):
                records.append([line])
            elif in_record:
                records[-1].append(line)
        return records

    def server_pids(self) -> list[int]:
        """The server processes of this `velmor` command (it serves from child processes),
        newest first."""
        pid = self.proc.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = [int(p) for p in f.read().split()]
        except OSError:
            return []

        def started(child: int) -> int:
            try:
                with open(f"/proc/{child}/stat") as f:
                    text = f.read()
            except OSError:
                return -1
            return int(text[text.rindex(")") + 2:].split()[19])  # field 22: start time

        return sorted(children, key=started, reverse=True)

    @property
    def serving_pid(self) -> int:
        """The process that serves (for its memory, descriptors and threads)."""
        pids = self.server_pids()
        assert pids, "the velmor command has no server process"
        return pids[0]

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def connect(self, timeout=5.0) -> socket.socket:
        return socket.create_connection((self.host, self.port), timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=15.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._reader.join(timeout=2)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class _Servers:
    """Starts servers and, when the test is over, stops them and checks that the asyncio
    loop's exception handler was never called (an unretrieved task exception, a failing
    callback): the bridge must never leave such errors behind."""

    def __init__(self):
        self.started: list[ServerProcess] = []

    def start(self, app: str = "apps.basic:app", *args: str, **kw) -> ServerProcess:
        server = ServerProcess(app, *args, **kw)
        self.started.append(server)
        return server

    def finish(self):
        errors = []
        for server in self.started:
            server.kill()
            server._reader.join(timeout=2)
            errors += server.loop_errors()
        assert not errors, f"the server's event loop reported errors: {errors}"


@pytest.fixture
def server_factory():
    servers = _Servers()
    yield servers.start
    servers.finish()


@pytest.fixture(scope="module")
def module_server_factory():
    """Like server_factory, for servers shared by the tests of one module."""
    servers = _Servers()
    yield servers.start
    servers.finish()


@dataclass
class Reply:
    status: int
    headers: dict[bytes, bytes]  # lower-case names; the last value of a repeated name
    body: bytes


def read_response(sock: socket.socket, method: str = "GET") -> Reply:
    """Reads one HTTP/1.1 response from `sock`."""
    conn = h11.Connection(h11.CLIENT)
    # h11 wants to see the request it answers; a stand-in with the same method will do.
    conn.send(h11.Request(method=method, target="/", headers=[("host", "x")]))
    conn.send(h11.EndOfMessage())
    response = None
    body = b""
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            conn.receive_data(sock.recv(65536))
            continue
        if isinstance(event, h11.Response):
            response = event
        elif isinstance(event, h11.Data):
            body += bytes(event.data)
        elif isinstance(event, (h11.EndOfMessage, h11.ConnectionClosed)):
            break
    return Reply(response.status_code, dict(response.headers), body)


def get(sock: socket.socket, path: str = "/", headers: str = "") -> Reply:
    """Sends a GET on a kept-alive connection and reads its response."""
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{headers}\r\n".encode())
    return read_response(sock)


def scope_of(response: bytes) -> dict:
    """The JSON body of a 200 response from apps.scope_echo."""
    head, _, body = response.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), response
    return json.loads(body)


def recv_until_closed(sock: socket.socket, timeout=5.0) -> bytes:
    """Everything the server sends until it closes; fails when it keeps the connection open."""
    sock.settimeout(timeout)
    chunks = []
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            break
        except socket.timeout:
            raise AssertionError(f"the server kept the connection open; got {b''.join(chunks)!r}") from None
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)
