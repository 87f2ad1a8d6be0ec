"""What the server keeps of request heads while their applications run.

HTTP /park      count the call, then wait without ever calling receive() until /release
                (or 60 s, or a cancellation)
HTTP /count     "STARTED LIVE": the /park calls started so far, and those still running
HTTP /release   let every /park call return
HTTP /headers   how the scope's header list is made, as "FIELDS OBJECTS DISTINCT": its
                length, the distinct pair objects in it, the distinct pairs by content
WS any path     report the scope's "subprotocols" (None without the key), accept with the
                first of them, and wait for the disconnect
"""

import asyncio

from apps import report, respond

STARTED = 0
LIVE = 0
RELEASE: asyncio.Event | None = None


async def app(scope, receive, send):
    global STARTED, LIVE, RELEASE
    if RELEASE is None:
        RELEASE = asyncio.Event()
    if scope["type"] == "websocket":
        await receive()
        offered = scope.get("subprotocols")
        report("subprotocols", offered)
        await send({"type": "websocket.accept", "subprotocol": offered[0] if offered else None})
        while (await receive())["type"] != "websocket.disconnect":
            pass
        return
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/park":
        STARTED += 1
        LIVE += 1
        try:
            await asyncio.wait_for(RELEASE.wait(), 60)
            await respond(send, body=b"released")
        finally:
            LIVE -= 1
    elif path == "/count":
        await respond(send, body=f"{STARTED} {LIVE}".encode())
    elif path == "/release":
        RELEASE.set()
        await respond(send, body=b"ok")
    elif path == "/headers":
        headers = scope["headers"]
        shape = (len(headers), len({id(pair) for pair in headers}),
                 len({tuple(pair) for pair in headers}))
        await respond(send, body=" ".join(map(str, shape)).encode())
    else:
        await respond(send, body=b"ok")
