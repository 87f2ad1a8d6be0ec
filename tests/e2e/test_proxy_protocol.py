"""PROXY protocol headers on raw sockets, and trusted Forwarded / X-Forwarded-* headers: what
is accepted, what is refused, and the addresses the application's scope then shows."""

from __future__ import annotations

import json
import socket
import struct
import time

import pytest

from conftest import scope_of
from wire import Oracle

REQUEST = b"GET /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
PEER, SOCKET = "peer", "socket"  # stand-ins for the connection's own addresses


def exchange(server, payload: bytes, *, half_close: bool = False, unix_path: str | None = None):
    """Sends `payload` at once; returns (what came back until close, the client's port)."""
    if unix_path:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(unix_path)
    else:
        sock = server.connect()
    with sock:
        port = sock.getsockname()[1] if not unix_path else None
        sock.sendall(payload)
        if half_close:
            sock.shutdown(socket.SHUT_WR)
        sock.settimeout(5)
        data = b""
        try:
            while chunk := sock.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass
        except socket.timeout:
            raise AssertionError(f"the server kept the connection open; got {data!r}") from None
        return data, port


def resolve(expected, server, client_port):
    if expected == PEER:
        return ["127.0.0.1", client_port]
    if expected == SOCKET:
        return ["127.0.0.1", server.port]
    return expected


@pytest.fixture(scope="module")
def servers(module_server_factory, tmp_path_factory):
    unix_path = str(tmp_path_factory.mktemp("proxy") / "s.sock")
    start = module_server_factory
    return {
        "v1": start("apps.scope_echo:app", "--proxy-protocol", "v1", "--no-access-log"),
        "v2": start("apps.scope_echo:app", "--proxy-protocol", "v2", "--no-access-log"),
        "v1 untrusted": start("apps.scope_echo:app", "--proxy-protocol", "v1",
                              "--forwarded-allow-ips", "10.0.0.0/8,::ffff:127.0.0.1", "--no-access-log"),
        "v2 untrusted": start("apps.scope_echo:app", "--proxy-protocol", "v2",
                              "--forwarded-allow-ips", "10.0.0.0/8", "--no-access-log"),
        "off": start("apps.scope_echo:app", "--no-access-log"),
        "v1 unix": start("apps.scope_echo:app", "--proxy-protocol", "v1", "--uds", unix_path,
                         "--forwarded-allow-ips", "unix", "--no-access-log"),
        "unix_path": unix_path,
    }


# ---- version 1 ----------------------------------------------------------------------------

def v1(text: str) -> bytes:
    return text.encode() + b"\r\n"


V1_ACCEPTED = [
    ("TCP4", v1("PROXY TCP4 192.0.2.1 198.51.100.2 40000 443"),
     ["192.0.2.1", 40000], ["198.51.100.2", 443]),
    ("TCP6 written long", v1("PROXY TCP6 2001:DB8:0:0:0:0:0:1 ::1 40000 8443"),
     ["2001:db8::1", 40000], ["::1", 8443]),
    ("TCP6 IPv4-mapped", v1("PROXY TCP6 ::ffff:192.0.2.1 ::ffff:c633:6402 1 2"),
     ["::ffff:192.0.2.1", 1], ["::ffff:198.51.100.2", 2]),
    ("one trailing space", v1("PROXY TCP4 192.0.2.1 198.51.100.2 40000 443 "),
     ["192.0.2.1", 40000], ["198.51.100.2", 443]),
    ("ports 0 and 00443", v1("PROXY TCP4 192.0.2.1 198.51.100.2 0 00443"),
     ["192.0.2.1", 0], ["198.51.100.2", 443]),
    ("UNKNOWN with anything after", v1("PROXY UNKNOWN what ever 1 2 3"), PEER, SOCKET),
    ("UNKNOWN alone", v1("PROXY UNKNOWN"), PEER, SOCKET),
    ("line of exactly 107 bytes", v1("PROXY UNKNOWN " + "x" * 91), PEER, SOCKET),
]


@pytest.mark.parametrize("header,client,server_addr", [c[1:] for c in V1_ACCEPTED],
                         ids=[c[0] for c in V1_ACCEPTED])
def test_v1_from_trusted_peer(servers, header, client, server_addr):
    server = servers["v1"]
    # The request follows the header in the same segment and stays buffered for HTTP/1.1.
    response, port = exchange(server, header + REQUEST)
    scope = scope_of(response)
    assert scope["client"] == resolve(client, server, port)
    assert scope["server"] == resolve(server_addr, server, port)
    assert scope["path"] == "/p"


