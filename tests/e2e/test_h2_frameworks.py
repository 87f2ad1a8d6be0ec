"""Framework applications and load over HTTP/2, beyond what test_h2_serving.py covers: a
client that goes away by closing the whole connection, a thread-pool streaming response,
answers without content as curl takes them, and streams cut midway under Python's debug
allocator."""

import re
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
def starlette_no_content(module_server_factory):
    return module_server_factory("apps.no_content:app")


def h2(server) -> httpx.Client:
    return httpx.Client(base_url=server.url, http1=False, http2=True, timeout=10)


def test_starlette_thread_pool_stream_arrives_in_real_time(starlette_server):
    arrivals = []
    with h2(starlette_server) as client, client.stream("GET", "/ticks-sync?n=4&delay=0.25") as response:
        assert response.http_version == "HTTP/2"
        for chunk in response.iter_raw():
            arrivals.append((time.monotonic(), chunk))
    assert b"".join(c for _, c in arrivals) == b"".join(b"tick %d\n" % n for n in range(4))
    assert len(arrivals) >= 3 and arrivals[-1][0] - arrivals[0][0] > 0.5


def test_starlette_sees_the_connection_close(starlette_server):
    client = h2(starlette_server)
    with client.stream("GET", "/until-gone") as response:
        assert next(response.iter_raw()).startswith(b".")
        client.close()  # the socket goes, without a RST_STREAM for the stream
    line = starlette_server.wait_for(lambda l: "until-gone: the client went away" in l, timeout=5)
    assert int(line.split()[-2]) >= 1


@pytest.mark.parametrize("path, status, length", [
    ("/no-content-with-body", "204", []),
    ("/not-modified", "304", []),
    ("/not-modified-declared", "304", ["1234"]),
])
def test_starlette_answers_without_content_as_curl_takes_them(starlette_no_content, path, status, length):
    # A 204 that states a length, or whose stream its HEADERS do not end, is a broken
    # stream to curl (exit 92, PROTOCOL_ERROR); a 304 states the length its application
    # declared or none, and nothing follows either head. (One curl per request: curl 7.88
    # fails a second request on a connection it opened with prior knowledge, whatever the
    # server. A 204 without a body is test_response_framing.py's: curl does not show the
    # content-length of a 204.)
    run = subprocess.run(["curl", "-sS", "-i", "--http2-prior-knowledge", "--max-time", "10",
                          starlette_no_content.url + path], capture_output=True, timeout=30)
    assert run.returncode == 0, run.stderr
    out = run.stdout.decode()
    assert out.startswith(f"HTTP/2 {status} ") and out.endswith("\r\n\r\n"), out
    assert re.findall(r"(?im)^content-length: *(\S*)", out) == length, out
    assert starlette_no_content.loop_errors() == []
    assert not any("ERROR" in line for line in starlette_no_content.lines)


@pytest.mark.skipif(shutil.which("h2load") is None, reason="h2load is not installed")
def test_cut_streams_under_the_debug_allocator(server_factory):
    # Network threads never touch Python objects: the debug allocator aborts the process when
    # one allocates or frees Python memory without the interpreter lock. Here many streams on
    # several connections are cut midway: h2load's duration mode drops its connections with
    # streamed responses in flight, so stream tasks, body channels and pending sends are torn
    # down with the connection.
    server = server_factory("apps.raw_h2:app", "--no-access-log", env={"PYTHONMALLOC": "debug"})
    run = subprocess.run(["h2load", "-D", "3", "-c", "8", "-m", "32", server.url + "/stream?64"],
                         capture_output=True, text=True, timeout=60)
    assert "requests:" in run.stdout and " 0 errored" in run.stdout, run.stdout + run.stderr
    assert server.proc.poll() is None, server.lines[-20:]
    assert server.stop() == 0
    assert not any("Fatal Python error" in line for line in server.lines)
