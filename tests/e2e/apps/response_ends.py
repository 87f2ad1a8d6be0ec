"""Responses the application ends late, or never (see test_response_ends.py).

Routes (the query string gives the details; `key` names the report, default the route):
  /events      a server-sent event stream without end: an event every 0.05 s until
               receive() reports the end of the request, then it returns (without the
               body's end, as such streams do); reports "<key>" with the message that ended it
  /deaf        streams events `pause` seconds apart (default 0.02) without ever calling
               receive(), `count` of them and then the body's end (default: without end);
               reports "<key>" with ("sent", count) or the exception a send() raised
  /declared    declares `length` (default 5) and waits in receive() for the end of the
               request, then returns without a body; reports "<key>" with that message
  /whole       streams three pieces and the body's end at once (9 bytes in all)
  /start-only  sends only the start (declaring `length` when given) and returns
  /sized       declares `length` and sends the body in `pieces` (comma-separated sizes, the
               last one ending the body; default one empty piece), `pause` seconds apart
               (default none); reports "<key>" with ("sent", count) or the exception a
               send() raised
"""

import asyncio
from urllib.parse import parse_qs

from apps import report

EVENT = b"data: tick\n\n"


async def app(scope, receive, send):
    path = scope["path"]
    query = {k: v[-1] for k, v in parse_qs(scope["query_string"].decode()).items()}
    key = query.get("key", path.strip("/"))
    headers = [(b"content-type", b"text/event-stream")]
    if "length" in query:
        headers = [(b"content-length", query["length"].encode())]
    start = {"type": "http.response.start", "status": 200, "headers": headers}

    if path == "/events":
        await receive()  # the request has no body
        ended = asyncio.ensure_future(receive())
        await send(start)
        while not ended.done():
            await send({"type": "http.response.body", "body": EVENT, "more_body": True})
            await asyncio.wait([ended], timeout=0.05)
        report(key, ended.result()["type"])
    elif path == "/deaf":
        count = int(query["count"]) if "count" in query else None
        pause = float(query.get("pause", 0.02))
        try:
            await send(start)
            sent = 0
            while count is None or sent < count:
                await send({"type": "http.response.body", "body": EVENT, "more_body": True})
                sent += 1
                await asyncio.sleep(pause)
            await send({"type": "http.response.body", "body": b""})
        except Exception as error:  # noqa: BLE001 - reported to the test
            report(key, type(error).__name__)
            raise
        report(key, ("sent", count))
    elif path == "/declared":
        await receive()
        await send({**start, "headers": [(b"content-length", query.get("length", "5").encode())]})
        report(key, (await receive())["type"])
    elif path == "/whole":
        await send(start)
        await send({"type": "http.response.body", "body": b"abc", "more_body": True})
        await send({"type": "http.response.body", "body": b"defgh", "more_body": True})
        await send({"type": "http.response.body", "body": b"i"})
    elif path == "/start-only":
        await send(start)
    elif path == "/sized":
        sizes = [int(n) for n in query.get("pieces", "0").split(",")]
        pause = float(query.get("pause", 0))
        try:
            await send(start)
            for i, size in enumerate(sizes):
                if pause and i:
                    await asyncio.sleep(pause)
                await send({"type": "http.response.body", "body": b"s" * size,
                            "more_body": i + 1 < len(sizes)})
        except Exception as error:  # noqa: BLE001 - reported to the test
            report(key, type(error).__name__)
            raise
        report(key, ("sent", len(sizes)))
    else:
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"ok"})