V1_REFUSED = [
    ("line of 108 bytes", v1("PROXY UNKNOWN " + "x" * 92)),
    ("no line end in 107 bytes", b"PROXY " + b"x" * 120),
    ("two trailing spaces", v1("PROXY TCP4 192.0.2.1 198.51.100.2 40000 443  ")),
    ("empty source field", v1("PROXY TCP4  198.51.100.2 40000 443")),
    ("five fields", v1("PROXY TCP4 192.0.2.1  198.51.100.2 40000 443")),
    ("TCP6 with IPv4", v1("PROXY TCP6 192.0.2.1 198.51.100.2 40000 443")),
    ("TCP4 with IPv6", v1("PROXY TCP4 ::1 ::1 40000 443")),
    ("port 65536", v1("PROXY TCP4 192.0.2.1 198.51.100.2 65536 443")),
    ("port with plus", v1("PROXY TCP4 192.0.2.1 198.51.100.2 +80 443")),
    ("bad destination port", v1("PROXY TCP4 192.0.2.1 198.51.100.2 80 x")),
    ("leading-zero address", v1("PROXY TCP4 192.0.2.01 198.51.100.2 80 443")),
    ("unknown transport", v1("PROXY TCP5 192.0.2.1 198.51.100.2 80 443")),
    ("lower-case keyword", v1("proxy TCP4 192.0.2.1 198.51.100.2 80 443")),
    ("bare LF ends nothing", b"PROXY TCP4 192.0.2.1 198.51.100.2 1 2\n"),
    ("no header at all", b""),
]


@pytest.mark.parametrize("header", [c[1] for c in V1_REFUSED], ids=[c[0] for c in V1_REFUSED])
def test_v1_refused_closes_without_a_word(servers, header):
    response, _ = exchange(servers["v1"], header + REQUEST)
    assert response == b""


def test_v1_closed_inside_the_line(servers):
    response, _ = exchange(servers["v1"], b"PROXY TCP4 192.0.2.1", half_close=True)
    assert response == b""


def test_v1_from_untrusted_peer_is_refused(servers):
    # An IPv4 peer never matches an IPv4-mapped IPv6 entry.
    response, _ = exchange(servers["v1 untrusted"], V1_ACCEPTED[0][1] + REQUEST)
    assert response == b""


def test_with_proxy_protocol_off_a_proxy_line_is_just_http1(servers):
    response, _ = exchange(servers["off"], V1_ACCEPTED[0][1] + REQUEST)
    assert response.startswith(b"HTTP/1.1 400 ")


def test_v1_over_unix_socket_trusted_by_the_unix_entry(servers):
    response, _ = exchange(servers["v1 unix"], V1_ACCEPTED[0][1] + REQUEST,
                           unix_path=servers["unix_path"])
    scope = scope_of(response)
    assert scope["client"] == ["192.0.2.1", 40000]
    assert scope["server"] == ["198.51.100.2", 443]
    response, _ = exchange(servers["v1 unix"], v1("PROXY UNKNOWN") + REQUEST,
                           unix_path=servers["unix_path"])
    scope = scope_of(response)
    assert scope["client"] == "<absent>"
    assert scope["server"] == [servers["unix_path"], None]


# ---- version 2 ----------------------------------------------------------------------------

SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def v2(version_command: int, family_transport: int, payload: bytes) -> bytes:
    return SIGNATURE + bytes([version_command, family_transport]) + struct.pack("!H", len(payload)) + payload


def inet(src: str, dst: str, sport: int, dport: int) -> bytes:
    return socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!HH", sport, dport)


def inet6(src: str, dst: str, sport: int, dport: int) -> bytes:
    return (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst)
            + struct.pack("!HH", sport, dport))


TLV = bytes([0x04, 0x00, 0x05]) + b"hello"  # a NOOP record, skipped unread

