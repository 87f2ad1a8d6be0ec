"""Runs whose client leaves. /sleep counts its calls (started, and alive now) and sleeps
without reading; /live reports the counts as "started alive"; /slow waits until /release is
called and then answers "done"; /background answers at once, then waits for /release and
reports whether it got there or was cancelled; /stream sends a chunk every 20 ms until send() fails (it does
not catch that error); /boom starts a streamed response and raises while its client waits."""

import asyncio
import sys

from apps import report

STARTED = 0
LIVE = 0
RELEASE = None


class BoomError(Exception):
    pass


async def answer(send, body: bytes, status: int = 200):
    await send({"type": "http.response.start", "status": status, "headers": []})
    await send({"type": "http.response.body", "body": body})


async def app(scope, receive, send):
    global STARTED, LIVE, RELEASE
    if scope["type"] != "http":
        return
    if RELEASE is None:
        RELEASE = asyncio.Event()
    path = scope["path"]
    if path == "/sleep":
        STARTED += 1
        LIVE += 1
        try:
            await asyncio.sleep(60)
        finally:
            LIVE -= 1
        await answer(send, b"slept")
    elif path == "/live":
        await answer(send, f"{STARTED} {LIVE}".encode())
    elif path == "/slow":
        await asyncio.wait_for(RELEASE.wait(), 60)
        await answer(send, b"done")
    elif path == "/background":
        await answer(send, b"sent")
        try:
            await asyncio.wait_for(RELEASE.wait(), 60)
        except asyncio.CancelledError:
            report("background", "cancelled")
            raise
        report("background", "finished")
    elif path == "/release":
        RELEASE.set()
        await answer(send, b"released")
    elif path == "/stream":
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/event-stream")]})
        try:
            while True:
                await send({"type": "http.response.body", "body": b"data: tick\n\n",
                            "more_body": True})
                await asyncio.sleep(0.02)
        finally:
            # Not caught: the error goes on to the server once reported.
            report("stream-ended", type(sys.exc_info()[1]).__name__)
    elif path == "/boom":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"partial", "more_body": True})
        raise BoomError("failed with the client connected")
    else:
        await answer(send, b"ok")
