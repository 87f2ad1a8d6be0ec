"""How a response ends when its application ends it late, never, or at another length than
it declared, over HTTP/1.1 and HTTP/2: a HEAD request is answered once the head a GET would get
is known, and what the application sends of its body afterwards is dropped for a while (so
that a finite body ends normally and its background work runs), then refused as if its
client had left; a response that was started and never finished, or whose body ends short of
or runs past its declared content-length, is cut so that the client can tell, and one line on
the "velmor.error" logger says why."""

from __future__ import annotations

import shutil
import subprocess
import time

import h11
import httpx
import pytest

import h2frames
from conftest import APP_ERROR_PREFIX
from wire import Oracle, request, wait_closed

APP = "apps.response_ends:app"
PROTOCOLS = ["http1", "http2"]
# Generous: a bound on a hang, never a measure of speed.
TIMEOUT = 10.0
# How long an answered HEAD's body events are dropped before they are refused (the README's
# bound), and the most the README allows it.
HEAD_DROP_WINDOW = 5.0
HEAD_DROP_BOUND = 10.0
# How many answered HEADs' bodies the process drops at once (the README's).
HEAD_DROP_LIMIT = 64


class Http1:
    """Requests one after another on one keep-alive connection."""

    def __init__(self, server):
        self.sock = server.connect(timeout=TIMEOUT)
        self.oracle = Oracle(self.sock, timeout=TIMEOUT)

    def request(self, method: str, target: str):
        self.sock.sendall(request(method, target))
        return self.oracle.read_response(method)

    def close(self):
        self.sock.close()


class Http2:
    """Streams one after another on one connection (prior knowledge)."""

    def __init__(self, server):
        self.client = h2frames.H2Client(server.connect(timeout=TIMEOUT), timeout=TIMEOUT)
        self.client.handshake()
        self.stream = 1

    def request(self, method: str, target: str):
        stream, self.stream = self.stream, self.stream + 2
        self.client.send(self.client.headers(stream, h2frames.request_headers(target, method)))
        return self.client.response(stream)

    def close(self):
        self.client.sock.close()


@pytest.fixture
def connect():
    opened = []

    def open_one(server, protocol: str):
        conn = Http1(server) if protocol == "http1" else Http2(server)
        opened.append(conn)
        return conn

    yield open_one
    for conn in opened:
        conn.close()


def cut_error(protocol: str):
    """What the client reads of a response cut short: HTTP/1.1 ends without the last chunk,
    HTTP/2 resets the stream with INTERNAL_ERROR."""
    if protocol == "http1":
        return pytest.raises(h11.RemoteProtocolError, match="incomplete chunked read")
    return pytest.raises(h2frames.ServerFrameError, match=f"reset with {h2frames.INTERNAL_ERROR}")


