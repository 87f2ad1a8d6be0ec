"""The HTTP scope as the application sees it: keys in order, values, path decoding."""

import socket

import pytest

from wire import Oracle, exchange, request

KEYS = ["type", "asgi", "http_version", "scheme", "raw_path", "path", "query_string", "server",
        "headers", "extensions", "method", "client"]
KEYS_WITH_ROOT = KEYS[:7] + ["root_path"] + KEYS[7:]


@pytest.fixture(scope="module")
def server(module_server_factory):
    return module_server_factory("apps.scope_probe:app")


def scope_of(server, raw: bytes, key: str) -> dict:
    response = exchange((server.host, server.port), raw)
    assert response.status == 200 and response.body == b"scope"
    return server.report(key)


def test_scope_over_tcp(server):
    raw = request("GET", "/a%20b?x=1&y", [("X-Key", "tcp"), ("TE", "trailers"), ("X-Dup", "1"),
                                           ("x-dup", "2"), ("Accept", "*/*")])
    scope = scope_of(server, raw, "tcp")
    assert list(scope) == KEYS
    client_host, client_port = scope.pop("client")
    assert client_host == "127.0.0.1" and isinstance(client_port, int)
    assert scope == {
        "type": "http",
        "asgi": {"version": "3.0", "spec_version": "2.5"},
        "http_version": "1.1",
        "scheme": "http",
        "raw_path": b"/a%20b",
        "path": "/a b",
        "query_string": b"x=1&y",
        "server": ("127.0.0.1", server.port),
        "headers": [(b"host", b"test"), (b"x-key", b"tcp"), (b"te", b"trailers"), (b"x-dup", b"1"),
                    (b"x-dup", b"2"), (b"accept", b"*/*")],
        "extensions": {"http.response.pathsend": {}, "http.response.trailers": {}},
        "method": "GET",
    }


def test_each_request_of_a_connection_has_its_own_scope(server):
    # Keep-alive requests that differ in every per-request value, in turn on one connection.
    # The first one's target, query and method are the shared objects ("/", b"", "GET") a
    # connection's later scopes may start from; the others change them back and forth.
    cases = [
        ("GET", "/", [("X-Key", "ka")], b"/", "/", b"", False),
        ("GET", "/one?q=1", [("X-Key", "ka")], b"/one", "/one", b"q=1", False),
        ("POST", "/t%C3%A9", [("X-Key", "ka"), ("TE", "trailers"), ("Cookie", "c=1")],
         b"/t%C3%A9", "/t\u00e9", b"", True),
        ("PURGE", "/", [("X-Key", "ka")], b"/", "/", b"", False),
        ("GET", "/one?q=1", [("X-Key", "ka"), ("Accept", "*/*")], b"/one", "/one", b"q=1", False),
    ]
    with socket.create_connection((server.host, server.port), timeout=5) as sock:
        oracle = Oracle(sock)
        for method, target, headers, raw_path, path, query, trailers in cases:
            sock.sendall(request(method, target, headers))
            assert oracle.read_response(method).body == b"scope"
            scope = server.report("ka")
            assert list(scope) == KEYS
            assert (scope["method"], scope["raw_path"], scope["path"], scope["query_string"]) == (
                method, raw_path, path, query)
            sent = [(b"host", b"test")] + [(n.lower().encode(), v.encode()) for n, v in headers]
            assert scope["headers"] == sent
            extensions = {"http.response.pathsend": {}}
            if trailers:
                extensions["http.response.trailers"] = {}
            assert scope["extensions"] == extensions
            assert (scope["type"], scope["http_version"], scope["scheme"]) == ("http", "1.1", "http")
            assert scope["server"] == ("127.0.0.1", server.port)
            assert scope["client"] == ("127.0.0.1", sock.getsockname()[1])


@pytest.mark.parametrize("target, raw_path, path, query", [
    ("/", b"/", "/", b""),
    ("/a?b?c", b"/a", "/a", b"b?c"),
    ("/%ZZ", b"/%ZZ", "/%ZZ", b""),
    ("/%4", b"/%4", "/%4", b""),
    ("/%2541", b"/%2541", "/%41", b""),
    ("/a%2Fb", b"/a%2Fb", "/a/b", b""),
    ("/a+b%2b", b"/a+b%2b", "/a+b+", b""),
    ("/%C3%A9t%C3%A9", b"/%C3%A9t%C3%A9", "/été", b""),
    ("/%C3%28", b"/%C3%28", "/%C3%28", b""),  # not UTF-8 once decoded: left as it is
    ("/?", b"/", "/", b""),
    ("*", b"*", "*", b""),
    ("http://test/abs?q=1", b"/abs", "/abs", b"q=1"),
])
def test_path_and_query(server, target, raw_path, path, query):
    method = "OPTIONS" if target == "*" else "GET"
    scope = scope_of(server, request(method, target, [("X-Key", "path")]), "path")
    assert (scope["raw_path"], scope["path"], scope["query_string"]) == (raw_path, path, query)
    assert scope["extensions"] == {"http.response.pathsend": {}}


@pytest.mark.parametrize("method", ["POST", "PURGE", "get", "TRACE"])
def test_method_text(server, method):
    assert scope_of(server, request(method, "/", [("X-Key", "method")]), "method")["method"] == method


def test_unix_socket_and_root_path(server_factory, tmp_path):
    path = str(tmp_path / "velmor.sock")
    uds = server_factory("apps.scope_probe:app", "--uds", path, "--root-path", "/api")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(5)
        sock.connect(path)
        sock.sendall(request("GET", "/x", [("X-Key", "uds")]))
        assert Oracle(sock).read_response().body == b"scope"
    scope = uds.report("uds")
    assert list(scope) == [k for k in KEYS_WITH_ROOT if k != "client"]
    assert scope["root_path"] == "/api"
    assert scope["server"] == (path, None)
