"""The application of the HTTP/2 conformance and flood tests.

  /            echoes the request body, or "hello" without one
  /size?N      N bytes of "x" in one body event
  /stream?N    N body events of 1,024 bytes each (a response that outlives its request)
  /hold        sends the head and "held", then waits for the disconnect and reports
               ("hold", "disconnect"); a send after it reports ("hold-send", error type)
  /sleep?S     reads the body, waits S seconds, answers "slept"
  /noread      sends the head and "held", then never reads its request body
  /early       answers "early" at once without reading the request body
  /block?S     reports "block", then blocks the event loop for S seconds (a synchronous
               call), then answers
"""

import asyncio
import time

from apps import read_body, report, respond


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    query = scope["query_string"].decode()
    if path == "/size":
        await read_body(receive)
        await respond(send, body=b"x" * int(query))
    elif path == "/stream":
        await read_body(receive)
        await send({"type": "http.response.start", "status": 200, "headers": []})
        for _ in range(int(query)):
            await send({"type": "http.response.body", "body": b"y" * 1024, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    elif path == "/hold":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"held", "more_body": True})
        while (await receive())["type"] != "http.disconnect":
            pass
        report("hold", "disconnect")
        try:
            await send({"type": "http.response.body", "body": b"late", "more_body": True})
        except Exception as exc:  # noqa: BLE001 - the type is what the test checks
            report("hold-send", type(exc).__name__)
    elif path == "/early":
        await respond(send, body=b"early")
    elif path == "/noread":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"held", "more_body": True})
        await asyncio.sleep(3600)
    elif path == "/block":
        report("block", "blocking")
        time.sleep(float(query))
        await respond(send, body=b"unblocked")
    elif path == "/sleep":
        await read_body(receive)
        await asyncio.sleep(float(query or 1))
        await respond(send, body=b"slept")
    else:
        body = await read_body(receive)
        await respond(send, body=body or b"hello", headers=[(b"content-type", b"text/plain")])