# (target, the content-length the HEAD answer states, what the application's receive() gave
# once it was answered; None: nothing is reported)
HEAD_ANSWERS = [
    # An endless event stream: answered while it streams, with no length (a GET's is
    # chunked); the application then learns that the request is over and stops.
    ("/events", None, "http.disconnect"),
    # A declared length is the head: answered on the start alone, while the application
    # still waits for something to send.
    ("/declared?length=1000", b"1000", "http.disconnect"),
    # A body sent whole at once keeps the answer it had: its counted length.
    ("/whole", b"9", None),
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("target, length, seen", HEAD_ANSWERS, ids=[t for t, *_ in HEAD_ANSWERS])
def test_head_is_answered_once_its_head_is_known(server_factory, connect, protocol, target, length,
                                                 seen):
    server = server_factory(APP)
    conn = connect(server, protocol)
    key = f"head-{protocol}"
    separator = "&" if "?" in target else "?"
    response = conn.request("HEAD", f"{target}{separator}key={key}")
    assert (response.status, response.body) == (200, b"")
    assert response.header(b"content-length") == length
    if seen is not None:
        assert server.report(key, timeout=TIMEOUT) == seen
    # The connection is sound: the next request on it is answered.
    assert conn.request("GET", "/ok").body == b"ok"
    assert server.stop() == 0
    assert server.app_errors() == []


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_an_application_that_only_sends_ends_after_an_early_head_answer(server_factory, connect,
                                                                        protocol):
    # An event stream without end that never calls receive(), as a framework's streaming
    # response does: once its HEAD is answered, its sends are dropped for a while, and then
    # send() raises the error a departed client's does, so it ends, logged at DEBUG only; the
    # connection goes on as after any complete response. Several on one connection: each
    # ends, and the connection stays.
    server = server_factory(APP)
    conn = connect(server, protocol)
    for i in range(3):
        response = conn.request("HEAD", f"/deaf?key=deaf-{i}")
        assert (response.status, response.header(b"content-length"), response.body) == (200, None, b"")
        assert response.header(b"connection") is None
    assert conn.request("GET", "/ok").body == b"ok"
    # Their sends are dropped, not refused: a second later they all still send.
    with pytest.raises(AssertionError, match="did not match in time"):
        server.wait_for(lambda line: line.startswith("@@deaf-"), timeout=1)
    if protocol == "http2":
        assert [conn.client.responses[s].data_frames for s in (1, 3, 5)] == [0, 0, 0]
        conn.client.expect_alive()
    for i in range(3):
        assert server.report(f"deaf-{i}", timeout=TIMEOUT) == "OSError"
    assert server.stop() == 0
    assert server.app_errors() == []


# (name, pieces, size, pause between them): bodies a framework's streamed download makes,
# ended well within the time an answered HEAD's sends are dropped.
DOWNLOADS = [
    ("short pieces with pauses", 20, 16, 0.05),
    ("16 x 64 KiB at once", 16, 65536, 0),
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("pieces, size, pause", [c[1:] for c in DOWNLOADS],
                         ids=[c[0] for c in DOWNLOADS])
@pytest.mark.parametrize("client_closes", [False, True],
                         ids=["one connection", "a connection closed after each answer"])
def test_a_finite_body_after_an_early_head_answer_ends_and_runs_its_background_work(
        server_factory, protocol, pieces, size, pause, client_closes):
    # Starlette's StreamingResponse runs its background task once the body has gone out, and
    # skips it when a send() raises (the client left). A HEAD's body is dropped, not refused,
    # so the task runs as for a GET (first, on the same connection), and also when the client
    # closes its connection as soon as it has the answer, as a link checker does: the answer
    # was whole, and a body about to end still ends.
    server = server_factory("apps.response_ends:starlette_app")
    target = f"/download?pieces={pieces}&size={size}&pause={pause}"

    def new_client():
        return httpx.Client(base_url=server.url, http1=protocol == "http1",
                            http2=protocol == "http2", timeout=TIMEOUT)

    client = new_client()
    try:
        for method, body in [("GET", b"d" * size * pieces), ("HEAD", b"")]:
            response = client.request(method, f"{target}&key={method}")
            assert (response.status_code, response.content) == (200, body)
            if client_closes:
                client.close()
                client = new_client()
            assert server.report(method, timeout=TIMEOUT) == "background ran"
    finally:
        client.close()
    assert server.stop() == 0
    assert server.app_errors() == []
    assert [line for line in server.lines if "ERROR" in line] == []


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("client", ["leaves", "stays"])
def test_an_endless_stream_after_an_early_head_answer_ends_when_its_client_leaves_or_its_time_is_up(
        server_factory, connect, protocol, client):
    # Its sends are dropped after the answer, so it goes on for a while; it ends soon after
    # its client has left (its connection closed), before its time would be up, or, while the
    # client stays, once that time is up. The connection does not wait for
    # it meanwhile: its next request is answered while the application still sends.
    server = server_factory(APP, "--timeout-keep-alive", "60")
    conn = connect(server, protocol)
    response = conn.request("HEAD", "/ticker?key=ticker")
    assert (response.status, response.body) == (200, b"")
    assert server.report("ticker-going", timeout=TIMEOUT) == 5
    if client == "leaves":
        conn.close()
        error, after = server.report("ticker", timeout=TIMEOUT)
        assert error == "OSError"
        assert after < HEAD_DROP_WINDOW - 1
    else:
        assert conn.request("GET", "/ok").body == b"ok"
        assert not [line for line in server.lines if line.startswith("@@ticker ")]
        if protocol == "http2":
            conn.client.expect_alive()
        error, after = server.report("ticker", timeout=HEAD_DROP_BOUND)
        assert error == "OSError"
        assert after < HEAD_DROP_BOUND
    assert server.stop() == 0
    assert server.app_errors() == []
    assert [line for line in server.lines if "ERROR" in line] == []


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_answered_heads_have_their_bodies_dropped_for_a_bounded_number_at_once(server_factory,
                                                                             protocol):
    # A dropped send returns after a turn of the loop, so an application that streams does so
    # at the loop's full speed, for nobody; a client that asks HEAD faster than the window ends
    # (its requests pipelined, or its streams concurrent) must not keep hundreds at it. Past
    # the bound, an answered HEAD's application learns at its next send that the request is
    # over, at once; those within it still have their sends dropped for the window.
    server = server_factory(APP, "--timeout-keep-alive", "60")
    extra = 8
    count = HEAD_DROP_LIMIT + extra
    targets = ["/deaf?key=flood&pause=0.05"] * count
    if protocol == "http1":
        conn = Http1(server)
        conn.sock.sendall(b"".join(request("HEAD", t) for t in targets))
        responses = [conn.oracle.read_response("HEAD") for _ in targets]
    else:
        conn = Http2(server)
        streams = [2 * i + 1 for i in range(count)]
        conn.client.send(*(conn.client.headers(s, h2frames.request_headers(t, "HEAD"))
                           for s, t in zip(streams, targets)))
        responses = [conn.client.response(s) for s in streams]
    try:
        answered = time.monotonic()
        assert [(r.status, r.body) for r in responses] == [(200, b"")] * count
        # The runs past the bound are told at once, well before any window could end.
        assert [server.report("flood", timeout=TIMEOUT) for _ in range(extra)] == ["OSError"] * extra
        assert time.monotonic() - answered < HEAD_DROP_WINDOW - 1
        with pytest.raises(AssertionError, match="did not match in time"):
            server.report("flood", timeout=0.5)
        # The others end with their window, or soon after.
        reports = [server.report("flood", timeout=HEAD_DROP_BOUND) for _ in range(HEAD_DROP_LIMIT)]
        assert reports == ["OSError"] * HEAD_DROP_LIMIT
    finally:
        conn.close()
    assert server.stop() == 0
    assert server.app_errors() == []
    assert [line for line in server.lines if "ERROR" in line] == []


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_an_early_head_answer_holds_neither_its_connection_nor_a_stop(server_factory, connect,
                                                                      protocol):
    # An application silent for long after the answer (its next event is 30 s away) has not
    # learned yet that the request is over; the connection does not wait for it, and neither
    # does a stop, whose grace here is far longer than the test's bound on it.
    server = server_factory(APP, "--timeout-graceful-shutdown", "60")
    conn = connect(server, protocol)
    response = conn.request("HEAD", "/deaf?key=silent&pause=30")
    assert (response.status, response.header(b"connection"), response.body) == (200, None, b"")
    assert conn.request("GET", "/ok").body == b"ok"
    assert server.stop(timeout=TIMEOUT) == 0
    assert server.app_errors() == []


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("length", [None, "0", "5"], ids=["undeclared", "declared-0", "declared-5"])
def test_a_response_never_finished_is_cut_and_logged_once(server_factory, connect, protocol,
                                                          length):
    server = server_factory(APP)
    target = "/start-only" + (f"?length={length}" if length is not None else "")
    conn = connect(server, protocol)
    with cut_error(protocol):
        conn.request("GET", target)
    if protocol == "http2":
        conn.client.expect_alive()  # only the stream was cut
    assert server.stop() == 0
    assert server.app_errors() == [[
        f"{APP_ERROR_PREFIX}Invalid response from the application for GET {target}",
        "RuntimeError: ASGI app returned before completing the response"]]


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
@pytest.mark.parametrize("mode, exit_code", [("--http1.1", 18), ("--http2-prior-knowledge", 92)])
def test_curl_tells_an_unfinished_response(server_factory, mode, exit_code):
    # 18: "transfer closed with outstanding read data remaining"; 92: "HTTP/2 stream was
    # not closed cleanly".
    server = server_factory(APP)
    done = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), mode,
                           f"{server.url}/start-only?length=0"], capture_output=True)
    assert done.returncode == exit_code, done.stderr


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_head_whose_head_never_became_known_is_cut_and_logged(server_factory, connect, protocol):
    # A start without a declared length, then the return: nothing told the head a GET would
    # get, so the answer is cut like the GET's. (Over HTTP/1.1 a HEAD answer has no body to
    # cut short: the connection closes after its head.)
    server = server_factory(APP)
    conn = connect(server, protocol)
    if protocol == "http1":
        response = conn.request("HEAD", "/start-only")
        assert response.status == 200
        conn.oracle.expect_closed()
    else:
        with cut_error(protocol):
            conn.request("HEAD", "/start-only")
    assert server.stop() == 0
    assert server.app_errors() == [[
        f"{APP_ERROR_PREFIX}Invalid response from the application for HEAD /start-only",
        "RuntimeError: ASGI app returned before completing the response"]]


