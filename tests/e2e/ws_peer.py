"""The WebSocket end-to-end tests run against velmor; `VELMOR_WS_PEER=uvicorn` runs them
against uvicorn's `websockets` implementation instead, which checks the tests themselves
where both servers behave alike. Expectations only velmor meets are marked `velmor_only`."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time

import pytest

from conftest import HERE

PEER = os.environ.get("VELMOR_WS_PEER", "velmor")
velmor_only = pytest.mark.skipif(PEER != "velmor", reason="an expectation of velmor's own")

# velmor's options and uvicorn's spelling of the same (None: uvicorn has no such option).
_UVICORN_OPTIONS = {
    "--websocket-max-message-size": "--ws-max-size",
    "--no-websocket-per-message-deflate": ("--ws-per-message-deflate", "false"),
}


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UvicornProcess:
    def __init__(self, app: str, *args: str, cwd=HERE):
        self.host, self.port = "127.0.0.1", _free_port()
        cmd = [sys.executable, "-m", "uvicorn", app, "--ws", "websockets", "--host", self.host,
               "--port", str(self.port), "--log-level", "warning", "--lifespan", "off"]
        for arg in args:
            spelled = _UVICORN_OPTIONS.get(arg, arg)
            cmd += list(spelled) if isinstance(spelled, tuple) else [spelled]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(cwd), str(HERE)]))
        self.proc = subprocess.Popen(cmd, cwd=str(cwd), env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.kill()
                    raise AssertionError("uvicorn did not start: " + self.proc.stderr.read())
                time.sleep(0.05)

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def connect(self, timeout=5.0) -> socket.socket:
        return socket.create_connection((self.host, self.port), timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class _Peers:
    def __init__(self, velmor_factory):
        self.velmor_factory = velmor_factory
        self.started: list[UvicornProcess] = []

    def start(self, app: str, *args: str, cwd=HERE):
        """The server under test serving `app` with velmor's options `args`."""
        if PEER == "velmor":
            return self.velmor_factory(app, "--no-access-log", *args, cwd=cwd)
        server = UvicornProcess(app, *args, cwd=cwd)
        self.started.append(server)
        return server

    def finish(self):
        for server in self.started:
            server.kill()


@pytest.fixture(scope="module")
def ws_server(module_server_factory):
    peers = _Peers(module_server_factory)
    yield peers.start
    peers.finish()


def ws_url(server, path: str = "/") -> str:
    return f"ws://{server.host}:{server.port}{path}"
