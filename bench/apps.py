"""The ASGI applications every benchmarked server runs (the same code for each server).

`app` serves these routes; lifespan events are acknowledged so that peers that send them
start cleanly:

- POST /echo answers with the request body it read (the 64 KiB echo);
- /park?SECONDS sleeps SECONDS (default 60) without ever calling receive(), then answers
  "parked": a request whose body no application takes, for the held-input attacks;
- POST /upload?size=N[&crc32=HEX][&pause=MS] reads the whole body as it arrives, keeping
  only its length (and its CRC-32 when `crc32` is asked for), sleeping MS milliseconds
  after each receive() before the next when `pause` is given (an application that does
  some work per piece), and answers 200 with "LENGTH CRC32" when both are as expected,
  else 422 with what it got: an upload check that holds no body, so that a 1 GiB upload
  costs the application no memory;
- /stream?piece=N streams pieces of N bytes (default 65536) without end, each a new bytes
  object filled with its number, as fast as send() returns, until the client leaves: the
  application of the clients that read slowly or not at all (bench/slow_readers.py);
- /download?piece=N&total=T streams T bytes (default 1 GiB) in such pieces of N bytes (the
  last one shorter when N does not divide T), then ends the body: a streamed download
  (bench/streamed_downloads.py);
- anything else: "Hello, world!".

A WebSocket session on /stream?piece=N is accepted and sent such pieces as binary messages
without end, until its client leaves; on /download?piece=N&total=T it is sent T bytes in
messages of N bytes and then closed with 1000.
"""

import asyncio
import zlib
from urllib.parse import parse_qs

from bench_lifespan import lifespan

HELLO_BODY = b"Hello, world!\n"
HELLO_HEADERS = [(b"content-type", b"text/plain; charset=utf-8")]
ECHO_HEADERS = [(b"content-type", b"application/octet-stream")]
PARK_SECONDS = 60.0


async def hello(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": HELLO_HEADERS})
    await send({"type": "http.response.body", "body": HELLO_BODY})


async def echo(scope, receive, send):
    chunks = []
    while True:
        message = await receive()
        if message["type"] != "http.request":
            return  # the client went away
        chunks.append(message.get("body", b""))
        if not message.get("more_body", False):
            break
    body = b"".join(chunks)
    await send({
        "type": "http.response.start",
        "status": 200,
        "headers": ECHO_HEADERS + [(b"content-length", str(len(body)).encode())],
    })
    await send({"type": "http.response.body", "body": body})


async def park(scope, receive, send):
    # Never receive(): whatever body the client sends stays with the server.
    await asyncio.sleep(float(scope["query_string"] or PARK_SECONDS))
    try:
        await send({"type": "http.response.start", "status": 200, "headers": HELLO_HEADERS})
        await send({"type": "http.response.body", "body": b"parked\n"})
    except OSError:
        pass  # the client has gone, as the attacks do


async def upload(scope, receive, send):
    query = parse_qs(scope["query_string"].decode())
    expected_size = int(query["size"][0]) if "size" in query else None
    expected_crc = query["crc32"][0] if "crc32" in query else None
    pause = float(query["pause"][0]) / 1000 if "pause" in query else None
    size, crc = 0, 0
    while True:
        message = await receive()
        if message["type"] != "http.request":
            return  # the client went away
        chunk = message.get("body", b"")
        size += len(chunk)
        if expected_crc is not None:
            crc = zlib.crc32(chunk, crc)
        if not message.get("more_body", False):
            break
        if pause is not None:
            await asyncio.sleep(pause)
    crc_hex = f"{crc:08x}" if expected_crc is not None else "-"
    matches = ((expected_size is None or size == expected_size)
               and (expected_crc is None or crc_hex == expected_crc))
    body = f"{size} {crc_hex}\n".encode()
    await send({"type": "http.response.start", "status": 200 if matches else 422,
                "headers": HELLO_HEADERS + [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


def stream_piece(scope) -> int:
    return int(parse_qs(scope["query_string"].decode()).get("piece", ["65536"])[0])


def download_pieces(scope):
    """The sizes of /download's pieces, in order."""
    size = stream_piece(scope)
    left = int(parse_qs(scope["query_string"].decode()).get("total", [str(1 << 30)])[0])
    while left > 0:
        yield min(size, left)
        left -= size


async def download(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": ECHO_HEADERS})
    for n, size in enumerate(download_pieces(scope)):
        # A new object every time, its memory written, as an application's data is.
        await send({"type": "http.response.body", "body": bytes([n % 256]) * size,
                    "more_body": True})
    await send({"type": "http.response.body"})


async def websocket_download(scope, receive, send):
    if (await receive())["type"] != "websocket.connect":
        return
    await send({"type": "websocket.accept"})
    for n, size in enumerate(download_pieces(scope)):
        await send({"type": "websocket.send", "bytes": bytes([n % 256]) * size})
    await send({"type": "websocket.close", "code": 1000})


async def stream(scope, receive, send):
    size = stream_piece(scope)
    await send({"type": "http.response.start", "status": 200, "headers": ECHO_HEADERS})
    n = 0
    try:
        while True:
            # A new object every time, its memory written, as an application's data is.
            await send({"type": "http.response.body", "body": bytes([n % 256]) * size,
                        "more_body": True})
            n += 1
    except OSError:
        pass  # the client has gone


async def websocket_stream(scope, receive, send):
    size = stream_piece(scope)
    if (await receive())["type"] != "websocket.connect":
        return
    await send({"type": "websocket.accept"})
    n = 0
    try:
        while True:
            await send({"type": "websocket.send", "bytes": bytes([n % 256]) * size})
            n += 1
    except Exception:  # the client has gone (each server says so its own way)
        pass


async def app(scope, receive, send):
    if scope["type"] == "http":
        if scope["path"] == "/echo":
            await echo(scope, receive, send)
        elif scope["path"] == "/park":
            await park(scope, receive, send)
        elif scope["path"] == "/upload":
            await upload(scope, receive, send)
        elif scope["path"] == "/stream":
            await stream(scope, receive, send)
        elif scope["path"] == "/download":
            await download(scope, receive, send)
        else:
            await hello(scope, receive, send)
    elif scope["type"] == "websocket":
        if scope["path"] == "/download":
            await websocket_download(scope, receive, send)
        else:
            await websocket_stream(scope, receive, send)
    elif scope["type"] == "lifespan":
        await lifespan(scope, receive, send)
