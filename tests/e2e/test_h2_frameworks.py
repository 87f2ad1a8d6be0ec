"""Starlette, FastAPI and Django applications (the ones in examples/) over HTTP/2 with prior
knowledge, through httpx's HTTP/2 client; and a load run under Python's debug allocator."""

import hashlib
import os
import shutil
import subprocess
import time

import httpx
import pytest

from conftest import ROOT


@pytest.fixture(scope="module")
def starlette_server(module_server_factory):
    return module_server_factory("examples.starlette_app:app", cwd=ROOT)


@pytest.fixture(scope="module")
def fastapi_server(module_server_factory):
    return module_server_factory("examples.fastapi_app:app", cwd=ROOT)


@pytest.fixture(scope="module")
def django_server(module_server_factory):
    return module_server_factory("examples.django_app:app", cwd=ROOT)


def h2(server) -> httpx.Client:
    return httpx.Client(base_url=server.url, http1=False, http2=True, timeout=10)


def test_starlette_json_and_file(starlette_server):
    with h2(starlette_server) as client:
        home = client.get("/")
        assert home.http_version == "HTTP/2"
        assert home.json() == {"hello": "world", "path": "/"}
        source = (ROOT / "examples" / "starlette_app.py").read_bytes()
        got = client.get("/source")
        assert got.content == source and got.headers["content-length"] == str(len(source))
        head = client.head("/source")
        assert head.content == b"" and head.headers["content-length"] == str(len(source))


@pytest.mark.parametrize("route", ["/ticks", "/ticks-sync"])
def test_starlette_streaming_arrives_chunk_by_chunk(starlette_server, route):
    arrivals = []
    with h2(starlette_server) as client, client.stream("GET", route + "?n=4&delay=0.25") as response:
        for chunk in response.iter_raw():
            arrivals.append((time.monotonic(), chunk))
    assert b"".join(c for _, c in arrivals) == b"".join(b"tick %d\n" % n for n in range(4))
    # Each tick is its own DATA frame, sent when it was produced.
    assert len(arrivals) >= 3
    assert arrivals[-1][0] - arrivals[0][0] > 0.5


@pytest.mark.parametrize("how", ["stream reset", "connection closed"])
def test_starlette_sees_the_client_go(starlette_server, how):
    client = h2(starlette_server)
    with client.stream("GET", "/until-gone") as response:
        assert next(response.iter_raw()).startswith(b".")
        if how == "connection closed":
            client.close()
    # Leaving the block early resets the stream (httpx sends RST_STREAM CANCEL).
    line = starlette_server.wait_for(lambda l: "until-gone: the client went away" in l, timeout=5)
    assert int(line.split()[-2]) >= 1
    client.close()


def test_fastapi_json_and_upload(fastapi_server):
    with h2(fastapi_server) as client:
        assert client.get("/items/3?q=x").json() == {"item_id": 3, "q": "x"}
        assert client.post("/items", json={"name": "pen", "price": 2.5}).json() == \
            {"name": "pen", "price_with_tax": 3.0}
        assert client.post("/items", json={"name": "pen"}).status_code == 422
        # An upload larger than a stream's initial window and the body channel.
        data = os.urandom(3_000_000)
        response = client.post("/upload", files={"file": ("data.bin", data, "application/octet-stream")})
        assert response.http_version == "HTTP/2"
        assert response.json() == {"filename": "data.bin", "size": len(data),
                                   "sha256": hashlib.sha256(data).hexdigest()}


def test_django(django_server):
    with h2(django_server) as client:
        assert client.get("/").text == "Hello from Django\n"
        echoed = client.post("/echo", content=b"some body", headers={"content-type": "text/plain"})
        assert echoed.json() == {"method": "POST", "content_type": "text/plain", "length": 9,
                                 "body": "some body"}
        big = client.post("/echo", content=(b"x" * 10_000 for _ in range(20)))  # no content-length
        assert big.json()["length"] == 200_000
        # Django cancels the view on http.disconnect: a complete request body must not look
        # like one.
        assert client.get("/slow").text == "done\n"


@pytest.mark.skipif(shutil.which("h2load") is None, reason="h2load is not installed")
def test_load_with_the_allocator_checking_the_interpreter_lock(server_factory, tmp_path):
    # Network threads never touch Python objects: the debug allocator aborts the process when
    # one allocates or frees Python memory without the interpreter lock. Many streams on
    # several connections, request bodies, and streams the clients reset midway (h2load
    # stops each connection with requests still in flight at the end of its duration).
    server = server_factory("apps.h2probe:app", "--no-access-log", env={"PYTHONMALLOC": "debug"})
    body = tmp_path / "body"
    body.write_bytes(b"p" * 70_000)
    runs = [["-n", "20000", "-c", "8", "-m", "32", server.url + "/"],
            ["-n", "2000", "-c", "4", "-m", "16", "-d", str(body), server.url + "/"],
            ["-D", "2", "-c", "4", "-m", "32", server.url + "/stream?64"]]
    for args in runs:
        run = subprocess.run(["h2load", *args], capture_output=True, text=True, timeout=60)
        assert "requests:" in run.stdout, run.stdout + run.stderr
        if "-D" not in args:
            assert " 0 failed, 0 errored" in run.stdout, run.stdout
            assert "status codes: " in run.stdout and ", 0 3xx, 0 4xx, 0 5xx" in run.stdout, run.stdout
    assert server.proc.poll() is None, server.lines[-20:]
    assert server.stop() == 0
    assert not any("Fatal Python error" in line for line in server.lines)
