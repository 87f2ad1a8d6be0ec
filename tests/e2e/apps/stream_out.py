"""Applications that send faster than their clients read (test_send_backlog.py).

HTTP /stream?piece=N[&count=C]  streams C pieces (endless without `count`) of N bytes, piece
                                i filled with the byte i % 256, as fast as send() returns
WS   /stream?piece=N[&count=C]  accepts, then sends C such messages (endless without `count`)
                                and closes with 1000
WS   /rounds?piece=N&count=C&rounds=R  accepts, then R times sends C messages of N bytes
                                and waits for a message from its client; reports
                                "round-waits" with how many of each round's send() calls had
                                to wait (returned a future), then closes with 1000
HTTP /count                     how many pieces and messages have been sent so far, in all
HTTP other                      200 "hello"

An endless sender reports "gone" with its path once its client has left (its send() raised).
"""

import asyncio
from urllib.parse import parse_qs

from apps import report, respond

sent = 0


def piece_of(i: int, size: int) -> bytes:
    return bytes([i % 256]) * size


async def stream_http(send, size: int, count: int | None):
    global sent
    i = 0
    try:
        # The start may wait too: on a connection that holds more than its bound for a
        # client that does not read, a new response waits for room before it begins.
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/octet-stream")]})
        while count is None or i < count:
            await send({"type": "http.response.body", "body": piece_of(i, size), "more_body": True})
            sent += 1
            i += 1
        await send({"type": "http.response.body"})
    except OSError:
        report("gone", "http")


async def stream_websocket(receive, send, size: int, count: int | None):
    global sent
    await receive()
    i = 0
    try:
        await send({"type": "websocket.accept"})
        while count is None or i < count:
            await send({"type": "websocket.send", "bytes": piece_of(i, size)})
            sent += 1
            i += 1
        await send({"type": "websocket.close", "code": 1000})
    except OSError:
        report("gone", "websocket")


async def rounds_websocket(receive, send, size: int, count: int, rounds: int):
    await receive()
    await send({"type": "websocket.accept"})
    waits = []
    for r in range(rounds):
        waited = 0
        for i in range(count):
            pending = send({"type": "websocket.send", "bytes": piece_of(i, size)})
            if isinstance(pending, asyncio.Future):
                waited += 1
            await pending
        waits.append(waited)
        message = await receive()
        if message["type"] != "websocket.receive":
            return
    report("round-waits", waits)
    await send({"type": "websocket.close", "code": 1000})


async def app(scope, receive, send):
    if scope["type"] not in ("http", "websocket"):
        return
    query = parse_qs(scope["query_string"].decode())
    size = int(query.get("piece", ["65536"])[0])
    count = int(query["count"][0]) if "count" in query else None
    if scope["type"] == "websocket" and scope["path"] == "/rounds":
        await rounds_websocket(receive, send, size, count, int(query["rounds"][0]))
    elif scope["type"] == "websocket":
        await stream_websocket(receive, send, size, count)
    elif scope["path"] == "/stream":
        await stream_http(send, size, count)
    elif scope["path"] == "/count":
        await respond(send, body=str(sent).encode())
    else:
        await respond(send, body=b"hello")
