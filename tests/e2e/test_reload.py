"""A reload (SIGHUP) serves what a fresh start would, from the process that was signalled,
without refusing or losing a request; and the server says what it does when it stops and
reloads. The signals may reach the `velmor` command or its serving process: a SIGHUP to
either reloads, and a serving process that ends unasked ends the command with a failure."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect as ws_connect

from conftest import ServerProcess, get, read_response, recv_until_closed

REPO = Path(__file__).resolve().parents[2]

APP_MODULE = """
import asyncio
import os

import helper


async def app(scope, receive, send):
    await receive()
    if scope["path"] == "/wait":
        # Answers once the test creates the file named in the query, and says that it
        # waits with a file of that name and ".taken".
        release = scope["query_string"].decode()
        open(release + ".taken", "w").close()
        while not os.path.exists(release):
            await asyncio.sleep(0.02)
    body = f"{helper.VERSION} {os.getpid()} {os.getppid()}".encode()
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": body})
"""


def _answer(server: ServerProcess) -> tuple[str, int, int]:
    with server.connect() as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = recv_until_closed(sock)
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), reply
    version, pid, parent = body.decode().split()
    return version, int(pid), int(parent)


def _until(predicate, what: str, timeout: float = 15.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, f"no {what} in time"
        time.sleep(0.05)


@pytest.fixture
def helper_app(tmp_path):
    """An application module that imports a helper module, both in tmp_path."""
    (tmp_path / "app_main.py").write_text(APP_MODULE)
    helper = tmp_path / "helper.py"
    helper.write_text("VERSION = 'v1'\n")
    # Bytecode of an edited module written within the same second would be taken for current.
    server = ServerProcess("app_main:app", "--timeout-graceful-shutdown", "5", cwd=tmp_path,
                           env={"PYTHONDONTWRITEBYTECODE": "1"})
    try:
        yield server, helper
    finally:
        server.kill()


def test_reload_serves_an_edited_imported_module_from_the_same_process_losing_nothing(helper_app):
    server, helper = helper_app
    version, first_pid, parent = _answer(server)
    assert (version, parent) == ("v1", server.proc.pid)

    failures: list[str] = []
    versions: set[str] = set()
    running = threading.Event()
    running.set()

    def client():
        # One request per connection, without a pause, all through the reload.
        while running.is_set():
            try:
                versions.add(_answer(server)[0])
            except (OSError, AssertionError, ValueError) as exc:
                failures.append(repr(exc))

    threads = [threading.Thread(target=client) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        time.sleep(0.3)
        helper.write_text("VERSION = 'v2'\n")
        server.proc.send_signal(signal.SIGHUP)
        _until(lambda: "v2" in versions, "answer of the edited module")
        time.sleep(0.3)
    finally:
        running.clear()
        for thread in threads:
            thread.join(timeout=10)
    assert failures == []
    assert versions == {"v1", "v2"}
    # The signalled process still runs the server: a new server process of its own answers.
    version, pid, parent = _answer(server)
    assert (version, parent) == ("v2", server.proc.pid) and pid != first_pid
    assert server.proc.poll() is None
    server.wait_for(lambda line: "INFO velmor: reloading: starting a new server process for app_main:app" in line)
    server.wait_for(lambda line: f"INFO velmor: reloaded: app_main:app now served by server process {pid}" in line)
    # The previous server process drains, ends, and says so.
    server.wait_for(lambda line: f"previous server process {first_pid} finished draining" in line)
    _until(lambda: _ended(first_pid), "end of the previous server process")
    assert server.stop(signal.SIGTERM) == 0


def test_broken_helper_keeps_the_previous_app_and_sigterm_after_a_reload_stops_everything(helper_app):
    server, helper = helper_app
    helper.write_text("VERSION = undefined_name\n")
    server.proc.send_signal(signal.SIGHUP)
    server.wait_for(lambda line: "ERROR velmor: reload failed, still serving the previous application" in line)
    assert any(line.startswith("NameError: name 'undefined_name' is not defined") for line in server.lines)
    assert any("Traceback (most recent call last)" in line for line in server.lines)
    assert _answer(server)[0] == "v1"

    # A mended helper reloads while the previous process still works on a request.
    helper.write_text("VERSION = 'v3'\n")
    old_pid = server.serving_pid
    release = helper.parent / "release"
    held = server.connect()
    held.sendall(f"GET /wait?{release} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    time.sleep(0.2)  # taken by the previous process
    server.proc.send_signal(signal.SIGHUP)
    _until(lambda: _answer(server)[0] == "v3", "answer of the mended module")
    pids = [old_pid, server.serving_pid]
    # SIGTERM now: both processes stop gracefully, the request in progress is answered.
    server.proc.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    release.touch()
    reply = get_reply(held)
    assert reply.status == 200 and reply.body.startswith(b"v1 %d " % old_pid)
    held.close()
    assert server.proc.wait(timeout=20) == 0
    for pid in pids:
        _until(lambda: _ended(pid), f"end of server process {pid}")


def get_reply(sock):
    sock.settimeout(10)
    return read_response(sock)


# The line a drain begins with, logged once the connections can see it.
DRAIN_STARTS = [
    ("SIGHUP", signal.SIGHUP, "INFO velmor: previous server process {} draining: "),
    ("SIGTERM", signal.SIGTERM, "INFO velmor: shutting down: "),
]


@pytest.mark.parametrize("sig,line", [d[1:] for d in DRAIN_STARTS], ids=[d[0] for d in DRAIN_STARTS])
def test_a_request_running_when_a_drain_begins_is_answered_with_close(helper_app, sig, line):
    # A kept-alive client's request in progress: its answer must tell it that the
    # connection closes, or it sends its next request there and loses it.
    server, helper = helper_app
    release = helper.parent / "release"
    old_pid = server.serving_pid
    with server.connect() as held:
        held.sendall(f"GET /wait?{release} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        _until(lambda: Path(f"{release}.taken").exists(), "the request at the application")
        server.proc.send_signal(sig)
        server.wait_for(lambda logged: logged.startswith(line.format(old_pid)), timeout=20)
        release.touch()
        reply = get_reply(held)
        assert reply.status == 200 and reply.body.startswith(b"v1 %d " % old_pid)
        assert reply.headers.get(b"connection") == b"close", reply.headers
        assert recv_until_closed(held) == b""
    _until(lambda: _ended(old_pid), "end of the drained server process")


def test_the_django_example_reloads(server_factory):
    server = server_factory("examples.django_app:app", cwd=REPO)
    with server.connect() as sock:
        assert get(sock).status == 200
    first = server.serving_pid
    server.proc.send_signal(signal.SIGHUP)
    server.wait_for(lambda line: "reloaded: examples.django_app:app now served by server process" in line)
    assert server.serving_pid != first
    with server.connect() as sock:
        assert get(sock).status == 200
    assert not any("reload failed" in line for line in server.lines)
    assert server.stop() == 0


def test_an_open_websocket_gets_1012_on_reload(server_factory):
    server = server_factory("apps.ws_echo:app")
    with ws_connect(f"ws://127.0.0.1:{server.port}/", open_timeout=5, close_timeout=5) as ws:
        ws.send("before")
        assert ws.recv(timeout=5) == "before"
        server.proc.send_signal(signal.SIGHUP)
        with pytest.raises(ConnectionClosed) as closed:
            while True:
                ws.recv(timeout=10)
        assert closed.value.rcvd is not None and closed.value.rcvd.code == 1012
    # The fresh process serves the next session.
    with ws_connect(f"ws://127.0.0.1:{server.port}/", open_timeout=5) as ws:
        ws.send("after")
        assert ws.recv(timeout=5) == "after"
    assert server.stop() == 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_stop_lines_and_the_count_cut_at_the_deadline(server_factory, sig):
    server = server_factory("apps.download:app", "--timeout-graceful-shutdown", "1")
    # A client that says nothing, and downloads the client does not read over HTTP/1.1 and
    # HTTP/2: none can end before the deadline.
    silent = server.connect()
    stuck = server.connect()
    stuck.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert stuck.recv(12) == b"HTTP/1.1 200"
    stuck_h2 = server.connect()
    h2conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    h2conn.initiate_connection()
    h2conn.send_headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "http"),
                            (":authority", "x")], end_stream=True)
    stuck_h2.sendall(h2conn.data_to_send())
    while not any(isinstance(e, h2.events.ResponseReceived)
                  for e in h2conn.receive_data(stuck_h2.recv(65536))):
        pass
    server.proc.send_signal(sig)
    server.wait_for(lambda line: line == "INFO velmor: shutting down: 3 connections open, "
                                         "waiting up to 1s for them to finish")
    server.wait_for(lambda line: line == "WARNING velmor: graceful shutdown deadline (1s) "
                                         "passed: 3 connections cut")
    server.wait_for(lambda line: line == "INFO velmor: shutdown complete")
    assert server.proc.wait(timeout=15) == 0
    for sock in (silent, stuck, stuck_h2):
        sock.close()


def test_a_stop_with_nothing_to_cut_logs_no_cut(server_factory):
    server = server_factory("apps.basic:app")
    with server.connect() as sock:
        # The server ends the connection itself, so it is over (or ending) before the stop.
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert recv_until_closed(sock).startswith(b"HTTP/1.1 200 ")
    assert server.stop(signal.SIGINT) == 0
    logged = [line for line in server.lines if " velmor: " in line]
    # A loaded server may still count the connection that is closing as open; either way it
    # has nothing to cut, so no cut is logged.
    assert logged[0] in (
        f"INFO velmor: shutting down: {n} connections open, waiting up to 30s for them to finish"
        for n in (0, 1))
    assert logged[1:] == ["INFO velmor: shutdown complete"]


def test_retiring_after_max_requests_still_ends_the_server(server_factory):
    server = server_factory("apps.basic:app", "--max-requests", "2")
    for _ in range(2):
        with server.connect() as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            recv_until_closed(sock)
    assert server.proc.wait(timeout=15) == 0
    assert "INFO velmor: served 2 requests (--max-requests): retiring" in server.lines
    assert server.server_pids() == []


def _cmdline(pid: int) -> bytes:
    return Path(f"/proc/{pid}/cmdline").read_bytes()


def test_sighup_to_the_serving_process_reloads_and_the_service_stays_up(helper_app):
    server, helper = helper_app
    version, first_pid, _ = _answer(server)
    assert version == "v1"
    # What `ps` and `top` show: a short readable line, not the configuration.
    cmdline = _cmdline(first_pid)
    assert len(cmdline) < 300 and cmdline.split(b"\0")[0] == b"velmor: server app_main:app", cmdline
    helper.write_text("VERSION = 'v2'\n")
    os.kill(first_pid, signal.SIGHUP)
    line = server.wait_for(lambda line: "INFO velmor: reloaded: app_main:app now served by" in line)
    fresh = int(line.rsplit(" ", 1)[1])
    assert fresh != first_pid
    # The previous process may take a last client before it stops accepting.
    version, pid, parent = _until(lambda: (reply := _answer(server))[1] == fresh and reply,
                                  "an answer of the fresh server process")
    assert (version, parent) == ("v2", server.proc.pid)
    server.wait_for(lambda line: f"previous server process {first_pid} finished draining" in line)
    _until(lambda: _ended(first_pid), "end of the previous server process")
    # The service stays up, and the fresh process goes on serving.
    time.sleep(0.3)
    assert server.proc.poll() is None
    assert _answer(server)[1] == fresh
    assert len(_cmdline(fresh)) < 300
    assert server.stop(signal.SIGTERM) == 0
    assert not any("ERROR" in line for line in server.lines), server.lines


def test_sighup_to_the_serving_process_during_a_reload_is_one_more_reload(helper_app):
    server, helper = helper_app
    first_pid = _answer(server)[1]
    # Each fresh process takes a while to import: the second SIGHUP comes while the first
    # reload is under way.
    helper.write_text("import time\ntime.sleep(1.5)\nVERSION = 'v2'\n")
    server.proc.send_signal(signal.SIGHUP)
    _until(lambda: len(server.server_pids()) == 2, "the fresh server process")
    os.kill(first_pid, signal.SIGHUP)
    reloaded = "INFO velmor: reloaded: app_main:app now served by server process "
    second = server.wait_for(lambda line: reloaded in line)
    third = server.wait_for(lambda line: reloaded in line and line != second, timeout=20)
    last = int(third.rsplit(" ", 1)[1])
    assert last != int(second.rsplit(" ", 1)[1])
    version, _, _ = _until(lambda: (reply := _answer(server))[1] == last and reply,
                           "an answer of the last server process")
    assert version == "v2"
    assert server.proc.poll() is None
    assert server.stop(signal.SIGTERM) == 0
    assert sum(reloaded in line for line in server.lines) == 2


CRASH_APP = """
import os


