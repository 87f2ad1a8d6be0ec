"""HTTP/1.1 with real clients: curl, httpx, Python's http.client and wrk."""

import http.client
import os
import re
import shutil
import subprocess
import time

import httpx
import pytest

pytestmark = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")


@pytest.fixture(scope="module")
def uds_path(tmp_path_factory):
    return str(tmp_path_factory.mktemp("clients") / "velmor.sock")


@pytest.fixture(scope="module")
def echo(module_server_factory, uds_path):
    # apps.basic answers "hello", or echoes the request body.
    return module_server_factory("apps.basic:app", "--port", "0", "--uds", uds_path)


@pytest.fixture(scope="module")
def framing(module_server_factory):
    return module_server_factory("apps.framing_probe:app")


def curl(*args, timeout=10):
    done = subprocess.run(["curl", "-s", *args], capture_output=True, timeout=timeout)
    return done.stdout, done.stderr.decode("utf-8", "replace")


def test_curl_keep_alive(echo):
    out, err = curl("-v", echo.url + "/", echo.url + "/again")
    assert out == b"hellohello"
    assert "Re-using existing connection" in err


def test_curl_http10_is_refused_with_505(echo):
    out, _ = curl("--http1.0", "-o", "/dev/null", "-w", "%{http_code}", echo.url + "/")
    assert out == b"505"


def test_curl_head(echo):
    out, _ = curl("-I", echo.url + "/")
    assert out.startswith(b"HTTP/1.1 200 OK\r\n")
    assert re.search(rb"\r\ncontent-length: 5\r\n", out, re.I)


@pytest.mark.parametrize("headers", [["-H", "Expect: 100-continue"],
                                     ["-H", "Transfer-Encoding: chunked"],
                                     ["-H", "Expect: 100-continue", "-H", "Transfer-Encoding: chunked"]])
def test_curl_uploads(echo, tmp_path, headers):
    upload = tmp_path / "upload.bin"
    upload.write_bytes(os.urandom(200_000))
    start = time.monotonic()
    # curl gives up waiting for the interim answer after this and sends the body anyway; so
    # long a wait tells an interim answer from none without racing the clock.
    out, err = curl("-v", "--expect100-timeout", "30", *headers, "--data-binary", f"@{upload}",
                    echo.url + "/echo", timeout=60)
    assert out == upload.read_bytes()
    if "Expect: 100-continue" in headers:
        assert "HTTP/1.1 100 Continue" in err
        # curl sends the body on the interim answer, not after its expect timeout.
        assert time.monotonic() - start < 20


def test_curl_unix_socket(echo, uds_path):
    out, _ = curl("--unix-socket", uds_path, "--data-binary", "over unix", "http://localhost/")
    assert out == b"over unix"


def test_curl_trailers(framing):
    out, _ = curl("--raw", "-H", "TE: trailers",
                  framing.url + "/r?stream=1&b=ab&b=cd&t=x-checksum:42")
    assert out == b"2\r\nab\r\n2\r\ncd\r\n0\r\nx-checksum: 42\r\n\r\n"


def test_httpx(echo, framing):
    with httpx.Client(base_url=echo.url) as client:
        for i in range(20):  # one kept-alive connection
            assert client.post("/", content=str(i).encode()).text == str(i)
        streamed = client.post("/", content=(bytes([i]) * 1000 for i in range(50)))  # chunked
        assert streamed.content == b"".join(bytes([i]) * 1000 for i in range(50))
    with httpx.Client(base_url=framing.url) as client:
        with client.stream("GET", "/r?stream=1&b=one&b=two&b=three") as response:
            assert b"".join(response.iter_bytes()) == b"onetwothree"
        assert client.head("/r?h=content-length:77").headers["content-length"] == "77"


def test_http_client(echo):
    conn = http.client.HTTPConnection(echo.host, echo.port, timeout=5)
    try:
        conn.request("GET", "/")
        assert conn.getresponse().read() == b"hello"
        conn.request("POST", "/", body=b"x" * 70_000)
        assert conn.getresponse().read() == b"x" * 70_000
        conn.request("POST", "/", body=iter([b"chunk-1 ", b"chunk-2"]), encode_chunked=True)
        assert conn.getresponse().read() == b"chunk-1 chunk-2"
        conn.request("HEAD", "/")
        response = conn.getresponse()
        assert response.getheader("content-length") == "5" and response.read() == b""
        conn.request("GET", "/")
        assert conn.getresponse().read() == b"hello"  # still the same connection
    finally:
        conn.close()


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")
def test_wrk_without_socket_errors(echo):
    done = subprocess.run(["wrk", "-t2", "-c32", "-d1s", echo.url + "/"], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert "Socket errors" not in done.stdout, done.stdout
    assert "Non-2xx" not in done.stdout, done.stdout
    requests = int(re.search(r"(\d+) requests in", done.stdout).group(1))
    assert requests > 1000, done.stdout
