"""A client that leaves while its application receives nothing and the session's read-ahead
is full. The server has stopped reading the connection then, so the client's end of stream
or its reset waits behind bytes nobody reads; it must be noticed all the same, well before a
ping would tell (pings are ten minutes apart here), and the session must end as when a
client leaves a session that reads: the server lets go of the connection, and the
application is left with the messages it had not taken, then the disconnect. That holds
too for a client whose end cannot even be sent: its own system still holds bytes the server
had no room for, and its end waits behind them. Over HTTP/2 the same when the client's
connection ends or the client resets the session's stream."""

from __future__ import annotations

import os
import socket
import struct
import time

import pytest

from test_h2_websocket import Session, connected
from ws_peer import Frames, close_payload, frame, open_session

APP = "apps.h2_ws_probe:app"  # apps.ws_probe's sessions, over HTTP/2 too
# Pings so far apart that only the server's watch of a paused session can end it.
NO_PINGS = ("--websocket-ping-interval", "600", "--websocket-ping-timeout", "600")
DEADLINE = 10.0  # generous, and far below the first ping
QUEUE = 32  # messages the application's read-ahead holds
TEXT, BINARY = 1, 2
CLOSE_WAIT = 0x08


@pytest.fixture(scope="module")
def server(module_server_factory):
    # An application that outlives its session is stopped a second after its end.
    return module_server_factory(APP, *NO_PINGS, "--timeout-graceful-shutdown", "1",
                                 "--access-log")


def burst() -> bytes:
    """More than the read-ahead takes: 32 messages for the application, one parked, more
    behind them."""
    return b"".join(frame(TEXT, b"m%d" % i) for i in range(QUEUE + 8))


