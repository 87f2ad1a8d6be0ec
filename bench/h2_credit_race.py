#!/usr/bin/env python3
"""HTTP/2 connections that open at the same moment share the server's bound on credit.

velmor counts the flow-control credit an HTTP/2 client still has towards its bound on input
held for applications (20 MiB beyond 64 KiB a connection, src/common/held_input.hpp): a new
connection's preface grants as much of a 16 MiB window as the bound has room for. Connections
accepted at the same moment run on different network threads; if each read the same room
and granted it, together they would grant several times the bound, and uploads on them
could pile far past it.

Each trial opens `--connections` (4) raw TCP connections to a fresh velmor serving
bench/apps.py, waits until all are connected, and then, from one thread each behind a
barrier, sends the client preface and an empty SETTINGS at the same instant; it reads what
the server sends until it acknowledges that SETTINGS (its preface goes out first) and adds
up every connection-level WINDOW_UPDATE. With
the protocol's 65,535 bytes of each connection, what the trial's connections may send in
all is the sum plus 65,535 each; beyond their 64 KiB floors that must stay within the
bound. The connections close between trials (`--trials`, 30). Printed: each trial's
granted MiB, how many trials passed the bound, and the most granted. The exit status is 1
when any trial passed it.

    .venv/bin/python bench/h2_credit_race.py [--trials 30] [--connections 4]
                                             [--velmor-python PATH]
"""

from __future__ import annotations

import argparse
import os
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import hostile_held_input as held  # noqa: E402  (server start and stop)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS, WINDOW_UPDATE, ACK = 0x4, 0x8, 0x1
KiB, MiB = 1 << 10, 1 << 20
BOUND = 20 * MiB  # the server's bound beyond its holders' floors
FLOOR = 64 * KiB  # what a connection may always hold
INITIAL_WINDOW = 65_535  # RFC 9113 §6.9.2


def connection_credit(sock: socket.socket, seconds: float = 5.0) -> int:
    """The sum of the connection-level WINDOW_UPDATEs the server sends before it
    acknowledges our SETTINGS (its preface, with its credit, goes out before that), or
    within `seconds`."""
    data = b""
    credit, at = 0, 0
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        while at + 9 <= len(data):
            length = int.from_bytes(data[at:at + 3], "big")
            if at + 9 + length > len(data):
                break
            kind, flags = data[at + 3], data[at + 4]
            stream = int.from_bytes(data[at + 5:at + 9], "big") & 0x7FFFFFFF
            if kind == WINDOW_UPDATE and stream == 0:
                credit += int.from_bytes(data[at + 9:at + 13], "big") & 0x7FFFFFFF
            elif kind == SETTINGS and flags & ACK:
                return credit
            at += 9 + length
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        data += chunk
    return credit


def trial(port: int, connections: int) -> int:
    """The credit the connections' prefaces granted in all."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(connections)]
    try:
        barrier = threading.Barrier(connections)

        def send(sock: socket.socket) -> None:
            barrier.wait()
            sock.sendall(PREFACE + EMPTY_SETTINGS)

        senders = [threading.Thread(target=send, args=(s,)) for s in socks]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        return sum(connection_credit(s) for s in socks)
    finally:
        for s in socks:
            s.close()


def over_the_bound(granted: int, connections: int) -> bool:
    held_beyond_floors = granted + connections * (INITIAL_WINDOW - FLOOR)
    return held_beyond_floors > BOUND


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=30)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--velmor-python", default=sys.executable, help="the Python that runs velmor")
    args = parser.parse_args(argv)
    args.velmor_python = os.path.abspath(args.velmor_python)  # the server runs in bench/
    with tempfile.TemporaryDirectory(prefix="h2-credit-race-") as tmp:
        server = held.start_server("velmor", Path(tmp), args.velmor_python)
        try:
            granted = []
            for _ in range(args.trials):
                granted.append(trial(server.port, args.connections))
                time.sleep(0.1)  # the connections' ends give their credit back
        finally:
            held.stop_server(server)
    over = [g for g in granted if over_the_bound(g, args.connections)]
    print(f"velmor from {args.velmor_python}; {args.trials} trials of {args.connections} "
          f"connections sending their preface at once")
    print("granted MiB per trial: " + " ".join(f"{g / MiB:.1f}" for g in granted))
    print(f"trials past the bound ({BOUND // MiB} MiB): {len(over)}; the most granted: "
          f"{max(granted) / MiB:.1f} MiB")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