V2_ACCEPTED = [
    ("INET", v2(0x21, 0x11, inet("192.0.2.1", "198.51.100.2", 40000, 443)),
     ["192.0.2.1", 40000], ["198.51.100.2", 443]),
    ("INET zero destination", v2(0x21, 0x11, inet("192.0.2.1", "0.0.0.0", 40000, 0)),
     ["192.0.2.1", 40000], SOCKET),
    ("INET destination port only", v2(0x21, 0x11, inet("192.0.2.1", "0.0.0.0", 40000, 80)),
     ["192.0.2.1", 40000], ["0.0.0.0", 80]),
    ("INET with TLVs", v2(0x21, 0x11, inet("192.0.2.1", "198.51.100.2", 1, 2) + TLV * 3),
     ["192.0.2.1", 1], ["198.51.100.2", 2]),
    ("INET6", v2(0x21, 0x21, inet6("2001:db8::1", "2001:db8:0:0:1::2", 1234, 443)),
     ["2001:db8::1", 1234], ["2001:db8::1:0:0:2", 443]),
    ("INET6 IPv4-mapped", v2(0x21, 0x21, inet6("::ffff:192.0.2.1", "::", 5, 0)),
     ["::ffff:192.0.2.1", 5], SOCKET),
    ("LOCAL with any family and payload", v2(0x20, 0x31, b"\xff" * 7), PEER, SOCKET),
    ("PROXY over UNSPEC", v2(0x21, 0x01, b""), PEER, SOCKET),
    ("length 65535", v2(0x21, 0x11, inet("192.0.2.1", "198.51.100.2", 7, 8) + b"\x00" * (65535 - 12)),
     ["192.0.2.1", 7], ["198.51.100.2", 8]),
]


@pytest.mark.parametrize("header,client,server_addr", [c[1:] for c in V2_ACCEPTED],
                         ids=[c[0] for c in V2_ACCEPTED])
def test_v2_from_trusted_peer(servers, header, client, server_addr):
    server = servers["v2"]
    response, port = exchange(server, header + REQUEST)
    scope = scope_of(response)
    assert scope["client"] == resolve(client, server, port)
    assert scope["server"] == resolve(server_addr, server, port)


V2_REFUSED = [
    ("INET over DGRAM", v2(0x21, 0x12, inet("192.0.2.1", "198.51.100.2", 1, 2))),
    ("UNIX over STREAM", v2(0x21, 0x31, b"\x00" * 216)),
    ("UNSPEC over UNSPEC", v2(0x21, 0x00, b"")),
    ("version 1 nibble", v2(0x11, 0x11, inet("192.0.2.1", "198.51.100.2", 1, 2))),
    ("command 3", v2(0x23, 0x11, inet("192.0.2.1", "198.51.100.2", 1, 2))),
    ("short INET block", v2(0x21, 0x11, b"\x00" * 8)),
    ("short INET6 block", v2(0x21, 0x21, b"\x00" * 35)),
    ("wrong signature", b"\r\n\r\n\x00\r\nQUIX\n\x21\x11\x00\x0c" + inet("192.0.2.1", "198.51.100.2", 1, 2)),
    ("a v1 line", v1("PROXY TCP4 192.0.2.1 198.51.100.2 40000 443")),
    ("no header at all", b""),
]


@pytest.mark.parametrize("header", [c[1] for c in V2_REFUSED], ids=[c[0] for c in V2_REFUSED])
def test_v2_refused_closes_without_a_word(servers, header):
    response, _ = exchange(servers["v2"], header + REQUEST)
    assert response == b""


@pytest.mark.parametrize("cut", [5, 14, 20], ids=["in signature", "in length", "in addresses"])
def test_v2_closed_inside_the_header(servers, cut):
    header = V2_ACCEPTED[0][1]
    response, _ = exchange(servers["v2"], header[:cut], half_close=True)
    assert response == b""


def test_v2_from_untrusted_peer_is_refused(servers):
    response, _ = exchange(servers["v2 untrusted"], V2_ACCEPTED[0][1] + REQUEST)
    assert response == b""


@pytest.mark.parametrize("mode,header", [("v1", V1_ACCEPTED[0][1]), ("v2", V2_ACCEPTED[3][1])])
def test_header_and_request_delivered_byte_by_byte(servers, mode, header):
    server = servers[mode]
    with server.connect() as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i, byte in enumerate(header + REQUEST):
            sock.send(bytes([byte]))
            if i % 8 == 0:
                time.sleep(0.001)  # let the pieces arrive as separate reads
        sock.settimeout(5)
        response = b""
        while chunk := sock.recv(65536):
            response += chunk
    assert scope_of(response)["client"] == ["192.0.2.1", 40000 if mode == "v1" else 1]


