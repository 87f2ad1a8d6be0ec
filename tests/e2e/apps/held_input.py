"""Applications for the tests of input held for clients (test_held_input.py,
test_h2_held_input.py).

/park?TOKEN reports "parked" and sleeps until /release?TOKEN (or the server stops), never
calling receive(): whatever body its client sends is held by the server alone. Once
released it tries to answer and reports "ended" with the token. /read-then-wait?TOKEN
receives once, reports "read", then takes nothing more until /release?TOKEN, and then reads
the rest of its body and answers with its length. /upload reads its whole body and answers
with its length. /answer-first/<n> streams n MiB of response before it
reads its body, then ends the response with the body's length. Every other path answers
"hello".
"""

import asyncio

from apps import report, respond

RELEASED: dict[str, asyncio.Event] = {}


def released(token: str) -> asyncio.Event:
    return RELEASED.setdefault(token, asyncio.Event())


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    token = scope["query_string"].decode()
    if scope["path"] == "/park":
        report("parked", scope["http_version"])
        try:
            await asyncio.wait_for(released(token).wait(), 3600)
        except asyncio.TimeoutError:
            pass
        try:
            await respond(send, body=b"parked")
        except OSError:
            pass  # its client left
        report("ended", token)
        return
    if scope["path"] == "/release":
        released(token).set()
        await respond(send, body=b"released")
        return
    if scope["path"] in ("/upload", "/read-then-wait"):
        size = 0
        if scope["path"] == "/read-then-wait":
            message = await receive()
            if message["type"] != "http.request":
                return
            size += len(message.get("body", b""))
            report("read", token)
            await released(token).wait()
            if not message.get("more_body", False):
                await respond(send, body=str(size).encode())
                return
        while True:
            message = await receive()
            if message["type"] != "http.request":
                return  # the client left: nobody to answer
            size += len(message.get("body", b""))
            if not message.get("more_body", False):
                break
        await respond(send, body=str(size).encode())
        return
    if scope["path"].startswith("/answer-first/"):
        await send({"type": "http.response.start", "status": 200, "headers": []})
        chunk = b"r" * (1024 * 1024)
        for _ in range(int(scope["path"].rsplit("/", 1)[1])):
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
        size = 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                return
            size += len(message.get("body", b""))
            if not message.get("more_body", False):
                break
        await send({"type": "http.response.body", "body": str(size).encode()})
        return
    await respond(send, body=b"hello")
