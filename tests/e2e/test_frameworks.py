"""Starlette, FastAPI and Django applications (the ones in examples/) on velmor."""

import httpx
import pytest

from conftest import ROOT


@pytest.fixture(scope="module")
def django_server(module_server_factory):
    return module_server_factory("examples.django_app:app", cwd=ROOT)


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