# The balancer (the socket peer, trusted by default) relays the client's bytes untouched, so
# the forwarding headers count only when the source the PROXY header reports is trusted too.
SPOOF = {"X-Forwarded-For": "203.0.113.9", "X-Forwarded-Proto": "https"}
PROXIED_FORWARDING = [
    ("v1 untrusted source, X-Forwarded-*", "v1", v1("PROXY TCP4 10.9.9.9 198.51.100.2 40000 443"),
     SPOOF, ["10.9.9.9", 40000], "http"),
    ("v1 untrusted source, Forwarded", "v1", v1("PROXY TCP4 10.9.9.9 198.51.100.2 40000 443"),
     {"Forwarded": "for=203.0.113.9;proto=https"}, ["10.9.9.9", 40000], "http"),
    ("v2 untrusted source", "v2", v2(0x21, 0x11, inet("192.0.2.1", "198.51.100.2", 40000, 443)),
     SPOOF, ["192.0.2.1", 40000], "http"),
    ("v2 untrusted IPv6 source", "v2", v2(0x21, 0x21, inet6("2001:db8::1", "::", 7, 0)),
     SPOOF, ["2001:db8::1", 7], "http"),
    ("v1 trusted source (a proxy before the balancer)", "v1",
     v1("PROXY TCP4 127.0.0.1 198.51.100.2 40000 443"), SPOOF, ["203.0.113.9", 40000], "https"),
    ("v2 trusted source", "v2", v2(0x21, 0x11, inet("127.0.0.1", "198.51.100.2", 5, 443)),
     {"Forwarded": "for=203.0.113.9;proto=https"}, ["203.0.113.9", 5], "https"),
    ("v2 LOCAL keeps the peer's trust", "v2", v2(0x20, 0x00, b""), SPOOF, ["203.0.113.9", PEER], "https"),
    ("v1 UNKNOWN keeps the peer's trust", "v1", v1("PROXY UNKNOWN"), SPOOF, ["203.0.113.9", PEER], "https"),
]


@pytest.mark.parametrize("mode,header,headers,client,scheme", [c[1:] for c in PROXIED_FORWARDING],
                         ids=[c[0] for c in PROXIED_FORWARDING])
def test_forwarding_trust_follows_the_proxy_source(servers, mode, header, headers, client, scheme):
    response, port = exchange(servers[mode], header + forwarded_request(headers))
    scope = scope_of(response)
    assert scope["client"] == [client[0], port if client[1] == PEER else client[1]]
    assert scope["scheme"] == scheme


# ---- Forwarded and X-Forwarded-* ------------------------------------------------------------

@pytest.fixture(scope="module")
def forwarding(module_server_factory, tmp_path_factory):
    unix_path = str(tmp_path_factory.mktemp("fwd") / "f.sock")
    start = module_server_factory
    return {
        "trusted": start("apps.scope_echo:app", "--root-path", "/api", "--no-access-log",
                         "--forwarded-allow-ips", "127.0.0.1,10.0.0.0/8"),
        "off": start("apps.scope_echo:app", "--no-proxy-headers", "--no-access-log"),
        "untrusted": start("apps.scope_echo:app", "--forwarded-allow-ips", "10.0.0.1", "--no-access-log",
                           "--port", "0", "--uds", unix_path + ".untrusted"),
        "unix": start("apps.scope_echo:app", "--uds", unix_path, "--forwarded-allow-ips", "unix",
                      "--no-access-log"),
        "unix_path": unix_path,
    }


def forwarded_request(headers: dict[str, str]) -> bytes:
    lines = "".join(f"{name}: {value}\r\n" for name, value in headers.items())
    return f"GET /f HTTP/1.1\r\nHost: x\r\n{lines}Connection: close\r\n\r\n".encode()


FORWARDED = [
    ("nothing forwarded", {}, dict(client=PEER, scheme="http", server=SOCKET, root_path="/api")),
    ("Forwarded for, proto, host", {"Forwarded": "for=192.0.2.60;proto=HTTPS;host=app.example"},
     dict(client=["192.0.2.60", "peer port"], scheme="https", server=["app.example", 443])),
    ("only the last Forwarded element", {"Forwarded": "for=192.0.2.1, for=\"[2001:db8::1]:4711\""},
     dict(client=["2001:db8::1", "peer port"])),
    ("abandoned Forwarded falls back", {"Forwarded": "for=192.0.2.60;by", "X-Forwarded-For": "203.0.113.5"},
     dict(client=["203.0.113.5", "peer port"])),
    ("empty Forwarded proto", {"Forwarded": "proto="}, dict(scheme="")),
    ("X-Forwarded-For walk skips trusted proxies", {"X-Forwarded-For": "203.0.113.7, 10.0.0.1"},
     dict(client=["203.0.113.7", "peer port"])),
    ("X-Forwarded-For stops at a name", {"X-Forwarded-For": "203.0.113.7, proxy.example, 10.0.0.1"},
     dict(client=["proxy.example", "peer port"])),
    ("X-Forwarded host, port, proto", {"X-Forwarded-Host": "app.example:8443", "X-Forwarded-Port": "9000",
                                       "X-Forwarded-Proto": "WSS"},
     dict(server=["app.example", 9000], scheme="wss")),
    ("X-Forwarded-Proto ftp keeps the port", {"X-Forwarded-Proto": "ftp", "X-Forwarded-Host": "app.example"},
     dict(server=["app.example", "server port"], scheme="ftp")),
    ("X-Forwarded-Prefix joins root_path", {"X-Forwarded-Prefix": "/proxy/"}, dict(root_path="/proxy/api")),
    ("prefix / keeps root_path", {"X-Forwarded-Prefix": "/"}, dict(root_path="/api")),
]


