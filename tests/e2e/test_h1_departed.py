"""A client that leaves while its application runs without reading: the server closes the
socket and lets go of the connection while the application still runs, and the application
learns of it from receive(). That holds too when the server has stopped reading the body
for the application. Requests pipelined behind a long one are still served."""

import os
import selectors
import socket
import struct
import time

import pytest

from wire import Oracle, request

CLIENTS = 30


def descriptors(server) -> int:
    return len(os.listdir(f"/proc/{server.serving_pid}/fd"))


def wait_for_descriptors(server, at_most: int, timeout: float) -> int:
    """Polls the server's descriptor count until it is at most `at_most` (or the time is up);
    returns the last count."""
    deadline = time.monotonic() + timeout
    while True:
        count = descriptors(server)
        if count <= at_most or time.monotonic() > deadline:
            return count
        time.sleep(0.05)


@pytest.fixture(scope="module")
def server(module_server_factory):
    server = module_server_factory("apps.departed:app")
    # The network threads open some descriptors of their own on their first connections:
    # give each one a few before anything is counted.
    for _ in range(16):
        with server.connect() as sock:
            sock.sendall(request("GET", "/warm"))
            assert Oracle(sock, timeout=10).read_response().body == b"/warm"
    return server


def leave_after(server, raw_parts: list[bytes], token: str, reset: bool) -> None:
    """Sends the parts (pausing between them, so a body can arrive after its head) and closes
    at once; or, once the application has started (a reset may discard a request the server
    has not read yet), resets the connection."""
    with server.connect() as sock:
        for i, part in enumerate(raw_parts):
            if i:
                time.sleep(0.05)
            sock.sendall(part)
        if reset:
            assert server.report("started", timeout=30) == token
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


BODY = b"x" * 1000


# How each client's request looks, by the target it is sent to, and whether the client
# resets the connection rather than closing it.
SHAPES = [
    ("no body", lambda target: [request("GET", target)], False),
    ("no body, reset", lambda target: [request("GET", target)], True),
    ("body with the head", lambda target: [request("POST", target, body=BODY)], False),
    # The head alone first: the body is then read while the application runs.
    ("body after the head",
     lambda target: [request("POST", target, [("Content-Length", str(len(BODY)))]), BODY], False),
    ("chunked body after the head",
     lambda target: [request("POST", target, [("Transfer-Encoding", "chunked")]),
                     b"3E8\r\n" + BODY + b"\r\n0\r\n\r\n"], False),
]


@pytest.mark.parametrize("shape, parts, reset", SHAPES, ids=[shape[0] for shape in SHAPES])
def test_departed_clients_release_their_sockets(server, shape, parts, reset):
    token = shape.replace(" ", "-").replace(",", "")
    baseline = descriptors(server)

    for _ in range(CLIENTS):
        leave_after(server, parts(f"/sleep?{token}"), token, reset)
    if not reset:
        for _ in range(CLIENTS):
            assert server.report("started", timeout=30) == token

    # The applications are all asleep, none has called receive(): only the server's watch
    # of the socket can tell that their clients left.
    left = wait_for_descriptors(server, baseline, timeout=20)
    assert left <= baseline, f"{left - baseline} sockets of departed clients still open"

    with server.connect() as sock:
        sock.sendall(request("GET", f"/release?{token}"))
        assert Oracle(sock, timeout=10).read_response().status == 200
    seen = [server.report("after", timeout=40) for _ in range(CLIENTS)]
    assert seen == [(token, "http.disconnect", "send raised")] * CLIENTS


@pytest.mark.parametrize("pause", [0.0, 1.0], ids=["with the first", "while the first runs"])
def test_pipelined_request_behind_a_long_one_is_served(server, pause):
    # The first request runs long enough for the server to watch the socket meanwhile; the
    # second arrives with it or during it, and is answered after it, on the same connection.
    with server.connect() as sock:
        sock.sendall(request("GET", "/slow?1.5"))
        time.sleep(pause)
        sock.sendall(request("GET", "/second") + request("GET", "/third"))
        oracle = Oracle(sock, timeout=10)
        assert [oracle.read_response().body for _ in range(3)] == [b"slow", b"/second", b"/third"]
        sock.sendall(request("GET", "/fourth"))
        assert oracle.read_response().body == b"/fourth"


READ_AHEAD = 256 * 1024  # what the server reads ahead of an application (http::kBodyReadAhead)

# A body the server stops reading once it holds its read-ahead for the sleeping application,
# and how its client then leaves: a close reaches the server behind the rest of the body,
# which the server's socket buffer takes (behind more than the buffer takes, the close
# waits in the client's kernel until the server reads: the server cannot see it); a reset
# arrives whatever is unsent.
LEAVINGS = [
    ("close", READ_AHEAD + 2 * 1024, False),
    ("reset", 8 * 1024 * 1024, True),
]


def push_until_stalled(socks: list[socket.socket], size: int, stall: float = 0.5) -> None:
    """Sends `size` body bytes on each socket, as far as the server takes them: until all is
    sent or no socket has taken a byte for `stall` seconds."""
    chunk = bytes(65536)
    left = {sock: size for sock in socks}
    selector = selectors.DefaultSelector()
    for sock in socks:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_WRITE)
    progress = time.monotonic()
    deadline = progress + 30
    try:
        while selector.get_map() and time.monotonic() - progress < stall \
                and time.monotonic() < deadline:
            for key, _ in selector.select(0.05):
                sock = key.fileobj
                try:
                    sent = sock.send(chunk[:left[sock]])
                except BlockingIOError:
                    continue
                progress = time.monotonic()
                left[sock] -= sent
                if left[sock] == 0:
                    selector.unregister(sock)
    finally:
        selector.close()


@pytest.mark.parametrize("how, size, reset", LEAVINGS, ids=[leaving[0] for leaving in LEAVINGS])
def test_a_client_that_leaves_while_its_body_waits_is_let_go(server, how, size, reset):
    # The server has stopped reading each body for an application that sleeps without
    # reading: nothing reads the socket, yet the client's departure must be noticed, its
    # socket closed and what was read ahead for it dropped, long before any timeout.
    token = f"unread-{how}"
    baseline = descriptors(server)
    socks = [server.connect() for _ in range(CLIENTS)]
    try:
        for sock in socks:
            sock.sendall(request("POST", f"/sleep?{token}", [("Content-Length", str(size))]))
        for _ in range(CLIENTS):
            assert server.report("started", timeout=30) == token
        push_until_stalled(socks, size)
    finally:
        for sock in socks:
            if reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()

    # Unhurried like the test above: on a loaded machine a client's last bytes and its end
    # can wait behind its kernel's backed-off probes of the window the server had shut
    # (the applications sleep for a minute, so the old server still failed this).
    left = wait_for_descriptors(server, baseline, timeout=20)
    assert left <= baseline, f"{left - baseline} sockets of departed clients still open"

    with server.connect() as sock:
        sock.sendall(request("GET", f"/release?{token}"))
        assert Oracle(sock, timeout=10).read_response().status == 200
    seen = [server.report("after", timeout=40) for _ in range(CLIENTS)]
    assert seen == [(token, "http.disconnect", "send raised")] * CLIENTS
