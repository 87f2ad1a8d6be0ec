"""The access log in plain mode: one exact line per request that ran the application,
nothing for the server's own refusals, and no way for a request to forge a line."""

from __future__ import annotations

import asyncio
import json
import re
import socket
import time

import pytest

from apps.basic import app
from conftest import get, read_response, recv_until_closed
from inprocess import InProcessServer, exchange, run_async
from velmor import Config, _lib

ELAPSED = r"(\d+(\.\d\d?)?(ms|s)|\d+m\d\ds)"


def access_lines(server, count: int, timeout: float = 5.0) -> list[str]:
    """The lines after the banner once there are `count` of them (and, a moment later,
    still exactly `count`)."""
    deadline = time.monotonic() + timeout
    while True:
        lines = server.lines[server.lines.index("") + 1:]
        if len(lines) >= count or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    time.sleep(0.1)
    lines = server.lines[server.lines.index("") + 1:]
    assert len(lines) == count, lines
    return lines


def assert_line(line: str, client: str, request: str, status: int, io: str = "") -> None:
    if len(client) <= 18 and not client.startswith("["):
        client = client.ljust(19)
    pattern = re.escape(f"{client} \"{request}\" {status}  ") + ELAPSED + re.escape(io)
    assert re.fullmatch(pattern, line), f"{line!r} does not match {pattern!r}"


def test_one_exact_line_per_request(server_factory):
    server = server_factory("apps.basic:app")
    with server.connect() as sock:
        client = f"127.0.0.1:{sock.getsockname()[1]}"
        assert get(sock).body == b"hello"
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + b"e" * 2000)
        assert read_response(sock).body == b"e" * 2000
        assert get(sock, "/caf%C3%A9/\u00e9?q=1&r").status == 200
        # A quote or backslash in the target cannot end the request field early.
        assert get(sock, '/a"b\\c').status == 200
        big = b"x" * 1536
        sock.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"600\r\n" + big + b"\r\n0\r\n\r\n")
        assert read_response(sock).body == big
        long_path = "/" + "long" * 100  # a line well past the inline formatting buffer
        assert get(sock, long_path).status == 200
    lines = access_lines(server, 6)
    assert_line(lines[0], client, "GET / HTTP/1.1", 200, " tx=5b")
    assert_line(lines[1], client, "POST /echo HTTP/1.1", 200, " rx=1.95kib tx=1.95kib")
    assert_line(lines[2], client, "GET /caf%C3%A9/\\xc3\\xa9?q=1&r HTTP/1.1", 200, " tx=5b")
    assert_line(lines[3], client, 'GET /a\\"b\\\\c HTTP/1.1', 200, " tx=5b")
    assert_line(lines[4], client, "POST / HTTP/1.1", 200, " rx=1.5kib tx=1.5kib")
    assert_line(lines[5], client, f"GET {long_path} HTTP/1.1", 200, " tx=5b")


# Targets and forwarded clients a client chooses: every byte outside printable ASCII is
# escaped, and the forwarded client (a bare field) cannot hold a raw space or quote.
CLIENT_CHOSEN = [
    ("C1 CSI in the target", "/\u009b2J", "", "GET /\\xc2\\x9b2J HTTP/1.1"),
    ("bidi override in the target", "/\u202egpj.exe", "", "GET /\\xe2\\x80\\xaegpj.exe HTTP/1.1"),
    ("forged fields in X-Forwarded-For", "/", 'X-Forwarded-For: 6.6.6.6 "GET /admin HTTP/1.1" 200\r\n',
     "GET / HTTP/1.1"),
    ("C1 in a Forwarded client", "/", 'Forwarded: for="\u009b31mx"\r\n', "GET / HTTP/1.1"),
]


def test_client_chosen_text_cannot_forge_fields(server_factory):
    server = server_factory("apps.basic:app")
    with server.connect() as sock:
        port = sock.getsockname()[1]
        for _, path, headers, _ in CLIENT_CHOSEN:
            assert get(sock, path, headers).status == 200
    lines = access_lines(server, len(CLIENT_CHOSEN))
    clients = [f"127.0.0.1:{port}", f"127.0.0.1:{port}",
               f'6.6.6.6\\x20\\"GET\\x20/admin\\x20HTTP/1.1\\"\\x20200:{port}',
               f"\\xc2\\x9b31mx:{port}"]
    for line, client, (what, _, _, request) in zip(lines, clients, CLIENT_CHOSEN):
        assert line.isascii() and line.isprintable(), (what, line)
        assert_line(line, client, request, 200, " tx=5b")


def raw(server, payload: bytes) -> bytes:
    with server.connect() as sock:
        sock.sendall(payload)
        return recv_until_closed(sock)


