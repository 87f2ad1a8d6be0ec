"""The README's nginx recipe, copied as it is, in front of velmor serving the WebSocket chat
example: the page over HTTP and the room over WebSocket both pass. Skipped without nginx
(the test setup does not install it: on a desktop its package starts a daemon on port 80)."""

from __future__ import annotations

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
pytestmark = pytest.mark.skipif(NGINX is None, reason="nginx is not installed")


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
    server = ServerProcess("examples.ws_chat:app", cwd=REPO)
    recipe = readme_recipe()
    port = free_port()
    assert "listen 80;" in recipe and "proxy_pass http://127.0.0.1:8000;" in recipe, recipe
    recipe = recipe.replace("listen 80;", f"listen 127.0.0.1:{port};").replace(
        "proxy_pass http://127.0.0.1:8000;", f"proxy_pass http://127.0.0.1:{server.port};")
    (tmp_path / "logs").mkdir()
    conf = tmp_path / "nginx.conf"
    conf.write_text(
        "daemon off;\nworker_processes 1;\n"
        f"pid {tmp_path}/nginx.pid;\nerror_log {tmp_path}/logs/error.log;\n"
        "events { worker_connections 64; }\n"
        f"http {{\naccess_log {tmp_path}/logs/access.log;\n{recipe}}}\n")
    proc = subprocess.Popen([NGINX, "-p", str(tmp_path), "-c", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert proc.poll() is None, proc.stderr.read().decode()
                assert time.monotonic() < deadline, "nginx did not listen"
                time.sleep(0.05)
        yield port, server
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        server.stop()
        server.kill()


def test_the_readme_recipe_passes_http_and_websocket(nginx_in_front):
    port, server = nginx_in_front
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
