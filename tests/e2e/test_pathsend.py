"""http.response.pathsend over TCP (sendfile) and Unix sockets (copied), as a complete
response and inside a chunked one, and every way the path can be refused."""

import os
import socket

import pytest

import h2frames
from wire import Oracle, request


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("pathsend")
    big = root / "big.bin"
    big.write_bytes(os.urandom(300_000))
    small = root / "small.txt"
    small.write_bytes(b"0123456789" * 10)
    (root / "sub").mkdir()
    return root


@pytest.fixture(scope="module")
def servers(module_server_factory, tmp_path_factory):
    uds = str(tmp_path_factory.mktemp("uds") / "pathsend.sock")
    return {
        "tcp": module_server_factory("apps.pathsend_probe:app"),
        "unix": (module_server_factory("apps.pathsend_probe:app", "--uds", uds), uds),
    }


def connect(servers, kind):
    if kind == "tcp":
        return servers["tcp"].connect()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(5)
    sock.connect(servers["unix"][1])
    return sock


def get(servers, kind, query, method="GET", headers=()):
    """One pathsend request; after a 200 the connection serves the next one (its framing was
    right), after a refusal it closes."""
    with connect(servers, kind) as sock:
        sock.sendall(request(method, "/?" + query, headers))
        oracle = Oracle(sock)
        response = oracle.read_response(method)
        if response.status == 200:
            sock.sendall(request("GET", "/?path=" + __file__))
            assert oracle.read_response().status == 200
        else:
            oracle.expect_closed()
    return response


@pytest.mark.parametrize("kind", ["tcp", "unix"])
def test_whole_file(servers, files, kind):
    data = (files / "big.bin").read_bytes()
    response = get(servers, kind, f"path={files / 'big.bin'}")
    assert response.body == data
    assert response.header(b"content-length") == b"300000"
    assert response.header(b"content-type") == b"application/octet-stream"


@pytest.mark.parametrize("kind", ["tcp", "unix"])
def test_declared_length_shorter_than_the_file(servers, files, kind):
    response = get(servers, kind, f"path={files / 'big.bin'}&cl=1000")
    assert response.body == (files / "big.bin").read_bytes()[:1000]
    assert response.header(b"content-length") == b"1000"


def test_head_reports_the_length_without_the_body(servers, files):
    response = get(servers, "tcp", f"path={files / 'big.bin'}", method="HEAD")
    assert response.header(b"content-length") == b"300000" and response.body == b""


@pytest.mark.parametrize("kind", ["tcp", "unix"])
def test_file_inside_a_chunked_response_with_trailers(servers, files, kind):
    response = get(servers, kind, f"path={files / 'big.bin'}&t=x-done:yes", headers=[("TE", "trailers")])
    assert response.values(b"transfer-encoding") == [b"chunked"]
    assert response.body == (files / "big.bin").read_bytes()
    assert response.trailers == [(b"x-done", b"yes")]


REFUSED_PATHS = ["relative/small.txt", "", "{root}/missing", "{root}/sub",
                 "{root}/small.txt%00.png", "/dev/null"]


@pytest.mark.parametrize("path", REFUSED_PATHS)
def test_refused_paths_after_a_start_abort_the_response(servers, files, path):
    # The start was accepted, so the response is given up: nothing is written and the
    # connection closes.
    with servers["tcp"].connect() as sock:
        sock.sendall(request("GET", "/?path=" + path.format(root=files)))
        assert recv_all(sock) == b""


@pytest.mark.parametrize("path", REFUSED_PATHS)
def test_refused_paths_before_any_start_answer_500(servers, files, path):
    response = get(servers, "tcp", "nostart=1&path=" + path.format(root=files))
    assert response.status == 500 and response.header(b"connection") == b"close"


def recv_all(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def test_declared_length_longer_than_the_file_ends_the_connection(servers, files):
    with servers["tcp"].connect() as sock:
        sock.sendall(request("GET", f"/?path={files / 'small.txt'}&cl=5000"))
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"Content-Length: 5000" in head
    assert body == (files / "small.txt").read_bytes()  # what the file had, then the close


TRUNCATED_SIZE = 16 << 20  # far more than the sockets hold while the client reads nothing
KEPT = 1 << 20


def _read_all(sock, data=b""):
    sock.settimeout(10)
    while chunk := sock.recv(65536):
        data += chunk
    return data


@pytest.mark.parametrize("kind", ["tcp", "unix", "http2"])
def test_a_file_truncated_while_it_is_sent_is_cut_and_logged_once(server_factory, tmp_path, kind):
    # TCP sends the file with sendfile, a Unix socket copies it piece by piece, HTTP/2 reads
    # it into DATA frames: each finds the file shorter than promised, cuts the response and
    # logs why, once.
    path = tmp_path / "shrinking.bin"
    path.write_bytes(b"s" * TRUNCATED_SIZE)
    uds = str(tmp_path / "pathsend.sock")
    server = server_factory("apps.pathsend_probe:app",
                            *(["--uds", uds] if kind == "unix" else []))
    target = f"/?path={path}"
    if kind == "http2":
        client = h2frames.H2Client(server.connect(timeout=10), timeout=10)
        client.handshake()
        client.send(client.headers(1, h2frames.request_headers(target)))
        client.wait_for(lambda f: f.stream_id == 1 and "END_HEADERS" in f.flags)
        os.truncate(path, KEPT)
        # The credit for the rest: the server reads on and finds the file ended.
        client.send(h2frames.window_update(0, TRUNCATED_SIZE),
                    h2frames.window_update(1, TRUNCATED_SIZE))
        client.expect_reset(1, h2frames.INTERNAL_ERROR)
        assert len(client.responses[1].body) <= KEPT
        client.sock.close()
    else:
        if kind == "tcp":
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            sock.connect((server.host, server.port))
        else:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(uds)
        with sock:
            sock.sendall(request("GET", target))
            sock.settimeout(10)
            first = sock.recv(65536)
            assert first.startswith(b"HTTP/1.1 200 ")
            os.truncate(path, KEPT)
            data = _read_all(sock, first)
        head, _, body = data.partition(b"\r\n\r\n")
        assert b"Content-Length: %d" % TRUNCATED_SIZE in head
        assert len(body) < TRUNCATED_SIZE  # cut: the client can tell
    assert server.stop() == 0
    assert server.app_errors() == [[
        f"ERROR velmor.error: Invalid response from the application for GET {target}",
        f"RuntimeError: http.response.pathsend failed for file {path}: the file ended before the "
        "promised length"]]