def tcp_row(inode: str) -> tuple[int, int, int] | None:
    """(state, bytes queued to send, bytes received and unread) of the IPv4 TCP socket."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[9] == inode:
                tx, rx = (int(n, 16) for n in fields[4].split(":"))
                return int(fields[3], 16), tx, rx
    return None


def server_inode(sock: socket.socket) -> str:
    """The inode of the server's end of the client's connection `sock`."""
    client = sock.getsockname()[1]
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = (int(a.split(":")[1], 16) for a in fields[1:3])
            if remote == client and local == sock.getpeername()[1]:
                return fields[9]
    raise AssertionError("no server socket for the client's connection")


def client_inode(sock: socket.socket) -> str:
    return os.readlink(f"/proc/self/fd/{sock.fileno()}")[len("socket:["):-1]


def holds(pid: int, inode: str) -> bool:
    target = f"socket:[{inode}]"
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                return True
        except OSError:
            pass
    return False


def eventually(check, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def leave(sock: socket.socket, reset: bool) -> None:
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        read_what_came(sock)  # a close that leaves bytes unread resets the connection
    sock.close()


def read_what_came(sock: socket.socket) -> None:
    """Reads whatever the server sent so far (a paused session's probes)."""
    sock.setblocking(False)
    try:
        while sock.recv(65536):
            pass
    except BlockingIOError:
        pass
    finally:
        sock.setblocking(True)


def release(server, token: str) -> None:
    """Lets /unread?token go on (nothing when it was stopped already)."""
    sock, _ = open_session(server, f"/release?{token}")
    with sock:
        sock.settimeout(5)
        while sock.recv(65536):
            pass


# What the application is left with, and the session's line (None: the session broke off,
# which has no line), by how the client left.
H1_ENDS = [
    ("close", (QUEUE, "websocket.disconnect", 1005), 1005),
    ("reset", (QUEUE, "websocket.disconnect", 1005), None),
]


@pytest.mark.parametrize("how, left, status", H1_ENDS, ids=[c[0] for c in H1_ENDS])
def test_an_http1_client_that_leaves_a_full_read_ahead_is_let_go(server, how, left, status):
    token = f"h1-{how}"
    sock, _ = open_session(server, f"/unread?{token}")
    assert server.report("held") == token
    inode, mine = server_inode(sock), client_inode(sock)
    sock.sendall(burst())
    # The server read the burst and stopped: what comes now stays in its socket, and the
    # client's end comes behind it (once nothing waits in the client's own send queue, so
    # that the end can go out at all).
    assert eventually(lambda: tcp_row(inode)[2] == 0, 5), tcp_row(inode)
    unread = frame(BINARY, bytes(8192))
    sock.sendall(unread)
    assert eventually(lambda: tcp_row(inode)[2] == len(unread) and tcp_row(mine)[1] == 0, 5), \
        (tcp_row(inode), tcp_row(mine))
    leave(sock, how == "reset")

    if how == "close":
        # The server's side closes: the socket leaves CLOSE_WAIT once the server shut it
        # down, before the application (stopped a second later) lets the descriptor go.
        assert eventually(lambda: (tcp_row(inode) or (0,))[0] != CLOSE_WAIT, DEADLINE), \
            "the server keeps its side of a connection whose client left"
    assert eventually(lambda: not holds(server.serving_pid, inode), DEADLINE), \
        "the server still holds the socket of a client that left"
    release(server, token)
    assert server.report("unread", timeout=DEADLINE) == (token, *left)
    if status is not None:
        server.wait_for(lambda line: f'"WEBSOCKET /unread?{token} HTTP/1.1" {status}' in line)


def test_an_http1_client_whose_end_waits_behind_its_unsent_bytes_is_let_go(server):
    token = "h1-stuck"
    sock, _ = open_session(server, f"/unread?{token}")
    assert server.report("held") == token
    inode, mine = server_inode(sock), client_inode(sock)
    sock.sendall(burst())
    assert eventually(lambda: tcp_row(inode)[2] == 0, 5), tcp_row(inode)
    # Until the server's socket takes no more: the rest stays in the client's own send
    # queue, and its end, sent behind it, can neither arrive nor be seen.
    sock.settimeout(0.25)
    unread = frame(BINARY, bytes(65536))
    try:
        while True:
            sock.send(unread)
    except TimeoutError:
        pass
    assert tcp_row(mine)[1] > 0, tcp_row(mine)
    leave(sock, reset=False)

    assert eventually(lambda: not holds(server.serving_pid, inode), DEADLINE), \
        "the server still holds the socket of a client that left"
    release(server, token)
    assert server.report("unread", timeout=DEADLINE) == (token, QUEUE, "websocket.disconnect", 1005)


@pytest.mark.parametrize("reset", [False, True], ids=["close", "reset"])
def test_an_http1_client_of_an_ended_session_is_let_go_while_the_application_runs_on(
        server_factory, reset):
    """The session is over (here the client closed it; the server may also have cut it) while
    its application runs on, taking nothing: the server lets go of the connection once the
    client leaves, not once the application ends (a minute later at the most here)."""
    server = server_factory(APP, *NO_PINGS, "--timeout-graceful-shutdown", "60")
    token = "ended-reset" if reset else "ended-close"
    sock, _ = open_session(server, f"/unread?{token}")
    assert server.report("held") == token
    inode = server_inode(sock)
    sock.sendall(frame(0x8, close_payload(1000)))
    sock.settimeout(DEADLINE)
    found = Frames(sock, b"").next()
    assert found is not None and found[0] == 0x88, found
    leave(sock, reset)

    assert eventually(lambda: not holds(server.serving_pid, inode), DEADLINE), \
        "the server held the socket of a client that left for as long as the application ran"
    release(server, token)
    assert server.report("unread", timeout=DEADLINE) == (token, 0, "websocket.disconnect", 1000)


H2_ENDS = [
    ("connection close", (QUEUE, "websocket.disconnect", 1005), 1005),
    ("connection reset", (QUEUE, "websocket.disconnect", 1005), 1005),
    # The stream alone goes: the connection stays open, and serves on.
    ("stream reset", (QUEUE, "websocket.disconnect", 1006), 1006),
]


@pytest.mark.parametrize("how, left, status", H2_ENDS, ids=[c[0] for c in H2_ENDS])
def test_an_http2_stream_whose_client_leaves_a_full_read_ahead_ends(server, how, left, status):
    token = "h2-" + how.replace(" ", "-")
    sock = server.connect()
    client = connected(sock)
    ws = Session(client, f"/unread?{token}")
    assert ws.status == 200
    assert server.report("held") == token
    ws.put(burst())
    ws.put(frame(BINARY, bytes(8192)))
    # A request behind the DATA: once it is answered, the connection has handed the DATA to
    # the session (a reset that came first could make the server drop what it had not
    # read yet).
    assert client.response(client.request("/plain"))[2] == b"plain"
    if how == "stream reset":
        client.reset(ws.sid)
    else:
        leave(sock, how == "connection reset")

    # Nothing would tell the application but the end of its session, a second before it is
    # stopped; it never receives on its own.
    assert server.report("unread", timeout=DEADLINE) == (token, *left)
    server.wait_for(lambda line: f'"WEBSOCKET /unread?{token} HTTP/2" {status}' in line)
    if how == "stream reset":
        status_code, _, body, _ = client.response(client.request("/plain"))
        assert (status_code, body) == (200, b"plain")
        sock.close()