def dechunk(data: bytes) -> tuple[bytes, bool]:
    """The body of a chunked message as far as it came, and whether its last chunk did."""
    body = b""
    while data:
        size_line, sep, rest = data.partition(b"\r\n")
        if not sep:
            break
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return body, True
        body += rest[:size]
        data = rest[size + 2:]
    return body, False


def sized_response(server, protocol: str, target: str) -> bytes:
    """The body a client gets of a response that must end cut: HTTP/1.1 chunked without its
    last chunk, then the close; HTTP/2 DATA without END_STREAM, then RST_STREAM
    INTERNAL_ERROR on a connection that stays usable."""
    if protocol == "http1":
        with server.connect(timeout=TIMEOUT) as sock:
            sock.sendall(request("GET", target))
            data, _ = wait_closed(sock, TIMEOUT)
        head, _, rest = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ") and b"Transfer-Encoding: chunked" in head, head
        body, complete = dechunk(rest)
        assert not complete, data
        return body
    client = h2frames.H2Client(server.connect(timeout=TIMEOUT), timeout=TIMEOUT)
    with client.sock:
        client.handshake()
        client.send(client.headers(1, h2frames.request_headers(target)))
        with cut_error(protocol):
            client.response(1)
        response = client.responses[1]
        assert not response.ended
        client.expect_alive()
    return response.body