def resolve_forwarded(expected, server, port):
    if expected == PEER or expected == SOCKET:
        return resolve(expected, server, port)
    if isinstance(expected, list):
        return [{"peer port": port, "server port": server.port}.get(v, v) for v in expected]
    return expected


@pytest.mark.parametrize("headers,expected", [c[1:] for c in FORWARDED], ids=[c[0] for c in FORWARDED])
def test_trusted_forwarding_headers_reach_the_scope(forwarding, headers, expected):
    server = forwarding["trusted"]
    response, port = exchange(server, forwarded_request(headers))
    scope = scope_of(response)
    for key, value in expected.items():
        assert scope[key] == resolve_forwarded(value, server, port), key


def test_forwarded_and_plain_requests_share_a_connection(forwarding):
    # Requests of one connection that proxy headers override and requests they do not,
    # in turn: each scope has its own request's addresses, scheme and root_path.
    server = forwarding["trusted"]
    plain = ({}, dict(client=PEER, scheme="http", server=SOCKET, root_path="/api"))
    client_only = ({"Forwarded": "for=192.0.2.60", "X-Forwarded-Prefix": "/p"},
                   dict(client=["192.0.2.60", "peer port"], scheme="http", server=SOCKET,
                        root_path="/p/api"))
    all_of_it = ({"Forwarded": "for=192.0.2.61;proto=https;host=app.example"},
                 dict(client=["192.0.2.61", "peer port"], scheme="https",
                      server=["app.example", 443], root_path="/api"))
    with server.connect() as sock:
        sock.settimeout(5)
        port = sock.getsockname()[1]
        oracle = Oracle(sock)
        for headers, expected in (client_only, plain, client_only, all_of_it, plain, plain):
            lines = "".join(f"{name}: {value}\r\n" for name, value in headers.items())
            sock.sendall(f"GET /f HTTP/1.1\r\nHost: x\r\n{lines}\r\n".encode())
            response = oracle.read_response()
            assert response.status == 200
            scope = json.loads(response.body)
            for key, value in expected.items():
                assert scope[key] == resolve_forwarded(value, server, port), (headers, key)


@pytest.mark.parametrize("which", ["off", "untrusted"])
def test_forwarding_headers_are_ignored_unless_trusted(forwarding, which):
    server = forwarding[which]
    request = forwarded_request({"Forwarded": "for=192.0.2.60;proto=https;host=a.example",
                                 "X-Forwarded-For": "203.0.113.7", "X-Forwarded-Prefix": "/p"})
    response, port = exchange(server, request)
    scope = scope_of(response)
    assert scope["client"] == ["127.0.0.1", port]
    assert scope["server"] == ["127.0.0.1", server.port]
    assert (scope["scheme"], scope["root_path"]) == ("http", "<absent>")


def test_unix_socket_client_from_x_forwarded_for(forwarding):
    path = forwarding["unix_path"]
    response, _ = exchange(None, forwarded_request({"X-Forwarded-For": "198.51.100.2"}), unix_path=path)
    scope = scope_of(response)
    assert scope["client"] == ["198.51.100.2", 0]
    assert scope["server"] == [path, None]
    response, _ = exchange(None, forwarded_request({}), unix_path=path)
    assert scope_of(response)["client"] == "<absent>"


def test_unix_socket_forwarding_needs_the_unix_entry(forwarding):
    request = forwarded_request({"X-Forwarded-For": "198.51.100.2"})
    response, _ = exchange(None, request, unix_path=forwarding["unix_path"] + ".untrusted")
    assert scope_of(response)["client"] == "<absent>"
