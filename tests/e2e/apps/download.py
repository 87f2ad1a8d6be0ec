"""Streams a large download in 64 KiB chunks (256 MiB in all), so that a client that stops
reading leaves the response waiting for room in the socket. A lost client ends it quietly."""

CHUNK = b"x" * 65536


async def app(scope, receive, send):
    await receive()
    try:
        await send({"type": "http.response.start", "status": 200, "headers": []})
        for _ in range(4096):
            await send({"type": "http.response.body", "body": CHUNK, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    except Exception:
        return