async def app(scope, receive, send):
    await receive()
    os._exit(int(scope["query_string"]))
"""


def _crash_by_kill(server: ServerProcess) -> None:
    os.kill(server.serving_pid, signal.SIGKILL)


def _crash_by_exit(status: int):
    def crash(server: ServerProcess) -> None:
        with server.connect() as sock:
            sock.sendall(f"GET /?{status} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert recv_until_closed(sock, timeout=10) == b""
    return crash


# How a serving process ends unasked, what the command logs, and its own exit status: never
# 0, so that a process manager restarts the service.
UNASKED_ENDS = [
    ("kill -9", _crash_by_kill, "killed by SIGKILL", 128 + signal.SIGKILL),
    ("exit status 3", _crash_by_exit(3), "exit status 3", 3),
    ("exit status 0", _crash_by_exit(0), "exit status 0", 1),
]


@pytest.mark.parametrize("crash,described,status", [u[1:] for u in UNASKED_ENDS],
                         ids=[u[0] for u in UNASKED_ENDS])
def test_a_serving_process_that_ends_unasked_ends_the_command_with_a_failure(
        server_factory, tmp_path, crash, described, status):
    (tmp_path / "crash_app.py").write_text(CRASH_APP)
    server = server_factory("crash_app:app", cwd=tmp_path)
    pid = server.serving_pid
    crash(server)
    assert server.proc.wait(timeout=15) == status
    assert (f"ERROR velmor: server process {pid} ended without being told to ({described}): "
            "stopping") in server.lines
    assert server.server_pids() == []


# A process manager may signal the whole group (the command and its serving process), or a
# user the serving process alone: either way SIGINT and SIGTERM stop the service gracefully.
STOP_TARGETS = [
    ("SIGTERM to the server process", signal.SIGTERM, ("server",)),
    ("SIGINT to the server process", signal.SIGINT, ("server",)),
    ("SIGTERM to both", signal.SIGTERM, ("server", "command")),
]


@pytest.mark.parametrize("sig,targets", [t[1:] for t in STOP_TARGETS], ids=[t[0] for t in STOP_TARGETS])
def test_a_stop_signal_to_the_serving_process_stops_the_service_gracefully(server_factory, sig, targets):
    server = server_factory("apps.hold:app")
    pid = server.serving_pid
    with server.connect() as held:
        held.sendall(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
        assert held.recv(12) == b"HTTP/1.1 200"
        for target in targets:
            os.kill(pid if target == "server" else server.proc.pid, sig)
        server.wait_for(lambda line: line.startswith("INFO velmor: shutting down: "))
        # Graceful: the open request holds both processes until its client leaves.
        time.sleep(0.3)
        assert server.proc.poll() is None
    assert server.proc.wait(timeout=15) == 0
    assert not any("ERROR" in line for line in server.lines), server.lines


HANGING_IMPORT = """
import time

