"""The plain ASGI examples in examples/, served the way their docstrings say, and the
README's word on what the framework examples need."""

import asyncio
import importlib.metadata
import json
import re
import shutil
import subprocess
import sys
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


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_the_files_docstring_fetches_what_it_says(serve, tmp_path):
    # Served as the docstring's first line says (the default root), each of its curl lines
    # saves the file it names.
    import examples.files
    commands = re.findall(r"^ +(curl .*)$", examples.files.__doc__, re.M)
    assert commands
    server = serve("files")
    for command in commands:
        args = command.replace("localhost:8000", f"{server.host}:{server.port}").split()
        done = subprocess.run([*args, "-sS", "--fail", "--max-time", "10"], cwd=tmp_path,
                              capture_output=True, timeout=30)
        assert done.returncode == 0, (command, done.stderr)
        name = args[-1].rsplit("/", 1)[1]
        assert (tmp_path / name).read_bytes() == (ROOT / "examples" / name).read_bytes()


def _distribution(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _installed_with(names) -> set[str]:
    """The distributions that installing `names` brings, as their metadata says (extras
    left out, markers counted as if they held)."""
    todo, seen = [_distribution(n) for n in names], set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        try:
            requires = importlib.metadata.requires(name) or []
        except importlib.metadata.PackageNotFoundError:
            continue
        todo += [_distribution(re.match(r"[A-Za-z0-9._-]+", r).group())
                 for r in requires if "extra ==" not in r]
    return seen


def _imported_distributions(module: str | None) -> set[str]:
    """The distributions whose modules a fresh interpreter holds after importing `module`
    (none: after starting)."""
    code = ("import importlib, json, sys\n"
            "if sys.argv[1:]: importlib.import_module(sys.argv[1])\n"
            "print(json.dumps(sorted({m.partition('.')[0] for m in sys.modules})))")
    done = subprocess.run([sys.executable, "-c", code, *([module] if module else [])], cwd=ROOT,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    owners = importlib.metadata.packages_distributions()
    return {_distribution(d) for m in json.loads(done.stdout) for d in owners.get(m, [])}


@pytest.mark.parametrize("example", ["starlette_app", "fastapi_app", "django_app", "ws_chat"])
def test_the_readme_install_line_covers_what_a_framework_example_imports(example):
    # What `make run` installed (velmor and uvloop) and the README's pip line for the
    # framework examples must bring every distribution the example loads.
    line = re.search(r"`\.venv/bin/pip install ([^`]+)`", (ROOT / "README.md").read_text())
    assert line
    brought = _installed_with([*line.group(1).split(), "velmor", "uvloop"])
    needed = _imported_distributions(f"examples.{example}") - _imported_distributions(None)
    assert needed <= brought, f"the README's install line leaves out {needed - brought}"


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
