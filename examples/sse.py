"""A server-sent event stream: `velmor examples.sse:app`.

    curl -N 'localhost:8000/?count=5&interval=0.5'

Sends `count` events (default 10) `interval` seconds apart (default 1), each flushed to the
client as it is produced, and stops early when the client goes away.
"""

import asyncio
import time
from urllib.parse import parse_qs


async def app(scope, receive, send):
    assert scope["type"] == "http"
    query = {k: v[-1] for k, v in parse_qs(scope["query_string"].decode()).items()}
    count = int(query.get("count", 10))
    interval = float(query.get("interval", 1))

    # The request has no body; the next receive() reports http.disconnect once the client
    # is gone (or the response is complete).
    await receive()
    gone = asyncio.ensure_future(receive())

    await send({"type": "http.response.start", "status": 200, "headers": [
        (b"content-type", b"text/event-stream"), (b"cache-control", b"no-cache")]})
    for n in range(count):
        event = f"id: {n}\nevent: tick\ndata: {time.time():.3f}\n\n".encode()
        await send({"type": "http.response.body", "body": event, "more_body": True})
        done, _ = await asyncio.wait([gone], timeout=interval)
        if done:
            return
    await send({"type": "http.response.body", "body": b""})
    gone.cancel()
