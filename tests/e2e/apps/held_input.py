"""Applications for the tests of input held for clients.

/park reports "parked" and sleeps a minute without ever calling receive(): whatever body
its client sends is held by the server alone. /upload reads its whole body and answers with
its length. Every other path answers "hello".
"""

import asyncio

from apps import report, respond


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    if scope["path"] == "/park":
        report("parked", scope["http_version"])
        await asyncio.sleep(60)
        return
    if scope["path"] == "/upload":
        size = 0
        while True:
            event = await receive()
            if event["type"] != "http.request":
                return
            size += len(event.get("body", b""))
            if not event.get("more_body"):
                break
        await respond(send, body=str(size).encode())
        return
    await respond(send, body=b"hello")
