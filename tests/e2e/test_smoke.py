"""The server starts, answers over HTTP/1.1 and stops cleanly on a signal."""

import signal

import httpx


def test_hello_and_clean_stop(server_factory):
    server = server_factory("apps.basic:app")
    with httpx.Client(base_url=server.url) as client:
        first = client.get("/")
        second = client.post("/echo", content=b"x" * 100_000)
    assert first.status_code == 200 and first.text == "hello"
    assert second.status_code == 200 and second.content == b"x" * 100_000
    assert first.headers["server"] == "velmor"
    assert server.stop(signal.SIGINT) == 0