def test_refusals_write_no_line(server_factory):
    server = server_factory("apps.hold:app", "--limit-concurrency", "1", "--max-request-body-size", "10",
                            "--limit-request-line", "100")
    held = server.connect()
    client = f"127.0.0.1:{held.getsockname()[1]}"
    held.sendall(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
    assert held.recv(12) == b"HTTP/1.1 200"
    refusals = [
        (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 503 "),
        (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", b"HTTP/1.1 413 "),
        (b"GET /" + b"x" * 200 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 414 "),
        (b"GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", b"HTTP/1.1 400 "),
        (b"GET / HTTP/1.0\r\nHost: x\r\n\r\n", b"HTTP/1.1 505 "),
        (b"GET /\x1b[31m HTTP/1.1\r\nHost: x\r\n\r\n", b""),  # a control byte: not answered
    ]
    for request, answer in refusals:
        response = raw(server, request)
        assert response.startswith(answer) and (answer or response == b""), (request, response)
    held.close()
    assert_line(access_lines(server, 1)[0], client, "GET /hold HTTP/1.1", 200, " tx=4b")
    with server.connect() as sock:
        assert get(sock, "/ok").body == b"ok"
    lines = access_lines(server, 2)
    assert "\"GET /ok HTTP/1.1\" 200  " in lines[1]


def test_client_forms(server_factory, tmp_path):
    path = str(tmp_path / "log.sock")
    server = server_factory("apps.basic:app", "--port", "0", "--uds", path,
                            "--forwarded-allow-ips", "127.0.0.1,unix")

    def over_unix(headers: str = "") -> None:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(path)
            assert get(sock, headers=headers).status == 200

    # Each connection may be served by another network thread, so its line is awaited
    # before the next connection starts: the order of the lines is then the order of the
    # requests.
    over_unix()
    access_lines(server, 1)
    over_unix("X-Forwarded-For: 198.51.100.2\r\n")
    access_lines(server, 2)
    with server.connect() as sock:
        port = sock.getsockname()[1]
        assert get(sock, headers="X-Forwarded-For: a\tb\r\n").status == 200
        assert get(sock, headers="X-Forwarded-For: 2001:db8::1\r\n").status == 200
        assert get(sock, headers="X-Forwarded-For: 203.0.113.200\r\n").status == 200
    lines = access_lines(server, 5)
    assert_line(lines[0], "unix", "GET / HTTP/1.1", 200, " tx=5b")
    assert_line(lines[1], "198.51.100.2", "GET / HTTP/1.1", 200, " tx=5b")  # port 0: host alone
    assert_line(lines[2], f"a\\x09b:{port}", "GET / HTTP/1.1", 200, " tx=5b")
    assert_line(lines[3], f"[2001:db8::1]:{port}", "GET / HTTP/1.1", 200, " tx=5b")
    assert_line(lines[4], f"203.0.113.200:{port}", "GET / HTTP/1.1", 200, " tx=5b")


def test_styled_line_when_colour_is_forced(server_factory):
    server = server_factory("apps.basic:app", env={"NO_COLOR": "", "FORCE_COLOR": "1"})
    with server.connect() as sock:
        client = f"127.0.0.1:{sock.getsockname()[1]}".ljust(19)
        assert get(sock).status == 200
    [line] = access_lines(server, 1)
    pattern = (re.escape(f'{client} "GET / HTTP/1.1" \x1b[32m200\x1b[0m \x1b[2m ') + ELAPSED
               + re.escape(" tx=5b\x1b[0m"))
    assert re.fullmatch(pattern, line), repr(line)


def dual_stack() -> bool:
    try:
        with open("/proc/sys/net/ipv6/bindv6only") as f:
            return f.read().strip() == "0"
    except OSError:
        return False


@pytest.mark.parametrize("bind_host,connect_host,seen", [
    ("::1", "::1", "::1"),
    pytest.param("::", "127.0.0.1", "::ffff:127.0.0.1",
                 marks=pytest.mark.skipif(not dual_stack(), reason="IPv6 sockets are IPv6-only here")),
], ids=["IPv6", "IPv4 on a dual-stack wildcard"])
def test_ipv6_peer(server_factory, bind_host, connect_host, seen):
    server = server_factory("apps.scope_echo:app", "--host", bind_host, "--port", "0")
    assert server.lines[1] == f"Listening on http://[{bind_host}]:{server.port}"
    with socket.create_connection((connect_host, server.port)) as sock:
        port = sock.getsockname()[1]
        reply = get(sock)
    scope = json.loads(reply.body)
    assert (scope["client"], scope["server"]) == ([seen, port], [seen, server.port])
    [line] = access_lines(server, 1)
    assert_line(line, f"[{seen}]:{port}", "GET / HTTP/1.1", 200, f" tx={len(reply.body)}b")


def test_banner_and_access_lines_never_interleave(capfd):
    banner_config = Config(bind=["127.0.0.1:1", "unix:/b"], _bind_fd_is_unix=[False, False])
    banner = ["velmor v1.2.0 \u2022 HTTP/2 cleartext ASGI", "Listening on http://127.0.0.1:1",
              " " * 13 + "unix:/b", "HTTP/1 compatibility is enabled; disable with --no-http1", ""]

    async def body():
        server = InProcessServer(app, access_log=True)
        try:
            clients = [asyncio.ensure_future(exchange(server.port)) for _ in range(200)]
            while not all(c.done() for c in clients):
                _lib.emit_banner(banner_config)
                await asyncio.sleep(0)
            assert {c.result() for c in clients} == {(200, b"hello")}
        finally:
            await server.close()

    run_async(body)
    lines = capfd.readouterr().err.split("\n")
    access = re.compile(r"127\.0\.0\.1:\d+ +\"GET / HTTP/1\.1\" 200  " + ELAPSED + " tx=5b")
    count = banners = 0
    i = 0
    while i < len(lines) - 1:
        if lines[i] == banner[0]:
            assert lines[i:i + 5] == banner
            banners += 1
            i += 5
        else:
            assert access.fullmatch(lines[i]), lines[i]
            count += 1
            i += 1
    assert count == 200 and banners > 0
