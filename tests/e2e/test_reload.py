"""A reload (SIGHUP) serves what a fresh start would, from the process that was signalled,
without refusing or losing a request; and the server says what it does when it stops and
reloads."""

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
        # Answers once the test creates the file named in the query.
        while not os.path.exists(scope["query_string"].decode()):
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
