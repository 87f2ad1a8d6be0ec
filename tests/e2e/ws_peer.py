"""The WebSocket end-to-end tests run against velmor; `VELMOR_WS_PEER=uvicorn` runs them
against uvicorn's `websockets` implementation instead, which checks the tests themselves
where both servers behave alike. Expectations only velmor meets are marked `velmor_only`."""

from __future__ import annotations

import base64
import os
import socket
import struct
import subprocess
import sys
import tempfile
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
        self.log = tempfile.TemporaryFile()  # never a pipe nobody reads: it would fill up
        self.proc = subprocess.Popen(cmd, cwd=str(cwd), env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.kill()
                    self.log.seek(0)
                    raise AssertionError("uvicorn did not start: " + self.log.read().decode())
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
        self.log.close()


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


# ---- frames on a plain socket ----------------------------------------------------------------

def frame(opcode: int, payload: bytes = b"", *, fin=True, rsv=0, mask=True, length=None) -> bytes:
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + _masked(payload, key)


def _masked(payload: bytes, key: bytes) -> bytes:
    # As one integer XOR: a byte-by-byte loop over a 1 MiB message holds the interpreter
    # lock for seconds, and clients sharing it with other threads fall silent meanwhile.
    n = len(payload)
    if n == 0:
        return b""
    mask = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(mask, "big")).to_bytes(n, "big")


def close_payload(code: int, reason: bytes = b"") -> bytes:
    return struct.pack("!H", code) + reason


def open_session(server, path="/", deflate=False) -> tuple[socket.socket, bytes]:
    sock = server.connect(timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    extension = "Sec-WebSocket-Extensions: permessage-deflate\r\n" if deflate else ""
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n{extension}\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 "), head
    assert (b"permessage-deflate" in head.lower()) == deflate, head
    return sock, rest


class Frames:
    """The server's frames, as (first byte, payload), read from the socket as they come."""

    def __init__(self, sock: socket.socket, rest: bytes):
        self.sock, self.buf = sock, rest

    def next(self):
        """The next frame; None once the server has closed the connection."""
        while True:
            if len(self.buf) >= 2:
                n, at = self.buf[1] & 0x7F, 2
                if n == 126:
                    n, at = struct.unpack("!H", self.buf[2:4])[0], 4
                elif n == 127:
                    n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
                if len(self.buf) >= at + n:
                    found = (self.buf[0], self.buf[at:at + n])
                    self.buf = self.buf[at + n:]
                    return found
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk

    def take(self, count: int) -> list:
        return [self.next() for _ in range(count)]

    def until_closed(self) -> list:
        frames = []
        while (found := self.next()) is not None:
            frames.append(found)
        return frames
