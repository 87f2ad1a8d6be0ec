"""The HTTP/1.1 connection around its requests: a body the application never read is
drained so the next request starts at the right byte, the concurrency limit, and shutdown."""

import signal

import pytest

from wire import Oracle, chunked, request, wait_closed


@pytest.mark.parametrize("framing, body", [
    ([("Content-Length", str(1 << 20))], b"b" * (1 << 20)),
    ([("Transfer-Encoding", "chunked")], chunked(*[b"c" * 65536] * 16)),
])
def test_unread_body_is_drained_before_the_next_request(server_factory, framing, body):
    # /start-empty answers without ever calling receive().
    server = server_factory("apps.send_probe:app")
    with server.connect() as sock:
        sock.sendall(request("POST", "/start-empty", framing) + body + request("GET", "/start-empty"))
        oracle = Oracle(sock)
        for _ in range(2):
            response = oracle.read_response()
            assert response.status == 200 and response.header(b"x-start") == b"only"


def test_concurrency_limit_answers_503(server_factory):
    server = server_factory("apps.slow:app", "--limit-concurrency", "1")
    with server.connect() as busy, server.connect() as refused:
        busy.sendall(request("GET", "/?0.5"))
        assert server.report("slow", timeout=30) == "0.5"  # it holds the only permit
        refused.sendall(request("GET", "/"))
        oracle = Oracle(refused)
        response = oracle.read_response()
        assert response.status == 503 and response.header(b"connection") == b"close"
        oracle.expect_closed()
        assert Oracle(busy).read_response().body == b"slow"


def test_shutdown_closes_idle_connections_and_finishes_requests(server_factory):
    server = server_factory("apps.slow:app")
    with server.connect() as idle, server.connect() as half, server.connect() as busy:
        idle.sendall(request("GET", "/"))
        assert Oracle(idle).read_response().body == b"slow"  # now waiting for a next head
        half.sendall(b"GET / HT")
        # The running request outlasts the bound below by far, so that closing the idle
        # connections only once it has finished shows.
        busy.sendall(request("GET", "/?4"))
        assert [server.report("slow", timeout=30) for _ in range(2)] == ["", "4"]  # it runs
        server.proc.send_signal(signal.SIGTERM)
        for sock in (idle, half):
            data, elapsed = wait_closed(sock, timeout=15)
            assert data == b"" and elapsed < 2
        oracle = Oracle(busy, timeout=15)
        response = oracle.read_response()
        assert response.body == b"slow"
        oracle.expect_closed()  # no next request on a stopping server
    assert server.proc.wait(timeout=10) == 0
