"""A response given without reading the request body: the server reads the rest of the
body and throws it away, so the client (still sending) gets the response rather than a
reset, and the connection stays usable; over the body limit it closes lingering."""

import socket
import threading

import pytest

from wire import Oracle, chunked, request

BODY = 10 * 1024 * 1024
FIRST_PART = 1024 * 1024


def framings(size: int):
    """(head fields, body bytes) of one body of `size` bytes in each framing."""
    data = b"b" * size
    return {
        "content-length": ([("Content-Length", str(size))], data),
        # Chunks of 64 KiB, as a streaming client sends them.
        "chunked": ([("Transfer-Encoding", "chunked")],
                    chunked(*(data[i:i + 65536] for i in range(0, size, 65536)))),
    }


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory("apps.early_answer:app")


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_rest_of_the_body_is_drained_after_an_early_answer(server, framing):
    headers, body = framings(BODY)[framing]
    with server.connect(timeout=10) as sock:
        # Part of the body, then wait for the answer: the server answers while it waits for
        # more of the body.
        sock.sendall(request("POST", "/reject", headers) + body[:FIRST_PART])
        oracle = Oracle(sock, timeout=10)
        response = oracle.read_response()
        assert (response.status, response.body) == (401, b"no")
        # The rest is still taken, and the connection serves the next request.
        sock.sendall(body[FIRST_PART:] + request("POST", "/read", body=b"12345"))
        assert oracle.read_response().body == b"5"


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_client_sending_everything_first_gets_the_answer(server, framing):
    headers, body = framings(BODY)[framing]
    for _ in range(5):
        with server.connect(timeout=10) as sock:
            failure = []

            def send_all():
                try:
                    sock.sendall(request("POST", "/reject", headers) + body
                                 + request("POST", "/read", body=b"123"))
                except OSError as exc:
                    failure.append(exc)

            sender = threading.Thread(target=send_all)
            sender.start()
            oracle = Oracle(sock, timeout=10)
            assert oracle.read_response().status == 401
            assert oracle.read_response().body == b"3"
            sender.join(10)
            assert failure == []


def test_body_over_the_limit_after_the_answer_closes_lingering(server_factory):
    server = server_factory("apps.early_answer:app", "--max-request-body-size", str(FIRST_PART))
    headers, body = framings(2 * FIRST_PART)["chunked"]
    with server.connect(timeout=10) as sock:
        sock.sendall(request("POST", "/reject", headers) + body[:FIRST_PART // 2])
        oracle = Oracle(sock, timeout=10)
        assert oracle.read_response().status == 401
        # Past the limit the server stops taking the body: it ends the connection, but only
        # after the client could send what it had (a reset instead would make the send fail).
        sock.sendall(body[FIRST_PART // 2:])
        sock.shutdown(socket.SHUT_WR)
        oracle.expect_closed()
