"""HTTP/2 clients and intermediaries may split the cookie field into one field per cookie
("crumbs"); the application gets them joined again into one `cookie` field, with "; "
between them, where the first one stood. Over every way a request comes in on HTTP/2
(prior knowledge, a later stream of an h2c upgrade, a WebSocket's extended CONNECT), while
HTTP/1.1 requests keep their fields as they came. Django, which joins repeated fields with
",", then reads every cookie."""

from __future__ import annotations

import json
import shutil
import subprocess

import h2.config
import h2.connection
import h2.events
import pytest

from test_h2_serving import H2Client
from test_h2_websocket import Session, connected

from conftest import get

APP = "apps.cookie_probe:app"
CRUMBS = [(b"cookie", b"sessionid=abc"), (b"accept", b"*/*"), (b"cookie", b"csrftoken=xyz"),
          (b"cookie", b"theme=dark")]
JOINED = ["cookie", "sessionid=abc; csrftoken=xyz; theme=dark"]


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory(APP)


def regular(fields: list) -> list:
    """The fields the client sent itself (the server adds host from :authority)."""
    return [f for f in fields if f[0] != "host"]


def test_prior_knowledge_request(server):
    with server.connect() as sock:
        client = H2Client(sock)
        status, _, body, _ = client.response(client.request("/", headers=CRUMBS))
    assert status == 200
    assert regular(json.loads(body)) == [JOINED, ["accept", "*/*"]]


def test_a_later_stream_of_an_h2c_upgrade(server):
    with server.connect() as sock:
        conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding=None))
        settings = conn.initiate_upgrade_connection()
        sock.sendall(b"GET / HTTP/1.1\r\nHost: test\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                     b"Upgrade: h2c\r\nCookie: a=1\r\nCookie: b=2\r\nHTTP2-Settings: " + settings +
                     b"\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            data += sock.recv(65536)
        head, _, rest = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 ")
        client = H2Client.__new__(H2Client)
        client.sock, client.conn, client.events = sock, conn, []
        for event in conn.receive_data(rest):
            client.events.append(event)
        client.flush()
        # Stream 1 is the HTTP/1.1 request itself: its two Cookie lines stay as they came.
        _, _, first, _ = client.response(1)
        assert [f for f in json.loads(first) if f[0] == "cookie"] == [["cookie", "a=1"],
                                                                      ["cookie", "b=2"]]
        status, _, body, _ = client.response(client.request("/", headers=CRUMBS))
    assert status == 200
    assert regular(json.loads(body)) == [JOINED, ["accept", "*/*"]]


def test_websocket_over_http2(server):
    with server.connect() as sock:
        ws = Session(connected(sock), "/", headers=CRUMBS)
        assert ws.status == 200
        fields = json.loads(ws.recv())
    assert regular(fields) == [["sec-websocket-version", "13"], JOINED, ["accept", "*/*"]]


def test_http11_requests_keep_their_fields_as_they_came(server):
    with server.connect() as sock:
        reply = get(sock, "/", "Cookie: sessionid=abc\r\nAccept: */*\r\nCookie: csrftoken=xyz\r\n")
    assert regular(json.loads(reply.body)) == [
        ["cookie", "sessionid=abc"], ["accept", "*/*"], ["cookie", "csrftoken=xyz"]]


def test_the_header_list_limit_counts_the_crumbs_as_received(server_factory):
    # Each crumb counts 6 + its value + 32; joined, the three would count far less.
    crumbs = [(b"cookie", b"c%d=%s" % (i, b"v" * 20)) for i in range(3)]
    pseudo = 7 + 3 + 32 + 7 + 4 + 32 + 10 + 4 + 32 + 5 + 1 + 32  # GET http test /
    received = pseudo + 3 * (6 + 23 + 32)
    for limit, status in ((received, 200), (received - 1, 431)):
        srv = server_factory(APP, "--h2-max-header-list-size", str(limit))
        with srv.connect() as sock:
            client = H2Client(sock)
            answer = client.response(client.request("/", headers=crumbs))
        assert answer[0] == status, (limit, answer)


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_django_reads_every_cookie_a_curl_client_split(server_factory):
    srv = server_factory("apps.django_cookies:app")
    run = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "--max-time", "10",
                          "-H", "Cookie: sessionid=abc", "-H", "Cookie: csrftoken=xyz",
                          "-H", "Cookie: theme=dark", srv.url + "/"],
                         capture_output=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"sessionid": "abc", "csrftoken": "xyz", "theme": "dark"}
