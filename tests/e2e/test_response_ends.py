"""How a response ends when its application ends it late or never, over HTTP/1.1 and HTTP/2:
a HEAD request is answered once the head a GET would get is known, whatever the application
streams afterwards; a response that was started and never finished is cut so that the client
can tell, and one line on the "velmor.error" logger says why."""

from __future__ import annotations

import shutil
import subprocess

import h11
import pytest

import h2frames
from conftest import APP_ERROR_PREFIX
from wire import Oracle, request

APP = "apps.response_ends:app"
PROTOCOLS = ["http1", "http2"]
# Generous: a bound on a hang, never a measure of speed.
TIMEOUT = 10.0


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
def test_events_sent_after_an_early_head_answer_are_dropped_without_failing(server_factory, connect,
                                                                            protocol):
    # The application never calls receive(): it streams on after the answer went out, and
    # neither its sends nor its end (the body's end, after the answer) fail.
    server = server_factory(APP)
    conn = connect(server, protocol)
    response = conn.request("HEAD", "/deaf?key=deaf&count=20")
    assert (response.status, response.header(b"content-length"), response.body) == (200, None, b"")
    assert server.report("deaf", timeout=TIMEOUT) == ("sent", 20)
    assert conn.request("GET", "/ok").body == b"ok"
    if protocol == "http2":
        assert conn.client.responses[1].data_frames == 0  # nothing of the body followed
    assert server.stop() == 0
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
