"""Applications that go on while their client leaves.

/sleep?TOKEN reports "started" with the token, then sleeps without calling receive() until
/release?TOKEN (or a minute passes), then reports what receive() answered once the request
body had been delivered, and whether send() still took a response. /slow?SECONDS sleeps
that long, then answers "slow". Every other path answers with its path.
"""

import asyncio

from apps import report, respond

RELEASED: dict[str, asyncio.Event] = {}


def released(token: str) -> asyncio.Event:
    return RELEASED.setdefault(token, asyncio.Event())


async def after_body(receive) -> str:
    """The type of the first event receive() gives after the body (bounded, so a server that
    never tells blocks no test)."""
    for _ in range(64):
        event = await asyncio.wait_for(receive(), 30)
        if event["type"] != "http.request" or not event.get("more_body"):
            if event["type"] != "http.request":
                return event["type"]
            return (await asyncio.wait_for(receive(), 30))["type"]
    return "too many body events"


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    path, query = scope["path"], scope["query_string"].decode()
    if path == "/sleep":
        report("started", query)
        try:
            await asyncio.wait_for(released(query).wait(), 60)
        except asyncio.TimeoutError:
            pass
        try:
            seen = await after_body(receive)
        except asyncio.TimeoutError:
            seen = "no answer"
        try:
            await send({"type": "http.response.start", "status": 200, "headers": []})
            sent = "sent"
        except OSError:
            sent = "send raised"
        report("after", (query, seen, sent))
        return
    if path == "/release":
        released(query).set()
    elif path == "/slow":
        await asyncio.sleep(float(query))
        await respond(send, body=b"slow")
        return
    await respond(send, body=path.encode())
