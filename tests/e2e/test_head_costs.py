"""What request heads cost the server while their applications run: a WebSocket handshake
may list only so many subprotocols, over HTTP/1.1 and HTTP/2 alike."""

from __future__ import annotations

import pytest

import h2frames as h2f
from wire import recv_until

APP = "apps.head_costs:app"
KiB = 1024
MAX_SUBPROTOCOLS = 64
MAX_SUBPROTOCOL_BYTES = 16 * KiB


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory(APP)


def items(count: int) -> list[str]:
    return [f"p{i}" for i in range(count)]


def sized(total: int) -> list[str]:
    """Three subprotocols of `total` bytes together (each under a field line's limit)."""
    first = total // 3
    return ["a" * first, "b" * first, "c" * (total - 2 * first)]


def fields_of(offered: list[str]) -> list[str]:
    """The list spread over three fields, with the separators clients write."""
    third = max(1, len(offered) // 3)
    parts = [offered[:third], offered[third:2 * third], offered[2 * third:]]
    return [sep.join(part) for sep, part in zip((",", ", ", " ,\t"), parts) if part]


SUBPROTOCOL_CASES = [
    ("as many as may be", items(MAX_SUBPROTOCOLS), True),
    ("one more", items(MAX_SUBPROTOCOLS + 1), False),
    ("their bytes up to the bound", sized(MAX_SUBPROTOCOL_BYTES), True),
    ("one byte more", sized(MAX_SUBPROTOCOL_BYTES + 1), False),
    ("thousands in one field", ["ab"] * 2600, False),
]


def h1_handshake(server, fields: list[str]) -> tuple[int, dict[str, str]]:
    request = ("GET /ws HTTP/1.1\r\nHost: test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               + "".join(f"Sec-WebSocket-Protocol: {f}\r\n" for f in fields) + "\r\n")
    with server.connect() as sock:
        sock.sendall(request.encode())
        head = recv_until(sock, b"\r\n\r\n", timeout=10).split(b"\r\n\r\n")[0].decode()
    lines = head.split("\r\n")
    headers = dict(line.lower().split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), headers


def h2_handshake(server, fields: list[str]) -> tuple[int, dict[str, str]]:
    with server.connect() as sock:
        client = h2f.H2Client(sock, timeout=10)
        client.handshake()
        headers = [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                   (":path", "/ws"), (":authority", "test"), ("sec-websocket-version", "13"),
                   *[("sec-websocket-protocol", f) for f in fields]]
        client.send(client.headers(1, headers, end_stream=False))
        client.wait_for(lambda f: 1 in client.responses)
        response = client.responses[1]
        return response.status, {n.decode(): v.decode() for n, v in response.headers}


@pytest.mark.parametrize("protocol", ["HTTP/1.1", "HTTP/2"])
@pytest.mark.parametrize("name, offered, accepted", SUBPROTOCOL_CASES,
                         ids=[c[0] for c in SUBPROTOCOL_CASES])
def test_a_handshake_lists_a_bounded_number_of_subprotocols(server, protocol, name, offered,
                                                            accepted):
    """Up to 64 subprotocols and 16 KiB of them in all reach the application, in order,
    whichever fields they came in; a handshake that lists more is refused with 400 before
    the application is asked, over either protocol."""
    handshake = h1_handshake if protocol == "HTTP/1.1" else h2_handshake
    status, headers = handshake(server, fields_of(offered))
    if not accepted:
        assert status == 400, (name, status)
        return
    assert status == (101 if protocol == "HTTP/1.1" else 200), (name, status)
    assert headers["sec-websocket-protocol"] == offered[0]
    assert server.report("subprotocols", timeout=10) == offered