# (name, the content-length the application declares, the pieces it sends, the pause
# between them, the count the log gives): each body ends short of what it declared, or runs
# past it (counted up to the piece that went over).
LENGTH_BREAKS = [
    ("short", 100, "50", 0, 50),
    ("short in pieces", 100, "30,20", 0, 50),
    ("short in paused pieces", 100, "30,20", 0.05, 50),
    ("short, ended by an empty piece", 100, "50,0", 0.05, 50),
    ("nothing", 100, "0", 0, 0),
    ("long", 50, "100", 0, 100),
    ("long in paused pieces", 50, "30,30,30", 0.05, 60),
    ("something for zero", 0, "10", 0, 10),
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("declared, pieces, pause, counted", [c[1:] for c in LENGTH_BREAKS],
                         ids=[c[0] for c in LENGTH_BREAKS])
def test_a_body_that_breaks_its_declared_length_is_cut_and_logged_once(server_factory, protocol,
                                                                       declared, pieces, pause,
                                                                       counted):
    server = server_factory(APP)
    target = f"/sized?length={declared}&pieces={pieces}&pause={pause}"
    # What the application sent up to the declared length goes out, nothing past it, and
    # the client never sees the response end; the access log counts what went out. (Over
    # HTTP/2 the reset may overtake DATA still queued for the stream.)
    within = min(counted, declared)
    body = sized_response(server, protocol, target)
    if protocol == "http1":
        assert body == b"s" * within
    else:
        assert body == b"s" * len(body) and len(body) <= within
    version = "HTTP/1.1" if protocol == "http1" else "HTTP/2"
    line = server.wait_for(lambda l: f'"GET {target} {version}" 200 ' in l, timeout=TIMEOUT)
    if within:
        assert line.endswith(f" tx={within}b"), line
    else:
        assert " tx=" not in line, line
    assert server.stop() == 0
    if counted < declared:
        why = f"ended after {counted} bytes, short of its declared content-length {declared}"
    else:
        why = f"reached {counted} bytes, past its declared content-length {declared}"
    assert server.app_errors() == [[
        f"{APP_ERROR_PREFIX}Invalid response from the application for GET {target}",
        f"RuntimeError: response body {why}"]]
