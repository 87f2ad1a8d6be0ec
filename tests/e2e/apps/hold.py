"""Holds /hold requests open: the response head and a first chunk go out at once, then the
application waits until the client disconnects. Every other path answers "ok"."""


async def app(scope, receive, send):
    await receive()
    if scope["path"] != "/hold":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"ok"})
        return
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"held", "more_body": True})
    while (await receive())["type"] != "http.disconnect":
        pass
