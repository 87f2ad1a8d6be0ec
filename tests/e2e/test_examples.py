"""The plain ASGI examples in examples/, served the way their docstrings say."""

import asyncio
import time

import httpx
import pytest
from websockets.asyncio.client import connect

from conftest import ROOT
from wire import Oracle, request


@pytest.fixture(scope="module")
def serve(module_server_factory):
    started = {}

    def get(name):
        if name not in started:
            started[name] = module_server_factory(f"examples.{name}:app", cwd=ROOT)
        return started[name]

    return get


def test_hello(serve):
    assert httpx.get(serve("hello").url + "/").text == "Hello, world!\n"


def test_echo(serve):
    answer = httpx.post(serve("echo").url + "/some/path?x=1", content=b"hello",
                        headers={"X-Test": "yes"}).json()
    assert answer["method"] == "POST" and answer["path"] == "/some/path"
    assert answer["query_string"] == "x=1" and answer["http_version"] == "1.1"
    assert answer["body"] == "hello" and answer["body_length"] == 5
    assert ["x-test", "yes"] in answer["headers"]


def test_sse_events_arrive_as_they_are_produced(serve):
    arrivals = []
    with httpx.stream("GET", serve("sse").url + "/?count=3&interval=0.3", timeout=5) as response:
        assert response.headers["content-type"] == "text/event-stream"
        for chunk in response.iter_raw():
            arrivals.append((time.monotonic(), chunk))
    events = b"".join(c for _, c in arrivals).split(b"\n\n")
    assert [e.split(b"\n")[:2] for e in events if e] == [
        [b"id: %d" % n, b"event: tick"] for n in range(3)]
    assert arrivals[-1][0] - arrivals[0][0] > 0.4  # spread out, not buffered to the end


def test_sse_stops_when_the_client_goes_away(serve):
    server = serve("sse")
    with server.connect() as sock:
        sock.sendall(request("GET", "/?count=1000&interval=0.05"))
        assert sock.recv(65536).startswith(b"HTTP/1.1 200 OK")
    # The application noticed the disconnect and returned: the server stays responsive and
    # nothing was logged as an error (checked when the module's servers stop).
    assert httpx.get(server.url + "/?count=1&interval=0").status_code == 200


def test_files(serve):
    url = serve("files").url
    source = (ROOT / "examples" / "echo.py").read_bytes()
    got = httpx.get(url + "/echo.py")
    assert got.content == source and got.headers["content-type"] == "text/x-python"
    head = httpx.head(url + "/echo.py")
    assert head.headers["content-length"] == str(len(source)) and head.content == b""
    assert httpx.get(url + "/missing.txt").status_code == 404
    with serve("files").connect() as sock:  # a raw path, so no client normalises it
        sock.sendall(request("GET", "/../README.md"))
        assert Oracle(sock).read_response().status == 404


def test_ws_chat(serve):
    server = serve("ws_chat")
    page = httpx.get(server.url + "/")
    assert page.headers["content-type"].startswith("text/html") and "new WebSocket(" in page.text
    base = f"ws://{server.host}:{server.port}"

    async def body():
        async with connect(base + "/echo") as echo:
            for message in ("text ✓", b"\x00bytes"):
                await echo.send(message)
                assert await echo.recv() == message
        async with connect(base + "/ws?name=ann") as ann:
            assert await ann.recv() == "* ann joined"
            async with connect(base + "/ws?name=bob") as bob:
                assert await bob.recv() == "* bob joined"
                assert await ann.recv() == "* bob joined"
                await bob.send("hi ann")
                assert [await ann.recv(), await bob.recv()] == ["bob: hi ann"] * 2
            assert await ann.recv() == "* bob left"

    asyncio.run(asyncio.wait_for(body(), 20))
