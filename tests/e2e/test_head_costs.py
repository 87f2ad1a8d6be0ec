"""What request heads cost the server while their applications run: a WebSocket handshake
may list only so many subprotocols (over HTTP/1.1 and HTTP/2 alike), and an HTTP/2 header
list made of references to a few table entries is held once, however many fields repeat
them, for applications that run and for those whose clients left."""

from __future__ import annotations

import time

import pytest

import h2frames as h2f
from wire import recv_until

APP = "apps.head_costs:app"
KiB = 1024
LIST_LIMIT = 64 * KiB  # the header list limit the server advertises by default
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


# ---- HTTP/2 header lists of references ---------------------------------------------------

def hpack_string(data: bytes) -> bytes:
    return hpack_int(len(data), 7) + data


def hpack_int(value: int, prefix_bits: int, first: int = 0) -> bytes:
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


REFS = 1019
PATH = b"/park"


def references_block(first: bool, refs: int = REFS, statics: int = 0) -> bytes:
    """GET /park with `refs` fields that are one-byte references to one table entry (the
    first block of a connection adds the entry as its first field), sized so that the list
    stays just under the advertised limit, then `statics` references to a static entry."""
    pseudo = (7 + 3) + (7 + 4) + (5 + len(PATH)) + (10 + 4) + 4 * 32
    value = b"v" * ((LIST_LIMIT - pseudo - 40 * (statics + 1) - refs * (5 + 32)) // refs)
    block = b"\x82\x86" + b"\x04" + hpack_string(PATH) + b"\x01" + hpack_string(b"test")
    if first:
        block += b"\x40" + hpack_string(b"x-ref") + hpack_string(value)
        refs -= 1
    # The newest entry is index 62; static 16 is accept-encoding: gzip, deflate.
    return block + b"\xbe" * refs + b"\x90" * statics


def plain_get(server, path: str) -> bytes:
    with server.connect() as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: test\r\n\r\n".encode())
        data = recv_until(sock, b"\r\n\r\n", timeout=10)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        while len(body) < length:
            body += sock.recv(length - len(body))
        return body


def started(server) -> tuple[int, int]:
    started_, live = plain_get(server, "/count").split()
    return int(started_), int(live)


def wait_started(server, count: int, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while started(server)[0] < count:
        assert time.monotonic() < deadline, f"only {started(server)} of {count} started"
        time.sleep(0.05)


def status_kib(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def test_repeated_references_share_the_scopes_objects(server):
    """A thousand references to one table entry and ten to a static entry give a thousand
    fields in the scope, made of one pair object per distinct field."""
    with server.connect() as sock:
        client = h2f.H2Client(sock, timeout=10)
        client.handshake()
        block = references_block(True, refs=1000, statics=10).replace(hpack_string(PATH),
                                                                      hpack_string(b"/headers"))
        client.send(client.headers(1, block=block))
        fields, objects, distinct = map(int, client.response(1).body.split())
    assert (fields, distinct) == (1000 + 10 + 1, 3)  # with host, from :authority
    assert objects == distinct


@pytest.mark.parametrize("clients", ["stay", "leave"])
def test_header_lists_of_references_cost_less_than_twice_what_they_count(server_factory, clients):
    """300 streams, each a list of 1,019 one-byte references to a 64-byte table entry, to
    applications that run on: each list counts nearly 64 KiB against the limit and reaches
    the server in about 1 KB. Whether the clients stay or reset their streams once the
    applications run (the runs go on, abandoned), the server never holds twice what the
    lists count, not even at its peak, while each head is decoded field by field before
    its scope is made (the memory that held them stays with the process's heaps)."""
    srv = server_factory(APP)
    pid = srv.serving_pid
    start = status_kib(pid, "VmHWM")
    streams = 0
    socks = []
    try:
        for _ in range(3):
            sock = srv.connect()
            socks.append(sock)
            client = h2f.H2Client(sock, timeout=30)
            client.handshake()
            ids = [2 * i + 1 for i in range(100)]
            client.send(*(client.headers(s, block=references_block(s == 1)) for s in ids))
            streams += len(ids)
            wait_started(srv, streams)
            if clients == "leave":
                client.send(*(h2f.rst_stream(s, h2f.CANCEL) for s in ids))
        time.sleep(1.0)  # what the starts and the resets left behind is let go
        assert started(srv) == (streams, streams)  # every run goes on, abandoned or not
        counted_kib = streams * LIST_LIMIT // KiB
        peak = status_kib(pid, "VmHWM") - start
        assert peak < 2 * counted_kib, f"{peak} KiB at the peak for lists counting {counted_kib} KiB"
    finally:
        for sock in socks:
            sock.close()
        plain_get(srv, "/release")
