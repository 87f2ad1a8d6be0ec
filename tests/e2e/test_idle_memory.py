"""What an idle connection costs the server, and that a peak of connections is given back.

Each kind of connection is opened 1,000 times on a fresh server and brought to idle (an
HTTP/1.1 keep-alive connection after one request, an HTTP/2 connection after the SETTINGS
exchange and one request, a WebSocket session after the handshake, with and without
permessage-deflate); the growth of the server's resident memory over those connections,
per connection, must stay under a bound. The bounds are generous beside what the server
holds now and well below what it held when it kept a read buffer, a writer buffer and zlib
streams for every idle connection. Then, after 1,000 HTTP/2 connections closed, the resident
memory must come back most of the way to where it was before them.

These are memory bounds over many connections, so that the noise of a reading is small
beside them; every wait has a deadline and nothing is timed. The client is
bench/idle_memory.py's: plain non-blocking sockets, holding nothing once a connection is
idle.
"""

from __future__ import annotations

import resource
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import idle_memory as idle  # noqa: E402  (the benchmark's client and /proc readings)

COUNT = 1000
WARM_UP = 100
KIB = 1024
ARGS = ("--timeout-keep-alive", "300", "--no-access-log")

# KiB of resident memory per idle connection, at most.
BOUNDS = {
    "h1": 14,
    "h2": 20,
    "ws": 21,
    "ws-deflate": 22,
}


@pytest.fixture(autouse=True)
def room_for_sockets():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2 * COUNT + 512
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip(f"needs {wanted} descriptors, the hard limit is {hard}")
    idle.raise_fd_limit(wanted)
    yield


def rss_kib(server) -> int:
    return idle.settled_rss(server.proc.pid)


def wait_fds_below(server, limit: int, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while idle.fd_count(server.proc.pid) > limit and time.monotonic() < deadline:
        time.sleep(0.1)
    assert idle.fd_count(server.proc.pid) <= limit, "the server did not close the connections"


@pytest.mark.parametrize("kind", list(BOUNDS))
def test_an_idle_connection_costs_little(server_factory, kind):
    server = server_factory("apps.idle:app", *ARGS)
    fds = idle.fd_count(server.proc.pid)
    # What the first connections of a kind make once is not a cost per connection.
    idle.close_all(idle.open_idle(kind, WARM_UP, server.port, timeout=30))
    wait_fds_below(server, fds + 32)
    before = rss_kib(server)
    socks = idle.open_idle(kind, COUNT, server.port, timeout=60)
    try:
        time.sleep(0.3)
        opened = rss_kib(server)
        assert idle.fd_count(server.proc.pid) >= fds + COUNT, "connections were closed early"
    finally:
        idle.close_all(socks)
    per_connection = (opened - before) / COUNT
    assert per_connection <= BOUNDS[kind], (
        f"{kind}: {per_connection:.1f} KiB per idle connection "
        f"(RSS {before / KIB:.1f} -> {opened / KIB:.1f} MiB)")


def test_memory_comes_back_after_a_peak_of_connections(server_factory):
    server = server_factory("apps.idle:app", *ARGS)
    fds = idle.fd_count(server.proc.pid)
    idle.close_all(idle.open_idle("h2", WARM_UP, server.port, timeout=30))
    wait_fds_below(server, fds + 32)
    start = rss_kib(server)
    socks = idle.open_idle("h2", COUNT, server.port, timeout=60)
    time.sleep(0.3)
    peak = rss_kib(server)
    idle.close_all(socks)
    wait_fds_below(server, fds + 32)
    grown = peak - start
    assert grown > COUNT * 4, f"the connections cost nothing measurable ({grown} KiB)"
    # Memory is handed back shortly after the connections are gone: read until it has come
    # down or the deadline passes.
    deadline = time.monotonic() + 10
    after = rss_kib(server)
    while after - start > grown / 2 and time.monotonic() < deadline:
        time.sleep(0.25)
        after = rss_kib(server)
    assert after - start <= grown / 2, (
        f"RSS {start / KIB:.1f} MiB before {COUNT} connections, {peak / KIB:.1f} MiB with them, "
        f"{after / KIB:.1f} MiB after they closed")
