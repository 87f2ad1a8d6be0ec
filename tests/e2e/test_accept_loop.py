"""The accept loop and the connection handshake: connection limits, listener rotation,
protocol detection, the handshake deadline and running out of descriptors."""

from __future__ import annotations

import asyncio
import os
import selectors
import socket
import sys
import time

import pytest

from apps.basic import app
from conftest import get, recv_until_closed, scope_of
from inprocess import (InProcessServer, config_for, exchange, listening_socket, open_client, read_head,
                       read_until_closed, run_async)
from velmor import _lib

# An HTTP/2 GOAWAY frame: last stream 0, PROTOCOL_ERROR, no debug data (RFC 9113 §6.8).
GOAWAY = bytes.fromhex("000008" "07" "00" "00000000" "00000000" "00000001")
HANDSHAKE_TIMEOUT = 0.4
# The deadline of the handshakes that must end before it: long enough that a loaded machine
# still tells "at once" from "at the deadline".
LONG_HANDSHAKE_TIMEOUT = 10.0


async def served(reader: asyncio.StreamReader, timeout: float) -> bool:
    """Whether a response head arrives within `timeout`."""
    try:
        await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    except asyncio.TimeoutError:
        return False
    return True


def test_limit_connections_holds_the_next_client_in_the_backlog():
    async def body():
        server = InProcessServer(app, limit_connections=1, timeout_keep_alive=30)
        try:
            first_r, first_w = await open_client(server.port)
            first_w.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert await served(first_r, 5)
            second_r, second_w = await open_client(server.port)  # the kernel completes it
            second_w.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert not await served(second_r, 0.3)
            first_w.close()
            assert await served(second_r, 5)
            second_w.close()
            server.stop()
            assert await server.finished() is None
        finally:
            await server.close()

    run_async(body)


def test_two_listeners_are_served_in_turn():
    # One connection at a time: clients wait in both backlogs, and each accept starts with
    # the listener after the one that accepted last.
    async def body():
        server = InProcessServer(app, listeners=2, limit_connections=1, timeout_keep_alive=30)

        async def queue(index):
            r, w = await open_client(server.ports[index])  # in the backlog once connected
            w.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            return r, w

        try:
            current = await queue(0)
            assert await served(current[0], 5)  # accepted from listener 0
            waiting = {0: await queue(0), 1: await queue(1)}
            for expected in (1, 0, 1, 0):
                current[1].close()
                current = waiting.pop(expected)
                assert await served(current[0], 5), f"listener {expected} was not next"
                waiting[expected] = await queue(expected)  # both backlogs stay non-empty
                for other_r, _ in waiting.values():
                    assert not await served(other_r, 0.05)
            current[1].close()
            for _, w in waiting.values():
                w.close()
            server.stop()
            assert await server.finished() is None
        finally:
            await server.close()

    run_async(body)


def test_failing_accept_ends_the_run_and_cuts_open_connections():
    async def body():
        listener = listening_socket()
        config = config_for([listener], timeout_keep_alive=30)
        trigger = asyncio.get_running_loop().create_future()
        run = _lib.serve_fds(app, [os.dup(listener.fileno())], config, trigger, None)
        try:
            reader, writer = await open_client(listener.getsockname()[1])
            writer.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            await read_head(reader)
            listener.shutdown(socket.SHUT_RDWR)  # the listener stops listening: accept fails
            with pytest.raises(RuntimeError, match=r"^Invalid argument \(os error 22\)$"):
                await asyncio.wait_for(run, 5)
            assert await read_until_closed(reader) == b"hello"
            writer.close()
        finally:
            listener.close()

    run_async(body)


