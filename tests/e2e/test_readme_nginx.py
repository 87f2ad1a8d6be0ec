"""The README's nginx recipe, copied as it is, in front of velmor: the WebSocket chat
example's page over HTTP and its room over WebSocket both pass, and no forwarding header a
client sends reaches the scope. `make setup` installs nginx; without it the tests are
skipped, except in CI (CI=true), where they fail so that they cannot vanish unnoticed."""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

pytest.importorskip("starlette")
from websockets.sync.client import connect as ws_connect  # noqa: E402

from conftest import ServerProcess, read_response  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
NGINX = shutil.which("nginx") or next((p for p in ("/usr/sbin/nginx",) if Path(p).exists()), None)
IN_CI = os.environ.get("CI", "").lower() == "true"
pytestmark = pytest.mark.skipif(NGINX is None and not IN_CI, reason="nginx is not installed")


def readme_recipe() -> str:
    """The indented block that follows the README's "For nginx" line, unindented."""
    lines = (REPO / "README.md").read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if "For nginx" in line) + 1
    while not lines[start].strip():
        start += 1
    block = []
    for line in lines[start:]:
        if line.strip() and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block).strip() + "\n"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def nginx_in_front(tmp_path):
    """Starts velmor serving the given application with nginx in front, configured with the
    README's recipe; returns nginx's port and velmor's server."""
    assert NGINX is not None, "nginx is not installed (CI must run the README's nginx recipe)"
    servers: list[ServerProcess] = []
    proxies: list[subprocess.Popen] = []

    def start(app: str) -> tuple[int, ServerProcess]:
        server = ServerProcess(app, cwd=REPO)
        servers.append(server)
        recipe = readme_recipe()
        port = free_port()
        assert "listen 80;" in recipe and "proxy_pass http://127.0.0.1:8000;" in recipe, recipe
        recipe = recipe.replace("listen 80;", f"listen 127.0.0.1:{port};").replace(
            "proxy_pass http://127.0.0.1:8000;", f"proxy_pass http://127.0.0.1:{server.port};")
        (tmp_path / "logs").mkdir(exist_ok=True)
        conf = tmp_path / "nginx.conf"
        conf.write_text(
            "daemon off;\nworker_processes 1;\n"
            f"pid {tmp_path}/nginx.pid;\nerror_log {tmp_path}/logs/error.log;\n"
            "events { worker_connections 64; }\n"
            f"http {{\naccess_log {tmp_path}/logs/access.log;\n{recipe}}}\n")
        proc = subprocess.Popen([NGINX, "-p", str(tmp_path), "-c", str(conf)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        proxies.append(proc)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert proc.poll() is None, proc.stderr.read().decode()
                assert time.monotonic() < deadline, "nginx did not listen"
                time.sleep(0.05)
        return port, server

    yield start
    for proc in proxies:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for server in servers:
        server.stop()
        server.kill()


def test_the_readme_recipe_passes_http_and_websocket(nginx_in_front):
    port, server = nginx_in_front("examples.ws_chat:app")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n")
        reply = read_response(sock)
    assert reply.status == 200 and b"new WebSocket(" in reply.body
    with ws_connect(f"ws://127.0.0.1:{port}/ws?name=ann", open_timeout=5) as ws:
        assert ws.recv(timeout=5) == "* ann joined"
        ws.send("hello through nginx")
        assert ws.recv(timeout=5) == "ann: hello through nginx"
    # velmor saw nginx's request with the client's Host, over HTTP/1.1.
    assert any('"GET / HTTP/1.1" 200' in line for line in server.lines)


# What a client sends to take the scope over: each header velmor honours from a trusted peer
# (nginx is one: it connects from loopback).
CLIENT_FORWARDING = (
    "Forwarded: for=6.6.6.6;host=evil.example:1;proto=https\r\n"
    "X-Forwarded-For: 6.6.6.6\r\n"
    "X-Forwarded-Proto: https\r\n"
    "X-Forwarded-Host: evil.example:1\r\n"
    "X-Forwarded-Port: 1\r\n"
    "X-Forwarded-Prefix: /evil\r\n"
)


def test_the_readme_recipe_keeps_a_clients_forwarding_headers_out_of_the_scope(nginx_in_front):
    port, _ = nginx_in_front("apps.scope_echo:app")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(("GET /path HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n"
                      + CLIENT_FORWARDING + "\r\n").encode())
        reply = read_response(sock)
    assert reply.status == 200, reply
    scope = json.loads(reply.body)
    # nginx's own values: the client's address as nginx saw it, the Host it was asked for
    # and its own port and scheme; no prefix.
    assert scope["client"][0] == "127.0.0.1"
    assert scope["scheme"] == "http"
    assert scope["server"] == ["example.test", port]
    assert scope["root_path"] in ("", "<absent>")  # the server leaves an empty one out
    assert scope["path"] == "/path"
