"""Applications for the tests of input held for clients (test_h2_held_input.py).

  /park      never takes its body: sleeps until the server stops
  /upload    reads the whole body and answers its length
  anything else: b"ok"
"""

import asyncio

from apps import respond


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    if scope["path"] == "/park":
        await asyncio.sleep(3600)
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
    await respond(send, body=b"ok")
