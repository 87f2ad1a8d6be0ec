"""Starlette, FastAPI and Django applications (the ones in examples/) on velmor."""

import hashlib
import os
import time

import httpx
import pytest

from conftest import ROOT


@pytest.fixture(scope="module")
def starlette_server(module_server_factory):
    return module_server_factory("examples.starlette_app:app", cwd=ROOT)


@pytest.fixture(scope="module")
def fastapi_server(module_server_factory):
    return module_server_factory("examples.fastapi_app:app", cwd=ROOT)


@pytest.fixture(scope="module")
def django_server(module_server_factory):
    return module_server_factory("examples.django_app:app", cwd=ROOT)


def test_starlette_json(starlette_server):
    response = httpx.get(starlette_server.url + "/")
    assert response.json() == {"hello": "world", "path": "/"}
    assert response.headers["content-type"] == "application/json"


@pytest.mark.parametrize("route", ["/ticks", "/ticks-sync"])
def test_starlette_streaming_arrives_chunk_by_chunk(starlette_server, route):
    arrivals = []
    with httpx.stream("GET", starlette_server.url + route + "?n=4&delay=0.25", timeout=5) as response:
        for chunk in response.iter_raw():
            arrivals.append((time.monotonic(), chunk))
    assert b"".join(c for _, c in arrivals) == b"".join(b"tick %d\n" % n for n in range(4))
    # Each tick left as it was produced: the pieces are spread over the generator's pauses.
    assert len(arrivals) >= 3
    assert arrivals[-1][0] - arrivals[0][0] > 0.5


def test_starlette_file_response(starlette_server):
    url = starlette_server.url
    source = (ROOT / "examples" / "starlette_app.py").read_bytes()
    got = httpx.get(url + "/source")
    assert got.content == source and got.headers["content-length"] == str(len(source))
    head = httpx.head(url + "/source")
    assert head.content == b"" and head.headers["content-length"] == str(len(source))
    assert head.headers["etag"] == got.headers["etag"]


def test_starlette_static_files_304(starlette_server):
    url = starlette_server.url + "/static/echo.py"
    first = httpx.get(url)
    assert first.status_code == 200
    again = httpx.get(url, headers={"If-None-Match": first.headers["etag"]})
    assert again.status_code == 304 and again.content == b""
    assert "content-length" not in again.headers and "transfer-encoding" not in again.headers


def test_starlette_is_disconnected(starlette_server):
    with httpx.stream("GET", starlette_server.url + "/until-gone", timeout=5) as response:
        first = next(response.iter_raw())
        assert first.startswith(b".")
    line = starlette_server.wait_for(lambda l: "until-gone: the client went away" in l, timeout=5)
    assert int(line.split()[-2]) >= 1


def test_fastapi_json(fastapi_server):
    url = fastapi_server.url
    assert httpx.get(url + "/items/3?q=x").json() == {"item_id": 3, "q": "x"}
    created = httpx.post(url + "/items", json={"name": "pen", "price": 2.5})
    assert created.json() == {"name": "pen", "price_with_tax": 3.0}
    assert httpx.post(url + "/items", json={"name": "pen"}).status_code == 422
    assert httpx.get(url + "/items/not-a-number").status_code == 422


def test_fastapi_upload(fastapi_server):
    data = os.urandom(300_000)
    response = httpx.post(fastapi_server.url + "/upload",
                          files={"file": ("data.bin", data, "application/octet-stream")})
    assert response.json() == {"filename": "data.bin", "size": len(data),
                               "sha256": hashlib.sha256(data).hexdigest()}


def test_django(django_server):
    url = django_server.url
    assert httpx.get(url + "/").text == "Hello from Django\n"
    echoed = httpx.post(url + "/echo", content=b"some body", headers={"content-type": "text/plain"})
    assert echoed.json() == {"method": "POST", "content_type": "text/plain", "length": 9,
                             "body": "some body"}
    big = httpx.post(url + "/echo", content=(b"x" * 10_000 for _ in range(20)))  # chunked
    assert big.json()["length"] == 200_000


def test_django_is_not_cancelled_by_an_early_disconnect(django_server):
    # Django cancels the view when receive() reports http.disconnect while it runs.
    with httpx.Client(base_url=django_server.url) as client:
        for _ in range(3):
            response = client.get("/slow")
            assert response.status_code == 200 and response.text == "done\n"