def test_huge_timeouts_act_as_none():
    async def body():
        server = InProcessServer(app, timeout_handshake=1e18, timeout_request_header=1e18,
                                 timeout_keep_alive=2.0**63, timeout_request_body_idle=1.8e19)
        try:
            reader, writer = await open_client(server.port)
            for _ in range(2):
                writer.write(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n")
                await asyncio.sleep(0.05)
                writer.write(b"z")
                assert (await read_head(reader)).startswith(b"HTTP/1.1 200 ")
                assert await reader.readexactly(1) == b"z"
            writer.close()
        finally:
            await server.close()

    run_async(body)


def test_inherited_descriptors_and_a_wildcard_host(server_factory, tmp_path):
    tcp = socket.create_server(("127.0.0.1", 0))
    unix = socket.socket(socket.AF_UNIX)
    unix.bind(str(tmp_path / "fd.sock"))
    unix.listen()
    with tcp, unix:
        server = server_factory("apps.scope_echo:app", "--host", "0.0.0.0", "--port", "0",
                                "--fd", str(tcp.fileno()), "--fd", str(unix.fileno()))
        banner = server.lines[1:4]
        assert banner == [f"Listening on http://0.0.0.0:{server.port}",
                          " " * 13 + f"fd://{tcp.fileno()}", " " * 13 + f"fd://{unix.fileno()}"]
        request = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        with socket.create_connection(("127.0.0.1", server.port)) as sock:
            sock.sendall(request)
            # The wildcard listener reports the concrete address it was reached on.
            assert scope_of(recv_until_closed(sock))["server"] == ["127.0.0.1", server.port]
        with socket.create_connection(tcp.getsockname()) as sock:
            sock.sendall(request)
            assert scope_of(recv_until_closed(sock))["server"] == ["127.0.0.1", tcp.getsockname()[1]]
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(str(tmp_path / "fd.sock"))
            sock.sendall(request)
            scope = scope_of(recv_until_closed(sock))
        # A Unix listener from a descriptor has no name: the first bind entry stands in.
        assert (scope["server"], scope["client"]) == (["0.0.0.0", server.port], "<absent>")
        assert server.stop() == 0


ON, OFF = {}, {"http1": False}
V1, V2 = {"proxy_protocol": "v1"}, {"proxy_protocol": "v2"}
PROXY_V1 = b"PROXY TCP4 192.0.2.1 198.51.100.2 40000 443\r\n"
WRONG_PREFACE = b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"

HANDSHAKES = [
    # (case, settings, bytes sent, half-close after sending, expected output, closed by the deadline)
    ("silent client", ON, b"", False, b"", True),
    ("closed before any byte", ON, b"", True, b"", False),
    ("closed after PR", ON, b"PR", True, b"", False),
    ("closed inside the preface", ON, b"PRI * HTTP/2.0\r\n", True, b"", False),
    ("wrong preface with http1", ON, WRONG_PREFACE, False, GOAWAY, False),
    ("http1 off, HTTP/1.1 request", OFF, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", False, GOAWAY, False),
    ("http1 off, wrong preface", OFF, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r", False, GOAWAY, False),
    ("http1 off, short HTTP/1.1 request", OFF, b"GET / HTTP/1.0\r\n\r\n", False, GOAWAY, False),
    ("http1 off, one byte of HTTP/1.1", OFF, b"G", False, GOAWAY, False),
    ("http1 off, 10 preface bytes then silence", OFF, b"PRI * HTTP", False, b"", True),
    ("http1 off, 10 preface bytes then close", OFF, b"PRI * HTTP", True, b"", False),
    ("PROXY v1 cut short, then silence", V1, PROXY_V1[:20], False, b"", True),
    ("PROXY v1, then silence", V1, PROXY_V1, False, b"", True),
    ("PROXY v1, then a wrong preface", V1, PROXY_V1 + WRONG_PREFACE, False, GOAWAY, False),
    ("PROXY v2 cut short, then silence", V2, b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c", False, b"", True),
]


@pytest.mark.parametrize("settings,sent,half_close,expected,by_deadline", [h[1:] for h in HANDSHAKES],
                         ids=[h[0] for h in HANDSHAKES])
def test_handshake_outcomes(settings, sent, half_close, expected, by_deadline):
    async def body():
        deadline = HANDSHAKE_TIMEOUT if by_deadline else LONG_HANDSHAKE_TIMEOUT
        server = InProcessServer(app, timeout_handshake=deadline, **settings)
        try:
            reader, writer = await open_client(server.port)
            started = time.monotonic()
            writer.write(sent)
            if half_close:
                writer.write_eof()
            assert await read_until_closed(reader, timeout=2 * LONG_HANDSHAKE_TIMEOUT) == expected
            elapsed = time.monotonic() - started
            if by_deadline:
                assert elapsed >= HANDSHAKE_TIMEOUT - 0.05
            else:
                assert elapsed < LONG_HANDSHAKE_TIMEOUT / 2
            writer.close()
            if settings is ON:  # the server itself is unaffected
                assert await exchange(server.port) == (200, b"hello")
        finally:
            await server.close()

    run_async(body)


@pytest.mark.parametrize("http1", [True, False], ids=["http1 on", "http1 off"])
def test_wrong_preface_byte_by_byte_gets_goaway(http1):
    async def body():
        server = InProcessServer(app, http1=http1, timeout_handshake=5)
        try:
            reader, writer = await open_client(server.port)
            for byte in b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r":
                writer.write(bytes([byte]))
                await writer.drain()
                await asyncio.sleep(0.002)
            assert await read_until_closed(reader) == GOAWAY
            writer.close()
        finally:
            await server.close()

    run_async(body)


def test_short_request_starting_with_p_is_answered_without_waiting():
    # Shorter than the HTTP/2 preface, from a client that then waits: decided at "PU".
    async def body():
        server = InProcessServer(app, timeout_handshake=30)
        try:
            reader, writer = await open_client(server.port)
            writer.write(b"PUT / HTTP/1.1\r\n\r\n")  # no Host: refused by the HTTP/1.1 handler
            data = await read_until_closed(reader)
            assert data is not None and data.startswith(b"HTTP/1.1 400 "), data
            writer.close()
        finally:
            await server.close()

    run_async(body)


def test_request_starting_with_p_is_http1():
    async def body():
        server = InProcessServer(app, timeout_handshake=HANDSHAKE_TIMEOUT)
        try:
            reader, writer = await open_client(server.port)
            writer.write(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                         b"Connection: close\r\n\r\nhi")
            data = await read_until_closed(reader)
            assert data.startswith(b"HTTP/1.1 200 ") and data.endswith(b"\r\n\r\nhi")
            writer.close()
        finally:
            await server.close()

    run_async(body)


# A wrapper that lowers the descriptor limit of the server process before it starts.
LOW_FD_LAUNCHER = [
    sys.executable, "-c",
    "import resource, sys; resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256)); "
    "from velmor.__main__ import main; sys.exit(main(sys.argv[1:]))",
]


def settled_fd_count(pid: int, floor: int) -> int:
    """The process's count of open descriptors once it has reached `floor` and stopped growing
    for a while (or what it is after 30 s)."""
    deadline = time.monotonic() + 30
    last = len(os.listdir(f"/proc/{pid}/fd"))
    while True:
        time.sleep(0.5)
        now = len(os.listdir(f"/proc/{pid}/fd"))
        if (now == last and now >= floor) or time.monotonic() > deadline:
            return now
        last = now


def test_running_out_of_descriptors_does_not_end_the_server(server_factory):
    server = server_factory("apps.basic:app", "--limit-connections", "0", "--no-access-log",
                            launcher=LOW_FD_LAUNCHER)
    clients = []
    try:
        for _ in range(2000):
            clients.append(socket.create_connection((server.host, server.port), timeout=5))
        # The server has taken all its descriptors allow, and lives on.
        assert settled_fd_count(server.serving_pid, 250) >= 250
        assert server.proc.poll() is None
    finally:
        for sock in clients:
            sock.close()
    deadline = time.monotonic() + 10
    while True:
        try:
            with server.connect(timeout=2) as sock:
                assert get(sock).body == b"hello"
            break
        except (OSError, AssertionError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    assert server.proc.poll() is None
    assert server.stop() == 0


SHORT_REQUEST_BURSTS = [
    ("http1 on", (), b"PUT / HTTP/1.0\r\n\r\n"),
    ("http1 off", ("--no-http1",), b"GET / HTTP/1.0\r\n\r\n"),
]


@pytest.mark.parametrize("args,request_bytes", [b[1:] for b in SHORT_REQUEST_BURSTS],
                         ids=[b[0] for b in SHORT_REQUEST_BURSTS])
def test_burst_of_short_requests_past_the_descriptor_limit_is_worked_off(server_factory, args,
                                                                          request_bytes):
    # Eight times as many clients as the server has descriptors, each sending a request
    # shorter than the HTTP/2 preface and closing only once the server has closed (as nc
    # does). Each must be answered on what it sent: one left for the handshake deadline
    # (a minute here) would hold a descriptor and leave the clients behind it waiting.
    server = server_factory("apps.basic:app", "--no-access-log", "--timeout-handshake", "60", *args,
                            launcher=LOW_FD_LAUNCHER)
    waiting = selectors.DefaultSelector()
    try:
        for _ in range(2000):
            sock = socket.create_connection((server.host, server.port), timeout=5)
            sock.sendall(request_bytes)
            sock.setblocking(False)
            waiting.register(sock, selectors.EVENT_READ)
        deadline = time.monotonic() + 30
        while waiting.get_map():
            for key, _ in waiting.select(timeout=0.5):
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    waiting.unregister(key.fileobj)
                    key.fileobj.close()
            assert time.monotonic() < deadline, f"{len(waiting.get_map())} clients still wait"
    finally:
        for key in list(waiting.get_map().values()):
            key.fileobj.close()
        waiting.close()
    assert server.proc.poll() is None
    assert server.stop() == 0


def _network_thread_ticks(pid: int) -> dict[str, int]:
    """CPU ticks (user + system) of each network thread of process `pid`, by thread name."""
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        if name.startswith("velmor-net-"):
            fields = text[text.rindex(")") + 2:].split()
            ticks[name] = int(fields[11]) + int(fields[12])  # utime, stime
    return ticks


def _download_whole(sock: socket.socket) -> int:
    """Reads one chunked response from `sock` up to its last chunk; returns the bytes read."""
    total = 0
    tail = b""
    while not tail.endswith(b"\r\n0\r\n\r\n"):
        data = sock.recv(1 << 20)
        assert data, "the server closed the download"
        total += len(data)
        tail = (tail + data)[-16:]
    return total


@pytest.mark.parametrize("threads,uds", [(2, False), (4, False), (4, True)],
                         ids=["2 threads", "4 threads", "4 threads beside a unix listener"])
def test_connections_arriving_one_at_a_time_use_every_network_thread(server_factory, tmp_path,
                                                                     threads, uds):
    # Each connection arrives alone, so each pass of the accept loop takes it and then finds
    # the listeners empty; the rotation must move on once per connection, not once per try
    # (nor once per listener tried). A connection lives on its thread, so the CPU of the
    # download it carries shows where it went: two downloads per thread, and every thread
    # works.
    args = ["--runtime-threads", str(threads), "--no-access-log"]
    if uds:
        args += ["--port", "0", "--uds", str(tmp_path / "s.sock")]
    server = server_factory("apps.download:app", *args)
    # Each thread names itself once it runs, which on a busy machine may come after the
    # banner.
    deadline = time.monotonic() + 10
    while len(before := _network_thread_ticks(server.serving_pid)) < threads:
        assert time.monotonic() < deadline, f"network threads: {sorted(before)}"
        time.sleep(0.05)
    assert len(before) == threads
    opened = []
    try:
        for _ in range(2 * threads):
            sock = server.connect(timeout=30)
            opened.append(sock)  # kept open: the next one must not take its place
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert _download_whole(sock) > 256 * 1024 * 1024
        after = _network_thread_ticks(server.serving_pid)
    finally:
        for sock in opened:
            sock.close()
    used = {name: after[name] - before[name] for name in before}
    total = sum(used.values())
    assert total > 0
    # Evenly spread, each thread carries 1/threads of the work; one skipped carries none.
    idle = [name for name, t in used.items() if t < total / (4 * threads)]
    assert not idle, f"threads that carried no download: {idle} of {used}"
