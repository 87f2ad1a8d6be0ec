"""HTTP/1.1 timeouts: the handshake timer (until the protocol is known), the head timer
(restarted by every read), the keep-alive timer, the body idle timer, and none of them while
the application itself takes its time."""

import time

import pytest

from wire import Oracle, request, wait_closed

# The head timer is set far from the others, so that a close by the wrong timer shows in the
# elapsed time even on a loaded machine: each check's upper bound sits halfway to it.
HANDSHAKE, HEADER, KEEP_ALIVE, BODY_IDLE = 0.6, 3.0, 0.3, 0.6


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory("apps.slow:app", "--timeout-handshake", str(HANDSHAKE),
                                 "--timeout-request-header", str(HEADER),
                                 "--timeout-keep-alive", str(KEEP_ALIVE),
                                 "--timeout-request-body-idle", str(BODY_IDLE))


# The close may come late on a loaded machine, but the handshake's must come before the head
# timer's would.
@pytest.mark.parametrize("first_bytes, timer, latest", [(b"", HANDSHAKE, (HANDSHAKE + HEADER) / 2),
                                                        (b"GET / HT", HEADER, HEADER + 5)])
def test_idle_connection_closes_silently(server, first_bytes, timer, latest):
    with server.connect() as sock:
        sock.sendall(first_bytes)
        data, elapsed = wait_closed(sock, timeout=15)
    assert data == b""
    assert timer - 0.2 < elapsed < latest


def test_head_timer_restarts_with_every_read(server):
    raw = request("GET", "/")
    pieces = [raw[i:i + 8] for i in range(0, len(raw), 8)]
    with server.connect() as sock:
        for piece in pieces:  # the whole head takes longer than the timer, each gap less
            sock.sendall(piece)
            time.sleep(HEADER / 3)
        assert len(pieces) * HEADER / 3 > HEADER
        assert Oracle(sock).read_response().body == b"slow"


def test_keep_alive_timeout_after_a_response(server):
    with server.connect() as sock:
        sock.sendall(request("GET", "/"))
        assert Oracle(sock).read_response().body == b"slow"
        data, elapsed = wait_closed(sock, timeout=15)
    assert data == b""
    assert KEEP_ALIVE - 0.1 < elapsed < (KEEP_ALIVE + HEADER) / 2  # the smaller timer applies


def test_body_idle_timeout_closes_silently(server):
    with server.connect() as sock:
        sock.sendall(request("POST", "/", [("Content-Length", "10")]) + b"12345")
        data, elapsed = wait_closed(sock, timeout=15)
    assert data == b""
    assert BODY_IDLE - 0.2 < elapsed < (BODY_IDLE + HEADER) / 2


def test_a_slow_application_is_not_timed_out(server):
    slow = max(HANDSHAKE, HEADER, KEEP_ALIVE, BODY_IDLE) + 0.3
    with server.connect() as sock:
        sock.sendall(request("POST", f"/?{slow}", body=b"patience"))
        assert Oracle(sock, timeout=15).read_response().body == b"patience"