time.sleep(60)


async def app(scope, receive, send):
    pass
"""


def test_a_stop_during_a_hanging_import_ends_at_once(tmp_path):
    (tmp_path / "hanging_app.py").write_text(HANGING_IMPORT)
    server = ServerProcess("hanging_app:app", cwd=tmp_path, wait_listening=False)
    try:
        pid = _until(lambda: server.server_pids() and server.server_pids()[0], "the server process")
        # Once it has its plan (it names itself then), the process imports the application.
        _until(lambda: _cmdline(pid).startswith(b"velmor: server "), "the server process's title")
        server.proc.send_signal(signal.SIGTERM)
        assert server.proc.wait(timeout=10) == 0
        _until(lambda: _ended(pid), "end of the server process")
    finally:
        server.kill()


def test_the_server_process_ends_with_a_killed_command(server_factory):
    # Nobody would be left to pass on its status or to stop it.
    server = server_factory("apps.basic:app")
    serving = server.serving_pid
    server.proc.kill()
    server.proc.wait()
    _until(lambda: _ended(serving), "end of the orphaned server process")


def _ended(pid: int) -> bool:
    """Gone, or a zombie that nobody has reaped yet."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return text[text.rindex(")") + 2:].startswith("Z")


PROGRAMMATIC = """
import sys
from velmor import Config
from velmor.server import serve
from velmor.sockets import open_tcp

listener = open_tcp("127.0.0.1", 0)
print(listener.sock.getsockname()[1], flush=True)
serve("apps.basic:app", Config(), [listener])
"""


def test_the_programmatic_entry_serves_in_process_and_reloads_its_module(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parent), NO_COLOR="1")
    proc = subprocess.Popen([sys.executable, "-c", PROGRAMMATIC], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, text=True)
    try:
        port = int(proc.stdout.readline())
        for sig in (signal.SIGHUP, signal.SIGTERM):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                assert get(sock).status == 200
            proc.send_signal(sig)
            if sig == signal.SIGHUP:
                while "reloaded: now serving apps.basic:app" not in (line := proc.stderr.readline()):
                    assert line, "no reload line"
        assert proc.wait(timeout=15) == 0
        rest = proc.stderr.read()
        assert "INFO velmor: shutdown complete" in rest
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
