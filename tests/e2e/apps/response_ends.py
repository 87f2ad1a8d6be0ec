"""Responses the application ends late, or never (see test_response_ends.py).

Routes (the query string gives the details; `key` names the report, default the route):
  /events      a server-sent event stream without end: an event every 0.05 s until
               receive() reports the end of the request, then it returns (without the
               body's end, as such streams do); reports "<key>" with the message that ended it
  /deaf        streams events `pause` seconds apart (default 0.02) without ever calling
               receive(), `count` of them and then the body's end (default: without end);
               reports "<key>" with ("sent", count) or the exception a send() raised
  /ticker      streams events 0.02 s apart without end, never calling receive(); reports
               "<key>-going" once 5 sends have succeeded, then "<key>" with the exception a
               send() raised and the seconds since "<key>-going" (None before it)
  /declared    declares `length` (default 5) and waits in receive() for the end of the
               request, then returns without a body; reports "<key>" with that message
  /whole       streams three pieces and the body's end at once (9 bytes in all)
  /start-only  sends only the start (declaring `length` when given) and returns
  /sized       declares `length` and sends the body in `pieces` (comma-separated sizes, the
               last one ending the body; default one empty piece), `pause` seconds apart
               (default none); reports "<key>" with ("sent", count) or the exception a
               send() raised

`starlette_app` serves
  /download    a Starlette StreamingResponse of `pieces` pieces of `size` bytes, `pause`
               seconds apart (default none), whose background task reports "<key>" with
               "background ran"
"""

import asyncio
import time
from urllib.parse import parse_qs

from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.requests import Request
from starlette.responses import StreamingResponse
from starlette.routing import Route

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
    elif path == "/ticker":
        going = None
        sent = 0
        try:
            await send(start)
            while True:
                await send({"type": "http.response.body", "body": EVENT, "more_body": True})
                sent += 1
                if sent == 5:
                    going = time.monotonic()
                    report(f"{key}-going", sent)
                await asyncio.sleep(0.02)
        except Exception as error:  # noqa: BLE001 - reported to the test
            report(key, (type(error).__name__,
                         None if going is None else round(time.monotonic() - going, 3)))
            raise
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


async def _pieces(count: int, size: int, pause: float):
    for i in range(count):
        if pause and i:
            await asyncio.sleep(pause)
        yield b"d" * size


async def _background_ran(key: str) -> None:
    report(key, "background ran")


async def download(request: Request):
    q = request.query_params
    return StreamingResponse(
        _pieces(int(q["pieces"]), int(q["size"]), float(q.get("pause", 0))),
        media_type="application/octet-stream",
        background=BackgroundTask(_background_ran, q["key"]))


starlette_app = Starlette(routes=[Route("/download", download, methods=["GET", "HEAD"])])
