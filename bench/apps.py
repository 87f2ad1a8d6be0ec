"""The ASGI applications every benchmarked server runs (the same code for each server).

`app` serves two routes: POST /echo answers with the request body it read (the 64 KiB
echo), anything else with "Hello, world!". Lifespan events are acknowledged so that peers
that send them start cleanly.
"""

from bench_lifespan import lifespan

HELLO_BODY = b"Hello, world!\n"
HELLO_HEADERS = [(b"content-type", b"text/plain; charset=utf-8")]
ECHO_HEADERS = [(b"content-type", b"application/octet-stream")]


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


async def app(scope, receive, send):
    if scope["type"] == "http":
        if scope["path"] == "/echo":
            await echo(scope, receive, send)
        else:
            await hello(scope, receive, send)
    elif scope["type"] == "lifespan":
        await lifespan(scope, receive, send)
