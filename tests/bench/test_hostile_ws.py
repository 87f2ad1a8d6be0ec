"""The departed-client attack of bench/hostile_ws.py watches the right socket: the server's
socket of a connection is found by its inode, and a descriptor of it stays listed until the
process closes it, after the peer's FIN or RST alike. Then the attack runs against velmor
at a tiny size and reports its figures (no timing is asserted), and so do the read-ahead,
endless, parked and outliving attacks."""

from __future__ import annotations

import contextlib
import os
import socket
import struct
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import hostile_ws  # noqa: E402


@pytest.mark.parametrize("rst", [False, True], ids=["fin", "rst"])
def test_server_socket_is_watched_until_closed(rst):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        client = socket.create_connection(("127.0.0.1", port))
        accepted, _ = listener.accept()
        client_port = client.getsockname()[1]
        inode = hostile_ws.server_socket_inode(os.getpid(), port, client_port)
        assert inode is not None
        assert inode != hostile_ws.server_socket_inode(os.getpid(), client_port, port)
        assert hostile_ws.holds_socket(os.getpid(), inode)
        if rst:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        if rst:
            with pytest.raises(ConnectionResetError):
                accepted.recv(1)
        else:
            assert accepted.recv(1) == b""
        # The peer has gone, but the descriptor is the server's until it closes it.
        assert hostile_ws.holds_socket(os.getpid(), inode)
        accepted.close()
        assert not hostile_ws.holds_socket(os.getpid(), inode)


@contextlib.contextmanager
def velmor(tmp_path, monkeypatch, *args: str):
    """velmor serving the script's application (with options `args`): its port and its
    serving process."""
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(BENCH), os.environ.get("PYTHONPATH")])))
    port = hostile_ws.driver.free_port()
    cmd = hostile_ws.server_command("velmor", port, sys.executable, *args)
    with hostile_ws.driver.Server(cmd, port, tmp_path / "velmor.log") as server:
        server.wait_listening()
        yield port, hostile_ws.serving_pid(server, port)


@pytest.mark.parametrize("attack", ["gone-fin", "gone-rst"])
def test_gone_runs_against_velmor(attack, tmp_path, monkeypatch):
    with velmor(tmp_path, monkeypatch) as (port, pid):
        line = hostile_ws.gone_line("velmor", attack, port, pid, wait=0.5)
    # The session was accepted and the client got its messages into the socket.
    filled = float(line.split("read-ahead filled with ")[1].split(" MB")[0])
    assert filled > 0
    assert ("RST" if attack == "gone-rst" else "FIN") in line or "still open" in line
    assert "fresh GET /" in line


def test_read_ahead_runs_against_velmor(tmp_path, monkeypatch):
    with velmor(tmp_path, monkeypatch) as (port, pid):
        r = hostile_ws.read_ahead(port, pid, sessions=2, messages=1, seconds=0.5, limit_mib=1024,
                                  after=0.1)
    # Both messages went into the sockets; the memory and the fresh GETs were measured.
    assert r["sent_mb"] == pytest.approx(r["offered_mb"])
    assert r["peak_mib"] >= r["after_mib"] - 1
    assert r["gets"] and r["get_failures"] == 0
    assert not r["tripped"]


def test_endless_runs_against_velmor(tmp_path, monkeypatch):
    with velmor(tmp_path, monkeypatch) as (port, pid):
        r = hostile_ws.endless(port, pid, sessions=2, seconds=1.0, after=0.1)
    # The session beside the attackers echoed, the attackers ran, and the memory and the
    # fresh GETs were measured.
    assert r["echoes"] > 0 and r["dropped"] is None
    assert r["peak_mib"] >= r["after_mib"] - 1
    assert "fresh GET /" in r["gets"]


@pytest.mark.parametrize("park_connections, rst", [(1, True), (0, False)],
                         ids=["parked-rst", "alone-fin"])
def test_gone_beside_park_runs_against_velmor(park_connections, rst, tmp_path, monkeypatch):
    shape = (4, 1, rst, 0.5, park_connections, 0.5)  # sessions, MiB, rst, wait, parked, warm-up
    with velmor(tmp_path, monkeypatch) as (port, pid):
        r = hostile_ws.gone_beside_park(port, pid, *shape)
    # Every session was opened, its server socket found, and it left after sending; each
    # was watched (closed or still open after the wait: either is a figure, not checked).
    assert r["opened"] == r["found"] == 4
    assert r["sent_mb"] > 0
    assert r["timed"] + r["ended_first"] == 4
    # The parked uploads reached the server (/park of the script's application).
    if park_connections:
        assert r["park"]["connections"] == 1 and r["park"]["data_bytes"] > 0
    else:
        assert r["park"] == {}
    line = hostile_ws.gone_beside_park_line("velmor", r, *shape)
    assert "4 of 4 sessions" in line and "4 server sockets found" in line
    assert "RSS growth peak" in line and "fresh GET /" in line


def test_outliving_runs_against_velmor(tmp_path, monkeypatch):
    with velmor(tmp_path, monkeypatch, "--timeout-graceful-shutdown", "0.5") as (port, pid):
        r = hostile_ws.outliving(port, pid, clients=8, seconds=1.0, grace=0.5)
    # The clients opened and reset sessions, the session beside them echoed, and every
    # /spin application was cancelled once its grace had passed.
    assert r["opened"] > 0
    assert r["echoes"] > 0 and r["dropped"] is None
    assert r["running"] == 0
    assert r["peak_mib"] >= r["after_mib"] - 1
    assert "fresh GET /" in r["gets"]
